// Reading a peer's kept revocation of certificates, which is verified
// again every time a message from the peer is judged, beside its floor in
// the same run: one verification of the statement and one get of the
// record, inside the same writer call.
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "client/lock.h"
#include "client/mailbox.h"
#include "client/peer.h"
#include "client/revocation.h"
#include "client/store.h"
#include "protocol/revokedcerts.h"
#include "ssh/signer.h"

namespace nevrik::client {
namespace {

// A mailbox in a temporary folder, with one generated identity as its own and a second as the
// peer, whose signed revocation is put in the store. The statement and signature also stay in
// memory, so that the floor can verify them without taking them out of the record.
struct Fixture {
  std::string dir;
  std::unique_ptr<Mailbox> m;
  std::optional<protocol::Identity> peer;
  std::string statement, signature;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "revocation-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto made = newMailbox(dir, {});
    if (!made.ok()) std::abort();
    m = std::move(*made);
    auto own = ssh::GenerateEd25519Signer();
    m->setIdentityForTest(*protocol::IdentityOf((*own)->public_key()));
    auto key = ssh::GenerateEd25519Signer();
    peer = *protocol::IdentityOf((*key)->public_key());
    protocol::RevokedCertificates rc = *protocol::NewRevokedCertificates(peer->Address(), 50);
    statement = rc.Statement();
    signature = *protocol::SignRevokedCertificates(**key, rc);
    // The record is kept through the same kind of locked call the benchmarks read it in; a failure
    // aborts, so neither row runs without it.
    Error e = m->lockedFinishedDo(Context::Background(), [&] {
      return keepRevokedCerts(*m, peer->Document(), statement, signature, peer->Address());
    });
    if (!e.ok()) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// Built on the first call and shared by both rows, so they read the same record; the folder goes
// when the program exits.
Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_RevokedCerts(benchmark::State& state) {
  Fixture& f = TheFixture();
  // The lock is taken once, around the whole loop, so its cost is in no iteration's time.
  Error e = f.m->lockedFinishedDo(Context::Background(), [&]() -> Error {
    for (auto _ : state) {
      Result<std::optional<protocol::RevokedCertificates>> rc = revokedCerts(*f.m, f.peer->Address());
      // An absent record is a failure too: without this check the row could time a lookup that
      // verifies nothing.
      if (!rc.ok() || !*rc) return Error::New("not kept");
      benchmark::DoNotOptimize((*rc)->Through);
    }
    return {};
  });
  if (!e.ok()) state.SkipWithError(e.message().c_str());
}
BENCHMARK(BM_RevokedCerts);

void BM_RevokedCertsFloor(benchmark::State& state) {
  Fixture& f = TheFixture();
  Error e = f.m->lockedFinishedDo(Context::Background(), [&]() -> Error {
    for (auto _ : state) {
      std::optional<std::string> raw;
      // The record is fetched but never parsed, so decoding it is no part of the floor.
      NEVRIK_TRY(f.m->view([&](Store& s) -> Error {
        raw = s.get(kPeersBucket, f.peer->Address().String());
        return {};
      }));
      benchmark::DoNotOptimize(raw);
      Result<protocol::RevokedCertificates> rc =
          protocol::VerifyRevokedCertificates(f.peer->Document(), f.statement, f.signature, f.peer->Address());
      if (!rc.ok()) return rc.error();
      benchmark::DoNotOptimize(rc->Through);
    }
    return {};
  });
  if (!e.ok()) state.SkipWithError(e.message().c_str());
}
BENCHMARK(BM_RevokedCertsFloor);

}  // namespace
}  // namespace nevrik::client
