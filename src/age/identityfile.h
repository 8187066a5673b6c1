// age identity files: what age-keygen writes and age -i reads.
//
//   # created: 2026-01-01T00:00:00Z
//   # public key: age1pq1...
//   AGE-SECRET-KEY-PQ-1...
//
// Blank lines and lines beginning with "#" are skipped; every other line
// is one identity, of the hybrid or the X25519 type.  White space around a
// line (a CR before the LF among it) is ignored, as age does.
#ifndef NEVRIK_AGE_IDENTITYFILE_H_
#define NEVRIK_AGE_IDENTITYFILE_H_

#include <string_view>
#include <variant>
#include <vector>

#include "age/hybrid.h"
#include "age/x25519.h"
#include "base/result.h"

namespace nevrik::age {

// One identity of a file, of one of the two types this package reads.
class FileIdentity {
 public:
  explicit FileIdentity(HybridIdentity id) : id_(std::move(id)) {}
  explicit FileIdentity(X25519Identity id) : id_(std::move(id)) {}

  // The hybrid identity, or null for one of another type.
  const HybridIdentity* hybrid() const { return std::get_if<HybridIdentity>(&id_); }
  const Identity& identity() const {
    return std::visit([](const auto& id) -> const Identity& { return id; }, id_);
  }

 private:
  std::variant<HybridIdentity, X25519Identity> id_;
};

// Every identity of text, in file order.  A line that is no identity of a
// known type is ErrBadIdentity with words naming its line number (never
// its text, which may be a secret); a file without any identity is
// ErrBadIdentity too.
Result<std::vector<FileIdentity>> ParseIdentities(std::string_view text);

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_IDENTITYFILE_H_
