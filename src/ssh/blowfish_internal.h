// Internal to the ssh module: Blowfish as bcrypt_pbkdf uses it, with the
// salted ("expensive") key schedule.  OpenSSL 3.0 has Blowfish only behind
// its deprecated interface, and not the salted schedule at all.
//
// Key and data bytes are read as a stream of big-endian words that wraps
// around to the start of its input, byte by byte, as the standard schedule
// does for keys whose length is not a multiple of four.
#ifndef NEVRIK_SSH_BLOWFISH_INTERNAL_H_
#define NEVRIK_SSH_BLOWFISH_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace nevrik::ssh::internal {

struct Blowfish {
  uint32_t s[4][256];
  uint32_t p[18];

  // The initial state: the digits of pi.
  void Init();
  // The standard key schedule over the current state (key: 1 to 72 bytes
  // for the standard cipher; any non-empty length here).
  void Expand0(ByteSpan key);
  // The salted schedule: as Expand0, with the data stream mixed into every
  // block before it is encrypted.  data must not be empty.
  void Expand(ByteSpan data, ByteSpan key);
  // One 64-bit block as two big-endian halves, in place.
  void Encrypt(uint32_t& l, uint32_t& r) const;
  // Zeroes the whole state.
  void Wipe();
};

// a.Expand0(key_a) and b.Expand0(key_b), run side by side: the schedule is
// a chain of dependent table reads, and two independent chains interleaved
// keep the processor busy while either waits.
void Expand0Pair(Blowfish& a, ByteSpan key_a, Blowfish& b, ByteSpan key_b);

}  // namespace nevrik::ssh::internal

#endif  // NEVRIK_SSH_BLOWFISH_INTERNAL_H_
