// The nevrik program: one command per process.  The run context ends on
// the first SIGINT, SIGTERM, SIGHUP or SIGQUIT; a second one kills the
// process.  The exit status is report's.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/signals.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/identitykey.h"
#include "cmd/nevrik/output.h"

int main(int argc, char** argv) {
  using namespace nevrik;
  // Started by ssh-add as its askpass program: before signals or threads.
  if (auto [status, applies] = cmd::countedAskpassMain(argc, argv); applies) return status;
  cli::Signals signals(Context::Background());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Error err = cmd::runWith(signals.context(), std::move(args), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, {});
  signals.Stop();
  return cmd::report(err, STDERR_FILENO);
}
