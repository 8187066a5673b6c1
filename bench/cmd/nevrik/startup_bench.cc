// Start-up: `nevrik version` spawned and waited for, against the floor
// programs in the same run and alternated with them, so that the machine's
// load falls on all alike.  The figures are medians over the iterations.
//
//   floor_linked: an empty program loading every shared library nevrik is
//                 linked against (libssl, libcrypto, libre2; libcurl is
//                 opened at the first request, which version makes none of)
//   ratio = nevrik / floor_linked
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "median.h"

namespace {

double SpawnMs(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};  // nothing to read: no HOME, no config
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

using nevrik::bench::Median;

void BM_StartUp(benchmark::State& state) {
  const std::string bin = NEVRIK_BINARY_DIR;
  const std::string nevrik = bin + "/src/cmd/nevrik/nevrik";
  const std::string linked = bin + "/bench/cmd/nevrik/nevrik_floor_linked";
  std::vector<double> n, fl;
  for (auto _ : state) {
    fl.push_back(SpawnMs(linked, {}));
    n.push_back(SpawnMs(nevrik, {"version"}));
  }
  const double mn = Median(n), ml = Median(fl);
  state.counters["nevrik_ms"] = mn;
  state.counters["floor_linked_ms"] = ml;
  state.counters["ratio"] = mn / ml;
}
BENCHMARK(BM_StartUp)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
