// age v1 encryption and decryption of whole buffers.
//
//   auto r = HybridRecipient::Parse(text);
//   Result<Buffer> file = Encrypt(*r, plaintext);
//
//   auto id = HybridIdentity::Parse(secret);
//   const Identity* ids[] = {&*id};
//   Result<Buffer> plain = Decrypt(ids, *file);
//   if (Is(plain.error(), ErrNoIdentityMatched)) ...  // not for these keys
//
// Failures, by class: ErrHeader (malformed header, or a malformed stanza of
// a given identity's type, or a missing payload nonce), ErrNoIdentityMatched,
// ErrHeaderMac, ErrPayload; an identity's own hard errors pass through.
#ifndef NEVRIK_AGE_AGE_H_
#define NEVRIK_AGE_AGE_H_

#include <span>

#include "age/errors.h"
#include "age/format.h"
#include "age/recipient.h"
#include "age/stream.h"
#include "base/bytes.h"
#include "base/result.h"

namespace nevrik::age {

inline constexpr size_t kPayloadNonceSize = 16;

// A fresh file key and payload nonce, the header with recipient's stanzas,
// and the payload.
Result<Buffer> Encrypt(const Recipient& recipient, ByteSpan plaintext);

// The plaintext, once the whole payload has authenticated.  Identities are
// tried in order, each on all stanzas.
Result<Buffer> Decrypt(std::span<const Identity* const> identities, ByteSpan file);
inline Result<Buffer> Decrypt(const Identity& identity, ByteSpan file) {
  const Identity* ids[] = {&identity};
  return Decrypt(ids, file);
}

// The same two into storage that is not zeroed before it is written, for
// the large files of the program's messages.
Result<RawBuffer> EncryptRaw(const Recipient& recipient, ByteSpan plaintext);
// EncryptRaw of the pieces one after another, never joined into one
// plaintext (the chunks are sealed from where the pieces lie).
Result<RawBuffer> EncryptRaw(const Recipient& recipient, std::span<const ByteSpan> pieces);
Result<RawBuffer> DecryptRaw(std::span<const Identity* const> identities, ByteSpan file);
// DecryptRaw telling watch of the output's prefix as each chunk opens.
Result<RawBuffer> DecryptRaw(std::span<const Identity* const> identities, ByteSpan file, const OpenedWatch& watch);
// The same of a file still arriving into file's storage, from its start:
// the header is opened once its first kArrivingHead bytes are in, and
// each chunk once it is (arriving), so that the decryption keeps pace
// with a download.  Whatever the bytes, the result is DecryptRaw's of the
// whole file: a header not within that much is opened once all is in.
// ErrPayload when the bytes stop arriving.
inline constexpr size_t kArrivingHead = 64u << 10;
Result<RawBuffer> DecryptRaw(std::span<const Identity* const> identities, ByteSpan file, const OpenedWatch& watch,
                             const Arriving& arriving);

// The same, handing each 64 KiB chunk to sink as soon as it authenticates:
// on ErrPayload the chunks before the failure have been handed over.
Error Decrypt(std::span<const Identity* const> identities, ByteSpan file, const PlaintextSink& sink);

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_AGE_H_
