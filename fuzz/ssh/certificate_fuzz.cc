// Certificate blobs: parsing never fails unsafely; a certificate that parses
// is written again byte for byte from its fields and can be checked.
#include <algorithm>
#include <cstdlib>

#include "ssh/certificate.h"

using namespace nevrik;
using namespace nevrik::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  auto cert = Certificate::Parse(in);
  if (!cert.ok()) return 0;
  auto again = Certificate::Assemble(cert->fields(), cert->signature_key(), cert->signature());
  if (!again.ok() || !std::equal(again->wire().begin(), again->wire().end(), in.begin(), in.end())) std::abort();
  if (cert->signed_bytes().size() >= size) std::abort();
  std::string principal = cert->principals().empty() ? "" : cert->principals()[0];
  uint64_t at = std::min<uint64_t>(cert->valid_after(), INT64_MAX);
  (void)CheckCertificateAtUnix(*cert, principal, static_cast<int64_t>(at));
  auto key = PublicKey::Parse(in);
  if (!key.ok() || !key->is_certificate()) std::abort();
  return 0;
}
