// The cost of examining a received message (split, identity, signature,
// envelope) and of sealing's padding step.
#include <benchmark/benchmark.h>

#include <string>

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

void BM_PadTo(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(padTo(n++ * 7919 % 2000000));
}
BENCHMARK(BM_PadTo);

}  // namespace
}  // namespace nevrik::protocol
