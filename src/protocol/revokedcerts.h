// The revocation of a mailbox's working certificates up to a serial: the
// identity key's signature, under "nevrik-revoke-certs-v1:" and the
// address, of the three lines
//
//   nevrik-revoke-certs-v1
//   <the address>
//   <through, the highest serial revoked>
#ifndef NEVRIK_PROTOCOL_REVOKEDCERTS_H_
#define NEVRIK_PROTOCOL_REVOKEDCERTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "protocol/address.h"
#include "protocol/signer.h"
#include "ssh/signer.h"

namespace nevrik::protocol {

inline constexpr std::string_view kRevokedCertificatesHeader = "nevrik-revoke-certs-v1";

inline constexpr Sentinel ErrNotRevokedCertificates{"not a revocation of that address's certificates"};
inline constexpr Sentinel ErrSignedUnderRevoked{
    "signed under a certificate the address's revocation of its certificates covers"};

struct RevokedCertificates {
  protocol::Address Address;
  uint64_t Through = 0;

  // Whether the certificate of serial is revoked: serial <= Through.
  bool Revokes(uint64_t serial) const { return serial <= Through; }
  // The three LF-ended lines.
  std::string Statement() const;
};

// through must be 1 to 2^53 - 1, else ErrNotRevokedCertificates.
Result<RevokedCertificates> NewRevokedCertificates(const Address& address, uint64_t through);

// Exactly the three lines; anything else is ErrNotRevokedCertificates.
Result<RevokedCertificates> ParseRevokedCertificates(std::string_view statement);

Result<std::string> SignRevokedCertificates(ssh::Signer& signer, const RevokedCertificates& revoked);

// The statement of address, signed by the identity key of document itself.
// ErrUnverifiedKeyType comes back as it is; every other failure is
// ErrNotRevokedCertificates.
Result<RevokedCertificates> VerifyRevokedCertificates(std::string_view document, std::string_view statement,
                                                      std::string_view armored, const Address& address);

// ErrSignedUnderRevoked when signer signed under a certificate that revoked
// (when given) covers; nothing for the identity or without a revocation.
Error Admits(const RevokedCertificates* revoked, const Signer& signer);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_REVOKEDCERTS_H_
