/*
 * Turns private key files into PrivateKey objects, writes the signing kinds back out, and makes
 * new keys. The armor's type decides the path: openssh-key-v1 blobs have their header read, their
 * section decrypted when needed, and their fields checked by ParseSection, while other PEM blocks
 * go through FromPem. Each path ends in PrivateKeyParser::Make, which copies everything out of the
 * views that parsing works on. Key types that cannot sign arrive there with an empty secret, and
 * the signer and the writer refuse them on that. MarshalPrivateKey lays out the same fields, in
 * the same order, that ParseOpenSSHKey and ParseSection read.
 */
#include "ssh/private_key.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/base64.h"
#include "base/text.h"
#include "crypto/cipher.h"
#include "crypto/pem.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "crypto/signature.h"
#include "ssh/bcrypt_pbkdf.h"
#include "ssh/private_key_internal.h"

namespace nevrik::ssh {

// The friend through which the free functions below fill a PrivateKey, whose default constructor
// and fields are private. It checks nothing about the pair: callers must already know that the
// secret belongs to pub.
struct PrivateKeyParser {
  // secret: the 32-byte seed or scalar, or empty for a key that cannot sign.
  static PrivateKey Make(PublicKey pub, ByteSpan secret, std::string_view comment) {
    // The copy below is bounded only by the secret's own size, so a longer one would run past the
    // 32-byte array.
    if (secret.size() > kSecretSize) std::abort();  // a programming error
    PrivateKey k;
    k.public_ = std::move(pub);
    std::copy(secret.begin(), secret.end(), k.secret_.bytes.begin());
    k.secret_size_ = secret.size();
    k.comment_ = comment;
    return k;
  }
  static constexpr size_t kSecretSize = 32;
};

namespace {

// The length is given because the magic includes its closing NUL: 14 characters and the zero byte.
// A view made from the literal alone would stop at 14.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kArmorType = "OPENSSH PRIVATE KEY";
constexpr size_t kArmorWidth = 70;

enum class Mode { kNone, kAesCtr, kAesCbc, kAesGcm, kDesCbc, kChaChaPoly };
// OpenSSH's ciphers: the bcrypt output is the key, then the iv; the
// private section is whole blocks, followed by the tag of an AEAD.
struct CipherSpec {
  std::string_view name;
  Mode mode;
  // Sizes in bytes. block is what the section's length must be a multiple of, and tag is what is
  // read after the section, outside its length prefix.
  size_t key_size, iv_size, block, tag;
};
// Plain files have a block size too: under "none" the section must still be a multiple of 8 bytes.
constexpr CipherSpec kCiphers[] = {
    {"none", Mode::kNone, 0, 0, 8, 0},
    {"aes128-ctr", Mode::kAesCtr, 16, 16, 16, 0},
    {"aes192-ctr", Mode::kAesCtr, 24, 16, 16, 0},
    {"aes256-ctr", Mode::kAesCtr, 32, 16, 16, 0},
    {"aes128-cbc", Mode::kAesCbc, 16, 16, 16, 0},
    {"aes192-cbc", Mode::kAesCbc, 24, 16, 16, 0},
    {"aes256-cbc", Mode::kAesCbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", Mode::kAesGcm, 16, 12, 16, crypto::kGcmTagSize},
    {"aes256-gcm@openssh.com", Mode::kAesGcm, 32, 12, 16, crypto::kGcmTagSize},
    {"3des-cbc", Mode::kDesCbc, 24, 8, 8, 0},
    // Two keys: the main one, then the one for packet lengths, which a key
    // file has none of.  No iv: the nonce is the sequence number, 0.
    {"chacha20-poly1305@openssh.com", Mode::kChaChaPoly, 64, 0, 8, crypto::kPoly1305TagSize},
};

// chacha20-poly1305@openssh.com over one message at sequence number 0 with
// no length: Poly1305's key is the main key's stream block 0, the tag is
// over the ciphertext, and the text is enciphered from block 1.  False
// when the tag does not match; out is then left untouched.
bool ChaChaPolyOpen(ByteSpan key, ByteSpan section, ByteSpan tag, std::span<uint8_t> out) {
  const uint8_t nonce[crypto::kChaCha20NonceSize] = {};
  const ByteSpan main_key = key.first(crypto::kChaCha20KeySize);
  const uint8_t zeros[crypto::kPoly1305KeySize] = {};
  // Enciphering zeros leaves the bare key stream, which is how the one-time Poly1305 key is drawn
  // from block 0.
  crypto::SecretArray<crypto::kPoly1305KeySize> poly_key;
  uint8_t want[crypto::kPoly1305TagSize];
  // The order matters: the tag is compared, in constant time, before any byte is deciphered, so
  // nothing unauthenticated reaches out.
  if (!crypto::ChaCha20(main_key, nonce, 0, zeros, poly_key.bytes) ||
      !crypto::Poly1305(poly_key.span(), section, want) || !crypto::ConstantTimeEqual(want, tag))
    return false;
  return crypto::ChaCha20(main_key, nonce, 1, section, out);
}

// The private fields of each published type, in file order: 's' a string,
// 'm' an mpint, 'b' a byte; and which of them, in which order, make the
// public key blob after the type.
struct TypeSpec {
  std::string_view type;
  std::string_view fields;
  // Indexes into fields, in blob order. Unused places are 0, which is also a valid index, so only
  // the first pub_count entries may be read.
  std::array<uint8_t, 4> pub;
  size_t pub_count;
};
// For ecdsa-sha2-nistp256 the fields "ssm" are the curve, the point and the scalar, and {0, 1}
// puts the curve and the point into the blob.
constexpr TypeSpec kTypes[] = {
    {kEd25519Type, "ss", {0}, 1},
    {kEcdsaP256Type, "ssm", {0, 1}, 2},
    {"ecdsa-sha2-nistp384", "ssm", {0, 1}, 2},
    {"ecdsa-sha2-nistp521", "ssm", {0, 1}, 2},
    {"ssh-rsa", "mmmmmm", {1, 0}, 2},  // n e d iqmp p q; the blob is e, n
    {"ssh-dss", "mmmmm", {0, 1, 2, 3}, 4},  // p q g y x
    {"sk-ssh-ed25519@openssh.com", "ssbss", {0, 1}, 2},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "sssbss", {0, 1, 2}, 3},
};
// Sizes the array of fields in ParseSection, so it must be at least the length of the longest
// fields string above; "mmmmmm" and "sssbss" reach it.
constexpr size_t kMaxFields = 6;

Error Malformed(std::string_view words) { return WithWords(ErrMalformedPrivateKey, words); }

// Exact match on the string member that field points to. The result points into the static table,
// or is null when no row matches.
template <class T, size_t N>
const T* FindByName(const T (&table)[N], std::string_view name, std::string_view T::*field) {
  for (const T& t : table)
    if (t.*field == name) return &t;
  return nullptr;
}

// The decrypted section: check integers, one key, its comment, padding,
// then the key checked against the header's public key.
Result<PrivateKey> ParseSection(ByteSpan plain, const PublicKey& header, bool encrypted) {
  Reader r(plain);
  uint32_t check1 = 0, check2 = 0;
  if (!r.ReadUint32(&check1).ok() || !r.ReadUint32(&check2).ok()) return Malformed("the private section is truncated");
  if (check1 != check2) {
    // With a wrong key the decryption is noise: the two words then differ
    // but for a chance of 2^-32.
    if (encrypted) return WithWords(ErrIncorrectPassphrase, "the check integers differ");
    return Malformed("the check integers differ");
  }
  std::string_view type;
  if (!r.ReadText(&type).ok()) return Malformed("the private section is truncated");
  // The layout of what follows depends on the type, so an unknown type ends the reading here: its
  // fields could not be stepped over to reach the comment.
  const TypeSpec* spec = FindByName(kTypes, type, &TypeSpec::type);
  if (!spec) return Malformed("a private key of type " + Quote(type));
  // Views into plain, so the private fields are not copied while they are checked.
  std::array<ByteSpan, kMaxFields> f;
  for (size_t i = 0; i < spec->fields.size(); ++i) {
    Error e;
    switch (spec->fields[i]) {
      case 's': e = r.ReadString(&f[i]); break;
      // OpenSSH takes superfluous leading zeros in the private section.
      case 'm': e = r.ReadMpintLenient(&f[i]); break;
      default: e = r.ReadBytes(1, &f[i]); break;
    }
    if (!e.ok()) return Malformed("the private key's fields: " + e.message());
  }
  std::string_view comment;
  if (!r.ReadText(&comment).ok()) return Malformed("the comment is truncated");
  // Whatever is left must count up from 1, and an empty rest passes. A byte cannot equal 256, so
  // no more than 255 bytes of padding are ever accepted.
  ByteSpan pad = r.rest();
  for (size_t i = 0; i < pad.size(); ++i)
    if (pad[i] != i + 1) return Malformed("the padding is not 1, 2, 3, ...");

  // Rebuilds the public key blob from the fields of the private section, to tie that section to
  // the key the header names. For ssh-rsa the indexes {1, 0} write f[1] and then f[0], which is e
  // before n.
  Writer blob;
  blob.PutString(type);
  for (size_t k = 0; k < spec->pub_count; ++k) {
    size_t i = spec->pub[k];
    if (spec->fields[i] == 'm') {
      blob.PutMpint(f[i]);
    } else {
      blob.PutString(f[i]);
    }
  }
  // Given both ends of both ranges, std::equal also compares the lengths, so a blob that is only a
  // prefix of the other does not pass.
  if (!std::equal(blob.buffer().begin(), blob.buffer().end(), header.wire().begin(), header.wire().end()))
    return Malformed("the public key in the header is not the private key's");

  if (type == kEd25519Type) {
    ByteSpan pk = f[0], sk = f[1];
    // The sizes come first because the comparisons below read 32 bytes at fixed offsets without
    // looking at the lengths.
    if (pk.size() != 32 || sk.size() != 64) return Malformed("an Ed25519 key is 32 bytes and its private half 64");
    if (!std::equal(pk.begin(), pk.end(), sk.begin() + 32)) return Malformed("the Ed25519 private half does not end in its public key");
    // The public key is stored twice in the file, and two matching copies say nothing about the
    // seed. Deriving it again shows that signatures made with this seed will verify under pk.
    auto derived = crypto::Ed25519PublicKey(sk.first(32));
    if (!std::equal(pk.begin(), pk.end(), derived.begin())) return Malformed("the Ed25519 public key is not the seed's");
    return PrivateKeyParser::Make(header, sk.first(32), comment);
  }
  if (type == kEcdsaP256Type) {
    if (AsText(f[0]) != "nistp256") return Malformed("the curve of an ecdsa-sha2-nistp256 key is not nistp256");
    ByteSpan d = f[2];
    crypto::SecretArray<32> scalar;
    // Must precede the copy, where 32 - d.size() would wrap around for a longer scalar.
    if (d.size() > 32) return Malformed("the P-256 scalar is not in [1, n-1]");
    // An mpint carries no fixed width, so the scalar is aligned to the right: one of 31 bytes is
    // copied to offset 1.
    std::copy(d.begin(), d.end(), scalar.bytes.begin() + (32 - d.size()));
    auto q = crypto::P256PublicKey(scalar.span());
    if (!q) return Malformed("the P-256 scalar is not in [1, n-1]");
    if (!std::equal(q->begin(), q->end(), f[1].begin(), f[1].end())) return Malformed("the P-256 point is not the scalar's");
    return PrivateKeyParser::Make(header, scalar.span(), comment);
  }
  // The remaining types keep only their public key. Their private fields were read to get to the
  // comment and to rebuild the blob, and the empty secret makes can_sign() false.
  return PrivateKeyParser::Make(header, {}, comment);
}

// A key read from an OpenSSL-era PEM block.
Result<PrivateKey> FromPem(const crypto::PemBlock& block, const crypto::SecretBuffer* passphrase) {
  auto pem = crypto::DecodePemPrivateKey(block, passphrase);
  if (!pem.ok()) {
    // The record carries an empty public key, as the block has not been decoded and there is none
    // to name.
    if (Is(pem.error(), crypto::ErrPemPassphraseNeeded)) return MakeError<PassphraseMissingError>(PublicKey());
    if (Is(pem.error(), crypto::ErrPemIncorrectPassphrase)) return ErrIncorrectPassphrase;
    return Wrap("ssh: the PEM private key", pem.error());
  }
  Writer blob;
  // Ed25519 and P-256 keys return from inside the switch with their secret. The other supported
  // kinds only fill blob with a public key and meet again below it.
  switch (pem->kind) {
    case crypto::PemKeyKind::kEd25519:
      return PrivateKey::FromEd25519Seed(pem->secret.span());
    case crypto::PemKeyKind::kEcdsa: {
      if (pem->name == "prime256v1") {
        auto key = PrivateKey::FromP256Scalar(pem->secret.span());
        // key's public point was derived from the scalar, so this compares it with the point the
        // PEM data states.
        if (key.ok() && !std::equal(pem->point.begin(), pem->point.end(), key->public_key().raw().begin(),
                                    key->public_key().raw().end()))
          return Malformed("the EC key's public point is not its scalar's");
        return key;
      }
      // Maps the PEM curve name to the SSH one; an empty result marks a curve without an SSH key
      // type. For secp384r1 the blob starts with "ecdsa-sha2-nistp384" and then "nistp384".
      std::string_view curve = pem->name == "secp384r1" ? "nistp384" : pem->name == "secp521r1" ? "nistp521" : "";
      if (curve.empty()) return WithWords(ErrUnsupportedKeyType, "an EC key on the curve " + pem->name);
      blob.PutString("ecdsa-sha2-" + std::string(curve)).PutString(curve).PutString(pem->point);
      break;
    }
    case crypto::PemKeyKind::kRsa:
      blob.PutString("ssh-rsa").PutMpint(pem->numbers[0]).PutMpint(pem->numbers[1]);
      break;
    case crypto::PemKeyKind::kDsa:
      blob.PutString("ssh-dss");
      // All the numbers go in as they stand. PublicKey::Parse reads exactly four mpints for
      // ssh-dss and refuses trailing data, so another count fails there.
      for (const Buffer& n : pem->numbers) blob.PutMpint(n);
      break;
    case crypto::PemKeyKind::kOther:
      return WithWords(ErrUnsupportedKeyType, "a PEM private key of type " + pem->name);
  }
  // Parsing the blob just built puts it through the same checks as a key from outside, such as the
  // size and form of an EC point.
  auto pub = PublicKey::Parse(blob.buffer());
  if (!pub.ok()) return Wrap("ssh: the PEM private key", pub.error());
  return PrivateKeyParser::Make(std::move(*pub), {}, "");
}

}  // namespace

namespace internal {

// Chooses the reader by the type in the armor. Input without any PEM block gets its own error, so
// that a caller can tell "no key here" from a damaged one.
Result<PrivateKey> ParsePrivateKeyFile(ByteSpan data, const crypto::SecretBuffer* passphrase, uint32_t max_rounds) {
  auto block = crypto::DecodePemBlock(data);
  if (!block.ok()) {
    if (Is(block.error(), crypto::ErrNoPemBlock)) return ErrNoPrivateKey;
    return Malformed(block.error().message());
  }
  if (block->type == kArmorType) {
    if (!block->headers.empty()) return Malformed("headers in an OpenSSH private key block");
    return ParseOpenSSHKey(block->bytes.span(), passphrase, max_rounds);
  }
  static constexpr std::string_view kPemTypes[] = {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "EC PRIVATE KEY",
                                                   "RSA PRIVATE KEY", "DSA PRIVATE KEY"};
  // max_rounds counts bcrypt rounds and is not handed on to this path.
  if (std::find(std::begin(kPemTypes), std::end(kPemTypes), block->type) != std::end(kPemTypes))
    return FromPem(*block, passphrase);
  return WithWords(ErrUnsupportedKeyFormat, Quote(block->type));
}

Result<PrivateKey> ParseOpenSSHKey(ByteSpan blob, const crypto::SecretBuffer* passphrase, uint32_t max_rounds) {
  Reader r(blob);
  ByteSpan magic;
  if (!r.ReadBytes(kMagic.size(), &magic).ok() || AsText(magic) != kMagic) return Malformed("no openssh-key-v1 magic");
  std::string_view cipher_name, kdf_name;
  ByteSpan kdf_options;
  if (!r.ReadText(&cipher_name).ok() || !r.ReadText(&kdf_name).ok() || !r.ReadString(&kdf_options).ok())
    return Malformed("the header is truncated");
  // The public key is read whatever the cipher and KDF: it stands for the
  // key (an agent's, say) even where this reader cannot decrypt the file.
  const CipherSpec* cipher = FindByName(kCiphers, cipher_name, &CipherSpec::name);
  // Decided by the name and not by the table, so a cipher missing from kCiphers still counts as
  // encrypted.
  const bool encrypted = cipher_name != "none";
  ByteSpan salt;
  uint32_t rounds = 0;
  // Only the pairing of cipher and KDF is settled here. A KDF that is neither "none" nor "bcrypt"
  // passes through with no salt and no rounds, and is refused once the public key has been read.
  if (!encrypted) {
    if (kdf_name != "none" || !kdf_options.empty())
      return Malformed("a key without a cipher has the KDF \"none\" and no KDF options");
  } else if (kdf_name == "none") {
    return Malformed("an encrypted key names no KDF");
  } else if (kdf_name == "bcrypt") {
    Reader o(kdf_options);
    if (!o.ReadString(&salt).ok() || !o.ReadUint32(&rounds).ok() || !o.ExpectEnd().ok())
      return Malformed("the bcrypt options are not a salt and a number of rounds");
    if (salt.empty() || rounds == 0) return Malformed("bcrypt needs a salt and at least one round");
  }
  uint32_t count = 0;
  if (!r.ReadUint32(&count).ok()) return Malformed("the header is truncated");
  if (count != 1) return Malformed("a key file holds " + std::to_string(count) + " keys, and only one is read");
  ByteSpan pub_blob;
  if (!r.ReadString(&pub_blob).ok()) return Malformed("the public key is truncated");
  auto pub = PublicKey::Parse(pub_blob);
  if (!pub.ok()) return Wrap("ssh: the private key file's public key", pub.error());
  ByteSpan section, tag;
  if (!r.ReadString(&section).ok()) return Malformed("the private section is truncated");
  // A missing passphrase is reported before an unsupported cipher or KDF. An unknown cipher thus
  // gives PassphraseMissingError with the public key when no passphrase is given, and
  // ErrUnsupportedCipher when one is.
  if (!cipher || kdf_name != (encrypted ? "bcrypt" : "none")) {
    // What follows the section is this cipher's to say.
    if (!passphrase) return MakeError<PassphraseMissingError>(std::move(*pub));
    if (!cipher) return WithWords(ErrUnsupportedCipher, Quote(cipher_name));
    return WithWords(ErrUnsupportedKdf, Quote(kdf_name));
  }
  // Under an AES cipher a section of 100 bytes is refused here, since 100 % 16 is 4.
  if (section.empty() || section.size() % cipher->block != 0)
    return Malformed("the private section is not a whole number of cipher blocks");
  // Has to come before the test for the end of the blob, because the tag lies outside the
  // section's string. Ciphers without a tag read 0 bytes.
  if (!r.ReadBytes(cipher->tag, &tag).ok()) return Malformed("the authentication tag is truncated");
  if (!r.ExpectEnd().ok()) return Malformed("data after the private section");

  if (cipher->mode == Mode::kNone) return ParseSection(section, *pub, false);
  if (!passphrase) return MakeError<PassphraseMissingError>(std::move(*pub));
  // Settled without running the KDF, as is the bound on rounds below.
  if (passphrase->empty()) return WithWords(ErrIncorrectPassphrase, "the passphrase is empty");
  if (max_rounds != 0 && rounds > max_rounds) return Malformed("more bcrypt rounds than allowed here");

  // Key and iv come from a single derivation, and they are cut apart afterwards: aes256-ctr asks
  // for 32 + 16 = 48 bytes. Two separate calls would not give the same bytes.
  crypto::SecretBuffer kiv(cipher->key_size + cipher->iv_size);
  NEVRIK_TRY(BcryptPbkdf(passphrase->span(), salt, rounds, kiv.mutable_span()));
  ByteSpan key = kiv.span().first(cipher->key_size), iv = kiv.span().subspan(cipher->key_size);
  crypto::SecretBuffer plain(section.size());
  bool ok = false;
  switch (cipher->mode) {
    case Mode::kAesCtr: ok = crypto::AesCtr(key, iv, section, plain.mutable_span()); break;
    case Mode::kAesCbc: ok = crypto::AesCbcDecrypt(key, iv, section, plain.mutable_span()); break;
    case Mode::kDesCbc: ok = crypto::DesEde3CbcDecrypt(key, iv, section, plain.mutable_span()); break;
    // The section is widened to take in the tag. That stays inside blob, because ReadBytes has
    // already taken the tag from the bytes right behind the section.
    case Mode::kAesGcm:
      // The tag follows the section directly.
      ok = crypto::AesGcmOpen(key, iv, {}, ByteSpan(section.data(), section.size() + tag.size()), plain.mutable_span());
      if (!ok) return WithWords(ErrIncorrectPassphrase, "the authentication tag does not match");
      break;
    case Mode::kChaChaPoly:
      if (!ChaChaPolyOpen(key, section, tag, plain.mutable_span()))
        return WithWords(ErrIncorrectPassphrase, "the authentication tag does not match");
      ok = true;
      break;
    // Plain files returned earlier; the case only completes the switch.
    case Mode::kNone: break;
  }
  if (!ok) return Malformed("the private section does not decrypt");
  // The CTR and CBC modes have no tag, so there a wrong passphrase shows only in the check
  // integers. Passing true makes ParseSection report that as ErrIncorrectPassphrase.
  return ParseSection(plain.span(), *pub, true);
}

}  // namespace internal

Result<PrivateKey> PrivateKey::FromEd25519Seed(ByteSpan seed) {
  if (seed.size() != 32) return WithWords(ErrBadPrivateKey, "an Ed25519 private key is 32 bytes");
  return PrivateKeyParser::Make(PublicKey::Ed25519(crypto::Ed25519PublicKey(seed)), seed, "");
}

Result<PrivateKey> PrivateKey::FromP256Scalar(ByteSpan scalar) {
  // The size is tested first, so that only a 32-byte scalar reaches the derivation. A wrong size
  // and a value out of range then give the same error.
  auto point = scalar.size() == 32 ? crypto::P256PublicKey(scalar) : std::nullopt;
  if (!point) return WithWords(ErrBadPrivateKey, "a P-256 private key is 32 bytes, from 1 to n-1");
  auto pub = PublicKey::EcdsaP256(*point);
  if (!pub.ok()) return pub.error();
  return PrivateKeyParser::Make(std::move(*pub), scalar, "");
}

// Signs for exactly two kinds; can_sign() keeps a key without a secret from reaching a signer.
Result<std::unique_ptr<Signer>> PrivateKey::NewSigner() const {
  if (public_.kind() == KeyKind::kEd25519 && can_sign()) return NewEd25519Signer(secret_.span());
  if (public_.kind() == KeyKind::kEcdsaP256 && can_sign()) return NewEcdsaP256Signer(secret_.span());
  return WithWords(ErrUnsupportedKeyType, public_.type());
}

// The first test leaves only Ed25519 and P-256 keys, which is why the else branch can assume
// P-256.
Error PrivateKey::WriteFields(Writer& w) const {
  if (!can_sign()) return WithWords(ErrUnsupportedKeyType, public_.type());
  w.PutString(public_.type());
  if (public_.kind() == KeyKind::kEd25519) {
    // Bytes 0 to 31 are the seed and 32 to 63 the public key, the form that ParseSection checks.
    // The copy holds the seed, hence the secret array.
    crypto::SecretArray<64> sk;
    std::copy(secret_.bytes.begin(), secret_.bytes.end(), sk.bytes.begin());
    std::copy(public_.raw().begin(), public_.raw().end(), sk.bytes.begin() + 32);
    w.PutString(public_.raw()).PutString(sk.span());
  } else {
    // An mpint does not keep leading zero bytes, so the scalar may be written in fewer than 32;
    // ParseSection aligns it again.
    w.PutString("nistp256").PutString(public_.raw()).PutMpint(secret_.span());
  }
  return {};
}

// The null pointer means that no passphrase was given, which differs from an empty one, and 0
// means no bound on rounds.
Result<PrivateKey> ParsePrivateKey(ByteSpan data) { return internal::ParsePrivateKeyFile(data, nullptr, 0); }

Result<PrivateKey> ParsePrivateKeyWithPassphrase(ByteSpan data, const crypto::SecretBuffer& passphrase) {
  return internal::ParsePrivateKeyFile(data, &passphrase, 0);
}

Result<crypto::SecretBuffer> MarshalPrivateKey(const PrivateKey& key) {
  uint8_t check[4];
  NEVRIK_TRY(crypto::RandomBytes(check));
  Writer section(Writer::Secret{});
  // The same four random bytes twice, which is the equality ParseSection tests first.
  section.PutBytes(check).PutBytes(check);
  // Fails for a key that cannot sign, before any of the file is put together.
  NEVRIK_TRY(key.WriteFields(section));
  section.PutString("");  // the comment
  // Pads with 1, 2, 3, ... up to a multiple of 8. An Ed25519 section is 131 bytes with its empty
  // comment, so it gets the bytes 1 to 5 and ends at 136.
  for (uint8_t i = 1; section.buffer().size() % 8 != 0; ++i) section.PutByte(i);

  Writer blob(Writer::Secret{});
  // The order in which ParseOpenSSHKey reads: magic, cipher, KDF, empty KDF options, and a count
  // of one key.
  blob.PutBytes(AsBytes(kMagic)).PutString("none").PutString("none").PutString("").PutUint32(1);
  blob.PutString(key.public_key().wire()).PutString(section.buffer());

  const std::string begin = "-----BEGIN " + std::string(kArmorType) + "-----\n";
  const std::string end = "-----END " + std::string(kArmorType) + "-----\n";
  const size_t encoded = Base64EncodedSize(blob.buffer().size(), Base64::kStd);
  crypto::SecretBuffer b64(encoded);
  Base64EncodeTo(blob.buffer(), Base64::kStd,
                 std::span<char>(reinterpret_cast<char*>(b64.data()), b64.size()));
  // Rounded up, so that a short last line gets its LF too. An Ed25519 key makes a blob of 234
  // bytes and 312 characters of base64: four lines of 70 and one of 32, so 5.
  const size_t lines = (encoded + kArmorWidth - 1) / kArmorWidth;
  // Sized exactly, since the copying below moves o forward without a bound. Each term stands for
  // one thing written: the two marker lines, the base64 and one LF per line.
  crypto::SecretBuffer out(begin.size() + encoded + lines + end.size());
  uint8_t* o = std::copy(begin.begin(), begin.end(), out.data());
  for (size_t at = 0; at < encoded; at += kArmorWidth) {
    size_t n = std::min(kArmorWidth, encoded - at);
    o = std::copy_n(b64.data() + at, n, o);
    *o++ = '\n';
  }
  std::copy(end.begin(), end.end(), o);
  return out;
}

Result<PrivateKey> GeneratePrivateKey(std::string_view type) {
  if (type == kEd25519Type) {
    // The seed is held in a secret array here, and FromEd25519Seed copies it into the key.
    crypto::SecretArray<32> seed;
    NEVRIK_TRY(crypto::RandomBytes(seed.bytes));
    return PrivateKey::FromEd25519Seed(seed.span());
  }
  if (type == kEcdsaP256Type) {
    Result<crypto::SecretArray<32>> scalar = crypto::P256GenerateKey();
    if (!scalar.ok()) return scalar.error();
    // Goes through the same constructor as a scalar from outside, which derives the public point
    // and checks the range again.
    return PrivateKey::FromP256Scalar(scalar->span());
  }
  return WithWords(ErrUnsupportedKeyType, Quote(type));
}

}  // namespace nevrik::ssh
