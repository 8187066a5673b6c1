// One `nevrik recv` process draining n queued messages of 1 KiB from the
// test server, over HTTP and over HTTPS, beside two floors measured in the
// same run:
//   floor  what no drain can skip, in this process: for each message a
//          GET of its ciphertext and a DELETE through libcurl on one
//          connection (with the mailbox's pass), one age decryption with
//          the mailbox's prekey, one examination, and its kept line in a
//          file of its own with one fsync;
//   files  the n fsync'd files of the kept lines alone.
// Rows: n = 100 and 1,000 with an empty inbox, and 1,000 with 9,000 kept
// before (the cost per message must stay flat as the inbox grows).  The
// three runs alternate, so that the machine's load falls on all alike, and
// the figures are medians:
//   ratio        = recv / floor   (the goal is at most 1.5x)
//   ratio_files  = recv / files
// recv_cpu_ms and floor_cpu_ms tell the CPU time from the waiting: recv's
// process, and the floor's client thread (the server's threads are left
// out of both).
// Every run of recv starts from the same copy of the receiver's home, so
// that each meets exactly the kept messages its row names.  One more run
// of each row, untimed, under `strace -f -c` counts the process's flushes
// (fsync and fdatasync), renames and unlinks per message, and the flushes
// beyond one a message, per list page of the server's.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "client/cafile.h"
#include "client/kept.h"
#include "client/mailbox.h"
#include "client/recv.h"
#include "client/send.h"
#include "client/senders.h"
#include "client/work.h"
#include "http/curl.h"
#include "protocol/signed.h"
#include "support/e2e.h"
#include "mailboxes_bench.h"
#include "median.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;
using Clock = std::chrono::steady_clock;

constexpr size_t kBody = 1024;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The CPU time, user and system, that getrusage gives for who.
double CpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A run's time on the clock and on the CPU.
struct Timed {
  double ms = 0;
  double cpu_ms = 0;
};

using nevrik::bench::Median;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "recv bench: %s\n", what.c_str());
  std::abort();
}

// to made a copy of from: the whole tree, modes kept.
void CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) Fail("copying " + from + ": " + ec.message());
}

// One file of data written and flushed.
void FsyncedFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0)
    Fail("writing " + path);
  ::close(fd);
}

// A fresh, empty directory of that name under the world's root.
std::string FreshDir(const e2e::World& w, const std::string& name) {
  const std::string dir = w.root() + "/" + name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directory(dir, ec)) Fail("making " + dir);
  return dir;
}

// The calls of each system call that `strace -c -o file` counted.
std::map<std::string, double> StraceCounts(const std::string& file) {
  std::ifstream in(file);
  std::map<std::string, double> calls;
  for (std::string line; std::getline(in, line);) {
    // "% time seconds usecs/call calls [errors] syscall"
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() < 5 || f[0] == "%" || f[0][0] == '-' || f.back() == "total") continue;
    calls[f.back()] = std::stod(f[3]);
  }
  return calls;
}

// A, which sends, and B, which receives from A alone, at one server that
// queues any number.  B's home is copied aside as it is once it took A's
// messages, and for every row as its runs start (see Start).
struct Peers : bench::Mailboxes {
  Peers() {
    am = Allow();
    Result<protocol::Address> dest = client::Destination(*am, b.address);
    if (!dest.ok()) Fail(dest.error().message());
    to = *dest;
    Result<client::CAFile> ca = client::ReadCAFile(w.server().ca_path());
    if (!ca.ok()) Fail(ca.error().message());
    ca_pem = ca->pem;
    CopyTree(b.dir, Base(0));
  }

  std::string Base(size_t kept) const { return snapshots.File("base-" + std::to_string(kept)); }
  std::string Url(bool tls) { return tls ? w.server().https_url() : w.server().http_url(); }

  // n messages of 1 KiB from A queued for B; their ids.
  std::vector<std::string> Queue(size_t n) {
    const std::string body(kBody, 'x');
    std::vector<std::string> ids;
    ids.reserve(n);
    for (size_t i = 0; i < n; i++) {
      Partial<std::optional<client::Sent>> sent = client::SendWith(*am, Context::Background(), body, to, {});
      if (!sent.ok() || !sent.value) Fail("a send failed: " + sent.error.message());
      ids.push_back(sent.value->Receipt.ID);
    }
    // A's copies of what it sent go: a send reads its sent/ folder once a
    // lock call, and this process sends tens of thousands.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(a.sent(), ec)) std::filesystem::remove(f.path(), ec);
    return ids;
  }

  std::vector<std::string> RecvArgs(bool tls) {
    if (!tls) return {"recv"};
    return {"recv", "--server", w.server().https_url(), "--ca-file", w.server().ca_path()};
  }

  // One run of recv over what is queued; it must print a message line
  // for each of n and leave the queue empty.
  // Its CPU time is the children's that this process reaped meanwhile:
  // recv's alone.
  Timed Recv(bool tls, size_t n, const e2e::RunOptions& o = {}, const std::vector<std::string>& before = {}) {
    std::vector<std::string> args = before;
    if (!before.empty()) args.push_back(e2e::Program());
    for (std::string& s : RecvArgs(tls)) args.push_back(std::move(s));
    const double cpu = CpuMs(RUSAGE_CHILDREN);
    const Clock::time_point start = Clock::now();
    e2e::Ran r = w.Run(b, args, e2e::RunOptions(o).Timeout(std::chrono::minutes(10)));
    const Timed t{Millis(Clock::now() - start), CpuMs(RUSAGE_CHILDREN) - cpu};
    size_t lines = 0;
    for (size_t at = 0; (at = r.out.find("\"type\":\"message\"", at)) != std::string::npos; at++) lines++;
    if (r.status != 0 || lines != n || w.server().Mailbox(b.address).messages != 0)
      Fail("recv took " + std::to_string(lines) + " of " + std::to_string(n) + ", status " +
           std::to_string(r.status) + ": " + r.err);
    return t;
  }

  // B's home for the runs of a row: kept messages of A in its inbox
  // (taken by recv, so that their seen records are in the state too), and
  // one empty pass over the row's scheme made, so that the access list is
  // in step, the list's tag kept and a pass for that server name kept.
  const std::string& Start(size_t kept, bool tls) {
    const std::pair<size_t, bool> key{kept, tls};
    if (auto it = rows.find(key); it != rows.end()) return it->second;
    if (!std::filesystem::exists(Base(kept))) {
      CopyTree(Base(0), b.dir);
      for (size_t done = 0; done < kept;) {
        const size_t n = std::min<size_t>(1000, kept - done);
        Queue(n);
        Recv(false, n);
        done += n;
      }
      CopyTree(b.dir, Base(kept));
    }
    CopyTree(Base(kept), b.dir);
    Recv(tls, 0);
    const std::string snapshot =
        snapshots.File("row-" + std::to_string(kept) + (tls ? "-https" : "-http"));
    CopyTree(b.dir, snapshot);
    return rows.emplace(key, snapshot).first->second;
  }

  // The floor's run over the n messages of ids, now queued: B opened in
  // this process over the row's scheme, its pass and prekeys read before
  // the clock starts.  Its CPU time is this thread's, the client's side
  // alone (the server's threads answer recv too, and are not counted there).
  Timed Floor(bool tls, const std::vector<std::string>& ids, const std::string& dir) {
    client::Options o = b.Options();
    o.Base = Url(tls);
    if (tls) o.RootCAs = ca_pem;
    Result<std::unique_ptr<client::Mailbox>> opened = client::Open(b.base, o);
    if (!opened.ok()) Fail(opened.error().message());
    client::Mailbox& m = **opened;
    std::string pass;
    client::Receiving with = client::receiving(m);
    Error e = m.lockedDo(Context::Background(), [&]() -> Error {
      Result<std::string> p = client::pass(m, Context::Background());
      if (!p.ok()) return p.error();
      pass = std::move(*p);
      return with.judging.decrypt.load();
    });
    if (!e.ok()) Fail(e.message());
    http::Settings settings;
    if (tls) settings.ca_pem = ca_pem;
    http::CurlTransport curl{settings};
    const std::string base = Url(tls) + "/v1/" + b.address + "/messages/";
    const protocol::Address* address = m.Address();
    if (address == nullptr) Fail("B has no address");
    const protocol::Address own = *address;
    ::sync();

    const double cpu = CpuMs(RUSAGE_THREAD);
    const Clock::time_point start = Clock::now();
    for (const std::string& id : ids) {
      http::Request get;
      get.url = base + id;
      get.headers.Add("Authorization", pass);
      Buffer bytes;
      {
        // The answer goes before the next request takes its connection.
        Result<http::Response> got = curl.RoundTrip(Context::Background(), get, {});
        if (!got.ok() || got->status != 200 || !http::ReadAll(*got->body, &bytes).ok()) Fail("the floor's GET");
      }
      Result<RawBuffer> plain = with.judging.decrypt.open(bytes, {});
      if (!plain.ok()) Fail("the floor's decryption: " + plain.error().message());
      protocol::Findings findings;
      Result<protocol::Signed> examined =
          protocol::Examine(*plain, SystemClock::Shared()->Now(), own, &findings);
      if (!examined.ok()) Fail("the floor's examination: " + examined.error().message());
      Result<std::string> line = client::keptLineOf(examined->Envelope);
      if (!line.ok()) Fail("the floor's kept line");
      FsyncedFile(dir + "/" + id + ".json", *line);
      http::Request del;
      del.method = "DELETE";
      del.url = get.url;
      del.headers.Add("Authorization", pass);
      Result<http::Response> gone = curl.RoundTrip(Context::Background(), del, {});
      Buffer ignored;
      if (!gone.ok() || gone->status != 204 || !http::ReadAll(*gone->body, &ignored).ok()) Fail("the floor's DELETE");
    }
    return {Millis(Clock::now() - start), CpuMs(RUSAGE_THREAD) - cpu};
  }

  // The bare floor: n files of the kept line's size, each flushed.
  double Files(size_t n, const std::string& dir) const {
    const std::string line(kept_line, 'k');
    ::sync();
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < n; i++) FsyncedFile(dir + "/" + std::to_string(i) + ".json", line);
    return Millis(Clock::now() - start);
  }

  std::unique_ptr<client::Mailbox> am;
  protocol::Address to;
  std::string ca_pem;
  size_t kept_line = 0;  // the size of one kept line of these messages
  testing::TempDir snapshots;
  std::map<std::pair<size_t, bool>, std::string> rows;
};

// Static, not leaked: its destructor removes the homes and the copies.
Peers& ThePeers() {
  static Peers p;
  return p;
}

// The size of the files recv kept in B's inbox, all alike here.
size_t KeptLineSize(const e2e::Box& b) {
  for (const auto& f : std::filesystem::directory_iterator(b.inbox())) {
    if (f.path().extension() == ".json") return f.file_size();
  }
  Fail("no kept file in " + b.inbox());
}

// Args: the messages queued, the messages kept before, HTTPS or not.
void BM_Recv(benchmark::State& state) {
  Peers& p = ThePeers();
  const auto n = static_cast<size_t>(state.range(0));
  const auto kept = static_cast<size_t>(state.range(1));
  const bool tls = state.range(2) != 0;
  const std::string& start = p.Start(kept, tls);

  // The flushes of one run, counted by strace (which slows it: untimed).
  CopyTree(start, p.b.dir);
  p.Queue(n);
  const std::string counted = p.w.root() + "/strace.txt";
  e2e::RunOptions strace;
  strace.program = "/usr/bin/strace";
  p.Recv(tls, n, strace,
         {"-f", "-c", "-o", counted, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat"});
  if (p.kept_line == 0) p.kept_line = KeptLineSize(p.b);
  std::map<std::string, double> calls = StraceCounts(counted);
  const double flushes = calls["fsync"] + calls["fdatasync"];
  const uint64_t page = p.w.server().GetSettings().page_size;
  const double pages = static_cast<double>((n + page - 1) / page);

  std::vector<double> ours, floors, files, ours_cpu, floors_cpu;
  for (auto _ : state) {
    files.push_back(p.Files(n, FreshDir(p.w, "files")));
    const Timed floor = p.Floor(tls, p.Queue(n), FreshDir(p.w, "floor"));
    CopyTree(start, p.b.dir);
    p.Queue(n);
    ::sync();
    const Timed recv = p.Recv(tls, n);
    floors.push_back(floor.ms);
    floors_cpu.push_back(floor.cpu_ms);
    ours.push_back(recv.ms);
    ours_cpu.push_back(recv.cpu_ms);
  }
  const double mo = Median(ours), mf = Median(floors), mfiles = Median(files);
  state.counters["recv_ms"] = mo;
  state.counters["floor_ms"] = mf;
  state.counters["files_ms"] = mfiles;
  state.counters["recv_cpu_ms"] = Median(ours_cpu);
  state.counters["floor_cpu_ms"] = Median(floors_cpu);
  state.counters["ratio"] = mo / mf;
  state.counters["ratio_files"] = mo / mfiles;
  state.counters["flushes_per_msg"] = flushes / static_cast<double>(n);
  state.counters["extra_flushes_per_page"] = (flushes - static_cast<double>(n)) / pages;
  state.counters["renames_per_msg"] = (calls["rename"] + calls["renameat"] + calls["renameat2"]) / static_cast<double>(n);
  state.counters["unlinks_per_msg"] = (calls["unlink"] + calls["unlinkat"]) / static_cast<double>(n);
}
BENCHMARK(BM_Recv)
    ->ArgNames({"n", "kept", "tls"})
    ->Args({100, 0, 0})
    ->Args({100, 0, 1})
    ->Args({1000, 0, 0})
    ->Args({1000, 0, 1})
    ->Args({1000, 9000, 0})
    ->Args({1000, 9000, 1})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nevrik::cmd
