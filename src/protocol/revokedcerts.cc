/*
 * Handles the revocation of a mailbox's working certificates up to a serial: the statement is
 * built, signed, parsed and verified here, and Admits applies a revocation to one signer.
 * Statement and ParseRevokedCertificates must stay inverses, since the signature covers the text
 * and the callers use the parsed values.
 */
#include "protocol/revokedcerts.h"

#include <optional>

#include "protocol/identity.h"
#include "protocol/namespaces.h"
#include "protocol/serial.h"
#include "protocol/signature.h"

namespace nevrik::protocol {

std::string RevokedCertificates::Statement() const {
  std::string s(kRevokedCertificatesHeader);
  s += '\n';
  s += Address.String();
  s += '\n';
  s += std::to_string(Through);
  s += '\n';
  return s;
}

Result<RevokedCertificates> NewRevokedCertificates(const Address& address, uint64_t through) {
  // The same range that ParseSerial takes, so a statement built from this value parses back.
  if (through < 1 || through > kMaxSerial) return ErrNotRevokedCertificates;
  return RevokedCertificates{address, through};
}

Result<RevokedCertificates> ParseRevokedCertificates(std::string_view statement) {
  std::string_view lines[3];
  std::string_view rest = statement;
  for (std::string_view& line : lines) {
    size_t lf = rest.find('\n');
    // A missing final LF fails here; text after the third LF is left in rest and fails below.
    if (lf == std::string_view::npos) return ErrNotRevokedCertificates;
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
  }
  if (!rest.empty() || lines[0] != kRevokedCertificatesHeader) return ErrNotRevokedCertificates;
  Result<protocol::Address> address = ParseAddress(lines[1]);
  if (!address.ok()) return ErrNotRevokedCertificates;
  std::optional<uint64_t> through = ParseSerial(lines[2]);
  if (!through) return ErrNotRevokedCertificates;
  return RevokedCertificates{*address, *through};
}

Result<std::string> SignRevokedCertificates(ssh::Signer& signer, const RevokedCertificates& revoked) {
  return Sign(signer, AsBytes(revoked.Statement()), RevokeCertsNamespace(revoked.Address));
}

Result<RevokedCertificates> VerifyRevokedCertificates(std::string_view document, std::string_view statement,
                                                      std::string_view armored, const Address& address) {
  if (AddressOf(AsBytes(document)) != address) return ErrNotRevokedCertificates;
  Result<Identity> identity = ParseIdentity(document);
  if (!identity.ok()) {
    if (Is(identity.error(), ErrUnverifiedKeyType)) return identity.error();
    return ErrNotRevokedCertificates;
  }
  // The signature is checked over the statement as received, before its content is read.
  if (!Verify(*identity, AsBytes(statement), armored, RevokeCertsNamespace(address)).ok()) {
    return ErrNotRevokedCertificates;
  }
  Result<RevokedCertificates> revoked = ParseRevokedCertificates(statement);
  // The namespace binds the signature to address, but the statement names an address of its own,
  // which must agree.
  if (!revoked.ok() || revoked->Address != address) return ErrNotRevokedCertificates;
  return revoked;
}

Error Admits(const RevokedCertificates* revoked, const Signer& signer) {
  // The identity has rank 0, which Revokes would count as covered by any Through, so a signer
  // without a certificate leaves first. With Through 5, serial 5 is refused and 6 admitted.
  if (revoked == nullptr || signer.Certificate() == nullptr) return {};
  if (revoked->Revokes(signer.Rank())) return ErrSignedUnderRevoked;
  return {};
}

}  // namespace nevrik::protocol
