// The header reader and decryption on arbitrary input.  A header that reads
// must write back to the very bytes its MAC covers (one spelling per header).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "age/age.h"
#include "age/hybrid.h"
#include "age/x25519.h"

using namespace nevrik;
using namespace nevrik::age;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  Result<Header> h = ReadHeader(in);
  if (!h.ok()) return 0;
  if (h->size > size || h->mac_input_size + 4 > h->size) std::abort();
  FileKey key;
  Buffer again;
  if (!AppendHeader(h->stanzas, key, again).ok()) std::abort();
  if (again.size() != h->size || std::memcmp(again.data(), data, h->mac_input_size) != 0) std::abort();

  // The identities of the test vectors, so that seeds from them reach the payload.
  static const auto* hybrid = new HybridIdentity(*HybridIdentity::Parse(
      "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG"));
  static const auto* x25519 = new X25519Identity(
      *X25519Identity::Parse("AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0"));
  const Identity* ids[] = {x25519, hybrid};
  size_t released = 0;
  Error err = Decrypt(ids, in, [&](ByteSpan chunk) {
    released += chunk.size();
    return Error();
  });
  if (err.ok() && released > size) std::abort();
  return 0;
}
