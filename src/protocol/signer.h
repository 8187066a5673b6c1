// Statement verification: every signed statement is signed either by the
// identity key itself or by a working key under a certificate that the
// identity issued and that passes the certificate rules.
#ifndef NEVRIK_PROTOCOL_SIGNER_H_
#define NEVRIK_PROTOCOL_SIGNER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/certificate.h"
#include "protocol/identity.h"
#include "ssh/public_key.h"
#include "sshsig/sshsig.h"

namespace nevrik::protocol {

inline constexpr Sentinel ErrNotSignatureBlob{"not an SSH signature"};

// Who signed a statement: the identity itself, or a working key under its
// certificate.
class Signer {
 public:
  Signer() = default;  // the identity
  explicit Signer(protocol::Certificate cert) : cert_(std::move(cert)) {}

  // The certificate's serial; 0 for the identity.
  uint64_t Rank() const { return cert_ ? cert_->Serial() : 0; }
  // Null when the identity signed.
  const protocol::Certificate* Certificate() const { return cert_ ? &*cert_ : nullptr; }

 private:
  std::optional<protocol::Certificate> cert_;
};

// How a certificate found on a signature is judged: CheckCertificate at a
// time, or CheckCertificateRecord.
using CertificateRule = std::function<Result<protocol::Certificate>(const Identity&, const ssh::PublicKey&)>;
CertificateRule CertificateAt(Time now);
CertificateRule CertificateRecord();

// An armored statement signature read once: the blob in its one form and
// the key it names.  A caller that looks at a signature more than once (at
// now, then at its certificate's start) reads it once and passes this on.
struct ReadSignature {
  Buffer blob;
  ssh::PublicKey key;
};
// The identity type's length bound, Dearmor, then SigningKey.
Result<ReadSignature> ReadStatementSignature(const Identity& identity, std::string_view armored);

// The signature of statement under ns, judging certificates at now.
Result<Signer> VerifySigned(const Identity& identity, ByteSpan statement, std::string_view armored,
                            std::string_view ns, Time now);
Result<Signer> VerifySigned(const Identity& identity, ByteSpan statement, const ReadSignature& sig,
                            std::string_view ns, Time now, const sshsig::Sha512Of& sha512 = {});
// The same with the certificate rule given; an empty rule admits no
// certificate (ErrSignerNotIdentity).
Result<Signer> VerifySignedWith(const Identity& identity, ByteSpan statement, std::string_view armored,
                                std::string_view ns, const CertificateRule& rule);
// With sha512, statement's SHA-512 is taken from it (sshsig::Verify).
Result<Signer> VerifySignedWith(const Identity& identity, ByteSpan statement, const ReadSignature& sig,
                                std::string_view ns, const CertificateRule& rule,
                                const sshsig::Sha512Of& sha512 = {});

// The key a signature blob names: "SSHSIG", version 1 and a key that parses
// and whose own encoding is exactly the string.
Result<ssh::PublicKey> SigningKey(ByteSpan blob);

// The valid-after time of the certificate a signature was made under.
Result<Time> CertificateBegan(std::string_view armored);
Result<Time> CertificateBegan(const ReadSignature& sig);

// The SHA-256 of a statement's bytes in lowercase hexadecimal.
std::string StatementHash(ByteSpan statement);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_SIGNER_H_
