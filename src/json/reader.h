// The strict JSON reader: the seven text rules that every text the program
// reads must pass, and a read-only document over the text.
//
//   Document doc;
//   if (TextFault f = Document::Parse(text, /*need_object=*/true, 32, &doc))
//     return WithWords(ErrX, f.Words());
//   for (const auto& m : doc.root().members()) ...
//
// Everything refers into the caller's text, which must outlive the
// tokenizer, the document and every Value taken from it.  Nothing here
// recurses, so no input can exhaust the stack.
#ifndef NEVRIK_JSON_READER_H_
#define NEVRIK_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nevrik::json {

// The text rules, in the order in which they are tried on each token.
enum class TextRule : uint8_t {
  kNone,
  kNamedTwice,      // a member name repeats within one object
  kNotJSON,         // the tokenizer refuses the text (syntax, UTF-8, cut short)
  kNotObject,       // an object was needed and the first token is not "{"
  kTooDeep,         // more objects and arrays open at once than allowed
  kNoncharacter,    // a string holds a Unicode noncharacter
  kNumberTooLarge,  // a number overflows binary64
  kTrailing,        // something other than whitespace follows the value
};

// Whether a code point is a Unicode noncharacter (U+FDD0..U+FDEF, or low
// 16 bits FFFE or FFFF), which no string that passes the rules holds.
constexpr bool IsNoncharacter(char32_t c) {
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The first failure of a text: which rule, where (a byte offset into the
// text), and the words that name it.
struct TextFault {
  TextRule rule = TextRule::kNone;
  size_t offset = 0;
  int max_depth = 0;

  explicit operator bool() const { return rule != TextRule::kNone; }
  std::string Words() const;
};

// Applies the seven rules to text token by token; the first failure wins.
TextFault checkText(std::string_view text, bool need_object, int max_depth);

// The same rules over the one value that text begins with, white space
// before it refused: *end is set one past the value's last byte, and the
// bytes after it are not read (a reader of a larger text judges them).
// Faults that only a whole text has (kNotObject, kTrailing) never occur.
TextFault checkValue(std::string_view text, int max_depth, size_t* end);

enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

class Document;

// A value in a Document: a cheap handle, valid while the document and its
// text live.
class Value {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  // The value's bytes exactly as they stand in the text.
  std::string_view raw() const;
  size_t offset() const;

  // For a string: its content with escapes decoded (an escaped lone
  // surrogate reads as U+FFFD).  The view points into the text when the
  // string has no escapes, else into *scratch.
  std::string_view text(std::string* scratch) const;
  std::string text() const;

  // For a number: the token as written (the same as raw()).
  std::string_view number() const { return raw(); }

  class MemberIterator;
  class ElementIterator;
  struct Member;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // The members of an object, in text order; empty for any other kind.
  Range<MemberIterator> members() const;
  // The elements of an array, in order; empty for any other kind.
  Range<ElementIterator> elements() const;
  // An object's member by its unescaped name.
  std::optional<Value> Find(std::string_view name) const;

 private:
  friend class Document;
  Value(const Document* doc, size_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  size_t index_;
};

struct Value::Member {
  Value name;
  Value value;
};

class Value::MemberIterator {
 public:
  Member operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  MemberIterator(const Document* doc, size_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  size_t index_;
};

class Value::ElementIterator {
 public:
  Value operator*() const { return Value(doc_, index_); }
  ElementIterator& operator++();
  bool operator==(const ElementIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  ElementIterator(const Document* doc, size_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  size_t index_;
};

// A text that passed the rules, as a flat list of its values.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Reads text by the strict rules (as checkText) and fills doc; on a
  // fault doc is left empty.
  static TextFault Parse(std::string_view text, bool need_object, int max_depth, Document* doc);

  // The text's one value; only on a document that parsed.
  Value root() const { return Value(this, 0); }
  std::string_view text() const { return text_; }

 private:
  friend class Value;
  struct Node {
    size_t begin;  // first byte of the value
    size_t end;    // one past its last byte
    size_t next;   // the index after this value and everything it holds
    Kind kind;
    bool escaped;
  };
  std::string_view text_;
  std::vector<Node> nodes_;
};

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_READER_H_
