/*
 * Makes a context's end show as a readable pipe, so that one poll covers both a descriptor and
 * cancellation. The callback writes a single byte that nothing here reads back, which keeps the
 * pipe ready for later waits too. ReadWaiting, given a wake, goes through AwaitReady before each
 * read.
 */
#include "cli/wake.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/syserror.h"

namespace nevrik::cli {

ContextWake::Pipe::~Pipe() {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

ContextWake::ContextWake(const Context& ctx) : pipe_(std::make_shared<Pipe>()) {
  if (pipe2(pipe_->fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_->fds[0] = pipe_->fds[1] = -1;
    return;
  }
  on_done_ = ctx.OnDone([pipe = pipe_] {
    char byte = 1;
    (void)!write(pipe->fds[1], &byte, 1);
  });
}

Error AwaitReady(const Context& ctx, const ContextWake& wake, int fd, short events, std::string_view what) {
  const int woken = wake.fd();
  for (;;) {
    if (ctx.Done()) return ctx.Cause();
    pollfd p[2] = {{fd, events, 0}, {woken, POLLIN, 0}};
    // Without a pipe the wait is cut to 100 ms so that the loop gets back to Done(); poll skips
    // the negative descriptor.
    const int n = poll(p, 2, woken < 0 ? 100 : -1);
    if (n < 0 && errno != EINTR) return SysError(what, errno);
    if (n > 0 && p[0].revents != 0) return {};
  }
}

Result<size_t> ReadWaiting(const Context& ctx, const ContextWake* wake, int fd, std::span<uint8_t> buf,
                           std::string_view what, std::string_view path) {
  for (;;) {
    if (wake) NEVRIK_TRY(AwaitReady(ctx, *wake, fd, POLLIN, "waiting to " + std::string(what)));
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // EAGAIN is retried only with a wake, where the next poll blocks; without one the loop would
    // spin.
    if (errno == EINTR || (wake && errno == EAGAIN)) continue;
    return SysError(what, errno, path);
  }
}

}  // namespace nevrik::cli
