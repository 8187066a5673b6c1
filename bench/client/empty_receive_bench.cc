// A receive pass over an empty queue, the path every follow cycle takes
// when nothing came: the write lock, the list request answered 304 for the
// kept tag, and the pass's own checks.  Beside its floor in the same run,
// over HTTP and over HTTPS: one write-lock open and close of the state
// file, and one GET of the very list request the pass made (the same pass
// and tag, answered 304) on a kept connection.  Pass and floor alternate,
// the one first in every other round, so that the machine's load falls on
// both alike; the figures are medians:
//   ratio  = pass_us / floor_us   (the goal is at most 1.15x)
// pass_cpu_us and floor_cpu_us are this thread's CPU time, the server's
// threads left out.  Counter: requests per pass.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/cafile.h"
#include "client/files.h"
#include "client/keys_testing.h"
#include "client/prekeys.h"
#include "client/recv.h"
#include "client/senders.h"
#include "client/transport.h"
#include "http/curl.h"
#include "served_bench.h"
#include "server/server.h"
#include "store/store.h"
#include "median.h"

namespace nevrik::client {
namespace {

using testing::KeyedMailbox;

// B published and registered, its prekey's key file kept, its folders
// made; one pass already ran, so that the empty list's tag is kept.  Over
// HTTPS B's transport trusts the server's CA alone.
struct Quiet : bench::Served {
  explicit Quiet(bool tls) {
    b.clock = clock;
    b.Reopen(tls ? server->https_url() : server->http_url());
    if (tls) {
      Result<CAFile> ca = ReadCAFile(server->ca_path());
      if (!ca.ok()) std::abort();
      settings.ca_pem = ca->pem;
      b.m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(settings));
    }
    if (!b.Publish(1, false).ok() || !b.Register(1).ok()) std::abort();
    const std::string path = prekeyFile(*b.m, 1);
    if (!makeDir(path.substr(0, path.rfind('/'))).ok()) std::abort();
    crypto::SecretBuffer secret = b.prekeys.at(0).String();
    std::string text = "# created: 2026-01-01T00:00:00Z\n";
    text.append(AsText(secret.span()));
    text += '\n';
    if (!writeKey(path, text).ok()) std::abort();
    for (const char* folder : {"inbox", "held", "refused"}) {
      if (!makeDir(b.m->Path({folder})).ok()) std::abort();
    }
    if (!Pass().ok()) std::abort();
    // The list request of a pass with the tag kept, as the server saw it.
    server->ClearLog();
    if (!Pass().ok()) std::abort();
    const std::vector<testserver::LogEntry> log = server->Log();
    if (log.size() != 1 || log[0].route != testserver::kRouteList || log[0].status != 304) std::abort();
    list.url = b.m->base + log[0].target;
    for (const std::string& h : log[0].headers) {
      const size_t colon = h.find(':');
      if (colon == std::string::npos) std::abort();
      std::string name = h.substr(0, colon);
      if (http::EqualFold(name, "Host")) continue;
      list.headers.Add(std::move(name), h.substr(h.find_first_not_of(' ', colon + 1)));
    }
    // The floor's transport lives as long as the pass's, and its
    // connection is made here, as the pass's was by the passes above: a
    // transport made per run would time a handshake in every run.
    floor = std::make_unique<http::CurlTransport>(settings);
    if (!Get().ok()) std::abort();
  }

  // The floor's request: the pass's list request on the floor's kept
  // connection, its 304 read to the end.
  Error Get() {
    Result<http::Response> r = floor->RoundTrip(Context::Background(), list, http::Trace{});
    if (!r.ok()) return r.error();
    Buffer body;
    if (Error e = http::ReadAll(*r->body, &body); !e.ok()) return e;
    if (r->status != 304) return Error::New("the list request was not answered 304");
    return {};
  }

  Error Pass() {
    return b.Locked([&]() -> Error {
      Partial<std::optional<Received>> got = receive(*b.m, Context::Background(), false);
      if (!got.ok()) return got.error;
      if (!got.value || !got.value->Delivered.empty()) return Error::New("the queue is not empty");
      return {};
    });
  }

  http::Settings settings;
  http::Request list;
  KeyedMailbox b;
  std::unique_ptr<http::CurlTransport> floor;
};

Quiet& TheQuiet(bool tls) {
  static Quiet* plain = nullptr;
  static Quiet* secure = nullptr;
  Quiet*& q = tls ? secure : plain;
  if (q == nullptr) q = new Quiet(tls);
  return *q;
}

using nevrik::bench::Median;

double ThreadCPUMicros() {
  struct timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The floor: the state file opened under its write lock and closed, then
// the pass's list request sent again by a transport of the same settings
// on the connection it kept since the setup, and its 304 read.
Error LockAndGet(Quiet& q) {
  Result<std::unique_ptr<store::Store>> db = q.b.m->openState(Context::Background(), false);
  if (!db.ok()) return db.error();
  if (Error e = (*db)->Close(); !e.ok()) return e;
  return q.Get();
}

// One round times a pass and a floor; the iteration's time is the pass's.
void EmptyReceive(benchmark::State& state, bool tls) {
  Quiet& q = TheQuiet(tls);
  q.server->ClearLog();
  std::vector<double> pass, floor, passCPU, floorCPU;
  // Times f in microseconds, wall and this thread's CPU.
  auto timed = [](auto&& f, std::vector<double>* wall, std::vector<double>* cpu) -> Error {
    const double c0 = ThreadCPUMicros();
    const auto t0 = std::chrono::steady_clock::now();
    Error e = f();
    wall->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    cpu->push_back(ThreadCPUMicros() - c0);
    return e;
  };
  bool passFirst = true;
  for (auto _ : state) {
    Error e;
    for (int half = 0; half < 2 && e.ok(); half++) {
      e = (half == 0) == passFirst ? timed([&] { return q.Pass(); }, &pass, &passCPU)
                                   : timed([&] { return LockAndGet(q); }, &floor, &floorCPU);
    }
    if (!e.ok()) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    state.SetIterationTime(pass.back() / 1e6);
    passFirst = !passFirst;
  }
  // Every pass must be the one 304 list request, nothing more; the floor's
  // requests are the same list request, also logged.
  size_t lists = 0;
  const std::vector<testserver::LogEntry> log = q.server->Log();
  for (const testserver::LogEntry& e : log) lists += e.route == testserver::kRouteList && e.status == 304 ? 1u : 0u;
  if (lists != log.size() || log.size() != pass.size() + floor.size()) state.SkipWithError("a pass asked more than the list");
  const double mp = Median(pass), mf = Median(floor);
  state.counters["pass_us"] = mp;
  state.counters["floor_us"] = mf;
  state.counters["ratio"] = mf > 0 ? mp / mf : 0;
  state.counters["pass_cpu_us"] = Median(passCPU);
  state.counters["floor_cpu_us"] = Median(floorCPU);
  state.counters["requests_per_pass"] = static_cast<double>(log.size() - floor.size()) / static_cast<double>(pass.size());
}

void BM_EmptyReceive(benchmark::State& state) { EmptyReceive(state, false); }
void BM_EmptyReceiveTLS(benchmark::State& state) { EmptyReceive(state, true); }
BENCHMARK(BM_EmptyReceive)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_EmptyReceiveTLS)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
}  // namespace nevrik::client
