// SendWith of a text to a peer over loopback, beside the floors measured in
// the same run: the send's durable file work alone (the entry and the sent
// record written atomically, the entry removed), the sealing alone (date,
// sign, pad, encrypt the same line), and one POST of the same ciphertext.
// The send's ratio to the three floors together is the figure; "requests"
// counts the server requests per send.
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/api.h"
#include "client/files.h"
#include "client/keys_testing.h"
#include "client/rekey.h"
#include "client/send.h"
#include "client/signer.h"
#include "client/transport.h"
#include "served_bench.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using testing::KeyedMailbox;

// A's statement under a certificate, B's signed by its identity, each
// registered by an owner request.
struct Peers : bench::Served {
  Peers() {
    testserver::Settings s = server->GetSettings();
    s.max_messages = 1u << 30;
    server->SetSettings(s);
    for (KeyedMailbox* k : {&a, &b}) {
      Reopen(*k);
      if (!k->Publish(1, k == &a).ok()) std::abort();
      Error e = k->Locked([&]() -> Error {
        PrekeyRecord r;
        NEVRIK_TRY(json::Unmarshal(k->Get(kPrekeysBucket, serialKey(1)).value_or(""), &r));
        protocol::RegisterRequest req;
        req.Identity = json::Bytes(AsBytes(k->m->id->Document()));
        req.Prekey = r.Statement;
        req.PrekeySignature = r.Signature;
        return owner(*k->m, Context::Background(), "PUT", mailboxPath(*k->m, ""), Send::Record(req), Into::None())
            .error;
      });
      if (!e.ok()) std::abort();
    }
  }
  KeyedMailbox a, b;
};

Peers& ThePeers() {
  static Peers p;
  return p;
}

std::string Text(int64_t size) { return std::string(static_cast<size_t>(size), 'x'); }

void BM_SendWith(benchmark::State& state) {
  Peers& p = ThePeers();
  const std::string text = Text(state.range(0));
  const protocol::Address to = p.b.m->id->Address();
  p.server->ClearLog();
  for (auto _ : state) {
    Partial<std::optional<Sent>> sent = SendWith(*p.a.m, Context::Background(), text, to, {});
    if (!sent.ok()) state.SkipWithError(sent.error.message().c_str());
  }
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(p.server->Log().size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SendWith)->Arg(1024)->Arg(65536)->UseRealTime();

// A sealed entry of a text of that size, as a send makes it.
Result<sealed> SealOnce(Peers& p, int64_t size, std::string* entry) {
  const protocol::Address to = p.b.m->id->Address();
  Result<protocol::Envelope> env = protocol::NewEnvelope(Text(size), p.clock->Now(), p.a.m->id->Address(), to);
  if (!env.ok()) return env.error();
  env->Identity = p.a.m->id->Document();
  *entry = entryOf(*p.a.m, to, env->MsgID);
  if (Error e = makeDir(p.a.m->path({"outbox"})); !e.ok()) return e;
  if (Error e = writeEntry(*entry, *env->Line()); !e.ok()) return e;
  Lookups lookups;
  return seal(*p.a.m, Context::Background(), readEntry(*p.a.m, *entry), &lookups, to);
}

void BM_DurableFloor(benchmark::State& state) {
  Peers& p = ThePeers();
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string entry(size + 2048, 'e'), record(size + 512, 'r');
  const std::string dir = p.a.m->path({"outbox"});
  (void)makeDir(dir);
  for (auto _ : state) {
    if (!writeFile(dir + "/bench.P", entry).ok() || !writeFile(dir + "/bench.json", record).ok() ||
        !removeIfExists(dir + "/bench.P").ok()) {
      state.SkipWithError("write");
    }
  }
}
BENCHMARK(BM_DurableFloor)->Arg(1024)->Arg(65536)->UseRealTime();

void BM_SealFloor(benchmark::State& state) {
  Peers& p = ThePeers();
  Error e = p.a.Locked([&]() -> Error {
    std::string entry;
    Result<sealed> once = SealOnce(p, state.range(0), &entry);
    if (!once.ok()) return once.error();
    Result<MailboxSigner> signer = currentSigner(*p.a.m);
    if (!signer.ok()) return signer.error();
    // The envelope as the first sealing dated it: each sealing below dates
    // it again.
    const protocol::Envelope* env = &once->posted;
    const std::string recipient = p.b.prekeys.at(0).ToRecipient().String();
    for (auto _ : state) {
      Result<sealed> s = sealEnvelope(*p.a.m, *env, *signer->signer, recipient, AsBytes(entry));
      if (!s.ok()) return s.error();
    }
    return removeIfExists(entry + ".P");
  });
  if (!e.ok()) state.SkipWithError(e.message().c_str());
}
BENCHMARK(BM_SealFloor)->Arg(1024)->Arg(65536)->UseRealTime();

void BM_PostFloor(benchmark::State& state) {
  Peers& p = ThePeers();
  Error e = p.a.Locked([&]() -> Error {
    std::string entry;
    Result<sealed> s = SealOnce(p, state.range(0), &entry);
    if (!s.ok()) return s.error();
    for (auto _ : state) {
      Result<protocol::Receipt> r = postSealed(*p.a.m, Context::Background(), *s, p.b.m->id->Address());
      if (!r.ok()) return r.error();
    }
    return removeIfExists(entry + ".P");
  });
  if (!e.ok()) state.SkipWithError(e.message().c_str());
}
BENCHMARK(BM_PostFloor)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace nevrik::client
