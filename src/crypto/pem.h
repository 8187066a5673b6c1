// PEM: the armor of key files (RFC 7468, with RFC 1421's headers), and the
// private keys that OpenSSL-era tools write in it: PKCS#8 ("PRIVATE KEY",
// "ENCRYPTED PRIVATE KEY"), SEC1 ("EC PRIVATE KEY") and PKCS#1 ("RSA
// PRIVATE KEY"), the last two also under the traditional Proc-Type and
// DEK-Info encryption.
#ifndef NEVRIK_CRYPTO_PEM_H_
#define NEVRIK_CRYPTO_PEM_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::crypto {

inline constexpr Sentinel ErrNoPemBlock{"no PEM block"};
inline constexpr Sentinel ErrMalformedPem{"malformed PEM"};

// The failures of DecodePemPrivateKey, apart from ErrMalformedPem.
inline constexpr Sentinel ErrPemPassphraseNeeded{"the PEM private key is encrypted and needs a passphrase"};
// Also for an empty passphrase, and for content that does not decode once
// decrypted: a wrong passphrase passes CBC's padding check about once in 256.
inline constexpr Sentinel ErrPemIncorrectPassphrase{"the passphrase does not decrypt the PEM private key"};
inline constexpr Sentinel ErrPemMalformedKey{"malformed PEM private key"};
// SEC1 allows the curve to be spelled out as parameters; only named curves
// are taken (a curve by its parameters is how forged curves come in).
inline constexpr Sentinel ErrPemExplicitCurve{"the EC private key gives its curve by explicit parameters, not by name"};
inline constexpr Sentinel ErrPemUnsupportedEncryption{"the PEM private key is encrypted with an unsupported cipher"};

struct PemBlock {
  std::string type;                                         // "OPENSSH PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;  // in their order
  SecretBuffer bytes;                                       // the decoded body
};

// The first PEM block in text; what comes before its BEGIN line and after
// its END line is ignored.  Lines may end in LF or CRLF, the body may be
// wrapped at any width (white space in it is dropped) and must then be
// canonical standard base64.  ErrNoPemBlock when there is no BEGIN line,
// ErrMalformedPem for anything else wrong.
Result<PemBlock> DecodePemBlock(ByteSpan text);

enum class PemKeyKind { kEd25519, kEcdsa, kRsa, kDsa, kOther };

struct PemPrivateKey {
  PemKeyKind kind = PemKeyKind::kOther;
  // kEcdsa: OpenSSL's curve name ("prime256v1", "secp384r1", ...);
  // kOther: OpenSSL's name of the key type.
  std::string name;
  // kEd25519: the 32-byte seed; kEcdsa on prime256v1: the 32-byte scalar,
  // big-endian.  Empty for every other key.
  SecretBuffer secret;
  // kEcdsa: the uncompressed public point.
  Buffer point;
  // Big-endian magnitudes: kRsa e, n; kDsa p, q, g, y.
  std::vector<Buffer> numbers;
};

// Decodes a private key block of one of the four types above.  passphrase
// is used only when the block is encrypted; null means none was given
// (ErrPemPassphraseNeeded).  Other block types: ErrPemMalformedKey.
Result<PemPrivateKey> DecodePemPrivateKey(const PemBlock& block, const SecretBuffer* passphrase);

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_PEM_H_
