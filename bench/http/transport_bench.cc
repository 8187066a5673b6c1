// One GET on a kept connection through CurlTransport, beside the same GET
// through a bare reused libcurl easy handle, against the same in-process
// server (plain HTTP/1.1), and over HTTPS with HTTP/2 against nghttpd when
// it is installed.  The ratio of the pairs is the transport's overhead.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "http/curl.h"
#include "http/raw_server.h"
#include "support/testing.h"

namespace {

using namespace nevrik;
using http::testing::RawRequest;
using http::testing::RawServer;

// About the size of a mailbox record.
const std::string kRecord = "{\"identity\":\"" + std::string(560, 'A') + "\"}";

RawServer& Server() {
  // Built on the first call and shared by both plain benchmarks. The pointer is never deleted, so
  // no destructor runs at exit while the server may still be in use.
  static RawServer* server = new RawServer([](int fd, int) {
    // Content-Length tells the client where the body ends without the connection closing, which is
    // what lets the next GET reuse it.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(kRecord.size()) + "\r\n\r\n" + kRecord;
    RawRequest req;
    // Declared outside the loop, so whatever it holds after one request is still there for the
    // next read on the same connection.
    std::string pending;
    while (RawServer::ReadRequest(fd, &req, &pending)) RawServer::Write(fd, answer);
  });
  return *server;
}

// nghttpd serving the record over TLS, or nothing when it is not installed.
struct H2 {
  nevrik::testing::TempDir dir;
  std::unique_ptr<nevrik::testing::Child> child;
  // Set only once the server is listening; empty means there is no HTTP/2 server to measure.
  std::string url;
  std::string ca;
};

H2* Nghttpd() {
  // The set-up runs once. Each early return leaves url empty, and that result is kept too, so a
  // failed set-up is not tried again.
  static H2* h2 = [] {
    auto* h = new H2;
    if (nevrik::testing::RunCommand("command -v nghttpd").status != 0) return h;
    const std::string cmd =
        "set -e; ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
        "openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=ca\n"
        "openssl req $ec -keyout leaf.key -out leaf.csr -subj /CN=leaf\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > leaf.ext\n"
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext "
        "-out leaf.pem\n";
    if (h->dir.Run("bash -c " + nevrik::testing::ShellQuote(cmd)) != 0) return h;
    // nghttpd serves this directory, so the file's name is the URL's path and its size is the body
    // length both loops expect.
    h->dir.Write("record", kRecord);
    int port = nevrik::testing::FreePort();
    h->child = std::make_unique<nevrik::testing::Child>(std::vector<std::string>{
        "nghttpd", "--address=127.0.0.1", "-d", h->dir.path(), std::to_string(port), h->dir.File("leaf.key"),
        h->dir.File("leaf.pem")});
    if (!nevrik::testing::AwaitListening(port)) return h;
    h->url = "https://127.0.0.1:" + std::to_string(port) + "/record";
    h->ca = h->dir.Read("ca.pem");
    return h;
  }();
  return h2;
}

void Ours(benchmark::State& state, const std::string& url, const std::string& ca) {
  http::Settings s;
  s.ca_pem = ca;
  // Made once, outside the loop, so that later iterations can reuse the connection; the first one
  // also pays for connecting and, over HTTPS, for the handshake.
  http::CurlTransport t(std::move(s));
  http::Request req;
  req.url = url;
  Buffer body;
  for (auto _ : state) {
    body.clear();
    Result<http::Response> r = t.RoundTrip(Context::Background(), req, {});
    // The body is read to its end inside the timing, as the bare loop also does. The length check
    // stops the run on an answer of another size, such as an error page.
    if (!r.ok() || !http::ReadAll(*r->body, &body).ok() || body.size() != kRecord.size()) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl takes any count other than the one it passed in as a write error and fails the
  // transfer.
  return size * n;
}

void Bare(benchmark::State& state, const std::string& url, const std::string& ca) {
  // An easy handle keeps its connections between calls to curl_easy_perform, so one handle for the
  // whole loop gives the reuse being compared.
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  // Without a CA, as in the plain HTTP case, libcurl's default trust settings stay as they are.
  if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK || body.size() != kRecord.size()) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  curl_easy_cleanup(e);
}

void BM_PlainTransport(benchmark::State& state) { Ours(state, Server().Url("/v1/a"), ""); }
void BM_PlainBareCurl(benchmark::State& state) { Bare(state, Server().Url("/v1/a"), ""); }
void BM_H2Transport(benchmark::State& state) {
  if (Nghttpd()->url.empty()) return state.SkipWithError("nghttpd is not installed");
  Ours(state, Nghttpd()->url, Nghttpd()->ca);
}
void BM_H2BareCurl(benchmark::State& state) {
  if (Nghttpd()->url.empty()) return state.SkipWithError("nghttpd is not installed");
  Bare(state, Nghttpd()->url, Nghttpd()->ca);
}
BENCHMARK(BM_PlainTransport);
BENCHMARK(BM_PlainBareCurl);
BENCHMARK(BM_H2Transport);
BENCHMARK(BM_H2BareCurl);

}  // namespace
