// The block and stream ciphers that key files use: AES (a 16-, 24- or
// 32-byte key) in CTR, CBC without padding (the caller pads) and GCM;
// triple DES in CBC; ChaCha20 in its original form and Poly1305.
// One-shot functions; out may equal in.
#ifndef NEVRIK_CRYPTO_CIPHER_H_
#define NEVRIK_CRYPTO_CIPHER_H_

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace nevrik::crypto {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kDesEde3KeySize = 24;
inline constexpr size_t kDesBlockSize = 8;
inline constexpr size_t kChaCha20KeySize = 32;
inline constexpr size_t kChaCha20NonceSize = 8;
inline constexpr size_t kPoly1305KeySize = 32;
inline constexpr size_t kPoly1305TagSize = 16;

// Each returns false for wrong sizes (key, iv or nonce; out not the size
// the mode gives; CBC input not a whole number of blocks) or a failure of
// the library.  The AES key's size chooses AES-128, -192 or -256.

// CTR with iv as the initial 128-bit big-endian counter block; encryption
// and decryption are the same.
bool AesCtr(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out);
bool AesCbcEncrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out);
bool AesCbcDecrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out);
// out holds plaintext.size() + kGcmTagSize bytes: the ciphertext, then the tag.
bool AesGcmSeal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<uint8_t> out);
// ciphertext ends in the tag; out holds ciphertext.size() - kGcmTagSize
// bytes.  False also when the tag does not verify; out is then wiped.
bool AesGcmOpen(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext, std::span<uint8_t> out);

// DES-EDE3 (three keys) in CBC; an 8-byte iv, whole 8-byte blocks.
bool DesEde3CbcDecrypt(ByteSpan key, ByteSpan iv, ByteSpan in, std::span<uint8_t> out);

// ChaCha20 as first defined, with a 64-bit nonce and a 64-bit block
// counter (not RFC 8439's 96-bit nonce): in XORed with the key stream that
// starts at block `counter`.  The nonce's 8 bytes and the counter are the
// state's last four words, as little-endian words.
bool ChaCha20(ByteSpan key, ByteSpan nonce, uint64_t counter, ByteSpan in, std::span<uint8_t> out);

// The Poly1305 one-time authenticator of data under a 32-byte key.
bool Poly1305(ByteSpan key, ByteSpan data, std::span<uint8_t, kPoly1305TagSize> tag);

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_CIPHER_H_
