// Compact JSON writing in two styles.  Both write no whitespace and the
// same escapes:
//
//   " and backslash                       as \" and \\ (a backslash before each)
//   U+0008 U+0009 U+000A U+000C U+000D   as \b \t \n \f \r
//   every other character below U+0020    as \u00xx (lower-case hex)
//   U+2028 U+2029                         as \u2028 \u2029
//   a byte that is not part of UTF-8      as the character U+FFFD
//   everything else (U+007F included)     as itself, in UTF-8
//
// The record style (requests, state records, most printed records) also
// writes "<", ">" and "&" as \u003c, \u003e and \u0026; the plain style
// (the envelope, lines built member by member) writes them as themselves.
//
//   Writer w(Style::kPlain);
//   {
//     ObjectWriter obj(w);
//     obj.Member("type", "sent").Member("size", n).RawMember("envelope", line);
//   }
//   std::string out = w.Take();
#ifndef NEVRIK_JSON_WRITER_H_
#define NEVRIK_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace nevrik::json {

enum class Style { kRecord, kPlain };

// Appends s to out as a JSON string in the given style.
void AppendString(std::string* out, std::string_view s, Style style);

template <class T, class = void>
struct Codec;  // how one C++ type reads and writes (record.h)

class Writer {
 public:
  explicit Writer(Style style = Style::kRecord) : style_(style) {}
  // A writer that appends to text, given back by Take: many values written
  // into one buffer with no text of their own.
  Writer(Style style, std::string&& text) : out_(std::move(text)), style_(style) {}

  Style style() const { return style_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member's name; the next value written is its value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // One complete JSON value, spliced as it is.
  void Raw(std::string_view json);

  // Any type with a Codec: records, strings, integers, lists, ...
  template <class T>
  void Write(const T& v) {
    Codec<T>::Write(*this, v);
  }

  // Room for n bytes of output before the text grows (and copies itself).
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  Style style_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_WRITER_H_
