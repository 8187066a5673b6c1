// The private key reader over armored files and raw openssh-key-v1 blobs,
// without a passphrase and with "pw".  The first byte chooses: bit 0 raw,
// bit 1 with the passphrase.  bcrypt rounds are capped so that inputs are
// not spent in the KDF, and encrypted PKCS#8 (OpenSSL's own decryption,
// with its own iteration count) is read without a passphrase only.
//
// Whatever reads and can sign must write, and read back to the same key.
#include <cstdlib>
#include <string_view>

#include "crypto/pem.h"
#include "ssh/private_key.h"
#include "ssh/private_key_internal.h"

using namespace nevrik;
using namespace nevrik::ssh;

namespace {

constexpr uint32_t kMaxRounds = 4;

void Check(const Result<PrivateKey>& key) {
  if (!key.ok()) {
    const auto* missing = As<PassphraseMissingError>(key.error());
    if (Is(key.error(), ErrPassphraseMissing) != (missing != nullptr)) std::abort();
    return;
  }
  if (key->public_key().empty()) std::abort();
  if (!key->can_sign()) {
    if (key->NewSigner().ok()) std::abort();
    return;
  }
  auto signer = key->NewSigner();
  if (!signer.ok() || !((*signer)->public_key() == key->public_key())) std::abort();
  auto file = MarshalPrivateKey(*key);
  if (!file.ok()) std::abort();
  auto again = ParsePrivateKey(file->span());
  if (!again.ok() || !(again->public_key() == key->public_key())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool raw = (data[0] & 1) != 0;
  const bool with_pass = (data[0] & 2) != 0;
  ByteSpan in(data + 1, size - 1);
  const crypto::SecretBuffer pass(AsBytes("pw"));
  const crypto::SecretBuffer* p = with_pass ? &pass : nullptr;
  if (raw) {
    Check(internal::ParseOpenSSHKey(in, p, kMaxRounds));
    return 0;
  }
  if (p) {
    auto block = crypto::DecodePemBlock(in);
    if (block.ok() && block->type == "ENCRYPTED PRIVATE KEY") p = nullptr;
  }
  Check(internal::ParsePrivateKeyFile(in, p, kMaxRounds));
  return 0;
}
