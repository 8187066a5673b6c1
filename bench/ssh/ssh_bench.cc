// The costs of reading and checking keys and certificates.
#include <benchmark/benchmark.h>

#include "ssh/certificate.h"
#include "ssh/ed25519_point.h"
#include "ssh/signer.h"

namespace nevrik::ssh {
namespace {

// Keys and certificates are generated once before each timed loop, which then repeats only the
// check or the parse on fixed bytes. The certificate case times both steps together, parsing the
// blob afresh on every pass.
void BM_CheckEd25519Point(benchmark::State& state) {
  auto signer = GenerateEd25519Signer();
  ByteSpan raw = (*signer)->public_key().raw();
  for (auto _ : state) benchmark::DoNotOptimize(CheckEd25519Point(raw));
}
BENCHMARK(BM_CheckEd25519Point);

void BM_ParsePublicKey(benchmark::State& state) {
  auto signer = GenerateEcdsaP256Signer();
  Buffer blob((*signer)->public_key().wire().begin(), (*signer)->public_key().wire().end());
  for (auto _ : state) benchmark::DoNotOptimize(PublicKey::Parse(blob));
}
BENCHMARK(BM_ParsePublicKey);

Certificate MakeCertificate(Signer& ca) {
  auto user = GenerateEd25519Signer();
  CertificateFields f;
  f.key = (*user)->public_key();
  f.serial = 7;
  f.key_id = "nevrik-cert-v1";
  f.principals = {"alice"};
  f.valid_after = 0;
  // With valid_after at 0 and no upper limit, the fixed check time 1735689600 falls inside the
  // window, and "alice" matches the principal checked.
  f.valid_before = kCertTimeInfinity;
  return *SignCertificate(f, ca);
}

void BM_ParseAndCheckCertificate(benchmark::State& state) {
  // Argument 0 signs with an Ed25519 CA and 1 with an ECDSA P-256 one; the certified user key is
  // Ed25519 in both.
  auto ca = state.range(0) ? GenerateEcdsaP256Signer() : GenerateEd25519Signer();
  Certificate cert = MakeCertificate(**ca);
  Buffer blob(cert.wire().begin(), cert.wire().end());
  for (auto _ : state) {
    auto parsed = Certificate::Parse(blob);
    benchmark::DoNotOptimize(CheckCertificateAtUnix(*parsed, "alice", 1735689600));
  }
}
BENCHMARK(BM_ParseAndCheckCertificate)->Arg(0)->Arg(1);

}  // namespace
}  // namespace nevrik::ssh
