// `nevrik inbox list` over an inbox of many kept messages, beside its
// floor in the same run: a program that opens every file of the folder
// and reads it once (nevrik_floor_read).  The runs alternate, so that the
// machine's load falls on all alike; the figures are medians.
//   ratio = nevrik inbox list / floor
// Both print to /dev/null there: the floor prints nothing, and the
// listing's lines (13.75 MB at ten thousand) cost the harness's capture,
// a memory file whose every fresh page the kernel makes and zeroes, about
// as much again as the floor itself on a virtual machine.  The captured
// listing is timed beside the floor that writes each file's bytes to the
// same capture (nevrik_floor_read --write), which shows what is the
// listing's own of that:
//   ratio_written = nevrik inbox list, captured / that floor
// and its lines are counted, so that none is left out.  `nevrik status`
// over the same mailbox is timed beside them (status_ms).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bytes.h"
#include "client/files.h"
#include "client/kept.h"
#include "crypto/hash.h"
#include "protocol/envelope.h"
#include "support/e2e.h"
#include "median.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;

// B's inbox holding n kept lines of 1 KiB bodies from A, as recv keeps them.
struct Kept {
  explicit Kept(size_t n) {
    Result<protocol::Address> from = protocol::ParseAddress(a.address);
    Result<protocol::Address> to = protocol::ParseAddress(b.address);
    if (!from.ok() || !to.ok() || !client::makeDir(b.inbox()).ok()) std::abort();
    const std::string body(1024, 'x');
    for (size_t i = 0; i < n; i++) {
      Result<protocol::Envelope> e =
          protocol::NewEnvelope(body, FromUnixSeconds(1767225600 + static_cast<int64_t>(i)), *from, *to);
      if (!e.ok()) std::abort();
      Result<std::string> line = client::keptLineOf(*e);
      const std::string id = HexEncode(crypto::Sha256(AsBytes(std::to_string(i))));
      if (!line.ok()) std::abort();
      // Written plainly, mode 0600 as recv's are: no flush is needed here.
      const std::string path = b.inbox() + "/" + id + ".json";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, line->data(), line->size()) != static_cast<ssize_t>(line->size())) std::abort();
      ::close(fd);
    }
  }
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  e2e::Box b = e2e::MakeMailbox(w, "b");
};

using nevrik::bench::Median;

double RunMs(const Kept& k, const std::vector<std::string>& args, const e2e::RunOptions& o, size_t* lines) {
  const auto start = std::chrono::steady_clock::now();
  e2e::Ran r = k.w.Run(k.b, args, o);
  const auto end = std::chrono::steady_clock::now();
  if (r.status != 0 && args[0] != "status") std::abort();  // status may ask for a look
  *lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The same run with its output to /dev/null, started as e2e's Run starts
// it otherwise.
double RunMsDiscarded(const Kept& k, const std::string& program, const std::vector<std::string>& args) {
  testing::SpawnOptions o;
  o.env = k.b.Environment();
  o.cwd = k.b.dir;
  o.out = testing::Stdio::Null();
  o.err = testing::Stdio::Null();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  testing::ChildProcess c = testing::ChildProcess::Start(argv, o);
  const int status = c.Wait(program);
  const auto end = std::chrono::steady_clock::now();
  if (status != 0) std::abort();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_InboxList(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Static, not leaked: its destructor removes the homes.
  static Kept made(n);
  const Kept* kept = &made;
  const std::string floor_program = std::string(NEVRIK_BINARY_DIR) + "/bench/cmd/nevrik/nevrik_floor_read";
  e2e::RunOptions floor;
  floor.program = floor_program;
  std::vector<double> ours, floors, captured, written, statuses;
  size_t lines = 0, none = 0, copied = 0;
  for (auto _ : state) {
    floors.push_back(RunMsDiscarded(*kept, floor_program, {kept->b.inbox()}));
    ours.push_back(RunMsDiscarded(*kept, e2e::Program(), {"inbox", "list"}));
    written.push_back(RunMs(*kept, {"--write", kept->b.inbox()}, floor, &copied));
    captured.push_back(RunMs(*kept, {"inbox", "list"}, {}, &lines));
    statuses.push_back(RunMs(*kept, {"status"}, {}, &none));
    if (lines != n) {
      state.SkipWithError("inbox list left messages out");
      return;
    }
  }
  const double mo = Median(ours), mf = Median(floors), mc = Median(captured), mw = Median(written);
  state.counters["nevrik_ms"] = mo;
  state.counters["floor_ms"] = mf;
  state.counters["ratio"] = mo / mf;
  state.counters["captured_ms"] = mc;
  state.counters["floor_written_ms"] = mw;
  state.counters["ratio_written"] = mc / mw;
  state.counters["status_ms"] = Median(statuses);
}
BENCHMARK(BM_InboxList)->Arg(10000)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nevrik::cmd
