/*
 * Input that parses as an SSH public key goes through both certificate checks against one
 * identity, with no result asserted.
 */
#include <cstdint>

#include "fuzz_identity.h"
#include "protocol/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  auto key = ssh::PublicKey::Parse(ByteSpan(data, size));
  if (!key.ok()) return 0;
  const protocol::Identity& id = fuzzing::FuzzIdentity();
  // The accessors need a record that passed; the dated check below runs either way.
  if (auto cert = protocol::CheckCertificateRecord(id, *key); cert.ok()) {
    (void)cert->NotBefore();
    (void)cert->NotAfter();
    (void)cert->Lifetime();
    (void)cert->SignsMessages(FromUnixSeconds(1735689600));
  }
  (void)protocol::CheckCertificate(id, *key, FromUnixSeconds(1735689600));
  return 0;
}
