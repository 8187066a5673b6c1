// What the mailbox keeps of other addresses: one record per address in the
// bucket "peers", under the address's text.  A record counts only when it
// reads and its identity hashes to the address it is kept under.
#ifndef NEVRIK_CLIENT_PEER_H_
#define NEVRIK_CLIENT_PEER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/bytes.h"
#include "json/record.h"
#include "protocol/address.h"
#include "protocol/identity.h"

namespace nevrik::client {

class Mailbox;
class Store;

inline constexpr std::string_view kPeersBucket = "peers";

struct PeerRecord {
  json::Bytes Identity;  // the identity document, exactly as pinned
  uint64_t Serial = 0;   // the highest prekey statement accepted
  uint64_t Rank = 0;     // its certificate's serial; 0 for the identity
  json::Bytes Prekey;
  json::Bytes PrekeySignature;
  json::Bytes RevocationSignature;  // the address's revocation, once it verified
  json::Bytes RevokedCertificates;  // the revocation of its certificates, once it verified
  json::Bytes RevokedCertificatesSignature;

  static constexpr auto JSONFields() {
    using P = PeerRecord;
    using json::kOmitEmpty;
    return json::Fields(json::Member("identity", &P::Identity), json::Member("serial", &P::Serial, kOmitEmpty),
                        json::Member("rank", &P::Rank, kOmitEmpty), json::Member("prekey", &P::Prekey, kOmitEmpty),
                        json::Member("prekey_signature", &P::PrekeySignature, kOmitEmpty),
                        json::Member("revocation_signature", &P::RevocationSignature, kOmitEmpty),
                        json::Member("revoked_certificates", &P::RevokedCertificates, kOmitEmpty),
                        json::Member("revoked_certificates_signature", &P::RevokedCertificatesSignature,
                                     kOmitEmpty));
  }
};

// A kept value read as the record of address.
Result<PeerRecord> readPeer(std::string_view raw, const protocol::Address& address);
// The record of address; none when absent.  One that does not read, or
// whose identity is not the address's, is an error naming the address.
Result<std::optional<PeerRecord>> peerOf(const Store& s, const protocol::Address& address);
// Writes the record under the address's text (only inside an update).
Error keepPeer(Store& s, const PeerRecord& record, const protocol::Address& address);
// The kept record of the identity's address, or a new one holding only
// its document.
Result<PeerRecord> pinned(const Store& s, const protocol::Identity& identity);

// In one state update, the record of the identity's address is kept, made
// with the identity's document when there is none.  The receive pass pins
// the sender of every message it accepts; a kept record that does not read
// is an error and stays as it is.
Error pin(Mailbox& m, const protocol::Identity& identity);

// The identity of address: a kept record's in place of the served
// document, so a pinned identity always wins.  Every failure is a
// refusal naming the address.
Result<protocol::Identity> identityOf(Mailbox& m, std::string_view served, const protocol::Address& address);

// The refusal of a prekey statement at (rank, serial) below the pinned
// position; an equal position is taken.
Error rollbackRefusal(const protocol::Address& address, uint64_t pinnedRank, uint64_t pinnedSerial, uint64_t rank,
                      uint64_t serial);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_PEER_H_
