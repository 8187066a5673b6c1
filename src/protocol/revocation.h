// The revocation of an address: the identity key's signature, under
// "nevrik-revoke-v1:" and the address, of the two lines
//
//   nevrik-revoke-v1
//   <the address>
//
// ends the address for good.  Revocations travel in the revocation record,
// a JSON object with the identity and one or both of the revocations.
#ifndef NEVRIK_PROTOCOL_REVOCATION_H_
#define NEVRIK_PROTOCOL_REVOCATION_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/bytes.h"
#include "json/record.h"
#include "protocol/address.h"
#include "protocol/identity.h"
#include "ssh/signer.h"

namespace nevrik::protocol {

inline constexpr std::string_view kRevocationHeader = "nevrik-revoke-v1";
inline constexpr std::string_view kRevocationRecordType = "revocation_record";

inline constexpr Sentinel ErrNotRevocation{"not a revocation of that address"};
inline constexpr Sentinel ErrNotRevocationRecord{
    "not a revocation record: it holds no identity, or neither revocation"};

// The two LF-ended lines that revoke address.
std::string RevocationStatement(const Address& address);

// The armored signature of address's revocation statement.
Result<std::string> SignRevocation(ssh::Signer& signer, const Address& address);

// The identity of document, when its address is address and armored is its
// identity key's own signature of the revocation.  ErrUnverifiedKeyType
// comes back as it is; every other failure is ErrNotRevocation.
Result<Identity> VerifyRevocation(std::string_view document, std::string_view armored, const Address& address);

// The revocation record.  "type" is always written as "revocation_record";
// when read it may be absent, else it must be that.
struct Revocations {
  std::optional<std::string> Type;
  json::Bytes Identity;
  json::Bytes RevocationSignature;
  json::Bytes RevokedCertificates;
  json::Bytes RevokedCertificatesSignature;

  static constexpr auto JSONFields() {
    return json::Fields(
        json::Member("type", &Revocations::Type), json::Member("identity", &Revocations::Identity),
        json::Member("revocation_signature", &Revocations::RevocationSignature, json::kOmitEmpty),
        json::Member("revoked_certificates", &Revocations::RevokedCertificates, json::kOmitEmpty),
        json::Member("revoked_certificates_signature", &Revocations::RevokedCertificatesSignature, json::kOmitEmpty));
  }

  // The compact record, "<", ">" and "&" escaped.
  std::string MarshalJSON() const;
  // ErrNotRevocationRecord unless it holds an identity and a revocation.
  Error Check() const;
  // A "type" other than "revocation_record" is a member error naming "type".
  Error TypeCheck() const;
};

}  // namespace nevrik::protocol

namespace nevrik::json {

// Written with its type whatever the record held, wherever it is nested.
template <>
struct Codec<protocol::Revocations> {
  static Error Read(Value v, protocol::Revocations* out) { return detail::ReadMembers(v, out, nullptr); }
  static void Write(Writer& w, const protocol::Revocations& r);
  static bool Empty(const protocol::Revocations&) { return false; }
};

}  // namespace nevrik::json

#endif  // NEVRIK_PROTOCOL_REVOCATION_H_
