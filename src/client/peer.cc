#include "client/peer.h"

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
  if (!raw) return std::optional<PeerRecord>();
  Result<PeerRecord> r = readPeer(*raw, address);
  if (!r.ok()) return r.error();
  return std::optional<PeerRecord>(std::move(*r));
}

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

}  // namespace nevrik::client
