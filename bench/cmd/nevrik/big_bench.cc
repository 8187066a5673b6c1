// A message whose ciphertext is 16 MiB, through the program: a `nevrik
// send` process of a body of 16 MiB less 64 KiB from a file, and the
// `nevrik recv` process that lands it, each beside Debian's `age` command
// doing its own part of the same work in the same run: encrypting the
// same body file to a file, or decrypting the age file of it, then one
// fsync of what it wrote.  The goal is at most 1.5x for each.
//
// The program's row and age's alternate round by round, the one first in
// every other round, so that the machine's load falls on both alike; the
// program's rows give medians of the same run as counters:
//   ratio = ms / floor_ms   (the goal is at most 1.5x)
// with cpu_ms and floor_cpu_ms the children's CPU time of each side.  The
// age rows alone stay beside them.  Each round also writes the files the
// program must make durable, of the same size, each written whole and
// flushed, in this process, untimed by the ratio: two for send (the
// outbox entry and the sent record), one for recv (the kept file):
//   durable_ratio = durable_ms / floor_ms
// the share of the goal those flushed writes take before any other work.
// Beside them each round times the two digests each side must take of the
// whole message and age takes of nothing: the SHA-512 the signature is
// made or checked over, and the SHA-256 that is the message's id:
//   hash_ratio = hash_ms / floor_ms
//   owed_ratio = durable_ratio + hash_ratio
// what of the goal's 1.5x is spent before the sealing, the transfer or the
// program's own start.
//
// age has no recipient of the hybrid post-quantum type the program seals
// to, so its side uses its X25519 recipient (one X25519 exchange where the
// program makes one X25519 and one ML-KEM-768 encapsulation).  What the
// program does beyond age's part is its own: the envelope line, its
// signature and the outbox entry (send), the HTTP transfer through the
// loopback test server, the examination and the kept line (recv), with
// its own flushes.  Without the `age` command (Debian's package "age") the
// age rows are skipped and say so.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/mailbox.h"
#include "client/send.h"
#include "client/senders.h"
#include "crypto/hash.h"
#include "support/e2e.h"
#include "mailboxes_bench.h"
#include "median.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::SpawnOptions;
using testing::Stdio;

// The body: the most whose sealed message still lands on the 16 MiB size.
constexpr size_t kBody = (16u << 20) - (64u << 10);

struct Peers : bench::Mailboxes {
  Peers() {
    am = Allow();
    Result<protocol::Address> dest = client::Destination(*am, b.address);
    if (!dest.ok()) std::abort();
    to = *dest;
    body = w.root() + "/body";
    std::ofstream(body, std::ios::binary) << text;
  }
  std::unique_ptr<client::Mailbox> am;
  protocol::Address to;
  std::string text = std::string(kBody, 'x');
  std::string body;  // text's file
};

Peers& ThePeers() {
  static Peers p;
  return p;
}

// Removes every file in dir (a folder the runs fill), so that the disk
// holds one message's files at a time.
void Empty(const std::string& dir) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

// The data of path flushed, as the floor's one fsync.
bool Flush(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes files files of bytes in dir, each whole and flushed to disk, then
// removes them: the durable writes a send or a recv cannot skip.
bool WriteFlushed(const std::string& dir, std::string_view bytes, int files) {
  bool ok = true;
  for (int i = 0; i < files && ok; i++) {
    const std::string path = dir + "/durable-" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    for (std::string_view left = bytes; ok && !left.empty();) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      ok = n > 0;
      if (ok) left.remove_prefix(static_cast<size_t>(n));
    }
    ok = ok && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
  }
  for (int i = 0; i < files; i++) fs::remove(dir + "/durable-" + std::to_string(i));
  return ok;
}

// Debian's age: its key, made once, and its age file of the body.
struct Age {
  std::string why;  // why the age rows are skipped; "" when they run
  std::string key, recipient, sealed, out;

  explicit Age(const Peers& p) {
    const std::string dir = p.w.root() + "/age";
    fs::create_directories(dir);
    key = dir + "/key.txt";
    sealed = dir + "/body.age";
    out = dir + "/out";
    if (Run({"age-keygen", "-o", key}) != 0) {
      why = "no age-keygen: Debian's package age is not installed";
      return;
    }
    std::ifstream in(key);
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kPublic = "# public key: ";
      if (line.starts_with(kPublic)) recipient = line.substr(kPublic.size());
    }
    if (recipient.empty() || Run({"age", "-r", recipient, "-o", sealed, p.body}) != 0) {
      why = "age did not encrypt";
    }
  }

  // The floors' steps: age's own part, then one fsync of what it wrote.
  bool Seal(const Peers& p) const { return Run({"age", "-r", recipient, "-o", out, p.body}) == 0 && Flush(out); }
  bool Open() const { return Run({"age", "-d", "-i", key, "-o", out, sealed}) == 0 && Flush(out); }

  static int Run(const std::vector<std::string>& argv) {
    SpawnOptions o;
    o.out = Stdio::Null();
    o.err = Stdio::Null();
    // Start fails the benchmark's own check when the program is missing;
    // look for it on the PATH first.
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin");
    bool found = false;
    for (std::string d; std::getline(path, d, ':');) found = found || ::access((d + "/" + argv[0]).c_str(), X_OK) == 0;
    if (!found) return -1;
    ChildProcess c = ChildProcess::Start(argv, o);
    return c.Wait(argv[0]);
  }
};

Age& TheAge() {
  static Age a(ThePeers());
  return a;
}

using nevrik::bench::Median;

// The CPU time of the children waited for so far, in milliseconds.
double ChildrenCPUMillis() {
  struct rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The medians of one side of the rounds, wall and children's CPU.
struct Side {
  std::vector<double> ms, cpu;
  // Times f, which runs and waits for its children; false when it failed.
  template <class F>
  bool Timed(F&& f) {
    const double c0 = ChildrenCPUMillis();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(ChildrenCPUMillis() - c0);
    return ok;
  }
};

// The digests of the message each side takes beyond age's work.
bool Digested(std::string_view bytes) {
  const crypto::Digest512 signed_over = crypto::Sha512(AsBytes(bytes));
  const crypto::Digest256 id = crypto::Sha256(AsBytes(bytes));
  benchmark::DoNotOptimize(signed_over);
  benchmark::DoNotOptimize(id);
  return true;
}

void Report(benchmark::State& state, const Side& nevrik, const Side& floor, const Side& durable, const Side& hashed) {
  const double m = Median(nevrik.ms), f = Median(floor.ms), d = Median(durable.ms), h = Median(hashed.ms);
  state.counters["ms"] = m;
  state.counters["floor_ms"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0;
  state.counters["durable_ms"] = d;
  state.counters["durable_ratio"] = f > 0 ? d / f : 0;
  state.counters["hash_ms"] = h;
  state.counters["hash_ratio"] = f > 0 ? h / f : 0;
  state.counters["owed_ratio"] = f > 0 ? (d + h) / f : 0;
  state.counters["cpu_ms"] = Median(nevrik.cpu);
  state.counters["floor_cpu_ms"] = Median(floor.cpu);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBody));
}

// The rounds of one row: in each, before() (untimed), then the program's
// step, timed by program(nevrik) itself, and age's floor step, timed here,
// the one first in every other round, then after() (untimed), then the
// row's durable files written and the message digested.  Each step gives "" or why it failed; the
// first failure skips the row.
template <class Before, class Program, class FloorStep, class After>
void Alternate(benchmark::State& state, int durable_files, Before before, Program program, FloorStep floor_step,
               After after) {
  const Age& age = TheAge();
  const Peers& p = ThePeers();
  Side nevrik, floor, durable, hashed;
  bool first = true;
  for (auto _ : state) {
    std::string err = before();
    for (int half = 0; half < 2 && err.empty(); half++) {
      if ((half == 0) == first) {
        err = program(nevrik);
      } else if (age.why.empty()) {
        if (!floor.Timed(floor_step)) err = "age failed";
        fs::remove(age.out);
      }
    }
    if (err.empty()) err = after();
    if (err.empty() && !durable.Timed([&] { return WriteFlushed(p.w.root(), p.text, durable_files); }))
      err = "the durable files were not written";
    if (err.empty()) hashed.Timed([&] { return Digested(p.text); });
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;  // no timing call may follow a skip
    }
    state.SetIterationTime(nevrik.ms.back() / 1e3);
    first = !first;
  }
  Report(state, nevrik, floor, durable, hashed);
}

void BM_NevrikSend16MiB(benchmark::State& state) {
  Peers& p = ThePeers();
  const Age& age = TheAge();
  Alternate(
      state, 2, [] { return std::string(); },
      [&](Side& nevrik) {
        e2e::Ran r;
        return nevrik.Timed([&] { return (r = p.w.Run(p.a, {"send", p.b.address, p.body})).status == 0; })
                   ? std::string()
                   : r.err;
      },
      [&] { return age.Seal(p); },
      [&] {
        Empty(p.a.sent());
        // What reached the server is taken off it, outside the timing.
        e2e::Ran drained = p.w.Run(p.b, {"recv", "--headers"});
        Empty(p.b.inbox());
        return drained.status == 0 ? std::string() : drained.err;
      });
}
BENCHMARK(BM_NevrikSend16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_NevrikRecv16MiB(benchmark::State& state) {
  Peers& p = ThePeers();
  const Age& age = TheAge();
  Alternate(
      state, 1,
      [&] {
        Partial<std::optional<client::Sent>> sent = client::SendWith(*p.am, Context::Background(), p.text, p.to, {});
        Empty(p.a.sent());
        return sent.ok() ? std::string() : sent.error.message();
      },
      [&](Side& nevrik) {
        // Its lines go to /dev/null, as age's file is its only output:
        // reading 16 MiB of them back would be this process's time, not
        // recv's.
        SpawnOptions o;
        o.env = p.b.Environment();
        o.out = Stdio::Null();
        o.err = Stdio::Null();
        int status = -1;
        nevrik.Timed([&] {
          ChildProcess recv = ChildProcess::Start({e2e::Program(), "recv"}, o);
          status = recv.Wait("nevrik recv");
          return status == 0;
        });
        size_t landed = 0;
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(p.b.inbox(), ec)) landed += e.file_size(ec);
        Empty(p.b.inbox());
        return status == 0 && landed >= kBody ? std::string() : std::string("nevrik recv did not land the message");
      },
      [&] { return age.Open(); }, [] { return std::string(); });
}
BENCHMARK(BM_NevrikRecv16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void AgeFloor(benchmark::State& state, bool encrypt) {
  Age& age = TheAge();
  if (!age.why.empty()) {
    state.SkipWithError(age.why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const Peers& p = ThePeers();
  for (auto _ : state) {
    if (!(encrypt ? age.Seal(p) : age.Open())) state.SkipWithError("age failed");
    state.PauseTiming();
    fs::remove(age.out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBody));
}

void BM_AgeEncryptFloor(benchmark::State& state) { AgeFloor(state, true); }
void BM_AgeDecryptFloor(benchmark::State& state) { AgeFloor(state, false); }
BENCHMARK(BM_AgeEncryptFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_AgeDecryptFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace nevrik::cmd
