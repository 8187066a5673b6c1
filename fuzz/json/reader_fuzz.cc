// Arbitrary bytes through the strict reader: nothing may crash or read out
// of bounds; the rules and the document agree; every string that decodes
// writes back to a text that decodes to the same string; compacting keeps a
// text valid.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/compact.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using nevrik::json::Document;
using nevrik::json::Kind;
using nevrik::json::Style;
using nevrik::json::Value;

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const std::string& s) {
  for (Style style : {Style::kRecord, Style::kPlain}) {
    std::string out;
    nevrik::json::AppendString(&out, s, style);
    Document doc;
    Check(!Document::Parse(out, false, 1, &doc));
    Check(doc.root().text() == s);
  }
}

// depth: the containers open around v.
void Walk(Value v, int depth) {
  if (v.kind() == Kind::kArray || v.kind() == Kind::kObject) Check(depth < 32);
  std::string_view raw = v.raw();
  Check(!raw.empty());
  switch (v.kind()) {
    case Kind::kString: RoundTrip(v.text()); break;
    case Kind::kArray:
      for (Value e : v.elements()) Walk(e, depth + 1);
      break;
    case Kind::kObject:
      for (const auto& m : v.members()) {
        RoundTrip(m.name.text());
        Walk(m.value, depth + 1);
      }
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool need_object : {true, false}) {
    nevrik::json::TextFault f = nevrik::json::checkText(text, need_object, 32);
    Document doc;
    nevrik::json::TextFault g = Document::Parse(text, need_object, 32, &doc);
    Check(f.rule == g.rule && f.offset == g.offset);
    Check(f.offset <= text.size());
    if (!g) Walk(doc.root(), 0);
    if (!g && !need_object) {
      // Compacting keeps the text valid and is idempotent.
      std::string compact;
      nevrik::json::AppendCompact(text, true, &compact);
      Check(!nevrik::json::checkText(compact, false, 32));
      std::string again;
      nevrik::json::AppendCompact(compact, true, &again);
      Check(again == compact);
    }
  }
  return 0;
}
