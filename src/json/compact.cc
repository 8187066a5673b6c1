#include "json/compact.h"

#include "json/reader.h"
#include "json/reader_internal.h"

namespace nevrik::json {

namespace {

void AppendString(std::string_view raw, bool escape_separators, std::string* out) {
  if (!escape_separators) {
    out->append(raw);
    return;
  }
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; E2 starts nothing else
  // that matters here, and the text is valid UTF-8.
  size_t run = 0;
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '\xE2' || raw[i + 1] != '\x80' || (raw[i + 2] != '\xA8' && raw[i + 2] != '\xA9')) continue;
    out->append(raw.substr(run, i - run));
    out->append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    i += 2;
    run = i + 1;
  }
  out->append(raw.substr(run));
}

}  // namespace

void AppendCompact(std::string_view text, bool escape_separators, std::string* out) {
  Tokenizer tokenizer(text);
  Token t;
  // Whether the last token ended a value inside a container (so that a
  // following value or name needs a comma).
  bool after_value = false;
  while (tokenizer.Next(&t)) {
    bool closing = t.kind == TokenKind::kEndObject || t.kind == TokenKind::kEndArray;
    if (after_value && !closing) out->push_back(',');
    if (t.kind == TokenKind::kString) {
      AppendString(t.raw, escape_separators, out);
    } else {
      out->append(t.raw);
    }
    if (t.name) {
      out->push_back(':');
      after_value = false;
    } else {
      after_value = t.kind != TokenKind::kBeginObject && t.kind != TokenKind::kBeginArray;
    }
  }
}

}  // namespace nevrik::json
