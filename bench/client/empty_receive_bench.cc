// A receive pass over an empty queue, the path every follow cycle takes
// when nothing came: the write lock, the list request answered 304 for the
// kept tag, and the pass's own checks.  Beside its floor in the same run,
// over HTTP and over HTTPS: one write-lock open and close of the state
// file, and one GET of the very list request the pass made (the same pass
// and tag, answered 304) on a kept connection.  Counter: requests per pass.
#include <memory>
#include <string>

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

void EmptyReceive(benchmark::State& state, bool tls) {
  Quiet& q = TheQuiet(tls);
  q.server->ClearLog();
  for (auto _ : state) {
    if (Error e = q.Pass(); !e.ok()) {
      state.SkipWithError(e.message().c_str());
      return;
    }
  }
  // Every pass must be the one 304 list request, nothing more.
  size_t lists = 0;
  const std::vector<testserver::LogEntry> log = q.server->Log();
  for (const testserver::LogEntry& e : log) lists += e.route == testserver::kRouteList && e.status == 304 ? 1u : 0u;
  if (lists != log.size()) state.SkipWithError("a pass asked more than the list");
  state.counters["requests_per_pass"] = static_cast<double>(log.size()) / static_cast<double>(state.iterations());
}

// The floor: the state file opened under its write lock and closed, then
// the pass's list request sent again by a transport of the same settings
// on the connection it kept since the setup, and its 304 read.
void LockAndGet(benchmark::State& state, bool tls) {
  Quiet& q = TheQuiet(tls);
  for (auto _ : state) {
    Result<std::unique_ptr<store::Store>> db = q.b.m->openState(Context::Background(), false);
    if (!db.ok() || !(*db)->Close().ok()) {
      state.SkipWithError("the state file does not open");
      return;
    }
    if (Error e = q.Get(); !e.ok()) {
      state.SkipWithError(e.message().c_str());
      return;
    }
  }
}

void BM_EmptyReceive(benchmark::State& state) { EmptyReceive(state, false); }
void BM_LockAndGet(benchmark::State& state) { LockAndGet(state, false); }
void BM_EmptyReceiveTLS(benchmark::State& state) { EmptyReceive(state, true); }
void BM_LockAndGetTLS(benchmark::State& state) { LockAndGet(state, true); }
BENCHMARK(BM_EmptyReceive)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockAndGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyReceiveTLS)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockAndGetTLS)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nevrik::client
