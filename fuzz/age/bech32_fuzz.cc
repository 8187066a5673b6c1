// The Bech32 reader and the key parsers on arbitrary text.  Whatever reads
// must write back to the same text in its case.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "age/bech32.h"
#include "age/hybrid.h"
#include "age/x25519.h"

using namespace nevrik;
using namespace nevrik::age;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(ByteSpan(data, size));
  Result<Bech32Data> d = Bech32Decode(text);
  if (d.ok()) {
    bool upper = false;
    for (char c : text) upper |= c >= 'A' && c <= 'Z';
    if (Bech32Encode(d->hrp, d->data.span(), upper) != text) std::abort();
  }
  if (auto r = HybridRecipient::Parse(text); r.ok() && r->String().size() != size) std::abort();
  if (auto r = X25519Recipient::Parse(text); r.ok() && r->String().size() != size) std::abort();
  (void)HybridIdentity::Parse(text);
  (void)X25519Identity::Parse(text);
  return 0;
}
