// A writer lock whose restore check lists 20 prekey files, all named by
// the state, beside the same lock with the check left out: the figure is
// what the check adds to every writer call.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/files.h"
#include "client/keys_testing.h"
#include "client/prekeys.h"
#include "client/store.h"

namespace nevrik::client {
namespace {

using testing::KeyedMailbox;

constexpr int kFiles = 20;

// A mailbox with kFiles key files, each adopted so that the state names it.
KeyedMailbox& Keyed() {
  static KeyedMailbox* k = [] {
    auto* made = new KeyedMailbox();
    Error e = made->Locked([&]() -> Error {
      NEVRIK_TRY(makeDir(made->m->path({"prekeys"})));
      for (uint64_t serial = 1; serial <= kFiles; ++serial) {
        NEVRIK_TRY(newAgeKey(prekeyFile(*made->m, serial), made->clock->Now()));
        NEVRIK_TRY(made->m->update([&](Store& s) { return s.put(kAdoptedBucket, serialKey(serial), ""); }));
      }
      return {};
    });
    if (!e.ok()) std::abort();
    return made;
  }();
  return *k;
}

void BM_WriterLockChecked(benchmark::State& state) {
  KeyedMailbox& k = Keyed();
  k.m->hooks.matchKeys = nullptr;
  for (auto _ : state) {
    if (Error e = k.Locked([] { return Error(); }); !e.ok()) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_WriterLockChecked)->UseRealTime();

void BM_WriterLockUnchecked(benchmark::State& state) {
  KeyedMailbox& k = Keyed();
  k.m->hooks.matchKeys = [] { return Error(); };
  for (auto _ : state) {
    if (Error e = k.Locked([] { return Error(); }); !e.ok()) state.SkipWithError(e.message().c_str());
  }
  k.m->hooks.matchKeys = nullptr;
}
BENCHMARK(BM_WriterLockUnchecked)->UseRealTime();

}  // namespace
}  // namespace nevrik::client
