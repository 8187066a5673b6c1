// The reader's tokenizer and the pieces of its rules, shared by the
// reader and the compacting writer; not for other modules.
#ifndef NEVRIK_JSON_READER_INTERNAL_H_
#define NEVRIK_JSON_READER_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/reader.h"

namespace nevrik::json {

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

// Appends the decoded content of a string token's inner bytes (between its
// quotes, already checked by the tokenizer).
void AppendUnescaped(std::string_view content, std::string* out);

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_READER_INTERNAL_H_
