#include "cli/wake.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace nevrik::cli
