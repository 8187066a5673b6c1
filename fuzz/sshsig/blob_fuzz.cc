/*
 * Feeds arbitrary bytes as a signature blob to Verify and SigningKey, whose results are ignored,
 * then aborts if applying OneForm or LowS to its own result changes it.
 */
#include <cstdint>
#include <cstdlib>

#include "../protocol/fuzz_identity.h"
#include "protocol/signature.h"
#include "protocol/signer.h"
#include "sshsig/sshsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  ByteSpan blob(data, size);
  const protocol::Identity& id = fuzzing::FuzzIdentity();
  (void)sshsig::Verify(id.PublicKey(), AsBytes("statement\n"), blob, "nevrik-fuzz-v1");
  (void)protocol::SigningKey(blob);
  if (auto one = protocol::OneForm(blob); one.ok()) {
    // The one form is a fixed point.
    auto twice = protocol::OneForm(*one);
    if (!twice.ok() || *twice != *one) std::abort();
  }
  if (auto sig = ssh::ParseSignature(blob); sig.ok()) {
    // Runs on any signature that parses, whether or not Verify accepted the blob.
    ssh::Signature low = protocol::LowS(*sig);
    if (protocol::LowS(low) != low) std::abort();
  }
  return 0;
}
