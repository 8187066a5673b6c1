#include "json/writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "base/runs.h"
#include "base/text.h"

namespace nevrik::json {

namespace {

// For each ASCII byte: 0 written as itself, else escaped.  Index 1 is the
// record style, which adds < > &.
constexpr std::array<std::array<bool, 128>, 2> MakeEscapeTable() {
  std::array<std::array<bool, 128>, 2> t{};
  for (size_t s = 0; s < 2; ++s) {
    for (size_t c = 0; c < 0x20; ++c) t[s][c] = true;
    t[s][size_t{'"'}] = t[s][size_t{'\\'}] = true;
  }
  t[1][size_t{'<'}] = t[1][size_t{'>'}] = t[1][size_t{'&'}] = true;
  return t;
}
constexpr auto kEscape = MakeEscapeTable();

// The length of the plain bytes s starts with, sixteen at a time: none
// escaped or beginning a longer rune, so none below 0x20, none at or above
// 0x80, no quotation mark or backslash, and in the record style no < > &.
// A text of megabytes is then copied by runs, not looked up byte by byte.
size_t plainRun(std::string_view s, bool record) {
  if (record) {
    return PlainPrefix(s, [](Bytes16 b) {
      return (b < 0x20) | (b >= 0x80) | (b == '"') | (b == '\\') | (b == '<') | (b == '>') | (b == '&');
    });
  }
  return PlainPrefix(s, [](Bytes16 b) { return (b < 0x20) | (b >= 0x80) | (b == '"') | (b == '\\'); });
}

void AppendEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"': out->append("\\\""); return;
    case '\\': out->append("\\\\"); return;
    case '\b': out->append("\\b"); return;
    case '\t': out->append("\\t"); return;
    case '\n': out->append("\\n"); return;
    case '\f': out->append("\\f"); return;
    case '\r': out->append("\\r"); return;
    default: break;
  }
  char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
  out->append(u, 6);
}

template <class Integer>
void AppendDecimal(std::string* out, Integer v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace

void AppendString(std::string* out, std::string_view s, Style style) {
  const bool record = style == Style::kRecord;
  const auto& escape = kEscape[record ? 1 : 0];
  // Room for the quotes and an escape in every sixteenth byte, which a
  // text's line breaks seldom pass: the text of megabytes is then not
  // copied again into a string grown twice over.  (Pages reserved and
  // never written cost nothing.)
  out->reserve(out->size() + s.size() + s.size() / 16 + 2);
  out->push_back('"');
  size_t run = 0, i = 0;
  auto flush = [&] { out->append(s.data() + run, i - run); };
  while (i < s.size()) {
    i += plainRun(s.substr(i), record);
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!escape[c]) {
        ++i;
        continue;
      }
      flush();
      AppendEscape(out, c);
      run = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.width == 1) {
      flush();
      out->append("\xEF\xBF\xBD");
      run = ++i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out->append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      run = i += r.width;
    } else {
      i += r.width;
    }
  }
  flush();
  out->push_back('"');
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  Separate();
  AppendString(&out_, name, style_);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(&out_, s, style_);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Separate();
  AppendDecimal(&out_, v);
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Separate();
  AppendDecimal(&out_, v);
  need_comma_ = true;
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
}

}  // namespace nevrik::json
