/*
 * Armor that decodes must encode back to the same text; the certificate and signature readers then
 * run on that text with their results dropped.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_identity.h"
#include "protocol/signature.h"
#include "protocol/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  std::string_view armored(reinterpret_cast<const char*>(data), size);
  auto blob = protocol::Dearmor(armored);
  if (blob.ok() && protocol::Armor(*blob) != armored) std::abort();  // one form only
  (void)protocol::CertificateBegan(armored);
  // Reached even when dearmoring failed, so both verifiers also meet malformed armor.
  const protocol::Identity& id = fuzzing::FuzzIdentity();
  (void)protocol::VerifySignedWith(id, AsBytes("statement\n"), armored, "nevrik-fuzz-v1", protocol::CertificateRecord());
  (void)protocol::VerifySigned(id, AsBytes("statement\n"), armored, "nevrik-fuzz-v1", FromUnixSeconds(1735689600));
  return 0;
}
