// The run context: it ends on the first SIGINT, SIGTERM, SIGHUP or SIGQUIT
// the process receives, with the cause ErrInterrupted naming the signal.
// The first of them also gives the four back to their default action, so a
// second one ends the process as if nothing caught it.  SIGPIPE is ignored
// for the whole run, so that a write to a closed pipe is an error.
//
//   Signals signals(Context::Background());
//   Error e = runWith(signals.context(), ...);
//   signals.Stop();
//
// Nothing blocks a signal: the handlers write the signal's number to a
// pipe, and a watcher thread cancels the context.  One Signals at a time.
#ifndef NEVRIK_CLI_SIGNALS_H_
#define NEVRIK_CLI_SIGNALS_H_

#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace nevrik::cli {

inline constexpr Sentinel ErrInterrupted{"interrupted"};

class Signals {
 public:
  explicit Signals(const Context& parent) : Signals(WithCancel(parent)) {}
  ~Signals();  // Stop()
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  const Context& context() const { return ctx_; }
  // Why the capture could not start (the context then ends only with its
  // parent); no error when it runs.
  const Error& err() const { return err_; }

  // Gives the four signals back to their default action and ends the
  // watcher; the context stays as it is.  Safe to call more than once.
  void Stop();

 private:
  explicit Signals(std::pair<Context, Canceler> run);
  void Watch();

  Context ctx_;
  Canceler cancel_;
  Error err_;
  int pipe_[2] = {-1, -1};
  CallbackHandle on_done_;
  std::thread watcher_;
};

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_SIGNALS_H_
