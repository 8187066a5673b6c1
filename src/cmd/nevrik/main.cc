// The nevrik program: one command per process.  The run context ends on
// the first SIGINT, SIGTERM, SIGHUP or SIGQUIT; a second one kills the
// process.  The exit status is report's.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/syserror.h"
#include "cli/signals.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/identitykey.h"
#include "cmd/nevrik/output.h"

// The program's operator new is malloc's, as the library's is, with one
// addition: an allocation of 4 MiB or more (a message's body, line or
// kept file: a message may be 16 MiB) lies on whole 2 MiB pages advised to
// transparent huge pages (AllocateHuge), as a large RawBuffer does.  Each
// such string or vector is written through at once, and on a virtual
// machine the first touch of fresh memory costs a fault per 4 KiB page
// otherwise: tens of milliseconds for every 16 MiB copy, more than the
// copy itself.  Sanitizer builds keep their own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEVRIK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NEVRIK_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef NEVRIK_SANITIZER_ALLOCATOR
namespace {

// The large blocks placed on whole huge pages (AllocateHuge), each in use
// while its `at` is set.  A pointer delete is given that is not on a page
// boundary is never one of these, so only those look here.  When every
// slot is in use, a large block is malloc's as it comes.
std::mutex placed_mu;
nevrik::HugeRoom placed[64];

void* placeHuge(std::size_t n) {
  const nevrik::HugeRoom room = nevrik::AllocateHuge(n);
  if (room.at == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(placed_mu);
  nevrik::HugeRoom* slot =
      std::find_if(std::begin(placed), std::end(placed), [](const nevrik::HugeRoom& s) { return s.at == nullptr; });
  if (slot == std::end(placed)) {
    std::free(room.base);
    return nullptr;
  }
  *slot = room;
  return room.at;
}

// The block free takes for p, which operator new returned (or null, which
// no slot in use holds).
void* blockOf(void* p) {
  if (p == nullptr || (reinterpret_cast<std::uintptr_t>(p) & (nevrik::kHugePage - 1)) != 0) return p;
  std::lock_guard<std::mutex> hold(placed_mu);
  for (nevrik::HugeRoom& s : placed) {
    if (s.at == p) {
      s.at = nullptr;
      return s.base;
    }
  }
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  for (;;) {
    if (n >= nevrik::RawBuffer::kRawHuge) {
      if (void* p = placeHuge(n)) return p;
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}
void operator delete(void* p) noexcept { std::free(blockOf(p)); }
void operator delete(void* p, std::size_t) noexcept { std::free(blockOf(p)); }
#endif

namespace {

// A program may be started with a standard descriptor closed (a script's
// `nevrik recv --follow <&- >&-`).  The next file this process opened
// would take that number: the signal pipe, whose write end would then
// take the output lines as signals and end the run, or the state file,
// into which an error line would be written.  So each closed one of 0, 1
// and 2 is opened first of all on /dev/null, the wrong way round (input
// for writing, output and error for reading), so that it still fails as a
// closed one does, with EBADF, and no other file can take its number.
// False when /dev/null cannot be opened.
bool holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Inherited by children as a closed one would not be: they get the
    // same EBADF on it.  The lower numbers are open, so the open takes fd.
    const int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nevrik;
  if (!holdStandardDescriptors()) return 1;
  // A message's large buffers (its ciphertext, plaintext, body and kept
  // line, up to 16 MiB each) come from the heap and go back to it, not to
  // the kernel: a page the kernel hands out afresh costs a fault and its
  // zeroing, about 15 ms for 16 MiB on a virtual machine, where one freed
  // on the heap serves the next buffer at once.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Started by ssh-add as its askpass program: before signals or threads.
  if (auto [status, applies] = cmd::countedAskpassMain(argc, argv); applies) return status;
  Error err;
  // The program's failures are error values; the two the C++ library
  // throws (memory, under ulimit -v, and a thread that cannot start, under
  // ulimit -u: the one system_error it raises here) are reported as theirs,
  // by the same line and status, once the stack they unwound has released
  // what it held.  A thread of its own that fails so still aborts.
  try {
    cli::Signals signals(Context::Background());
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    err = cmd::runWith(signals.context(), std::move(args), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, {});
    signals.Stop();
  } catch (const std::bad_alloc&) {
    err = SysError("allocating memory", ENOMEM);
  } catch (const std::system_error& e) {
    err = SysError("starting a thread", e.code().value());
  }
  return cmd::report(err, STDERR_FILENO);
}
