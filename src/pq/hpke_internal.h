// The labeled key derivations of HPKE for this suite, exposed for tests.
#ifndef NEVRIK_PQ_HPKE_INTERNAL_H_
#define NEVRIK_PQ_HPKE_INTERNAL_H_

#include <span>
#include <string_view>

#include "base/bytes.h"
#include "crypto/secure.h"

namespace nevrik::pq::internal {

// HMAC-SHA256(salt, "HPKE-v1" || suite_id || label || ikm)
crypto::SecretArray<32> HpkeLabeledExtract(ByteSpan salt, std::string_view label, ByteSpan ikm);
// HKDF-Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L),
// L = out.size(), at most 32.
void HpkeLabeledExpand(ByteSpan prk, std::string_view label, ByteSpan info, std::span<uint8_t> out);

}  // namespace nevrik::pq::internal

#endif  // NEVRIK_PQ_HPKE_INTERNAL_H_
