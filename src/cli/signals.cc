#include "cli/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/syserror.h"

namespace nevrik::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The write end of the running Signals' pipe; -1 when none captures.
std::atomic<int> g_pipe{-1};

void Restore() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
}

// Async-signal-safe: a write and sigaction only.  Restoring the defaults
// here, not in the watcher, leaves no moment in which a second signal is
// caught again.
void Handle(int signo) {
  int saved = errno;
  Restore();
  int fd = g_pipe.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(signo);
    ssize_t n = write(fd, &byte, 1);
    (void)n;  // a full pipe already holds a wake-up
  }
  errno = saved;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

}  // namespace

Signals::Signals(std::pair<Context, Canceler> run) : ctx_(std::move(run.first)), cancel_(std::move(run.second)) {
  // A write to a reader gone, or past the file-size limit (ulimit -f), is
  // then a failure of that write (EPIPE, EFBIG), which the writer reports
  // and cleans up after, rather than a signal that ends the process
  // mid-write and leaves its temporary file behind.  Children start with
  // every signal at its default.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    err_ = SysError("making the signal pipe", errno);
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  int expected = -1;
  if (!g_pipe.compare_exchange_strong(expected, pipe_[1])) {
    err_ = Error::New("another run already captures the signals");
    close(pipe_[0]);
    close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = Handle;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) sigaction(s, &sa, nullptr);

  // The context ending for any reason (a signal, the parent) ends the
  // capture too: a zero byte wakes the watcher for good.
  const int wake = pipe_[1];
  on_done_ = ctx_.OnDone([wake] {
    unsigned char zero = 0;
    ssize_t n = write(wake, &zero, 1);
    (void)n;
  });
  watcher_ = std::thread([this] { Watch(); });
}

void Signals::Watch() {
  for (;;) {
    pollfd p{pipe_[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    unsigned char byte = 0;
    ssize_t n = read(pipe_[0], &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0 || byte == 0) break;
    cancel_(WithWords(ErrInterrupted, SignalName(byte)));
  }
  Restore();
}

void Signals::Stop() {
  if (pipe_[1] < 0) return;
  // Defaults first: from here on no handler starts, so none writes to the
  // pipe once it is closed.
  Restore();
  g_pipe.store(-1);
  on_done_.Stop();
  unsigned char zero = 0;
  while (write(pipe_[1], &zero, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
  close(pipe_[0]);
  close(pipe_[1]);
  pipe_[0] = pipe_[1] = -1;
}

Signals::~Signals() { Stop(); }

}  // namespace nevrik::cli
