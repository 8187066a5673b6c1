/*
 * Keeps one record per address in the mailbox's state and judges identities and prekey positions
 * against what was seen before. Stored records are read through peerOf, so pinned, pin and
 * identityOf share its check that the identity hashes to the address. A first contact is written
 * by pin, and from then on identityOf takes the kept document over the served one. The rollback
 * check touches no state: its caller passes in both positions.
 */
#include "client/peer.h"

#include <string>

#include "client/errors.h"
#include "client/mailbox.h"
#include "client/store.h"
#include "protocol/address.h"

namespace nevrik::client {

namespace {

Error notPeer(const protocol::Address& address) {
  return Error::New("what the mailbox's state file keeps of " + address.String() + " is not a peer's record");
}

}  // namespace

Result<PeerRecord> readPeer(std::string_view raw, const protocol::Address& address) {
  PeerRecord r;
  if (Error e = json::Unmarshal(raw, &r); !e.ok()) return Wrap(notPeer(address).message(), e);
  if (protocol::AddressOf(r.Identity.span()) != address) return notPeer(address);
  return r;
}

Result<std::optional<PeerRecord>> peerOf(const Store& s, const protocol::Address& address) {
  std::optional<std::string> raw = s.get(kPeersBucket, address.String());
  // Absence is an empty optional and not an error, so callers can tell a first contact from a
  // record that does not read, which must not be replaced by a new one.
  if (!raw) return std::optional<PeerRecord>();
  Result<PeerRecord> r = readPeer(*raw, address);
  if (!r.ok()) return r.error();
  return std::optional<PeerRecord>(std::move(*r));
}

// The record's identity must hash to address: nothing checks it here, and readPeer would turn the
// record down at its next read.
Error keepPeer(Store& s, const PeerRecord& record, const protocol::Address& address) {
  return s.put(kPeersBucket, address.String(), json::Marshal(record));
}

Result<PeerRecord> pinned(const Store& s, const protocol::Identity& identity) {
  Result<std::optional<PeerRecord>> kept = peerOf(s, identity.Address());
  if (!kept.ok()) return kept.error();
  if (*kept) return std::move(**kept);
  PeerRecord r;
  r.Identity = json::Bytes(AsBytes(identity.Document()));
  return r;
}

Error pin(Mailbox& m, const protocol::Identity& identity) {
  // A kept record already pins the address (with whatever it learned
  // since): only a first contact writes.  The record is still read, so
  // that one the state cannot read fails here as it would in the update.
  bool kept = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    Result<std::optional<PeerRecord>> r = peerOf(s, identity.Address());
    if (!r.ok()) return r.error();
    kept = r->has_value();
    return {};
  }));
  if (kept) return {};
  return m.update([&](Store& s) -> Error {
    // Looked up again inside the update, so a record found there is written back with its serial
    // and rank, not replaced by a bare one.
    Result<PeerRecord> r = pinned(s, identity);
    if (!r.ok()) return r.error();
    return keepPeer(s, *r, identity.Address());
  });
}

Result<protocol::Identity> identityOf(Mailbox& m, std::string_view served, const protocol::Address& address) {
  std::string document(served);
  Error e = m.view([&](Store& s) -> Error {
    Result<std::optional<PeerRecord>> kept = peerOf(s, address);
    if (!kept.ok()) return kept.error();
    if (*kept) document.assign(AsText((*kept)->Identity.span()));
    return {};
  });
  if (!e.ok()) return e;
  const std::string who = address.String();
  // Tested before the hash, so that a missing document gets its own message and not the mismatch
  // one.
  if (document.empty()) return refuse("the server has no identity for " + who);
  if (protocol::AddressOf(AsBytes(document)) != address) return refuse("the identity for " + who + " does not hash to it");
  Result<protocol::Identity> id = protocol::ParseIdentity(document);
  if (!id.ok()) {
    if (Is(id.error(), protocol::ErrUnverifiedKeyType)) {
      return refuse(who +
                    "'s identity is of a key type this client does not verify, so nothing it signs can be checked "
                    "here and nothing is sent");
    }
    return refuse(who + "'s identity: " + id.error().message());
  }
  return id;
}

// Rank is compared first, and serials count only within one rank. With (3, 10) pinned, (2, 50) and
// (3, 9) are refused, while (3, 10) and (4, 1) pass.
Error rollbackRefusal(const protocol::Address& address, uint64_t pinnedRank, uint64_t pinnedSerial, uint64_t rank,
                      uint64_t serial) {
  if (rank < pinnedRank) {
    const std::string by = rank == 0 ? "signed by its identity" : "under certificate " + std::to_string(rank);
    return refuse("rollback: " + address.String() + "'s prekey is " + by + ", below certificate " +
                  std::to_string(pinnedRank) + ", already seen");
  }
  if (rank == pinnedRank && serial < pinnedSerial) {
    return refuse("rollback: " + address.String() + "'s prekey serial " + std::to_string(serial) + " is below " +
                  std::to_string(pinnedSerial) + ", already seen");
  }
  return {};
}

}  // namespace nevrik::client
