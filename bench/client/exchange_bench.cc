// exchange of GET /v1/<a> on a kept connection, beside the same GET through
// a bare reused libcurl easy handle, against the same in-process test
// server, over plain HTTP and over HTTPS.  The ratio of each pair is what
// the request path adds: the URL rule, the stall detector and its timers,
// the header checks and the version notebook.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "client/api.h"
#include "client/cafile.h"
#include "client/mailbox.h"
#include "client/transport.h"
#include "http/transport.h"
#include "server/server.h"

namespace {

using namespace nevrik;

// About the size of a mailbox record.
const std::string kRecord = "{\"identity\":\"" + std::string(560, 'A') + "\"}";
constexpr std::string_view kPath = "/v1/ab3xq7b2cz5w9k4m";

testserver::Server* Server() {
  static testserver::Server* server = [] {
    testserver::Options options;
    options.keep_alive_requests = uint64_t{1} << 40;
    options.keep_alive_idle = std::chrono::minutes(10);
    auto* s = new testserver::Server(options);
    testserver::Fault f;
    f.route = std::string(testserver::kRouteMailbox);
    f.count = uint64_t{1} << 40;
    f.status = 200;
    f.body = kRecord;
    f.headers = {"Content-Type: application/json"};
    if (!s->Start().ok() || !s->AddFault(f).ok()) std::abort();
    return s;
  }();
  return server;
}

// The connections the server saw since the log was cleared: 1 when every
// request went on the kept one.
void CountConnections(benchmark::State& state) {
  std::set<uint64_t> seen;
  for (const testserver::LogEntry& e : Server()->Log()) seen.insert(e.connection);
  state.counters["connections"] = static_cast<double>(seen.size());
  Server()->ClearLog();
}

// A mailbox with no directory at the server, trusting its CA for HTTPS;
// null, the benchmark skipped, when it cannot be made.
std::unique_ptr<client::Mailbox> At(benchmark::State& state, bool tls) {
  client::Options o;
  o.Base = tls ? Server()->https_url() : Server()->http_url();
  if (tls) {
    Result<client::CAFile> ca = client::ReadCAFile(Server()->ca_path());
    if (!ca.ok()) {
      state.SkipWithError("the CA file does not read");
      return nullptr;
    }
    o.RootCAs = ca->pem;
  }
  Result<std::unique_ptr<client::Mailbox>> m = client::newMailbox("", o);
  if (!m.ok()) {
    state.SkipWithError("no mailbox");
    return nullptr;
  }
  return std::move(*m);
}

void Ours(benchmark::State& state, bool tls) {
  std::unique_ptr<client::Mailbox> m = At(state, tls);
  if (m == nullptr) return;
  Server()->ClearLog();
  for (auto _ : state) {
    Partial<client::Answer> a = client::exchange(*m, Context::Background(), "GET", kPath, client::Send::None(),
                                                 nullptr, client::Into::None());
    if (!a.ok() || a.value.status != 200) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  CountConnections(state);
}

// The same GET through the mailbox's round tripper alone (the URL rule and
// the transport, without the request path above them), to tell the two
// layers' shares apart.
void Transport(benchmark::State& state, bool tls) {
  std::unique_ptr<client::Mailbox> m = At(state, tls);
  if (m == nullptr) return;
  http::Request req;
  req.url = m->base + std::string(kPath);
  Buffer body;
  Server()->ClearLog();
  for (auto _ : state) {
    body.clear();
    Result<http::Response> r = m->transport->current()->RoundTrip(Context::Background(), req, {});
    if (!r.ok() || !http::ReadAll(*r->body, &body).ok() || body.size() != kRecord.size()) {
      state.SkipWithError("the round trip failed");
      break;
    }
  }
  CountConnections(state);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void Bare(benchmark::State& state, bool tls) {
  const std::string url = (tls ? Server()->https_url() : Server()->http_url()) + std::string(kPath);
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (tls) curl_easy_setopt(e, CURLOPT_CAINFO, Server()->ca_path().c_str());
  Server()->ClearLog();
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK || body != kRecord) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  CountConnections(state);
  curl_easy_cleanup(e);
}

void BM_PlainExchange(benchmark::State& state) { Ours(state, false); }
void BM_PlainTransport(benchmark::State& state) { Transport(state, false); }
void BM_PlainBareCurl(benchmark::State& state) { Bare(state, false); }
void BM_HttpsExchange(benchmark::State& state) { Ours(state, true); }
void BM_HttpsTransport(benchmark::State& state) { Transport(state, true); }
void BM_HttpsBareCurl(benchmark::State& state) { Bare(state, true); }
BENCHMARK(BM_PlainExchange);
BENCHMARK(BM_PlainTransport);
BENCHMARK(BM_PlainBareCurl);
BENCHMARK(BM_HttpsExchange);
BENCHMARK(BM_HttpsTransport);
BENCHMARK(BM_HttpsBareCurl);

}  // namespace
