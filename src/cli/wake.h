// The end of a context as a descriptor that poll(2) waits on beside the
// ones a loop watches:
//
//   ContextWake wake(ctx);
//   pollfd p[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
//   ... poll(p, 2, -1); if (ctx.Done()) return ctx.Cause();
//
// The descriptor reads ready once the context has ended, and stays so.
// Its pipe is shared with the context's callback, which may run on
// another thread after the wait is over, so the pipe is closed only when
// both are done with it.  fd() is -1 when no pipe could be made; the
// caller then looks at ctx.Done() at intervals of its own.
#ifndef NEVRIK_CLI_WAKE_H_
#define NEVRIK_CLI_WAKE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::cli {

class ContextWake {
 public:
  explicit ContextWake(const Context& ctx);
  ~ContextWake() { on_done_.Stop(); }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  int fd() const { return pipe_->fds[0]; }
  // The callback removed: the context's end no longer reaches fd().
  void Stop() { on_done_.Stop(); }

 private:
  struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe();
  };
  std::shared_ptr<Pipe> pipe_;
  CallbackHandle on_done_;
};

// Waits until fd is ready for `events` (POLLIN or POLLOUT) or ctx ends,
// whichever comes first: ctx's cause when it ended, else no error.  An
// error or a hang-up of fd counts as ready, for the read or write that
// follows to show.  Without a wake pipe ctx is looked at every 100 ms.
// `what` names the wait in a failure of poll(2) itself.
Error AwaitReady(const Context& ctx, const ContextWake& wake, int fd, short events, std::string_view what);

// One read(2) of fd into buf: the count read, 0 at fd's end.  With a wake
// (for a pipe, a terminal or a FIFO) the read first waits beside ctx's
// end, so that a signal ends a command whose input is still coming, and
// an empty descriptor that does not wait by itself is waited on again;
// a read an interrupt cut short is always made again.  `what` names the
// read in its failure ("read standard input", with `path`) and the wait
// as "waiting to " + what.
Result<size_t> ReadWaiting(const Context& ctx, const ContextWake* wake, int fd, std::span<uint8_t> buf,
                           std::string_view what, std::string_view path = {});

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_WAKE_H_
