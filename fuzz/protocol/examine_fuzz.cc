// The examination of a decrypted message on arbitrary input.  The first
// byte picks the form: odd, the rest is the whole plaintext; even, the rest
// up to its first LF is an envelope line that a fixed sender signs for the
// examining mailbox, so that the checks after the signature are reached too.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/namespaces.h"
#include "protocol/signature.h"
#include "protocol/signed.h"
#include "protocol/timestamp.h"
#include "ssh/signer.h"

using namespace nevrik;
using namespace nevrik::protocol;

namespace {

ssh::Signer& Sender() {
  static ssh::Signer* signer = [] {
    Buffer seed(32, 31);
    return ssh::NewEd25519Signer(seed)->release();
  }();
  return *signer;
}

Address Own() {
  Address::Bytes bytes{};
  bytes.fill(2);
  return Address(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const Time kNow = *ParseTime("2025-06-01T12:00:00Z");
  static const Address kOwn = Own();

  std::string plaintext;
  if (data[0] & 1) {
    plaintext = std::string(in);
  } else {
    std::string line(in.substr(0, in.find('\n')));
    line += '\n';
    Result<std::string> sig = Sign(Sender(), AsBytes(line), MessageNamespace(kOwn));
    if (!sig.ok()) std::abort();
    plaintext = line + *sig + std::string(in.size() % 7, '.');
  }
  Findings findings;
  Result<Signed> s = Examine(AsBytes(plaintext), kNow, kOwn, &findings);
  if (findings.At != kNow) std::abort();
  if (s.ok() && (!findings.Signed || !findings.Identity || *findings.Identity != s->Sender.Address())) std::abort();
  if (!s.ok() && As<EnvelopeError>(s.error()) == nullptr) std::abort();
  return 0;
}
