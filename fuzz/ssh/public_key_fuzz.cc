// Public key blobs and public key lines: parsing never fails unsafely, and a
// key that parses writes back to exactly its blob.
#include <cstdlib>
#include <string_view>

#include "ssh/ed25519_point.h"
#include "ssh/public_key.h"

using namespace nevrik;
using namespace nevrik::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  auto key = PublicKey::Parse(in);
  if (key.ok()) {
    if (key->wire().size() != size || !std::equal(in.begin(), in.end(), key->wire().begin())) std::abort();
    auto again = ParsePublicKeyLine(PublicKeyLineOf(*key, "c"));
    if (!again.ok() || !(again->key == *key) || again->comment != "c") std::abort();
    (void)key->Verify(in, Signature{key->type(), Buffer(in.begin(), in.end()), {}});
    if (key->kind() == KeyKind::kEd25519) (void)CheckEd25519Point(key->raw());
  }
  auto line = ParsePublicKeyLine(AsText(in));
  if (line.ok()) (void)line->key.Fingerprint();
  auto sig = ParseSignature(in);
  if (sig.ok() && MarshalSignature(*sig) != Buffer(in.begin(), in.end())) std::abort();
  return 0;
}
