/*
 * Carries a file key to a hybrid public key as one stanza: HPKE's encapsulation becomes the
 * argument and its ciphertext the body. Unwrap reverses this with the same info string, so both
 * sides must agree on it. Keys enter and leave as Bech32 text, and the errors from below are
 * sorted into this package's sentinels, which decide whether a search through the stanzas goes on
 * or stops.
 */
#include "age/hybrid.h"

#include <cstring>

#include "age/internal.h"
#include "crypto/aead.h"
#include "pq/hpke.h"

namespace nevrik::age {

namespace {

// In lower case because Bech32Decode returns the prefix that way, though String() prints it in
// upper case.
constexpr std::string_view kIdentityHrp = "age-secret-key-pq-";
constexpr std::string_view kHpkeInfo = "age-encryption.org/mlkem768x25519";
// 16 bytes of file key and a 16-byte tag make 32.
constexpr size_t kBodySize = kFileKeySize + crypto::kChaChaTagSize;

}  // namespace

size_t HybridHeaderSize() {
  // Worked out once from a dummy stanza, as only lengths count: 22 for the version line, 1513 for
  // the argument line (1494 of it base64), 44 for the body and 48 for the MAC line give 1627.
  static const size_t size = [] {
    Stanza s;
    s.type = kHybridStanzaType;
    s.args.emplace_back(Base64EncodedSize(pq::kHybridCiphertextSize, Base64::kStdRaw), 'A');
    s.body.resize(kBodySize);
    return HeaderSize(std::span(&s, 1));
  }();
  return size;
}

HybridRecipient::HybridRecipient(ByteSpan public_key) {
  // Copies a fixed number of bytes unchecked, so callers must pass a full-size key; FromPublicKey
  // tests the length first.
  std::memcpy(public_key_.data(), public_key.data(), public_key_.size());
}

Result<HybridRecipient> HybridRecipient::FromPublicKey(ByteSpan public_key) {
  if (public_key.size() != pq::kHybridPublicKeySize) {
    return WithWords(ErrBadRecipient, "an mlkem768x25519 public key is 1216 bytes");
  }
  // Needs the length check above, or first() could reach past the end.
  if (!pq::MlKem768CheckEncapsulationKey(public_key.first(pq::kMlKem768EncapsulationKeySize))) {
    return WithWords(ErrBadRecipient, "the ML-KEM-768 key fails its modulus check");
  }
  return HybridRecipient(public_key);
}

Result<HybridRecipient> HybridRecipient::Parse(std::string_view text) {
  Result<Bech32Data> d = Bech32Decode(text);
  if (!d.ok()) return WithWords(ErrBadRecipient, d.error().message());
  if (d->hrp != kHybridRecipientHrp) return WithWords(ErrBadRecipient, "not an mlkem768x25519 recipient");
  return FromPublicKey(d->data.span());
}

std::string HybridRecipient::String() const { return Bech32Encode(kHybridRecipientHrp, public_key_); }

Result<std::vector<Stanza>> HybridRecipient::Wrap(const FileKey& file_key) const {
  Result<pq::HpkeSealed> sealed = pq::HpkeSealBase(public_key_, AsBytes(kHpkeInfo), {}, file_key.span());
  if (!sealed.ok()) {
    // These two blame the recipient's key and become ErrWrap; other errors pass through unchanged.
    if (Is(sealed.error(), pq::ErrHybridX25519) || Is(sealed.error(), pq::ErrHybridPublicKey)) {
      return WithWords(ErrWrap, sealed.error().message());
    }
    return sealed.error();
  }
  Stanza s;
  s.type = kHybridStanzaType;
  s.args.push_back(Base64Encode(sealed->enc, Base64::kStdRaw));
  s.body = std::move(sealed->ciphertext);
  std::vector<Stanza> out;
  out.push_back(std::move(s));
  return out;
}

Result<HybridIdentity> HybridIdentity::Parse(std::string_view text) {
  Result<Bech32Data> d = Bech32Decode(text);
  if (!d.ok()) return WithWords(ErrBadIdentity, d.error().message());
  if (d->hrp != kIdentityHrp) return WithWords(ErrBadIdentity, "not an mlkem768x25519 identity");
  Result<pq::HybridPrivateKey> key = pq::HybridPrivateKey::FromSeed(d->data.span());
  if (!key.ok()) return WithWords(ErrBadIdentity, "an mlkem768x25519 identity is a 32-byte seed");
  return HybridIdentity(std::move(*key));
}

Result<HybridIdentity> HybridIdentity::Generate() {
  Result<pq::HybridPrivateKey> key = pq::HybridPrivateKey::Generate();
  if (!key.ok()) return key.error();
  return HybridIdentity(std::move(*key));
}

HybridRecipient HybridIdentity::ToRecipient() const { return HybridRecipient(key_.public_key()); }

crypto::SecretBuffer HybridIdentity::String() const { return internal::SecretKeyText(kIdentityHrp, key_.seed()); }

Result<FileKey> HybridIdentity::Unwrap(std::span<const Stanza> stanzas) const {
  // The checks come in this order so that a malformed stanza is an error
  // before any decapsulation, and a stanza for another key is merely not ours.
  return internal::UnwrapFirst(stanzas, [this](const Stanza& s) -> Result<FileKey> {
    if (s.type != kHybridStanzaType) return Error(ErrIncorrectIdentity);
    if (s.args.size() != 1) return WithWords(ErrHeader, "an mlkem768x25519 stanza has one argument");
    std::optional<Buffer> enc = internal::DecodeExact(s.args[0], pq::kHybridCiphertextSize);
    if (!enc) return WithWords(ErrHeader, "an mlkem768x25519 share is canonical base64 of 1120 bytes");
    if (s.body.size() != kBodySize) return WithWords(ErrHeader, "an mlkem768x25519 stanza's body is 32 bytes");
    Result<crypto::SecretBuffer> opened = pq::HpkeOpenBase(key_, *enc, AsBytes(kHpkeInfo), {}, s.body);
    if (!opened.ok()) {
      // ML-KEM gives a wrong key a different secret, not an error, so a stanza for someone else
      // shows up only as a failed open. A damaged ciphertext looks the same.
      if (Is(opened.error(), pq::ErrHpkeOpen)) return Error(ErrIncorrectIdentity);
      // A low-order point gives a zero shared secret whatever the private key, so the stanza is
      // malformed for everyone and the search ends.
      if (Is(opened.error(), pq::ErrHybridX25519)) {
        return WithWords(ErrHeader, "an mlkem768x25519 share has a low-order X25519 point");
      }
      return opened.error();
    }
    if (opened->size() != kFileKeySize) return WithWords(ErrHeader, "a file key is 16 bytes");
    FileKey file_key;
    std::memcpy(file_key.data(), opened->data(), kFileKeySize);
    return file_key;
  });
}

}  // namespace nevrik::age
