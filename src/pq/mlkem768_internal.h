// What the hybrid KEM needs of ML-KEM-768 beyond its public interface.
#ifndef NEVRIK_PQ_MLKEM768_INTERNAL_H_
#define NEVRIK_PQ_MLKEM768_INTERNAL_H_

#include <span>

#include "pq/mlkem768.h"

namespace nevrik::pq::internal {

// Decapsulation without the checks on dk, for a key made by MlKem768KeyGen.
MlKemSharedSecret MlKem768DecapsulateChecked(ByteSpan dk,
                                             std::span<const uint8_t, kMlKem768CiphertextSize> c);

}  // namespace nevrik::pq::internal

#endif  // NEVRIK_PQ_MLKEM768_INTERNAL_H_
