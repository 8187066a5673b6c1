// Draining 100 and 1,000 messages of 1 KiB, sealed to a prekey, from the
// loopback test server (every answer scripted), beside two floors measured
// in the same run: what no drain can skip (for each message a GET of its
// ciphertext and a DELETE through libcurl on one connection, one age
// decryption, one examination and one file of the kept line's size
// written with one fsync), and the fsync'd files alone.  Counters: the
// durable flushes (a commit is two) and the requests per message.  And one
// message of 16 MiB, sealed to a prekey, drained whole beside its floor:
// the SHA-256 and the decryption of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "age/age.h"
#include "base/clock.h"
#include "age/hybrid.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/kept.h"
#include "client/mailbox.h"
#include "client/peer.h"
#include "client/recv.h"
#include "client/senders.h"
#include "client/transport.h"
#include "http/curl.h"
#include "protocol/envelope.h"
#include "protocol/identity.h"
#include "protocol/namespaces.h"
#include "protocol/pad.h"
#include "protocol/signature.h"
#include "protocol/signed.h"
#include "server/server.h"
#include "ssh/signer.h"

namespace nevrik::client {
namespace {

constexpr int kMessages = 1000;

struct BenchDirectory {
  BenchDirectory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "receive-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

testserver::Server& TheServer() {
  static testserver::Server* s = [] {
    auto* made = new testserver::Server();
    if (!made->Start().ok()) std::abort();
    return made;
  }();
  return *s;
}

protocol::Identity NewIdentity(std::unique_ptr<ssh::Signer>* keep = nullptr) {
  std::unique_ptr<ssh::Signer> signer = std::move(*ssh::GenerateEd25519Signer());
  protocol::Identity id = *protocol::IdentityOf(signer->public_key());
  if (keep != nullptr) *keep = std::move(signer);
  return id;
}

// 1,000 messages of one known sender, each its own msg_id and a body of
// 1 KiB, sealed to a prekey of the receiver's; the kept line of each.
struct Queue {
  protocol::Identity own = NewIdentity();
  std::unique_ptr<ssh::Signer> signer;
  protocol::Identity sender = NewIdentity(&signer);
  age::HybridIdentity prekey = *age::HybridIdentity::Generate();
  std::vector<std::string> bodies;
  std::vector<std::string> lines;

  Queue() {
    for (int i = 0; i < kMessages; i++) {
      protocol::Envelope e;
      e.From = sender.Address();
      e.To = own.Address();
      e.SentAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      e.MsgID = *protocol::NewMsgID();
      e.Body = "\"" + std::string(1022, 'm') + "\"";
      e.Identity = sender.Document();
      std::string line = *e.Line();
      std::string sig = *protocol::Sign(*signer, AsBytes(line), protocol::MessageNamespace(own.Address()));
      protocol::SealedPlaintext p = protocol::Plaintext(line, sig, "mlkem768x25519");
      Buffer sealed = *age::Encrypt(prekey.ToRecipient(), AsBytes(p.plaintext));
      bodies.emplace_back(sealed.begin(), sealed.end());
      lines.push_back(*keptLineOf(e));
    }
  }
  // The list page of the first n.
  std::string List(int n) const {
    std::string list = "{\"total_count\":" + std::to_string(n) + ",\"messages\":[";
    for (int i = 0; i < n; i++) {
      if (i) list += ',';
      list += "{\"id\":\"" + messageID(AsBytes(bodies[static_cast<size_t>(i)])) + "\",\"size\":" +
              std::to_string(bodies[static_cast<size_t>(i)].size()) +
              ",\"received_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"2026-01-31T00:00:00Z\"}";
    }
    return list + "]}";
  }
};

Queue& TheQueue() {
  static Queue* q = new Queue();
  return *q;
}

// A mailbox of own in dir at the server, taking sender's messages into
// its inbox, with a fixed pass.
std::unique_ptr<Mailbox> Receiver(const std::string& dir, const protocol::Identity& own,
                                  const protocol::Identity& sender) {
  Options o;
  o.Base = TheServer().http_url();
  std::unique_ptr<Mailbox> m = std::move(*newMailbox(dir, o));
  m->setIdentityForTest(own);
  m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
  m->ownerSteps.pass = [](const Context&) -> Result<std::string> { return std::string("bench pass"); };
  for (const char* f : {"inbox", "held", "refused"}) (void)makeDir(m->Path({f}));
  (void)addTo(*m, "allowed", sender.Address());
  return m;
}

// The server's answers to one drain: the list, each ciphertext, and an
// acknowledgement of each.
void Script(const std::string& list, const std::vector<const std::string*>& bodies) {
  testserver::Server& server = TheServer();
  server.ClearFaults();
  server.ClearLog();
  testserver::Fault listed;
  listed.route = std::string(testserver::kRouteList);
  listed.status = 200;
  listed.body = list;
  listed.headers = {"Retry-After: 60"};
  (void)server.AddFault(listed);
  for (const std::string* b : bodies) {
    testserver::Fault f;
    f.route = std::string(testserver::kRouteFetch);
    f.status = 200;
    f.body = *b;
    (void)server.AddFault(f);
  }
  testserver::Fault acks;
  acks.route = std::string(testserver::kRouteDelete);
  acks.count = bodies.size();
  acks.status = 204;
  acks.body = "";
  (void)server.AddFault(acks);
}

// The judge's steps with this decryption; the sender pinned as the pass
// pins it, and counted as looked up.
Result<RawBuffer> DecryptWith(const age::Identity& id, ByteSpan c, const age::OpenedWatch& watch) {
  const age::Identity* ids[] = {&id};
  return age::DecryptRaw(ids, c, watch);
}

Receiving Judging(decltype(Decryption::open) open, std::set<protocol::Address>* lookups) {
  Receiving with;
  with.judging.decrypt.load = [] { return Error(); };
  with.judging.decrypt.open = std::move(open);
  with.judging.pin = pin;
  with.judging.lookups = lookups;
  return with;
}

std::vector<const std::string*> First(const Queue& q, int n) {
  std::vector<const std::string*> bodies;
  for (int i = 0; i < n; i++) bodies.push_back(&q.bodies[static_cast<size_t>(i)]);
  return bodies;
}

// Arg: the messages drained, in one list page.
void BM_Drain(benchmark::State& state) {
  Queue& q = TheQueue();
  const int n = static_cast<int>(state.range(0));
  const std::string list = q.List(n);
  testserver::Server& server = TheServer();
  int64_t flushes = 0, requests = 0;
  faults::SetHook([&](faults::Step s, std::string_view) -> Error {
    if (s == faults::Step::kFsync || s == faults::Step::kDirFsync) flushes++;
    if (s == faults::Step::kCommit) flushes += 2;  // its pages, then its meta
    return {};
  });
  for (auto _ : state) {
    state.PauseTiming();
    BenchDirectory dir;
    std::unique_ptr<Mailbox> m = Receiver(dir.path, q.own, q.sender);
    Script(list, First(q, n));
    std::set<protocol::Address> lookups{q.sender.Address()};
    Receiving with =
        Judging([&](ByteSpan c, const age::OpenedWatch& w) { return DecryptWith(q.prekey, c, w); }, &lookups);
    // The first lock makes the mailbox's folders and state: not the drain's.
    (void)m->lockedDo(Context::Background(), [] { return Error(); });
    flushes = 0;
    state.ResumeTiming();

    Received r;
    Error e = m->lockedDo(Context::Background(), [&] { return drain(*m, Context::Background(), with, &r); });
    if (!e.ok() || r.Delivered.size() != static_cast<size_t>(n)) {
      state.SkipWithError("the drain did not land every message");
    }

    state.PauseTiming();
    requests = static_cast<int64_t>(server.Log().size());
    m.reset();
    state.ResumeTiming();
  }
  faults::SetHook(nullptr);
  state.counters["flushes_per_message"] = static_cast<double>(flushes) / n;
  state.counters["requests_per_message"] = static_cast<double>(requests) / n;
}
BENCHMARK(BM_Drain)->Arg(100)->Arg(kMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

// One file of data written and flushed.
void FsyncedFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data.data(), data.size()) < 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// The floor of what no drain skips, message by message: the GET of its
// ciphertext and its DELETE on one libcurl connection, its decryption and
// examination, and its kept line in a file of its own, flushed.
void BM_DrainFloor(benchmark::State& state) {
  Queue& q = TheQueue();
  const int n = static_cast<int>(state.range(0));
  http::CurlTransport curl{http::Settings{}};
  const std::string base = TheServer().http_url() + "/v1/" + q.own.Address().String() + "/messages/";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDirectory dir;
    Script(q.List(n), First(q, n));
    state.ResumeTiming();
    for (int i = 0; i < n; i++) {
      const std::string& c = q.bodies[static_cast<size_t>(i)];
      const std::string url = base + messageID(AsBytes(c));
      http::Request get;
      get.url = url;
      Buffer bytes;
      {
        // The answer goes before the next request takes its connection.
        Result<http::Response> got = curl.RoundTrip(Context::Background(), get, {});
        if (!got.ok() || got->status != 200 || !http::ReadAll(*got->body, &bytes).ok()) std::abort();
      }
      Result<Buffer> plain = age::Decrypt(q.prekey, bytes);
      if (!plain.ok()) std::abort();
      protocol::Findings findings;
      Result<protocol::Signed> examined =
          protocol::Examine(*plain, SystemClock::Shared()->Now(), q.own.Address(), &findings);
      if (!examined.ok()) std::abort();
      FsyncedFile(dir.path + "/" + std::to_string(round) + "-" + std::to_string(i),
                  q.lines[static_cast<size_t>(i)]);
      http::Request del;
      del.method = "DELETE";
      del.url = url;
      Result<http::Response> gone = curl.RoundTrip(Context::Background(), del, {});
      Buffer ignored;
      if (!gone.ok() || gone->status != 204 || !http::ReadAll(*gone->body, &ignored).ok()) std::abort();
    }
    round++;
  }
}
BENCHMARK(BM_DrainFloor)->Arg(100)->Arg(kMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

// The bare floor: the same number of files of the kept lines' size, each
// written and flushed.
void BM_FilesWithOneFsyncEach(benchmark::State& state) {
  Queue& q = TheQueue();
  const int n = static_cast<int>(state.range(0));
  BenchDirectory dir;
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      FsyncedFile(dir.path + "/" + std::to_string(round) + "-" + std::to_string(i), q.lines[static_cast<size_t>(i)]);
    }
    round++;
  }
}
BENCHMARK(BM_FilesWithOneFsyncEach)->Arg(100)->Arg(kMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

// One message whose age file is 16 MiB, sealed to a prekey of the
// mailbox's.
struct Large {
  protocol::Identity own = NewIdentity();
  std::unique_ptr<ssh::Signer> signer;
  protocol::Identity sender = NewIdentity(&signer);
  age::HybridIdentity prekey = *age::HybridIdentity::Generate();
  std::string ciphertext;
  std::string list;

  Large() {
    protocol::Envelope e;
    e.From = sender.Address();
    e.To = own.Address();
    e.SentAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    e.MsgID = *protocol::NewMsgID();
    e.Body = "\"" + std::string((15u << 20) + (1u << 19), 'z') + "\"";
    e.Identity = sender.Document();
    std::string line = *e.Line();
    std::string sig = *protocol::Sign(*signer, AsBytes(line), protocol::MessageNamespace(own.Address()));
    protocol::SealedPlaintext p = protocol::Plaintext(line, sig, "mlkem768x25519");
    Buffer sealed = *age::Encrypt(prekey.ToRecipient(), AsBytes(p.plaintext));
    if (sealed.size() != 16u << 20) std::abort();
    ciphertext.assign(sealed.begin(), sealed.end());
    list = "{\"total_count\":1,\"messages\":[{\"id\":\"" + messageID(AsBytes(ciphertext)) + "\",\"size\":" +
           std::to_string(ciphertext.size()) +
           ",\"received_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"2026-01-31T00:00:00Z\"}]}";
  }
};

Large& TheLarge() {
  static Large* l = new Large();
  return *l;
}

void BM_DrainOne16MiB(benchmark::State& state) {
  Large& q = TheLarge();
  for (auto _ : state) {
    state.PauseTiming();
    BenchDirectory dir;
    std::unique_ptr<Mailbox> m = Receiver(dir.path, q.own, q.sender);
    Script(q.list, {&q.ciphertext});
    std::set<protocol::Address> lookups{q.sender.Address()};
    Receiving with =
        Judging([&](ByteSpan c, const age::OpenedWatch& w) { return DecryptWith(q.prekey, c, w); }, &lookups);
    // The first lock makes the mailbox's folders and state: not the drain's.
    (void)m->lockedDo(Context::Background(), [] { return Error(); });
    state.ResumeTiming();

    Received r;
    Error e = m->lockedDo(Context::Background(), [&] { return drain(*m, Context::Background(), with, &r); });
    if (!e.ok() || r.Delivered.size() != 1) state.SkipWithError("the drain did not land the message");

    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.ciphertext.size()));
}
BENCHMARK(BM_DrainOne16MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: its id and its plaintext, computed on the same bytes.
void BM_HashAndDecrypt16MiB(benchmark::State& state) {
  Large& q = TheLarge();
  for (auto _ : state) {
    std::string id = messageID(AsBytes(q.ciphertext));
    Result<Buffer> plain = age::Decrypt(q.prekey, AsBytes(q.ciphertext));
    if (!plain.ok()) state.SkipWithError("the message does not decrypt");
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.ciphertext.size()));
}
BENCHMARK(BM_HashAndDecrypt16MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace nevrik::client
