/*
 * Builds, signs and verifies the statement that ends an address, and checks and writes the JSON
 * record that carries it. Signing and verifying both take their text from RevocationStatement and
 * their namespace from RevokeNamespace, so they agree on the bytes. Check and TypeCheck look only
 * at the record's members and verify no signature.
 */
#include "protocol/revocation.h"

#include "protocol/namespaces.h"
#include "protocol/signature.h"

namespace nevrik::protocol {

std::string RevocationStatement(const Address& address) {
  std::string s(kRevocationHeader);
  s += '\n';
  s += address.String();
  s += '\n';
  return s;
}

Result<std::string> SignRevocation(ssh::Signer& signer, const Address& address) {
  return Sign(signer, AsBytes(RevocationStatement(address)), RevokeNamespace(address));
}

Result<Identity> VerifyRevocation(std::string_view document, std::string_view armored, const Address& address) {
  if (AddressOf(AsBytes(document)) != address) return ErrNotRevocation;
  Result<Identity> identity = ParseIdentity(document);
  if (!identity.ok()) {
    // Kept apart so that a caller can tell a key type it cannot judge from a revocation that is
    // wrong.
    if (Is(identity.error(), ErrUnverifiedKeyType)) return identity.error();
    return ErrNotRevocation;
  }
  // The statement is rebuilt from address, so a signature over any other text fails here.
  if (!Verify(*identity, AsBytes(RevocationStatement(address)), armored, RevokeNamespace(address)).ok()) {
    return ErrNotRevocation;
  }
  return identity;
}

std::string Revocations::MarshalJSON() const { return json::Marshal(*this, json::Style::kRecord); }

Error Revocations::Check() const {
  if (Identity.empty() || (RevocationSignature.empty() && RevokedCertificates.empty())) {
    return ErrNotRevocationRecord;
  }
  return {};
}

Error Revocations::TypeCheck() const {
  if (Type && *Type != kRevocationRecordType) return json::memberError("type");
  return {};
}

}  // namespace nevrik::protocol

namespace nevrik::json {

void Codec<protocol::Revocations>::Write(Writer& w, const protocol::Revocations& r) {
  ObjectWriter obj(w);
  // The identity is written even when empty; the members below are left out, as kOmitEmpty says in
  // JSONFields.
  obj.Member("type", protocol::kRevocationRecordType).Member("identity", r.Identity);
  if (!r.RevocationSignature.empty()) obj.Member("revocation_signature", r.RevocationSignature);
  if (!r.RevokedCertificates.empty()) obj.Member("revoked_certificates", r.RevokedCertificates);
  if (!r.RevokedCertificatesSignature.empty()) {
    obj.Member("revoked_certificates_signature", r.RevokedCertificatesSignature);
  }
}

}  // namespace nevrik::json
