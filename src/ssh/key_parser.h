// Internal to the ssh module: the parsing shared by public keys and
// certificates, with access to both classes' insides.
#ifndef NEVRIK_SSH_KEY_PARSER_H_
#define NEVRIK_SSH_KEY_PARSER_H_

#include <string_view>

#include "base/result.h"
#include "ssh/certificate.h"
#include "ssh/public_key.h"
#include "ssh/wire.h"

namespace nevrik::ssh {

struct KeyParser {
  // The fields of a plain key of the given type, read from r; the key's
  // wire encoding is the type's string followed by the bytes consumed.
  static Result<PublicKey> Fields(std::string_view type, Reader& r);
  // A whole certificate blob.
  static Result<Certificate> Cert(ByteSpan blob);
  static PublicKey FromCertificate(const Certificate& cert);
};

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_KEY_PARSER_H_
