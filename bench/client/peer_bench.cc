// resolve of a pinned recipient over loopback beside its floor in the same
// run: the record's GET, VerifyPrekey of its statement and one update of
// the state.  The figure is the check and the pin's cost over those.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/api.h"
#include "client/keys_testing.h"
#include "client/send.h"
#include "client/store.h"
#include "protocol/api.h"
#include "protocol/prekey.h"
#include "served_bench.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using testing::KeyedMailbox;

struct Peers : bench::Served {
  Peers() {
    Register(a);
    Register(b);
  }
  KeyedMailbox a, b;
};

Peers& ThePeers() {
  static Peers* p = new Peers();
  return *p;
}

void BM_Resolve(benchmark::State& state) {
  Peers& p = ThePeers();
  const protocol::Address to = p.b.m->id->Address();
  Error e = p.a.Locked([&]() -> Error {
    for (auto _ : state) {
      Lookups lookups;
      Result<resolvedPrekey> r = resolve(*p.a.m, Context::Background(), &lookups, to);
      if (!r.ok()) return r.error();
    }
    return {};
  });
  if (!e.ok()) state.SkipWithError(e.message().c_str());
}
BENCHMARK(BM_Resolve)->UseRealTime();

void BM_ResolveFloor(benchmark::State& state) {
  Peers& p = ThePeers();
  const protocol::Address to = p.b.m->id->Address();
  const protocol::Identity& identity = *p.b.m->id;
  Error e = p.a.Locked([&]() -> Error {
    for (auto _ : state) {
      protocol::MailboxResponse rec;
      Partial<Answer> got = lookup(*p.a.m, Context::Background(), Into::Record(&rec), to);
      if (!got.ok()) return got.error;
      Result<protocol::VerifiedPrekey> v = protocol::VerifyPrekey(identity, AsText(rec.Prekey.span()),
                                                                  AsText(rec.PrekeySignature.span()), p.clock->Now());
      if (!v.ok()) return v.error();
      NEVRIK_TRY(p.a.m->update([&](Store& s) { return s.put("bench", "peer", AsText(rec.Prekey.span())); }));
    }
    return {};
  });
  if (!e.ok()) state.SkipWithError(e.message().c_str());
}
BENCHMARK(BM_ResolveFloor)->UseRealTime();

}  // namespace
}  // namespace nevrik::client
