// AES-256 in the modes that key files use: CTR, CBC without padding (the
// caller pads), and GCM.  One-shot functions; out may equal in.
#ifndef NEVRIK_CRYPTO_CIPHER_H_
#define NEVRIK_CRYPTO_CIPHER_H_

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace nevrik::crypto {

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Each returns false for wrong sizes (key, iv or nonce; out not the size
// the mode gives; CBC input not a whole number of blocks) or a failure of
// the library.

// CTR with iv as the initial 128-bit big-endian counter block; encryption
// and decryption are the same.
bool Aes256Ctr(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out);
bool Aes256CbcEncrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out);
bool Aes256CbcDecrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out);
// out holds plaintext.size() + kGcmTagSize bytes: the ciphertext, then the tag.
bool Aes256GcmSeal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<uint8_t> out);
// ciphertext ends in the tag; out holds ciphertext.size() - kGcmTagSize
// bytes.  False also when the tag does not verify; out is then wiped.
bool Aes256GcmOpen(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext, std::span<uint8_t> out);

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_CIPHER_H_
