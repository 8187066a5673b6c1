// Draining 1,000 small messages from the loopback test server (every
// answer scripted), beside its floor measured in the same run: 1,000 small
// files written with one fsync each.  Counters: the durable flushes and the
// requests per message.  And one message of 16 MiB, sealed to a prekey,
// drained whole beside its floor: the SHA-256 and the decryption of the
// same bytes.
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
#include "age/hybrid.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/mailbox.h"
#include "client/recv.h"
#include "client/senders.h"
#include "client/transport.h"
#include "http/curl.h"
#include "protocol/envelope.h"
#include "protocol/identity.h"
#include "protocol/namespaces.h"
#include "protocol/pad.h"
#include "protocol/signature.h"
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

// 1,000 sealed plaintexts of one known sender, each its own msg_id.
struct Queue {
  protocol::Identity own = NewIdentity();
  std::unique_ptr<ssh::Signer> signer;
  protocol::Identity sender = NewIdentity(&signer);
  std::vector<std::string> bodies;
  std::string list;

  Queue() {
    list = "{\"total_count\":" + std::to_string(kMessages) + ",\"messages\":[";
    for (int i = 0; i < kMessages; i++) {
      protocol::Envelope e;
      e.From = sender.Address();
      e.To = own.Address();
      e.SentAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      e.MsgID = *protocol::NewMsgID();
      e.Body = "\"a small message\"";
      e.Identity = sender.Document();
      std::string line = *e.Line();
      std::string sig = *protocol::Sign(*signer, AsBytes(line), protocol::MessageNamespace(own.Address()));
      bodies.push_back(protocol::Plaintext(line, sig, "mlkem768x25519").plaintext);
      if (i) list += ',';
      list += "{\"id\":\"" + messageID(AsBytes(bodies.back())) + "\",\"size\":" +
              std::to_string(bodies.back().size()) +
              ",\"received_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"2026-01-31T00:00:00Z\"}";
    }
    list += "]}";
  }
};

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

// The judge's steps with this decryption; no pin, and the sender counted
// as looked up.
Receiving Judging(std::function<Result<Buffer>(ByteSpan)> open, std::set<protocol::Address>* lookups) {
  Receiving with;
  with.judging.decrypt.load = [] { return Error(); };
  with.judging.decrypt.open = std::move(open);
  with.judging.pin = [](Mailbox&, const protocol::Identity&) { return Error(); };
  with.judging.lookups = lookups;
  return with;
}

void BM_Drain(benchmark::State& state) {
  static Queue q;
  testserver::Server& server = TheServer();
  int64_t flushes = 0, requests = 0;
  faults::SetHook([&](faults::Step s, std::string_view) -> Error {
    if (s == faults::Step::kFsync || s == faults::Step::kDirFsync || s == faults::Step::kCommit) flushes++;
    return {};
  });
  for (auto _ : state) {
    state.PauseTiming();
    BenchDirectory dir;
    std::unique_ptr<Mailbox> m = Receiver(dir.path, q.own, q.sender);
    std::vector<const std::string*> bodies;
    for (const std::string& b : q.bodies) bodies.push_back(&b);
    Script(q.list, bodies);
    std::set<protocol::Address> lookups{q.sender.Address()};
    Receiving with = Judging([](ByteSpan c) -> Result<Buffer> { return Buffer(c.begin(), c.end()); }, &lookups);
    // The setup's own flushes are not the pass's.
    flushes = 0;
    state.ResumeTiming();

    Received r;
    Error e = m->lockedDo(Context::Background(), [&] { return drain(*m, Context::Background(), with, &r); });
    if (!e.ok() || r.Delivered.size() != kMessages) state.SkipWithError("the drain did not land every message");

    state.PauseTiming();
    requests = static_cast<int64_t>(server.Log().size());
    m.reset();
    state.ResumeTiming();
  }
  faults::SetHook(nullptr);
  state.counters["flushes_per_message"] = static_cast<double>(flushes) / kMessages;
  state.counters["requests_per_message"] = static_cast<double>(requests) / kMessages;
}
BENCHMARK(BM_Drain)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same number of small files, each written and flushed.
void BM_FilesWithOneFsyncEach(benchmark::State& state) {
  BenchDirectory dir;
  const std::string data(300, 'x');
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; i++) {
      const std::string path = dir.path + "/" + std::to_string(round) + "-" + std::to_string(i);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, data.data(), data.size()) < 0 || ::fsync(fd) != 0) std::abort();
      ::close(fd);
    }
    round++;
  }
}
BENCHMARK(BM_FilesWithOneFsyncEach)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    Receiving with = Judging([&](ByteSpan c) { return age::Decrypt(q.prekey, c); }, &lookups);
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
