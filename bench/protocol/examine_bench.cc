// The cost of examining a received message (split, identity, signature,
// envelope) and of sealing's padding step, beside the floors measured in the
// same run: one Ed25519 verify and one SHA-256 of the plaintext (Floor), and
// that plus a SHA-512 of the plaintext, the signature's message hash
// (FloorHashed).
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/hash.h"
#include "crypto/signature.h"
#include "protocol/envelope.h"
#include "protocol/namespaces.h"
#include "protocol/pad.h"
#include "protocol/pad_internal.h"
#include "protocol/signature.h"
#include "protocol/signed.h"
#include "protocol/timestamp.h"
#include "ssh/signer.h"

namespace nevrik::protocol {
namespace {

const Time kNow = FromUnixSeconds(1735689600);

// A sealed plaintext of a message whose body is n bytes of text.
struct Message {
  explicit Message(size_t n) {
    std::shared_ptr<ssh::Signer> key(std::move(*ssh::GenerateEd25519Signer()));
    Identity sender = *IdentityOf(key->public_key());
    Address::Bytes b{};
    b.fill(2);
    own = Address(b);
    Envelope e = *NewEnvelope(std::string(n, 'x'), kNow, sender.Address(), own);
    e.Identity = sender.Document();
    std::string line = *e.Line();
    plaintext = Plaintext(line, *Sign(*key, AsBytes(line), MessageNamespace(own)), "mlkem768x25519").plaintext;
  }
  Address own;
  std::string plaintext;
};

void BM_Examine(benchmark::State& state) {
  Message m(static_cast<size_t>(state.range(0)));
  Findings f;
  for (auto _ : state) benchmark::DoNotOptimize(Examine(AsBytes(m.plaintext), kNow, m.own, &f));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.plaintext.size()));
}
BENCHMARK(BM_Examine)->Arg(100)->Arg(10000)->Arg(1000000);

void Floor(benchmark::State& state, bool hashed) {
  Message m(static_cast<size_t>(state.range(0)));
  Buffer seed(32, 9);
  std::array<uint8_t, 32> pub = crypto::Ed25519PublicKey(seed);
  const std::string signed_data(64, 's');  // what SSHSIG signs: a short blob over the message hash
  std::array<uint8_t, 64> sig = *crypto::Ed25519Sign(seed, AsBytes(signed_data));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::Ed25519Verify(pub, AsBytes(signed_data), sig));
    benchmark::DoNotOptimize(crypto::Sha256(AsBytes(m.plaintext)));
    if (hashed) benchmark::DoNotOptimize(crypto::Sha512(AsBytes(m.plaintext)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.plaintext.size()));
}
void BM_Floor(benchmark::State& state) { Floor(state, false); }
void BM_FloorHashed(benchmark::State& state) { Floor(state, true); }
BENCHMARK(BM_Floor)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_FloorHashed)->Arg(100)->Arg(10000)->Arg(1000000);

void BM_PadTo(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(padTo(n++ * 7919 % 2000000));
}
BENCHMARK(BM_PadTo);

}  // namespace
}  // namespace nevrik::protocol
