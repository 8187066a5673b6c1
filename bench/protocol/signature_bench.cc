// The cost of reading and verifying a signed statement, by the identity key
// and by a working key under its certificate.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/certificate.h"
#include "protocol/namespaces.h"
#include "protocol/signature.h"
#include "protocol/signer.h"
#include "ssh/signer.h"

namespace nevrik::protocol {
namespace {

// Each benchmark builds its own Fixture before its timed loop, so key generation, certificate
// issue and signing stay out of the measured time. The loop then repeats one read or one
// verification on the same signed text.
const Time kNow = FromUnixSeconds(1735689600);
const std::string kStatement(200, 's');

// Members initialize in declaration order and each builds on earlier ones: the key gives the
// identity, the identity gives ns, and both signatures need ns. Reordering them would read members
// not yet built.
struct Fixture {
  std::shared_ptr<ssh::Signer> identity_key{std::move(*ssh::GenerateEd25519Signer())};
  Identity identity{std::move(*IdentityOf(identity_key->public_key()))};
  std::string ns = PrekeyNamespace(identity.Address());
  std::string by_identity = *Sign(*identity_key, AsBytes(kStatement), ns);
  std::string by_worker = [&] {
    std::shared_ptr<ssh::Signer> working(std::move(*ssh::GenerateEd25519Signer()));
    Result<Certificate> cert =
        NewCertificate(identity, *identity_key, working->public_key(), 7, kNow, std::chrono::hours(48));
    auto signer = cert->Signer(working);
    return *Sign(**signer, AsBytes(kStatement), ns);
  }();
};

void BM_Dearmor(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(Dearmor(f.by_worker));
}
BENCHMARK(BM_Dearmor);

void BM_VerifySignedByIdentity(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(VerifySigned(f.identity, AsBytes(kStatement), f.by_identity, f.ns, kNow));
}
BENCHMARK(BM_VerifySignedByIdentity);

void BM_VerifySignedUnderCertificate(benchmark::State& state) {
  Fixture f;
  // Takes the same statement, namespace and time as the identity case, so only the signature
  // passed in differs.
  for (auto _ : state) benchmark::DoNotOptimize(VerifySigned(f.identity, AsBytes(kStatement), f.by_worker, f.ns, kNow));
}
BENCHMARK(BM_VerifySignedUnderCertificate);

}  // namespace
}  // namespace nevrik::protocol
