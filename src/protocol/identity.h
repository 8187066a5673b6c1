// Identity documents: the two lines that name a mailbox's identity key,
//
//   nevrik-v1
//   ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA...
//
// each ending in LF, with no comment, CR or blank line.  The address is the
// SHA-384 of exactly these bytes.
#ifndef NEVRIK_PROTOCOL_IDENTITY_H_
#define NEVRIK_PROTOCOL_IDENTITY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "protocol/address.h"
#include "ssh/public_key.h"

namespace nevrik::protocol {

inline constexpr std::string_view kIdentityHeader = "nevrik-v1";

inline constexpr Sentinel ErrNotIdentityDocument{"not an identity document"};
inline constexpr Sentinel ErrBadIdentityKey{"bad identity key"};
inline constexpr Sentinel ErrUnverifiedKeyType{"an identity key type this client does not verify"};

class Identity {
 public:
  const protocol::Address& Address() const { return address_; }
  // The document's exact bytes.
  const std::string& Document() const { return document_; }
  const ssh::PublicKey& PublicKey() const { return key_; }
  // The key's SSH type name.
  const std::string& Type() const { return key_.type(); }

 private:
  friend Result<Identity> ParseIdentity(std::string_view document);
  Identity(std::string document, ssh::PublicKey key, const protocol::Address& address)
      : document_(std::move(document)), key_(std::move(key)), address_(address) {}

  std::string document_;
  ssh::PublicKey key_;
  protocol::Address address_;
};

// The document's checks, first failure returned: ErrNotIdentityDocument
// (with words), ErrUnverifiedKeyType (bare) or ErrBadIdentityKey (with the
// key check's words).
Result<Identity> ParseIdentity(std::string_view document);

// The document of key, parsed: so a key of a type this client does not
// verify gives ErrUnverifiedKeyType.
Result<Identity> IdentityOf(const ssh::PublicKey& key);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_IDENTITY_H_
