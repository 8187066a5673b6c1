// The test build of the program: nevrik as main.cc runs it, with what only
// tests need beside it.
// - One command more, "wait", which waits on the run context as a long
//   command does, so that tests can signal it.  With --linger it goes on
//   winding down after the context ended, for a second signal to meet.
// - NEVRIK_TEST_CALLBACK_PAUSE, a whole number of milliseconds: the pause
//   between two tries of recv's callback in place of the program's 30 s.
//   The program itself reads no such variable.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "cli/signals.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/identitykey.h"
#include "cmd/nevrik/output.h"

namespace {

constexpr const char* kPauseVar = "NEVRIK_TEST_CALLBACK_PAUSE";

}  // namespace

int main(int argc, char** argv) {
  using namespace nevrik;
  if (auto [status, applies] = cmd::countedAskpassMain(argc, argv); applies) return status;
  rlimit no_core{0, 0};  // SIGQUIT leaves no core file behind
  setrlimit(RLIMIT_CORE, &no_core);
  std::optional<std::chrono::milliseconds> pause;
  if (const char* v = std::getenv(kPauseVar); v != nullptr) {
    // At most a day: a test's pause, not a typo's.
    std::optional<uint64_t> ms = ParseDecimal(v, 86400000);
    if (!ms) {
      const std::string words = std::string(kPauseVar) + " is a whole number of milliseconds, at most a day\n";
      (void)!write(STDERR_FILENO, words.data(), words.size());
      return 2;
    }
    pause = std::chrono::milliseconds(*ms);
  }
  cli::Signals signals(Context::Background());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto extend = [pause](cmd::Cli& c, cli::Command& root) {
    if (pause) c.callbackPause = *pause;
    auto linger = std::make_shared<bool>(false);
    auto wait = cmd::command("wait", "wait for the run to end", "Waits.", cmd::nargs(0, 0),
                             [&c, linger](cli::Command&, cmd::Args) -> Error {
                               (void)c.out("{\"type\":\"waiting\"}\n");
                               Error e = c.ctx.Sleep(std::chrono::seconds(60));
                               if (*linger) {
                                 (void)c.out("{\"type\":\"winding_down\"}\n");
                                 for (int i = 0; i < 200; ++i) usleep(100000);
                               }
                               return e;
                             });
    wait->flags().Bool("linger", linger.get(), false, "go on after the run ended");
    wait->keep.push_back(linger);
    root.Add(std::move(wait));
  };
  Error err = cmd::runWith(signals.context(), std::move(args), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, {}, extend);
  signals.Stop();
  return cmd::report(err, STDERR_FILENO);
}
