// One try of recv's callback program (runOnce: the time-out, the spawn,
// the message line on its standard input, the wait) against the floor of
// a bare posix_spawn and wait of the same program, alternated in the same
// run so that the machine's load falls on both alike.  The figures are
// medians over the iterations; ratio = runOnce / floor.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/mailbox.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/recv.h"
#include "median.h"

extern char** environ;

namespace nevrik::cmd {
namespace {

constexpr const char* kProgram = "/bin/true";

using nevrik::bench::Median;

double BareSpawnMs() {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_RunOnce(benchmark::State& state) {
  std::unique_ptr<client::Mailbox> m = std::move(*client::newMailbox("", {}));
  Cli cli{Context::Background(), [] {}, {}, -1, -1, -1};
  recvOptions o;
  o.exec = {kProgram};
  recvRun run(cli, *m, o);
  const std::string line = "{\"type\":\"message\",\"id\":\"" + std::string(64, 'a') + "\"}\n";
  std::vector<double> once, bare;
  for (auto _ : state) {
    bare.push_back(BareSpawnMs());
    const auto start = std::chrono::steady_clock::now();
    Attempt a = run.runOnce(Context::Background(), line);
    once.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!a.ok) {
      state.SkipWithError("the program did not run");
      return;
    }
  }
  const double mo = Median(once), mb = Median(bare);
  state.counters["runonce_ms"] = mo;
  state.counters["spawn_ms"] = mb;
  state.counters["ratio"] = mo / mb;
}
BENCHMARK(BM_RunOnce)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nevrik::cmd
