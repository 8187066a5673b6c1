#include "age/age.h"

#include <algorithm>
#include <array>

#include "crypto/mac.h"
#include "crypto/random.h"
#include "crypto/secure.h"

namespace nevrik::age {

namespace {

Result<crypto::SecretArray<kPayloadKeySize>> PayloadKey(const FileKey& file_key, ByteSpan nonce) {
  crypto::SecretArray<kPayloadKeySize> key;
  NEVRIK_TRY(crypto::HkdfSha256(file_key.span(), nonce, AsBytes("payload"), key.bytes));
  return key;
}

// The header checked and its file key found: where the payload lies and its key.
struct Opened {
  ByteSpan sealed;
  crypto::SecretArray<kPayloadKeySize> key;
};

Result<Opened> OpenHeader(std::span<const Identity* const> identities, ByteSpan file) {
  Result<Header> h = ReadHeader(file);
  if (!h.ok()) return h.error();
  std::optional<FileKey> file_key;
  for (const Identity* id : identities) {
    Result<FileKey> k = id->Unwrap(h->stanzas);
    if (k.ok()) {
      file_key = *k;
      break;
    }
    if (!Is(k.error(), ErrIncorrectIdentity)) return k.error();
  }
  if (!file_key) return Error(ErrNoIdentityMatched);
  Result<std::array<uint8_t, kMacSize>> mac = HeaderMac(*file_key, file.first(h->mac_input_size));
  if (!mac.ok()) return mac.error();
  if (!crypto::ConstantTimeEqual(*mac, h->mac)) return Error(ErrHeaderMac);
  ByteSpan rest = file.subspan(h->size);
  if (rest.size() < kPayloadNonceSize) return WithWords(ErrHeader, "the payload nonce is missing");
  auto key = PayloadKey(*file_key, rest.first(kPayloadNonceSize));
  if (!key.ok()) return key.error();
  Opened o;
  o.key = *key;
  o.sealed = rest.subspan(kPayloadNonceSize);
  return o;
}

// A fresh file key and payload nonce, the header with the recipient's
// stanzas and the nonce (in header), and the payload key.
struct Begun {
  Buffer header;
  crypto::SecretArray<kPayloadKeySize> key;
};

Result<Begun> Begin(const Recipient& recipient, size_t reserve) {
  FileKey file_key;
  NEVRIK_TRY(crypto::RandomBytes(file_key.bytes));
  Result<std::vector<Stanza>> stanzas = recipient.Wrap(file_key);
  if (!stanzas.ok()) return stanzas.error();
  Begun b;
  b.header.reserve(HeaderSize(*stanzas) + kPayloadNonceSize + reserve);
  NEVRIK_TRY(AppendHeader(*stanzas, file_key, b.header));
  std::array<uint8_t, kPayloadNonceSize> nonce;
  NEVRIK_TRY(crypto::RandomBytes(nonce));
  b.header.insert(b.header.end(), nonce.begin(), nonce.end());
  auto key = PayloadKey(file_key, nonce);
  if (!key.ok()) return key.error();
  b.key = *key;
  return b;
}

}  // namespace

Result<RawBuffer> EncryptRaw(const Recipient& recipient, ByteSpan plaintext) {
  Result<Begun> b = Begin(recipient, 0);
  if (!b.ok()) return b.error();
  const size_t header = b->header.size();
  RawBuffer out(header + SealedPayloadSize(plaintext.size()));
  std::copy(b->header.begin(), b->header.end(), out.data());
  NEVRIK_TRY(SealPayload(b->key.span(), plaintext, out.span().subspan(header)));
  return out;
}

Result<RawBuffer> EncryptRaw(const Recipient& recipient, std::span<const ByteSpan> pieces) {
  size_t n = 0;
  for (ByteSpan p : pieces) n += p.size();
  Result<Begun> b = Begin(recipient, 0);
  if (!b.ok()) return b.error();
  const size_t header = b->header.size();
  RawBuffer out(header + SealedPayloadSize(n));
  std::copy(b->header.begin(), b->header.end(), out.data());
  NEVRIK_TRY(SealPayload(b->key.span(), pieces, out.span().subspan(header)));
  return out;
}

Result<RawBuffer> DecryptRaw(std::span<const Identity* const> identities, ByteSpan file) {
  return DecryptRaw(identities, file, OpenedWatch());
}

namespace {

// The payload of an opened header, sealed, into a whole output;
// OpenPayload wipes it on failure.
Result<RawBuffer> OpenRaw(const Opened& o, ByteSpan sealed, const OpenedWatch& watch, const Arriving& arrived) {
  std::optional<size_t> size = OpenedPayloadSize(sealed.size());
  if (!size) return WithWords(ErrPayload, "the payload's length is not that of whole chunks");
  RawBuffer out(*size);
  NEVRIK_TRY(OpenPayload(o.key.span(), sealed, out.span(), watch, arrived));
  return out;
}

}  // namespace

Result<RawBuffer> DecryptRaw(std::span<const Identity* const> identities, ByteSpan file, const OpenedWatch& watch) {
  Result<Opened> o = OpenHeader(identities, file);
  if (!o.ok()) return o.error();
  return OpenRaw(*o, o->sealed, watch, Arriving());
}

Result<RawBuffer> DecryptRaw(std::span<const Identity* const> identities, ByteSpan file, const OpenedWatch& watch,
                             const Arriving& arriving) {
  if (!arriving) return DecryptRaw(identities, file, watch);
  const size_t head = std::min(file.size(), kArrivingHead);
  if (!arriving(head)) return StoppedArriving();
  Result<Opened> o = OpenHeader(identities, file.first(head));
  if (!o.ok() && head < file.size()) {
    // Perhaps a header longer than the bytes it was read from.
    if (!arriving(file.size())) return StoppedArriving();
    return DecryptRaw(identities, file, watch);
  }
  if (!o.ok()) return o.error();
  // The payload runs to the end of the whole file, not of the head.
  const size_t at = static_cast<size_t>(o->sealed.data() - file.data());
  return OpenRaw(*o, file.subspan(at), watch, [&](size_t n) { return arriving(at + n); });
}

Result<Buffer> Encrypt(const Recipient& recipient, ByteSpan plaintext) {
  const size_t sealed = SealedPayloadSize(plaintext.size());
  Result<Begun> b = Begin(recipient, sealed);
  if (!b.ok()) return b.error();
  Buffer out = std::move(b->header);
  // Sealed in place: a vector's storage cannot grow without being written,
  // and one zeroing pass costs less than sealing each chunk aside and
  // copying it in.  (EncryptRaw has neither.)
  NEVRIK_TRY(AppendSealedPayload(b->key.span(), plaintext, out));
  return out;
}

Result<Buffer> Decrypt(std::span<const Identity* const> identities, ByteSpan file) {
  Result<Opened> o = OpenHeader(identities, file);
  if (!o.ok()) return o.error();
  std::optional<size_t> size = OpenedPayloadSize(o->sealed.size());
  if (!size) return WithWords(ErrPayload, "the payload's length is not that of whole chunks");
  // Opened in place, as Encrypt seals; OpenPayload wipes out on failure.
  Buffer out(*size);
  NEVRIK_TRY(OpenPayload(o->key.span(), o->sealed, std::span(out)));
  return out;
}

Error Decrypt(std::span<const Identity* const> identities, ByteSpan file, const PlaintextSink& sink) {
  Result<Opened> o = OpenHeader(identities, file);
  if (!o.ok()) return o.error();
  return OpenPayload(o->key.span(), o->sealed, sink);
}

}  // namespace nevrik::age
