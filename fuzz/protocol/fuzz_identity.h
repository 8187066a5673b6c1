// The fixed identity the fuzz targets verify against: the Ed25519 key of
// the seed 32 x 0x01, so that seeds signed by it reach the deepest checks.
#ifndef NEVRIK_FUZZ_PROTOCOL_FUZZ_IDENTITY_H_
#define NEVRIK_FUZZ_PROTOCOL_FUZZ_IDENTITY_H_

#include <cstdlib>
#include <memory>

#include "protocol/identity.h"
#include "ssh/signer.h"

namespace nevrik::fuzzing {

inline const protocol::Identity& FuzzIdentity() {
  static const protocol::Identity* id = [] {
    Buffer seed(32, 1);
    auto signer = ssh::NewEd25519Signer(seed);
    if (!signer.ok()) std::abort();
    auto parsed = protocol::IdentityOf((*signer)->public_key());
    if (!parsed.ok()) std::abort();
    return new protocol::Identity(std::move(*parsed));
  }();
  return *id;
}

}  // namespace nevrik::fuzzing

#endif  // NEVRIK_FUZZ_PROTOCOL_FUZZ_IDENTITY_H_
