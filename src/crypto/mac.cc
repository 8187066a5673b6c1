#include "crypto/mac.h"

#include <algorithm>
#include <initializer_list>

#include "crypto/hash.h"
#include "crypto/secure.h"

namespace nevrik::crypto {

namespace {

constexpr size_t kBlockSize = 64;  // SHA-256's
constexpr size_t kMacSize = 32;

// HMAC (RFC 2104) over hash.h's SHA-256, the message given in parts.
// OpenSSL's HMAC() sets up a MAC object and fetches it and its digest at
// every call, four times the cost of the MAC of a short message; HKDF's
// derive fetches the digest again too.  The key's padded blocks are wiped,
// and so is each hash state (OpenSSL clears it when the context is freed).
void Mac(ByteSpan key, std::initializer_list<ByteSpan> message, std::span<uint8_t, kMacSize> out) {
  SecretArray<kBlockSize> k0;  // the key, zero-padded to a block, or its hash when longer
  if (key.size() > kBlockSize) {
    Hasher(HashAlgorithm::kSha256).Update(key).Final(std::span(k0.bytes).first(kMacSize));
  } else {
    std::copy(key.begin(), key.end(), k0.bytes.begin());
  }
  SecretArray<kBlockSize> pad;
  for (size_t i = 0; i < kBlockSize; ++i) pad.bytes[i] = static_cast<uint8_t>(k0.bytes[i] ^ 0x36);
  Hasher inner(HashAlgorithm::kSha256);
  inner.Update(pad.span());
  for (ByteSpan part : message) inner.Update(part);
  SecretArray<kMacSize> inner_mac;
  inner.Final(inner_mac.bytes);
  for (size_t i = 0; i < kBlockSize; ++i) pad.bytes[i] = static_cast<uint8_t>(k0.bytes[i] ^ 0x5c);
  Hasher(HashAlgorithm::kSha256).Update(pad.span()).Update(inner_mac.span()).Final(out);
}

}  // namespace

void HmacSha256(ByteSpan key, ByteSpan data, std::span<uint8_t, 32> out) { Mac(key, {data}, out); }

std::array<uint8_t, 32> HmacSha256(ByteSpan key, ByteSpan data) {
  std::array<uint8_t, 32> out{};
  HmacSha256(key, data, out);
  return out;
}

Error HkdfSha256(ByteSpan ikm, ByteSpan salt, ByteSpan info, std::span<uint8_t> out) {
  if (out.size() > 255 * kMacSize) return WithWords(ErrHkdf, "output too long");
  if (out.empty()) return ErrHkdf;
  // An empty salt is HashLen zero bytes, which is what HMAC pads it to.
  SecretArray<kMacSize> prk;
  Mac(salt, {ikm}, prk.bytes);
  // T(i) = HMAC(PRK, T(i - 1) || info || i), T(0) empty; out is T(1) || T(2) ...
  SecretArray<kMacSize> t;
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    const uint8_t counter[] = {i};
    Mac(prk.span(), {i == 1 ? ByteSpan() : t.span(), info, counter}, t.bytes);
    size_t n = std::min(kMacSize, out.size() - done);
    std::copy_n(t.bytes.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return {};
}

}  // namespace nevrik::crypto
