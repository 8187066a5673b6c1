// Arbitrary bytes as an ML-KEM-768 ciphertext, encapsulation key or
// decapsulation key, or as a hybrid ciphertext.  The first byte picks which;
// the rest is used both as it is (for the length checks) and cut or padded
// with zeros to the exact size (so that the arithmetic runs on it).
#include <cstdlib>
#include <cstring>

#include "crypto/hash.h"
#include "pq/hybrid.h"
#include "pq/mlkem768.h"

namespace {

using namespace nevrik::pq;

const HybridPrivateKey& HybridKey() {
  static const HybridPrivateKey key(std::array<uint8_t, 32>{7});
  return key;
}

const MlKem768KeyPair& MlKemKey() {
  static const MlKem768KeyPair kp = MlKem768KeyGen(std::array<uint8_t, 32>{1}, std::array<uint8_t, 32>{2});
  return kp;
}

template <size_t N>
std::array<uint8_t, N> Fit(nevrik::ByteSpan in) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), in.data(), std::min(N, in.size()));
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  nevrik::ByteSpan in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      nevrik::ByteSpan dk = MlKemKey().decapsulation_key.span();
      Check(MlKem768Decapsulate(dk, in).ok() == (in.size() == kMlKem768CiphertextSize));
      Check(MlKem768Decapsulate(dk, Fit<kMlKem768CiphertextSize>(in)).ok());
      break;
    }
    case 1: {
      Check(!MlKem768CheckEncapsulationKey(in) || in.size() == kMlKem768EncapsulationKeySize);
      auto ek = Fit<kMlKem768EncapsulationKeySize>(in);
      auto enc = MlKem768EncapsulateWith(ek, std::array<uint8_t, 32>{});
      Check(enc.ok() == MlKem768CheckEncapsulationKey(ek));
      break;
    }
    case 2: {
      // A decapsulation key with arbitrary contents, its hash made to match,
      // followed by a ciphertext.
      auto bytes = Fit<kMlKem768DecapsulationKeySize + kMlKem768CiphertextSize>(in);
      MlKem768DecapsulationKey dk;
      std::memcpy(dk.data(), bytes.data(), kMlKem768DecapsulationKeySize);
      auto h = nevrik::crypto::Sha3_256(dk.span().subspan(1152, kMlKem768EncapsulationKeySize));
      std::memcpy(dk.data() + 2336, h.data(), h.size());
      Check(MlKem768Decapsulate(dk.span(), nevrik::ByteSpan(bytes).subspan(kMlKem768DecapsulationKeySize)).ok());
      Check(MlKem768Decapsulate(in, MlKem768Ciphertext{}).ok() == (in.size() == kMlKem768DecapsulationKeySize &&
                                                                   dk.bytes == Fit<kMlKem768DecapsulationKeySize>(in)));
      break;
    }
    default: {
      Check(HybridDecapsulate(HybridKey(), in).ok() ? in.size() == kHybridCiphertextSize : true);
      (void)HybridDecapsulate(HybridKey(), Fit<kHybridCiphertextSize>(in));
      break;
    }
  }
  return 0;
}
