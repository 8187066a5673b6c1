// `nevrik send` as a process, beside SendWith of the same body in this
// process on an open mailbox: the same server, the same two mailboxes.
// The ratio of the two is the program's own cost per send (start-up, the
// configuration, opening the mailbox, the line); the goal is at most 1.5x.
// `nevrik version` spawned the same way is the start-up alone (the loader
// and the shared libraries, no mailbox): send minus it is what opening the
// mailbox and a new connection add.
#include <string>

#include <benchmark/benchmark.h>

#include "client/send.h"
#include "support/e2e.h"
#include "mailboxes_bench.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;

using Peers = bench::Mailboxes;

Peers& ThePeers() {
  static Peers p;
  return p;
}

void BM_NevrikSend(benchmark::State& state) {
  Peers& p = ThePeers();
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    e2e::Ran r = p.w.Run(p.a, {"send", p.b.address}, e2e::RunOptions().Input(body));
    if (r.status != 0) state.SkipWithError(r.err.c_str());
  }
}
BENCHMARK(BM_NevrikSend)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NevrikVersionFloor(benchmark::State& state) {
  Peers& p = ThePeers();
  for (auto _ : state) {
    e2e::Ran r = p.w.Run(p.a, {"version"});
    if (r.status != 0) state.SkipWithError(r.err.c_str());
  }
}
BENCHMARK(BM_NevrikVersionFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SendWithFloor(benchmark::State& state) {
  Peers& p = ThePeers();
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  std::unique_ptr<client::Mailbox> m = p.a.Open();
  Result<protocol::Address> to = client::Destination(*m, p.b.address);
  if (m == nullptr || !to.ok()) {
    state.SkipWithError("no mailbox");
    return;
  }
  for (auto _ : state) {
    Partial<std::optional<client::Sent>> sent = client::SendWith(*m, Context::Background(), body, *to, {});
    if (!sent.ok()) state.SkipWithError(sent.error.message().c_str());
  }
}
BENCHMARK(BM_SendWithFloor)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nevrik::cmd
