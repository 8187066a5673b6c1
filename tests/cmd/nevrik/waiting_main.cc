// The program's frame with one command more, "wait", which waits on the run
// context as a long command does, so that tests can signal it.  With
// --linger it goes on winding down after the context ended, for a second
// signal to meet.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/signals.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"

int main(int argc, char** argv) {
  using namespace nevrik;
  rlimit no_core{0, 0};  // SIGQUIT leaves no core file behind
  setrlimit(RLIMIT_CORE, &no_core);
  cli::Signals signals(Context::Background());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto extend = [](cmd::Cli& c, cli::Command& root) {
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
