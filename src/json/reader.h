// The strict JSON reader: one tokenizer, the seven text rules that every
// text the program reads must pass, and a read-only document over the text.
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
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// Whether a code point is a Unicode noncharacter (U+FDD0..U+FDEF, or low
// 16 bits FFFE or FFFF).
constexpr bool IsNoncharacter(char32_t c) {
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// Whether a number token (valid JSON syntax) overflows binary64.
bool NumberOverflows(std::string_view number);

enum class TokenKind : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind = TokenKind::kNull;
  bool name = false;          // a string that names an object member
  bool escaped = false;       // a string with backslash escapes in it
  bool noncharacter = false;  // a string holding a noncharacter
  size_t offset = 0;          // of the token's first byte
  std::string_view raw;       // the bytes as written (a string with its quotes)
};

// Reads one JSON text (RFC 8259) token by token.  It refuses what RFC 8259
// refuses, bytes that are not UTF-8 inside strings, and a member name that
// repeats within its object, compared after unescaping.  Escapes of lone
// surrogates are accepted (RFC 8259 allows them) and read as U+FFFD.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token.  False at the end of the text, when fault() is empty,
  // or on a failure, which fault() then holds (kNamedTwice, kNotJSON or
  // kTrailing); after a failure it stays false.
  bool Next(Token* token);
  const TextFault& fault() const { return fault_; }

  // Objects and arrays open after the last token.
  int depth() const { return static_cast<int>(open_.size()); }
  // Offset of the next byte to read.
  size_t offset() const { return pos_; }

 private:
  enum class State : uint8_t { kValue, kValueOrEnd, kName, kNameOrEnd, kAfterValue, kDone, kFailed };
  // The names of one open object.  Escaped names are decoded into
  // unescaped_, shared by all levels (a deque keeps them where they are);
  // mark is where this object's own begin there.  No level allocates until
  // it is used.
  struct Names {
    std::vector<std::string_view> list;
    std::unordered_set<std::string_view> index;  // built once the list grows
    size_t mark = 0;
    bool Insert(std::string_view name);  // false when already there
  };

  bool Fail(TextRule rule, size_t at);
  void SkipSpace();
  bool ReadString(Token* token);
  bool ReadNumber(Token* token);
  bool ReadLiteral(std::string_view word, TokenKind kind, Token* token);
  bool Open(TokenKind kind, Token* token);
  bool Close(TokenKind kind, Token* token);
  void AfterValue();

  std::string_view text_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  std::vector<bool> open_;   // true for an object
  std::vector<Names> names_;  // one per open object, reused
  size_t objects_ = 0;        // open objects: the live part of names_
  std::deque<std::string> unescaped_;
  TextFault fault_;
};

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

// Appends the decoded content of a string token's inner bytes (between its
// quotes, already checked by the tokenizer).
void AppendUnescaped(std::string_view content, std::string* out);

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_READER_H_
