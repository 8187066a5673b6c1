// A receive pass over an empty queue, the path every follow cycle takes
// when nothing came: the write lock, the list request answered 304 for the
// kept tag, and the pass's own checks.  Beside its floor in the same run:
// one write-lock open and close of the state file, and one loopback GET of
// the server's document on a kept connection.  Counter: requests per pass.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/files.h"
#include "client/keys_testing.h"
#include "client/prekeys.h"
#include "client/recv.h"
#include "client/senders.h"
#include "http/curl.h"
#include "served_bench.h"
#include "server/server.h"
#include "store/store.h"

namespace nevrik::client {
namespace {

using testing::KeyedMailbox;

// B published and registered, its prekey's key file kept, its folders
// made; one pass already ran, so that the empty list's tag is kept.
struct Quiet : bench::Served {
  Quiet() {
    Register(b);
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
  }

  Error Pass() {
    return b.Locked([&]() -> Error {
      Partial<std::optional<Received>> got = receive(*b.m, Context::Background(), false);
      if (!got.ok()) return got.error;
      if (!got.value || !got.value->Delivered.empty()) return Error::New("the queue is not empty");
      return {};
    });
  }

  KeyedMailbox b;
};

Quiet& TheQuiet() {
  static Quiet* q = new Quiet();
  return *q;
}

void BM_EmptyReceive(benchmark::State& state) {
  Quiet& q = TheQuiet();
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
  for (const testserver::LogEntry& e : log) lists += e.route == testserver::kRouteList ? 1u : 0u;
  if (lists != log.size()) state.SkipWithError("a pass asked more than the list");
  state.counters["requests_per_pass"] = static_cast<double>(log.size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EmptyReceive)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the state file opened under its write lock and closed, then
// one GET over loopback on a connection kept from the last.
void BM_LockAndGet(benchmark::State& state) {
  Quiet& q = TheQuiet();
  http::CurlTransport transport{http::Settings{}};
  http::Request request;
  request.url = q.server->http_url() + "/v1/";
  for (auto _ : state) {
    Result<std::unique_ptr<store::Store>> db = q.b.m->openState(Context::Background(), false);
    if (!db.ok() || !(*db)->Close().ok()) {
      state.SkipWithError("the state file does not open");
      return;
    }
    Result<http::Response> r = transport.RoundTrip(Context::Background(), request, http::Trace{});
    Buffer body;
    if (!r.ok() || r->status != 200 || !http::ReadAll(*r->body, &body).ok()) {
      state.SkipWithError("the GET failed");
      return;
    }
  }
}
BENCHMARK(BM_LockAndGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nevrik::client
