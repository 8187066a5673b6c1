// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
#ifndef NEVRIK_CRYPTO_AEAD_H_
#define NEVRIK_CRYPTO_AEAD_H_

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace nevrik::crypto {

inline constexpr size_t kChaChaKeySize = 32;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kChaChaTagSize = 16;

// One key, many messages: the cipher context is set up once.
class ChaCha20Poly1305 {
 public:
  // key must be kChaChaKeySize bytes.
  explicit ChaCha20Poly1305(ByteSpan key);
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  ~ChaCha20Poly1305();

  // out must hold plaintext.size() + kChaChaTagSize bytes; false on failure.
  bool Seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<uint8_t> out);
  // out must hold ciphertext.size() - kChaChaTagSize bytes, and may start
  // where ciphertext does but not reach into its tag (read after the body);
  // false when the tag does not verify (out is then wiped) or the input is
  // too short.
  bool Open(ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext, std::span<uint8_t> out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_AEAD_H_
