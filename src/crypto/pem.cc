/*
 * Turns PEM text into usable key material in two stages. DecodePemBlock finds the first block and
 * splits it into type, headers and decoded bytes; DecodePemPrivateKey picks a parser by that type,
 * decrypts first where the block is encrypted, and passes the OpenSSL key to Describe. Describe
 * copies out what the caller needs, so no OpenSSL object outlives the call. Separate errors let a
 * caller tell a passphrase that is needed from one that is wrong, and both from a malformed key.
 */
#include "crypto/pem.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "base/base64.h"
#include "base/text.h"
#include "crypto/openssl_internal.h"

namespace nevrik::crypto {

namespace {

using Sig = Owned<X509_SIG, X509_SIG_free>;
using P8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Cipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Dropping '\r' along with blanks lets text with CRLF line ends parse like text with plain
// newlines.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Hands out the lines of a text without their line ends.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // A closing newline makes no extra line: "a\nb\n" gives "a", "b", then false. Blank lines in
  // between are returned as empty. At the end *line keeps its old value.
  bool Next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    *line = TrimRight(text_.substr(pos_, end - pos_));
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// OpenSSL's decoding and cipher calls take signed lengths, so sizes pass through here before being
// handed over.
bool ToInt(size_t n, int* out) {
  if (n > static_cast<size_t>(INT_MAX)) return false;
  *out = static_cast<int>(n);
  return true;
}

// Gives the number as big-endian bytes without leading zeros: 65537 becomes 01 00 01, and zero an
// empty buffer. Failure clears *ok and success leaves it alone, so several calls can share one
// flag that is tested once at the end.
Buffer BnBytes(const EVP_PKEY* key, const char* name, bool* ok) {
  // Starting from null makes OpenSSL allocate the number, which bn then owns and clears.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    *ok = false;
    return {};
  }
  Bn bn(raw);
  Buffer out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// What the caller needs of a decoded key: the secret of the two kinds this
// program signs with, the public numbers of the others.
Result<PemPrivateKey> Describe(EVP_PKEY* key) {
  PemPrivateKey out;
  bool ok = true;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: {
      out.kind = PemKeyKind::kEd25519;
      size_t n = 32;
      out.secret = SecretBuffer(32);
      // n goes in as the room available and comes back as the key's length, so both the call and
      // the length are checked.
      if (EVP_PKEY_get_raw_private_key(key, out.secret.data(), &n) != 1 || n != 32)
        return WithWords(ErrPemMalformedKey, "an Ed25519 private key is 32 bytes");
      return out;
    }
    case EVP_PKEY_EC: {
      out.kind = PemKeyKind::kEcdsa;
      char text[80];
      size_t n = 0;
      // A curve spelled out as parameters is turned away, since everything below goes by the
      // group's name.
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, text, sizeof text, &n) != 1 ||
          std::string_view(text, n) != OSSL_PKEY_EC_ENCODING_GROUP)
        return ErrPemExplicitCurve;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, text, sizeof text, &n) != 1)
        return ErrPemExplicitCurve;
      out.name.assign(text, n);
      // The form is set before the point's length is asked for, because the length depends on it.
      // A P-256 point is then 65 bytes (04, X, Y), even if the file held it compressed in 33.
      char uncompressed[] = OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED;
      if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, uncompressed) != 1 ||
          EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n) != 1)
        return WithWords(ErrPemMalformedKey, "the EC key has no public point");
      out.point.resize(n);
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.point.data(), n, &n) != 1)
        return WithWords(ErrPemMalformedKey, "the EC key has no public point");
      // Only a P-256 key has its private scalar copied out; other curves return with just the name
      // and the point.
      if (out.name == "prime256v1") {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
          return WithWords(ErrPemMalformedKey, "the EC key has no private scalar");
        Bn d(raw);
        out.secret = SecretBuffer(32);
        // Pads on the left, so a scalar with 31 significant bytes still fills all 32, with a zero
        // in front. A scalar that does not fit makes the call fail.
        if (BN_bn2binpad(d.get(), out.secret.data(), 32) != 32)
          return WithWords(ErrPemMalformedKey, "the P-256 scalar is longer than 32 bytes");
      }
      return out;
    }
    // The numbers carry no labels, so their order is what callers must rely on: e, n for RSA, and
    // p, q, g, then the public value for DSA.
    case EVP_PKEY_RSA:
      out.kind = PemKeyKind::kRsa;
      out.numbers.push_back(BnBytes(key, OSSL_PKEY_PARAM_RSA_E, &ok));
      out.numbers.push_back(BnBytes(key, OSSL_PKEY_PARAM_RSA_N, &ok));
      break;
    case EVP_PKEY_DSA:
      out.kind = PemKeyKind::kDsa;
      for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY})
        out.numbers.push_back(BnBytes(key, name, &ok));
      break;
    default:
      // Another kind of key is not an error here; the caller learns its type name, if OpenSSL has
      // one.
      out.kind = PemKeyKind::kOther;
      if (const char* name = EVP_PKEY_get0_type_name(key)) out.name = name;
      break;
  }
  if (!ok) return WithWords(ErrPemMalformedKey, "a public number is missing");
  return out;
}

// The traditional encryption of OpenSSL's own formats: DEK-Info names the
// cipher and gives the IV, whose first 8 bytes salt one MD5 round of
// EVP_BytesToKey; the content is CBC with PKCS#7 padding.
Result<SecretBuffer> DecryptTraditional(std::string_view dek_info, ByteSpan data, const SecretBuffer& pass) {
  size_t comma = dek_info.find(',');
  if (comma == std::string_view::npos) return WithWords(ErrMalformedPem, "DEK-Info is not \"cipher,iv\"");
  std::string name(Trim(dek_info.substr(0, comma)));
  Cipher cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  if (!cipher || EVP_CIPHER_get_mode(cipher.get()) != EVP_CIPH_CBC_MODE)
    return WithWords(ErrPemUnsupportedEncryption, Quote(name));
  Buffer iv;
  // The 8-byte minimum matters because EVP_BytesToKey reads 8 bytes of salt from iv whatever its
  // size. AES has a 16-byte IV and triple DES an 8-byte one, so both pass.
  if (!HexDecode(Trim(dek_info.substr(comma + 1)), &iv) ||
      iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())) || iv.size() < 8)
    return WithWords(ErrMalformedPem, "the DEK-Info IV is not the cipher's");
  if (pass.empty()) return ErrPemIncorrectPassphrase;
  int pass_len = 0, data_len = 0;
  if (!ToInt(pass.size(), &pass_len) || !ToInt(data.size(), &data_len)) return ErrPemMalformedKey;
  SecretArray<EVP_MAX_KEY_LENGTH> key;
  // The null last argument drops the IV that this derivation could also produce, since the one in
  // the header is used.
  if (EVP_BytesToKey(cipher.get(), EVP_md5(), iv.data(), pass.data(), pass_len, 1, key.data(), nullptr) <= 0)
    return WithWords(ErrPemUnsupportedEncryption, Quote(name));
  // A block more than the input, because a decrypting update may need that much room beyond the
  // data it is given.
  SecretBuffer out(data.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get())));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data(), data_len) != 1)
    return ErrPemMalformedKey;
  // A wrong passphrase mostly shows up here as bad padding. Roughly one in 256 ends in a valid
  // padding byte by chance, and the caller's DER parse has to catch those.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) return ErrPemIncorrectPassphrase;
  // Keeps only the n + m bytes of content, leaving off the padding and the spare block.
  return SecretBuffer(out.span().first(static_cast<size_t>(n) + static_cast<size_t>(m)));
}

// One DER object filling all of der, or null.
Pkey ReadTypeSpecific(int type, ByteSpan der) {
  int len = 0;
  if (!ToInt(der.size(), &len)) return nullptr;
  const uint8_t* p = der.data();
  Pkey key(d2i_PrivateKey(type, nullptr, &p, len));
  // d2i moves p past the object it read, so p short of the end means trailing bytes, and the key
  // is dropped.
  if (key && p != der.data() + der.size()) key.reset();
  return key;
}

// Holds the input to the same rule as ReadTypeSpecific, but the key's type comes from the PKCS#8
// structure itself, so none is passed in.
Pkey ReadPkcs8(ByteSpan der) {
  int len = 0;
  if (!ToInt(der.size(), &len)) return nullptr;
  const uint8_t* p = der.data();
  P8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  if (!info || p != der.data() + der.size()) return nullptr;
  return Pkey(EVP_PKCS82PKEY(info.get()));
}

}  // namespace

Result<PemBlock> DecodePemBlock(ByteSpan data) {
  std::string_view text = AsText(data);
  size_t at = 0;
  // The marker counts only at the start of a line, so other text may come before the block. A
  // match in mid-line is stepped over and the search goes on.
  for (;; ++at) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return ErrNoPemBlock;
    if (at == 0 || text[at - 1] == '\n') break;
  }
  Lines lines(text.substr(at));
  std::string_view line;
  lines.Next(&line);
  // The marker and the dashes take 11 + 5 = 16 characters, so a line of 16 or fewer has no type in
  // it and is refused; this also keeps the length below from wrapping.
  if (line.size() <= kBegin.size() + kDashes.size() || !line.ends_with(kDashes))
    return WithWords(ErrMalformedPem, "the BEGIN line does not end in \"-----\"");
  PemBlock block;
  block.type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());

  // RFC 1421 headers ("Name: value") right after BEGIN, then a blank line.
  bool more = lines.Next(&line);
  // Base64 has no colon, so one in the first line means headers. Without it that line is already
  // part of the body and must not be skipped.
  if (more && line.find(':') != std::string_view::npos) {
    while (more && line.find(':') != std::string_view::npos) {
      size_t colon = line.find(':');
      block.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
      more = lines.Next(&line);
    }
    // The blank line is accepted but not required.
    if (more && line.empty()) more = lines.Next(&line);
  }

  // Each body character comes from the text after at, so this size bounds n without a check in the
  // loop.
  SecretBuffer body(text.size() - at);
  size_t n = 0;
  for (; more; more = lines.Next(&line)) {
    if (line.starts_with(kEnd)) break;
    for (char c : line)
      if (c != ' ' && c != '\t') body[n++] = static_cast<uint8_t>(c);
  }
  if (!more) return WithWords(ErrMalformedPem, "no END line");
  // The loop stops at the first END line of whatever type, so a block closed under another name
  // fails here instead of running on into the next.
  if (line != std::string(kEnd) + block.type + std::string(kDashes))
    return WithWords(ErrMalformedPem, "the END line does not name the BEGIN line's type");
  // Decoded into a buffer of the largest possible size first, then copied at the exact length that
  // came out.
  SecretBuffer raw(Base64DecodedMaxSize(n));
  auto got = Base64DecodeTo(AsText(body.span().first(n)), Base64::kStd, raw.mutable_span());
  if (!got) return WithWords(ErrMalformedPem, "the body is not base64");
  block.bytes = SecretBuffer(raw.span().first(*got));
  return block;
}

Result<PemPrivateKey> DecodePemPrivateKey(const PemBlock& block, const SecretBuffer* passphrase) {
  Pkey key;
  if (block.type == "ENCRYPTED PRIVATE KEY") {
    if (!block.headers.empty()) return WithWords(ErrPemMalformedKey, "headers in a PKCS#8 block");
    int len = 0;
    if (!ToInt(block.bytes.size(), &len)) return ErrPemMalformedKey;
    const uint8_t* p = block.bytes.data();
    Sig sig(d2i_X509_SIG(nullptr, &p, len));
    if (!sig || p != block.bytes.data() + block.bytes.size())
      return WithWords(ErrPemMalformedKey, "not an encrypted PKCS#8 key");
    // Asked for only after the structure has parsed, so a malformed block is reported as such and
    // not as needing a passphrase. Null means none was given; an empty one counts as wrong.
    if (!passphrase) return ErrPemPassphraseNeeded;
    int pass_len = 0;
    if (passphrase->empty() || !ToInt(passphrase->size(), &pass_len)) return ErrPemIncorrectPassphrase;
    P8 info(PKCS8_decrypt(sig.get(), reinterpret_cast<const char*>(passphrase->data()), pass_len));
    // A failed decryption and plaintext that is no key both count as a wrong passphrase, since a
    // wrong key can lead to either.
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
    if (!key) return ErrPemIncorrectPassphrase;
  } else if (block.type == "PRIVATE KEY") {
    if (!block.headers.empty()) return WithWords(ErrPemMalformedKey, "headers in a PKCS#8 block");
    key = ReadPkcs8(block.bytes.span());
    if (!key) return WithWords(ErrPemMalformedKey, "not a PKCS#8 private key");
  } else if (block.type == "EC PRIVATE KEY" || block.type == "RSA PRIVATE KEY" || block.type == "DSA PRIVATE KEY") {
    // The first letter is enough, as the condition above lets in only these three types.
    int type = block.type[0] == 'E' ? EVP_PKEY_EC : block.type[0] == 'R' ? EVP_PKEY_RSA : EVP_PKEY_DSA;
    std::string_view proc_type, dek_info;
    for (const auto& [name, value] : block.headers) {
      if (name == "Proc-Type" && proc_type.empty()) {
        proc_type = value;
      } else if (name == "DEK-Info" && dek_info.empty()) {
        dek_info = value;
      } else {
        return WithWords(ErrPemMalformedKey, "an unknown or repeated header " + Quote(name));
      }
    }
    // Both headers or neither: one alone is an error, as is a Proc-Type other than "4,ENCRYPTED".
    // With neither, the block is read as plain DER and a passphrase, if given, is ignored.
    if (proc_type.empty() != dek_info.empty() || (!proc_type.empty() && proc_type != "4,ENCRYPTED"))
      return WithWords(ErrPemMalformedKey, "Proc-Type and DEK-Info do not describe an encryption");
    if (proc_type.empty()) {
      key = ReadTypeSpecific(type, block.bytes.span());
      if (!key) return WithWords(ErrPemMalformedKey, "not a " + block.type);
    } else {
      if (!passphrase) return ErrPemPassphraseNeeded;
      auto der = DecryptTraditional(dek_info, block.bytes.span(), *passphrase);
      if (!der.ok()) return der.error();
      key = ReadTypeSpecific(type, der->span());
      // Unlike the plain case above, DER that does not parse here is put down to the passphrase:
      // the padding may have passed by chance.
      if (!key) return ErrPemIncorrectPassphrase;
    }
  } else {
    return WithWords(ErrPemMalformedKey, "a PEM block of type " + Quote(block.type));
  }
  // Every branch that gets here has a non-null key, which Describe relies on, as it makes no check
  // itself.
  return Describe(key.get());
}

}  // namespace nevrik::crypto
