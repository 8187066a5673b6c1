/*
 * Signs statements into armored SSHSIG text and accepts such text only when it equals its own
 * re-encoding. Verify checks the length, then Dearmor decodes the armor, has OneForm rebuild the
 * blob and compares the result with what came in; only then is the signature itself verified.
 * OneForm takes the blob apart with ReadBlob and passes signature records through OneSignature.
 * LowS stands apart from this path.
 */
#include "protocol/signature.h"

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/signature.h"
#include "protocol/identity.h"
#include "protocol/keytypes.h"
#include "ssh/certificate.h"
#include "ssh/wire.h"
#include "sshsig/sshsig.h"

namespace nevrik::protocol {

namespace {

// Spans, not copies: the blob they were read from must outlive them.
struct RS {
  ByteSpan r, s;
};

// Two mpints and nothing after them, leading zero bytes allowed.
std::optional<RS> ReadRS(ByteSpan blob) {
  ssh::Reader rd(blob);
  RS rs;
  if (!rd.ReadMpintLenient(&rs.r).ok() || !rd.ReadMpintLenient(&rs.s).ok() || !rd.empty()) return std::nullopt;
  return rs;
}

// The five strings of a blob after its first 10 bytes.
struct BlobFields {
  ByteSpan head;  // "SSHSIG" and the version
  ByteSpan key, ns, reserved, hash, record;
};
// Neither judges the version, reserved field and hash name nor looks past the record. OneForm
// writes its own values for these, so a blob that differed fails the comparison in Dearmor.
std::optional<BlobFields> ReadBlob(ByteSpan blob) {
  ssh::Reader r(blob);
  BlobFields f;
  uint32_t version;
  if (!r.ReadBytes(sshsig::kMagic.size(), &f.head).ok() || AsText(f.head) != sshsig::kMagic || !r.ReadUint32(&version).ok()) {
    return std::nullopt;
  }
  f.head = blob.first(r.position());
  for (ByteSpan* s : {&f.key, &f.ns, &f.reserved, &f.hash, &f.record}) {
    if (!r.ReadString(s).ok()) return std::nullopt;
  }
  return f;
}

}  // namespace

Result<std::string> Sign(ssh::Signer& signer, ByteSpan statement, std::string_view ns) {
  return Sign(signer, crypto::Sha512(statement), ns);
}

Result<std::string> Sign(ssh::Signer& signer, const crypto::Digest512& sha512, std::string_view ns) {
  Result<Buffer> blob = sshsig::SignSha512(signer, sha512, ns);
  if (!blob.ok()) return blob.error();
  return Armor(*blob);
}

bool WithinBound(const Identity& identity, std::string_view armored) {
  return armored.size() <= SignatureBound(identity.Type());
}

Error Verify(const Identity& identity, ByteSpan statement, std::string_view armored, std::string_view ns) {
  // Comes first, so that an overlong text is refused before any decoding.
  if (!WithinBound(identity, armored)) return ErrSignatureTooLongForType;
  Result<Buffer> blob = Dearmor(armored);
  if (!blob.ok()) return blob.error();
  return sshsig::Verify(identity.PublicKey(), statement, *blob, ns);
}

Result<Buffer> Dearmor(std::string_view armored) {
  Result<Buffer> decoded = DearmorText(armored);
  if (!decoded.ok()) return decoded.error();
  Result<Buffer> one = OneForm(*decoded);
  if (!one.ok()) return one.error();
  // Comparing the armored texts, not the blobs, holds the armor's own layout to one form too.
  if (Armor(*one) != armored) return ErrNotOneForm;
  return std::move(*one);
}

Result<Buffer> OneForm(ByteSpan blob) {
  std::optional<BlobFields> f = ReadBlob(blob);
  if (!f) return ErrNotSSHSignature;
  Result<ssh::PublicKey> key = ssh::PublicKey::Parse(f->key);
  if (!key.ok()) return ErrSignatureKey;
  Buffer key_wire;
  // A certificate contains a signature by its signing key, which could be encoded in several ways
  // as well, so it is reassembled around the one form of that signature.
  if (const ssh::Certificate* cert = key->certificate()) {
    Result<ssh::Certificate> again =
        ssh::Certificate::Assemble(cert->fields(), cert->signature_key(), OneSignature(cert->signature()));
    if (!again.ok()) return ErrSignatureKey;
    key_wire.assign(again->wire().begin(), again->wire().end());
  } else {
    key_wire.assign(key->wire().begin(), key->wire().end());
  }
  Result<ssh::Signature> sig = ssh::ParseSignature(f->record);
  if (!sig.ok()) return ErrNotSSHSignature;
  Buffer record = ssh::MarshalSignature(OneSignature(*sig));
  Buffer out;
  out.reserve(blob.size());
  ssh::Writer w(&out);
  // The version, the empty reserved field and "sha512" are constants here, not copied from the
  // blob read.
  w.PutBytes(AsBytes(sshsig::kMagic))
      .PutUint32(sshsig::kVersion)
      .PutString(key_wire)
      .PutString(f->ns)
      .PutString(ByteSpan{})
      .PutString(sshsig::kHashSha512)
      .PutString(record);
  return out;
}

ssh::Signature OneSignature(const ssh::Signature& sig) {
  ssh::Signature out{sig.format, sig.blob, {}};
  if (sig.format.starts_with("ecdsa-sha2-")) {
    // A blob that is not two mpints stays as it is; only what followed it is dropped.
    if (std::optional<RS> rs = ReadRS(sig.blob)) out.blob = ssh::EcdsaSignatureBlob(rs->r, rs->s);
  }
  return out;
}

ssh::Signature LowS(const ssh::Signature& sig) {
  if (sig.format != ssh::kEcdsaP256Type) return sig;
  std::optional<RS> rs = ReadRS(sig.blob);
  if (!rs) return sig;
  const std::array<uint8_t, 32>& n = crypto::P256Order();
  ByteSpan s = rs->s;
  // Declared outside the branch because s may end up viewing it when the result is built.
  std::array<uint8_t, 32> low{};
  if (s.size() <= n.size()) {
    std::array<uint8_t, 32> padded{};
    // Aligned right to the length of n, so that comparing bytes in order compares the numbers.
    std::copy(s.begin(), s.end(), padded.end() - static_cast<std::ptrdiff_t>(s.size()));
    // d = n - s, valid when s < n.
    bool below_n = std::lexicographical_compare(padded.begin(), padded.end(), n.begin(), n.end());
    if (below_n) {
      unsigned borrow = 0;
      for (size_t i = n.size(); i-- > 0;) {
        // Adding 256 keeps v from going below zero. Without a borrow, 0x10 - 0x20 gives v = 240,
        // stored with a borrow from the next byte; 0x20 - 0x10 gives 272, stored as 16 with none.
        unsigned v = 256u + n[i] - padded[i] - borrow;
        low[i] = static_cast<uint8_t>(v);
        borrow = v < 256 ? 1 : 0;
      }
      // For s = 0, low equals n, which is not smaller, so s stays 0.
      if (std::lexicographical_compare(low.begin(), low.end(), padded.begin(), padded.end())) s = low;
    }
  }
  return ssh::Signature{sig.format, ssh::EcdsaSignatureBlob(rs->r, s), {}};
}

}  // namespace nevrik::protocol
