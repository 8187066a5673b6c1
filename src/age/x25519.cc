/*
 * Wraps a file key to an X25519 public key and recovers it with the matching secret key. Wrap
 * makes a fresh key pair on each call, derives a key from the exchange through WrapKey and seals
 * the file key under it; the stanza carries the share as its argument and the sealed key as its
 * body. Unwrap checks the stanza's form, runs the exchange from the other side and opens the body.
 * Both sides must hand WrapKey the same share and recipient key, or the derived keys differ.
 */
#include "age/x25519.h"

#include <cstring>

#include "age/internal.h"
#include "crypto/aead.h"
#include "crypto/mac.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace nevrik::age {

namespace {

constexpr std::string_view kType = "X25519";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::string_view kLabel = "age-encryption.org/v1/X25519";
constexpr size_t kBodySize = kFileKeySize + crypto::kChaChaTagSize;

// The key that wraps the file key: HKDF of the shared secret, salted with
// the share and the recipient's public key.
Result<crypto::SecretArray<32>> WrapKey(ByteSpan shared, ByteSpan share, ByteSpan public_key) {
  // Both spans must hold 32 bytes, as the copies read that many. The order, share then recipient
  // key, is part of the derivation.
  std::array<uint8_t, 64> salt;
  std::memcpy(salt.data(), share.data(), 32);
  std::memcpy(salt.data() + 32, public_key.data(), 32);
  crypto::SecretArray<32> key;
  NEVRIK_TRY(crypto::HkdfSha256(shared, salt, AsBytes(kLabel), key.bytes));
  return key;
}

// A fixed nonce is enough because Wrap draws a new ephemeral key each time, so a wrap key seals
// one message and the nonce does not repeat under it.
constexpr std::array<uint8_t, crypto::kChaChaNonceSize> kZeroNonce{};

}  // namespace

Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  Result<Bech32Data> d = Bech32Decode(text);
  if (!d.ok()) return WithWords(ErrBadRecipient, d.error().message());
  if (d->hrp != kRecipientHrp) return WithWords(ErrBadRecipient, "not an X25519 recipient");
  // Checked before the copy below, which reads 32 bytes.
  if (d->data.size() != 32) return WithWords(ErrBadRecipient, "an X25519 key is 32 bytes");
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), d->data.data(), 32);
  return X25519Recipient(key);
}

std::string X25519Recipient::String() const { return Bech32Encode(kRecipientHrp, public_key_); }

Result<std::vector<Stanza>> X25519Recipient::Wrap(const FileKey& file_key) const {
  crypto::SecretArray<32> ephemeral;
  NEVRIK_TRY(crypto::RandomBytes(ephemeral.bytes));
  std::array<uint8_t, 32> share = crypto::X25519Base(ephemeral.span());
  crypto::SecretArray<32> shared;
  // A low-order public key gives a shared secret that does not depend on the ephemeral key, so
  // anyone could derive the wrap key; no stanza is made then.
  if (!crypto::X25519(ephemeral.span(), share, public_key_, shared.bytes)) {  // share: its public key
    return WithWords(ErrWrap, "the X25519 exchange gave a low-order result");
  }
  Result<crypto::SecretArray<32>> key = WrapKey(shared.span(), share, public_key_);
  if (!key.ok()) return key.error();
  Stanza s;
  s.type = kType;
  s.args.push_back(Base64Encode(share, Base64::kStdRaw));
  s.body.resize(kBodySize);
  crypto::ChaCha20Poly1305 aead(key->span());
  if (!aead.Seal(kZeroNonce, {}, file_key.span(), s.body)) return WithWords(ErrWrap, "sealing failed");
  std::vector<Stanza> out;
  out.push_back(std::move(s));
  return out;
}

// Needs 32 bytes, which Parse checks and Generate supplies. The public key is computed once here
// since each Unwrap uses it in both the exchange and the salt.
X25519Identity::X25519Identity(ByteSpan secret) {
  std::memcpy(secret_.data(), secret.data(), 32);
  public_key_ = crypto::X25519Base(secret_.span());
}

Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  Result<Bech32Data> d = Bech32Decode(text);
  if (!d.ok()) return WithWords(ErrBadIdentity, d.error().message());
  if (d->hrp != kIdentityHrp) return WithWords(ErrBadIdentity, "not an X25519 identity");
  if (d->data.size() != 32) return WithWords(ErrBadIdentity, "an X25519 identity is 32 bytes");
  return X25519Identity(d->data.span());
}

Result<X25519Identity> X25519Identity::Generate() {
  crypto::SecretArray<32> secret;
  NEVRIK_TRY(crypto::RandomBytes(secret.bytes));
  return X25519Identity(secret.span());
}

crypto::SecretBuffer X25519Identity::String() const {
  return internal::SecretKeyText(kIdentityHrp, secret_.span());
}

Result<FileKey> X25519Identity::Unwrap(std::span<const Stanza> stanzas) const {
  return internal::UnwrapFirst(stanzas, [this](const Stanza& s) -> Result<FileKey> {
    // The type comes first, so that stanzas of other types are not held to the form rules below,
    // whose breach is ErrHeader.
    if (s.type != kType) return Error(ErrIncorrectIdentity);
    if (s.args.size() != 1) return WithWords(ErrHeader, "an X25519 stanza has one argument");
    std::optional<Buffer> share = internal::DecodeExact(s.args[0], 32);
    if (!share) return WithWords(ErrHeader, "an X25519 share is canonical base64 of 32 bytes");
    if (s.body.size() != kBodySize) return WithWords(ErrHeader, "an X25519 stanza's body is 32 bytes");
    crypto::SecretArray<32> shared;
    if (!crypto::X25519(secret_.span(), public_key_, *share, shared.bytes)) {
      return WithWords(ErrHeader, "an X25519 share is a low-order point");
    }
    Result<crypto::SecretArray<32>> key = WrapKey(shared.span(), *share, public_key_);
    if (!key.ok()) return key.error();
    FileKey file_key;
    crypto::ChaCha20Poly1305 aead(key->span());
    // A tag that does not verify usually means the stanza was made to another key, so it counts as
    // the wrong identity and not as a malformed header.
    if (!aead.Open(kZeroNonce, {}, s.body, file_key.bytes)) return Error(ErrIncorrectIdentity);
    return file_key;
  });
}

}  // namespace nevrik::age
