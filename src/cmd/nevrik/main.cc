// The nevrik program: one command per process.  The run context ends on
// the first SIGINT, SIGTERM, SIGHUP or SIGQUIT; a second one kills the
// process.  The exit status is report's.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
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
// kept file: a message may be 16 MiB) lies on whole 2 MiB pages advised to
// transparent huge pages, as a large RawBuffer does.  Each such string or
// vector is written through at once, and on a virtual machine the first
// touch of fresh memory costs a fault per 4 KiB page otherwise: tens of
// milliseconds for every 16 MiB copy, more than the copy itself.  Advice
// on the whole pages inside a block that starts anywhere would leave up to
// two of them, 512 faults each, to small pages.  Sanitizer builds keep
// their own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEVRIK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NEVRIK_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef NEVRIK_SANITIZER_ALLOCATOR
namespace {

constexpr std::size_t kHugeFrom = 4u << 20;
constexpr std::uintptr_t kHuge = 2u << 20;

// The large blocks placed by hand: each starts on a 2 MiB boundary inside
// a malloc block 2 MiB longer, whose start `base` is what free takes.  A
// slot is in use while `at` is set.  Not an aligned allocation: malloc's
// block is then the same size each time, so once one was given back the
// next comes from its heap, already faulted in; an aligned block of that
// size it maps afresh every time.  A pointer delete is given that is not
// on a 2 MiB boundary is never one of these, so only those look here.
// When every slot is in use, a large block is malloc's as it comes.
struct Placed {
  void* at;
  void* base;
};
std::mutex placed_mu;
Placed placed[64];

void* placeHuge(std::size_t n) {
  const std::size_t whole = (n + kHuge - 1) & ~(kHuge - 1);
  if (whole < n || whole > SIZE_MAX - kHuge) return nullptr;
  void* base = std::malloc(whole + kHuge);
  if (base == nullptr) return nullptr;
  void* at = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
  {
    std::lock_guard<std::mutex> hold(placed_mu);
    Placed* slot = std::find_if(std::begin(placed), std::end(placed), [](const Placed& s) { return s.at == nullptr; });
    if (slot == std::end(placed)) {
      std::free(base);
      return nullptr;
    }
    *slot = {at, base};
  }
  // The advice is about how the pages come, never about what they hold,
  // and it fails harmlessly where the kernel has no huge pages to give.
  (void)::madvise(at, whole, MADV_HUGEPAGE);
  return at;
}

// The block free takes for p, which operator new returned (or null, which
// no slot in use holds).
void* blockOf(void* p) {
  if (p == nullptr || (reinterpret_cast<std::uintptr_t>(p) & (kHuge - 1)) != 0) return p;
  std::lock_guard<std::mutex> hold(placed_mu);
  for (Placed& s : placed) {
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
    if (n >= kHugeFrom) {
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
