// A digest of bytes still arriving into room that stays where it is, taken
// on a thread of its own as they come: the thread that takes them in only
// tells it how far they reach, and the digest is ready about with the last
// byte.  Taken inline, a SHA-256 slowed a 16 MiB download by a third; taken
// after the last byte, it came that much later.
//
//   ChasedHash h(Hasher(HashAlgorithm::kSha256), room, 0);
//   ... h.Grew(n) as the first n bytes of room are in ...
//   if (!h.Finish(digest)) digest = Sha256(bytes);  // stopped short
//
// Invariant: the thread reads only bytes of room that a Grew said are in,
// through an Arrivals count, and is joined by Finish, Stop or the
// destructor; until then the caller keeps room where it is and writes none
// of the bytes it said are in.
#ifndef NEVRIK_CRYPTO_CHASED_H_
#define NEVRIK_CRYPTO_CHASED_H_

#include <span>
#include <thread>

#include "base/arrivals.h"
#include "base/bytes.h"
#include "crypto/hash.h"

namespace nevrik::crypto {

class ChasedHash {
 public:
  // The thread waits for this much more (or the rest of room) to be in: a
  // hash that keeps up is woken once a step, not at every small read.
  static constexpr size_t kStep = 256u << 10;

  // Hashes room[from, room.size()) into h, which has taken room's first
  // from bytes already, on a thread started here.
  ChasedHash(Hasher h, ByteSpan room, size_t from);
  ChasedHash(const ChasedHash&) = delete;
  ChasedHash& operator=(const ChasedHash&) = delete;
  ~ChasedHash() { Stop(); }

  // The first in bytes of room are in.
  void Grew(size_t in);
  // Once every byte of room is in, joins the thread and writes the digest
  // (the hasher's size()): true.  Else stops it: false, and the caller
  // hashes the bytes itself.  Called once.
  bool Finish(std::span<uint8_t> digest);
  // Nothing more comes; returns once the thread is joined.
  void Stop();

 private:
  Hasher h_;  // the thread's alone until it is joined
  const ByteSpan room_;
  size_t in_ = 0;
  bool whole_ = false;  // the thread hashed all of room; read once joined
  Arrivals arrivals_;
  std::thread thread_;
};

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_CHASED_H_
