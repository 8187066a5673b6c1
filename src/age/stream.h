// The age payload: STREAM over ChaCha20-Poly1305 in 64 KiB chunks.
//
// Chunk i is sealed under the payload key with the nonce: i as an 11-byte
// big-endian counter, then 0x01 for the last chunk and 0x00 for the others.
// The last chunk may be short but is empty only when the whole payload is.
#ifndef NEVRIK_AGE_STREAM_H_
#define NEVRIK_AGE_STREAM_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "age/errors.h"
#include "base/bytes.h"
#include "base/error.h"

namespace nevrik::age {

inline constexpr size_t kChunkSize = 65536;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealedChunkSize = kChunkSize + kTagSize;
inline constexpr size_t kPayloadKeySize = 32;

// Receives each plaintext chunk once it has authenticated; an error it
// returns ends decryption with that error.  An empty sink discards the
// plaintext (the payload is still authenticated to its end).
using PlaintextSink = std::function<Error(ByteSpan chunk)>;

// Told, into a whole output, the opened prefix of it (from its start, a
// chunk longer each time) as each chunk authenticates, so that another
// thread may read those bytes while the rest is still being opened; told
// an empty span before the output is wiped on a failure, and it must not
// return while anything still reads the output.
using OpenedWatch = std::function<void(ByteSpan opened)>;

// Waits until the first n bytes of a file still arriving into its storage
// are in; false when they never will be (its download ended or began
// again), which ends the decryption reading it.
using Arriving = std::function<bool(size_t n)>;
// How a decryption whose bytes stopped arriving fails: ErrPayload.
Error StoppedArriving();

// The sealed size of n plaintext bytes.
size_t SealedPayloadSize(size_t n);
// The plaintext size of a sealed payload of n bytes, when n is a size that
// SealedPayloadSize gives.
std::optional<size_t> OpenedPayloadSize(size_t n);

// Seals plaintext into out, which must be SealedPayloadSize(plaintext.size()) bytes.
Error SealPayload(ByteSpan key, ByteSpan plaintext, std::span<uint8_t> out);
// The same for a plaintext that is the pieces one after another, never
// joined: a chunk inside one piece is sealed from where it lies, one that
// spans pieces is gathered into a 64 KiB buffer first (wiped after).
Error SealPayload(ByteSpan key, std::span<const ByteSpan> pieces, std::span<uint8_t> out);
// The same appended to out: out grows by the sealed size and each chunk is
// sealed straight into it.
Error AppendSealedPayload(ByteSpan key, ByteSpan plaintext, Buffer& out);

// Opens a sealed payload into out, which must be OpenedPayloadSize bytes;
// out is wiped on failure.  ErrPayload when a chunk does not authenticate or
// the chunks do not end as the last one says.
Error OpenPayload(ByteSpan key, ByteSpan sealed, std::span<uint8_t> out);
// The same, telling watch of each chunk opened (an empty watch is none).
Error OpenPayload(ByteSpan key, ByteSpan sealed, std::span<uint8_t> out, const OpenedWatch& watch);
// The same for a sealed payload still arriving: each chunk is opened once
// arrived(n) says the payload's first n bytes, the chunk's end among them,
// are in.  ErrPayload, out wiped, when they never come.
Error OpenPayload(ByteSpan key, ByteSpan sealed, std::span<uint8_t> out, const OpenedWatch& watch,
                  const Arriving& arrived);
// The same, handing each chunk to sink as soon as it authenticates.
Error OpenPayload(ByteSpan key, ByteSpan sealed, const PlaintextSink& sink);

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_STREAM_H_
