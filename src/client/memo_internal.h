// What the state file's records decide, decoded once and kept across lock
// calls while the state is provably the one it was decoded from.  The
// follow loop's pass asks the same questions of an unchanged state every
// few seconds (which prekeys are recorded and going, the published one's
// lifetime, whether it signs under a revoked certificate); each answer is
// a store read and a parse.
//
//   MemoRead memo(m);
//   if (memo.get() && memo.get()->own) return *memo.get()->own;
//   ... read and decode ...
//   if (StateMemo* keep = memo.keep()) keep->own = value;
//
// The invariant: a value is given back only while the open store's
// generation (store.h: the file's device, inode and change time, and the
// last commit) is the one it was read at.  The lock orders every writer,
// so a commit by this process or another, or a file put in the state's
// place, shows as another generation and drops every value.  Nothing is
// kept outside a lock wrapper, nor inside a read-write transaction, whose
// changes are not committed and may still roll back.  Only what the
// records decide is kept: files beside the state (key files, sender
// lists) are read again by their callers, and failures are never kept.
#ifndef NEVRIK_CLIENT_MEMO_INTERNAL_H_
#define NEVRIK_CLIENT_MEMO_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "protocol/address.h"
#include "store/store.h"

namespace nevrik::client {

class Mailbox;

struct StateMemo {
  store::Store::Generation at;

  // Every prekey record's serial, ascending, and whether its removal has
  // begun (lostPrekeys, finishGoing).
  struct Flag {
    uint64_t serial = 0;
    bool going = false;
  };
  std::optional<std::vector<Flag>> flags;

  // The recorded and adopted serials, ascending, and the published one
  // (prune, dropRetired).
  struct Serials {
    std::vector<uint64_t> recorded, adopted;
    uint64_t published = 0;
  };
  std::optional<Serials> serials;

  // The published prekey's making and lifetime; none when there is no
  // published prekey whose record and statement read (ownLifetime,
  // renewDue).
  struct Own {
    Time made;
    Duration lifetime{0};
  };
  std::optional<std::optional<Own>> own;

  // Every serial a key file may carry and still be the state's: the
  // recorded, the adopted and the one being made, ascending (the restore
  // check of every write lock).
  std::optional<std::vector<uint64_t>> named;

  // The send time of the oldest seen record's time key; none when there
  // is no seen record (pruneSeen).
  std::optional<std::optional<int64_t>> oldestSeen;

  // Whether the published prekey is signed under a certificate that the
  // kept revocation of this address covers (usesRevoked).
  std::optional<std::pair<std::string, bool>> usesRevoked;

  // Single values read by stateGet, by the bucket's length, the bucket
  // and the key; none: absent.
  std::map<std::string, std::optional<std::string>, std::less<>> values;

  // The kept pass (signer.cc): its text, and when it reads, its address
  // and last second.
  struct KeptPass {
    std::string text;
    std::optional<std::pair<protocol::Address, int64_t>> facts;
  };
  std::optional<KeptPass> pass;
};

// m's memo of the state open now, emptied first when its values are of
// another generation; null when nothing may be read from it or kept in it.
StateMemo* stateMemo(Mailbox& m);

// One look in the memo and the read that fills it: a value is kept only
// when the state is still at the generation the look saw, so that nothing
// read before a commit is kept as the state after it.
class MemoRead {
 public:
  explicit MemoRead(Mailbox& m) : m_(m), memo_(stateMemo(m)) {
    if (memo_ != nullptr) at_ = memo_->at;
  }
  // Null: nothing is kept.
  const StateMemo* get() const { return memo_; }
  // Where to keep what was read since; null when the state moved on.
  StateMemo* keep() const {
    StateMemo* now = memo_ != nullptr ? stateMemo(m_) : nullptr;
    return now != nullptr && now->at == at_ ? now : nullptr;
  }

 private:
  Mailbox& m_;
  StateMemo* memo_;
  store::Store::Generation at_;
};

// The value of bucket's key, as Store::get gives it, through the memo; read
// in a view of its own (or the running transaction) when not kept.
Result<std::optional<std::string>> stateGet(Mailbox& m, std::string_view bucket, std::string_view key);

// prekeys.cc: every prekey record's serial and going flag, through the memo.
Result<std::vector<StateMemo::Flag>> prekeyFlags(Mailbox& m);
// prekeys.cc: the serials namedKeys names, ascending, through the memo.
Result<std::vector<uint64_t>> namedSerials(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_MEMO_INTERNAL_H_
