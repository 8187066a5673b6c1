/*
 * Seals and opens single messages: a hybrid KEM yields a shared secret, a labeled HMAC key
 * schedule turns it and info into an AEAD key and nonce, and ChaCha20-Poly1305 does the rest.
 * Sender and receiver run the same KeySchedule, so a difference in the secret or in info gives
 * different keys and shows up as a tag that does not verify. No context outlives a call, which is
 * why there is no sequence counter.
 */
#include "pq/hpke.h"

#include <initializer_list>
#include <cstring>
#include <string_view>

#include "base/check.h"
#include "crypto/aead.h"
#include "crypto/mac.h"
#include "pq/hpke_internal.h"

namespace nevrik::pq {
namespace {

// "HPKE" || KEM 0x647a || KDF 0x0001 || AEAD 0x0003
constexpr std::array<uint8_t, 10> kSuiteId = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr uint8_t kModeBase = 0x00;

// Sizes the buffer before copying, so it never grows and leaves no stray copy of a secret part
// behind; callers can then wipe the one buffer.
Buffer Concat(std::initializer_list<ByteSpan> parts) {
  size_t n = 0;
  for (ByteSpan p : parts) n += p.size();
  Buffer out(n);
  size_t at = 0;
  for (ByteSpan p : parts) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

}  // namespace

namespace internal {

crypto::SecretArray<32> HpkeLabeledExtract(ByteSpan salt, std::string_view label, ByteSpan ikm) {
  Buffer labeled = Concat({AsBytes(kVersionLabel), kSuiteId, AsBytes(label), ikm});
  crypto::SecretArray<32> prk;
  crypto::HmacSha256(salt, labeled, prk.bytes);
  // The buffer holds a copy of ikm, which may be secret.
  crypto::Wipe(labeled.data(), labeled.size());
  return prk;
}

// One HKDF-Expand block is all this suite asks for: L <= 32.
void HpkeLabeledExpand(ByteSpan prk, std::string_view label, ByteSpan info, std::span<uint8_t> out) {
  NEVRIK_CHECK(out.size() <= 32);  // the copy below reads out.size() bytes of one block
  // L goes in as two big-endian bytes; with L at most 32 the high byte is 0. The 32-byte key gives
  // 00 20, the 12-byte nonce 00 0c.
  const std::array<uint8_t, 2> length = {0, static_cast<uint8_t>(out.size())};
  const std::array<uint8_t, 1> counter = {0x01};
  // T(1) = HMAC(prk, labeled_info || 0x01)
  Buffer block = Concat({length, AsBytes(kVersionLabel), kSuiteId, AsBytes(label), info, counter});
  crypto::SecretArray<32> t;
  crypto::HmacSha256(prk, block, t.bytes);
  crypto::Wipe(block.data(), block.size());
  std::memcpy(out.data(), t.data(), out.size());
}

}  // namespace internal

namespace {

using internal::HpkeLabeledExpand;
using internal::HpkeLabeledExtract;

struct Context {
  crypto::SecretArray<crypto::kChaChaKeySize> key;
  crypto::SecretArray<crypto::kChaChaNonceSize> base_nonce;
};

// KeySchedule for mode_base, with the default psk and psk_id.
Context KeySchedule(ByteSpan shared_secret, ByteSpan info) {
  crypto::SecretArray<32> psk_id_hash = HpkeLabeledExtract({}, "psk_id_hash", {});
  crypto::SecretArray<32> info_hash = HpkeLabeledExtract({}, "info_hash", info);
  // 65 bytes: the mode at 0, psk_id_hash at 1 to 32, info_hash at 33 to 64.
  std::array<uint8_t, 65> ctx;
  ctx[0] = kModeBase;
  std::memcpy(ctx.data() + 1, psk_id_hash.data(), 32);
  std::memcpy(ctx.data() + 33, info_hash.data(), 32);
  // The shared secret is the salt here, and the empty ikm is the default psk. Swapping the two
  // would derive other keys than the peer's.
  crypto::SecretArray<32> secret = HpkeLabeledExtract(shared_secret, "secret", {});
  Context c;
  HpkeLabeledExpand(secret.span(), "key", ctx, c.key.bytes);
  HpkeLabeledExpand(secret.span(), "base_nonce", ctx, c.base_nonce.bytes);
  return c;
}

// The base nonce is used unchanged, so a context may seal one message. Each call therefore needs a
// fresh encapsulation.
Result<HpkeSealed> Seal(const HybridEncapsulation& kem, ByteSpan info, ByteSpan aad, ByteSpan plaintext) {
  Context ctx = KeySchedule(kem.shared_secret.span(), info);
  HpkeSealed out;
  out.enc = kem.enc;
  // The AEAD writes the tag after the text: 100 bytes of plaintext need 116.
  out.ciphertext.resize(plaintext.size() + crypto::kChaChaTagSize);
  // The first message's nonce: base_nonce xor I2OSP(0, 12).
  if (!crypto::ChaCha20Poly1305(ctx.key.span()).Seal(ctx.base_nonce.span(), aad, plaintext, out.ciphertext)) {
    return ErrHpke;
  }
  return out;
}

}  // namespace

// The same key, eseed and info give the same AEAD key and nonce, so a seed must not be used again
// for a different message.
Result<HpkeSealed> HpkeSealBaseWith(ByteSpan public_key,
                                    std::span<const uint8_t, kHybridEncapsulationSeedSize> eseed,
                                    ByteSpan info, ByteSpan aad, ByteSpan plaintext) {
  Result<HybridEncapsulation> kem = HybridEncapsulateWith(public_key, eseed);
  if (!kem.ok()) return kem.error();
  return Seal(*kem, info, aad, plaintext);
}

Result<HpkeSealed> HpkeSealBase(ByteSpan public_key, ByteSpan info, ByteSpan aad, ByteSpan plaintext) {
  Result<HybridEncapsulation> kem = HybridEncapsulate(public_key);
  if (!kem.ok()) return kem.error();
  return Seal(*kem, info, aad, plaintext);
}

Result<crypto::SecretBuffer> HpkeOpenBase(const HybridPrivateKey& private_key, ByteSpan enc,
                                          ByteSpan info, ByteSpan aad, ByteSpan ciphertext) {
  Result<HybridSharedSecret> ss = HybridDecapsulate(private_key, enc);
  if (!ss.ok()) return ss.error();
  // Must come before the subtraction below, which would wrap for a 10-byte ciphertext. Exactly 16
  // bytes is allowed and opens to an empty plaintext.
  if (ciphertext.size() < crypto::kChaChaTagSize) return ErrHpkeOpen;
  Context ctx = KeySchedule(ss->span(), info);
  crypto::SecretBuffer plaintext(ciphertext.size() - crypto::kChaChaTagSize);
  if (!crypto::ChaCha20Poly1305(ctx.key.span())
           .Open(ctx.base_nonce.span(), aad, ciphertext, plaintext.mutable_span())) {
    return ErrHpkeOpen;
  }
  return plaintext;
}

}  // namespace nevrik::pq
