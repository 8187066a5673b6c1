// The nevrik program: one command per process.  The run context ends on
// the first SIGINT, SIGTERM, SIGHUP or SIGQUIT; a second one kills the
// process.  The exit status is report's.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/signals.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/identitykey.h"
#include "cmd/nevrik/output.h"

// The program's operator new is malloc's, as the library's is, with one
// addition: an allocation of 4 MiB or more (a message's body, line or
// kept file: a message may be 16 MiB) asks for transparent huge pages, as
// RawBuffer does.  Each such string or vector is written through at once,
// and on a virtual machine the first touch of fresh memory costs a fault
// per 4 KiB page otherwise: tens of milliseconds for every 16 MiB copy,
// more than the copy itself.  The advice covers only the whole 2 MiB pages
// inside the allocation and fails harmlessly where there are none; delete
// is free, as before.  Sanitizer builds keep their own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEVRIK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NEVRIK_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef NEVRIK_SANITIZER_ALLOCATOR
void* operator new(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
      constexpr std::size_t kHugeFrom = 4u << 20;
      constexpr std::uintptr_t kHuge = 2u << 20;
      if (n >= kHugeFrom) {
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
        if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
      }
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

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
