// The two sides of a recipient type: a Recipient wraps a file key into
// stanzas, an Identity finds its stanzas in a header and unwraps the key.
#ifndef NEVRIK_AGE_RECIPIENT_H_
#define NEVRIK_AGE_RECIPIENT_H_

#include <span>
#include <vector>

#include "age/errors.h"
#include "age/format.h"
#include "base/result.h"

namespace nevrik::age {

class Recipient {
 public:
  virtual ~Recipient() = default;
  // The stanzas that carry file_key to this recipient.
  virtual Result<std::vector<Stanza>> Wrap(const FileKey& file_key) const = 0;
};

class Identity {
 public:
  virtual ~Identity() = default;
  // The file key from the first stanza that opens for this identity.
  // ErrIncorrectIdentity means "not mine": decryption goes on with the next
  // identity.  Any other error (ErrHeader for a malformed stanza of this
  // identity's type) ends decryption with that error.
  virtual Result<FileKey> Unwrap(std::span<const Stanza> stanzas) const = 0;
};

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_RECIPIENT_H_
