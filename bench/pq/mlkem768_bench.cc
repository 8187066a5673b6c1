// ML-KEM-768 key generation, encapsulation and decapsulation, and the
// hybrid KEM's; items_per_second is operations per second.
#include <benchmark/benchmark.h>

#include "pq/hybrid.h"
#include "pq/mlkem768.h"

namespace nevrik::pq {
namespace {

// Each array holds the given first byte and zeros after it: kD is 1 and then 31 zeros. Fixed
// inputs give every run the same keys and ciphertexts, so runs differ only in timing.
const std::array<uint8_t, 32> kD{1}, kZ{2}, kM{3};

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    MlKem768KeyPair kp = MlKem768KeyGen(kD, kZ);
    benchmark::DoNotOptimize(kp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encapsulate(benchmark::State& state) {
  // The key pair is made before the loop, so only encapsulation is timed.
  MlKem768KeyPair kp = MlKem768KeyGen(kD, kZ);
  for (auto _ : state) {
    auto enc = MlKem768EncapsulateWith(kp.encapsulation_key, kM);
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Encapsulate);

// With a key checked once when it was made, as a caller holding a key does.
void BM_MlKem768Decapsulate(benchmark::State& state) {
  // kp and key come from the same two seeds, so a ciphertext made for kp's encapsulation key
  // belongs to key as well.
  MlKem768KeyPair kp = MlKem768KeyGen(kD, kZ);
  MlKem768PrivateKey key = MlKem768PrivateKey::Generate(kD, kZ);
  auto enc = MlKem768EncapsulateWith(kp.encapsulation_key, kM);
  for (auto _ : state) {
    auto ss = MlKem768Decapsulate(key, enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Decapsulate);

// From the key's bytes, checked at every call.
void BM_MlKem768DecapsulateBytes(benchmark::State& state) {
  MlKem768KeyPair kp = MlKem768KeyGen(kD, kZ);
  auto enc = MlKem768EncapsulateWith(kp.encapsulation_key, kM);
  for (auto _ : state) {
    // The seeds and the ciphertext are those of BM_MlKem768Decapsulate; only the form of the key
    // differs, so the gap between the two rows is the cost of passing it as bytes.
    auto ss = MlKem768Decapsulate(kp.decapsulation_key.span(), enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768DecapsulateBytes);

void BM_HybridExpandKey(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration builds the private key again from the 32-byte seed, and that construction is
    // the whole of the work timed. The other hybrid benchmarks do it once, before their loops.
    HybridPrivateKey key(kD);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridExpandKey);

void BM_HybridEncapsulate(benchmark::State& state) {
  HybridPrivateKey key(kD);
  std::array<uint8_t, 64> eseed{5};
  for (auto _ : state) {
    // The call to public_key() is inside the loop, so its cost counts in the figure. The 64-byte
    // eseed is fixed, so each iteration repeats the same encapsulation.
    auto enc = HybridEncapsulateWith(key.public_key(), eseed);
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridEncapsulate);

void BM_HybridDecapsulate(benchmark::State& state) {
  HybridPrivateKey key(kD);
  std::array<uint8_t, 64> eseed{5};
  // Made once, outside the timing; the loop opens this same encapsulation again and again with the
  // key it was made for.
  auto enc = HybridEncapsulateWith(key.public_key(), eseed);
  for (auto _ : state) {
    auto ss = HybridDecapsulate(key, enc->enc);
    benchmark::DoNotOptimize(ss);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridDecapsulate);

}  // namespace
}  // namespace nevrik::pq
