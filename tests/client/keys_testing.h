// A mailbox with an identity key on a fake clock, and a published prekey
// statement put straight into its state, for the tests of working keys,
// passes, revocations and the own record.
#ifndef NEVRIK_TESTS_CLIENT_KEYS_TESTING_H_
#define NEVRIK_TESTS_CLIENT_KEYS_TESTING_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "age/hybrid.h"
#include "client/identitykey.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/rekey.h"
#include "client/store.h"
#include "client/work.h"
#include "protocol/prekey.h"
#include "protocol/timestamp.h"
#include "client/api.h"
#include "client/revocation.h"
#include "client/signer.h"
#include "client/transport.h"
#include "http/curl.h"
#include "protocol/api.h"
#include "server/server.h"
#include "client_testing.h"

namespace nevrik::client::testing {

// 2026-03-01T12:00:00Z.
inline Time KeysEpoch() { return Time(std::chrono::seconds(1772366400)); }

struct KeyedMailbox {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(KeysEpoch());
  std::unique_ptr<Mailbox> m;
  int finishedCalls = 0;
  // The age identity of every statement Publish made, in order, so that a
  // test can open what was sealed to them.
  std::vector<age::HybridIdentity> prekeys;

  // base: the server's URL; the default reaches nothing.
  std::string identityType;  // "" for ssh-ed25519

  explicit KeyedMailbox(const std::string& base = "http://127.0.0.1:9",
                        std::shared_ptr<FakeClock> shared = nullptr, std::string type = "")
      : identityType(std::move(type)) {
    if (shared) clock = std::move(shared);
    Reopen(base);
  }

  Options options(const std::string& base) const {
    Options o;
    o.Base = base;
    o.Now = clock;
    o.IdentityType = identityType;
    return o;
  }

  void Reopen(const std::string& base) {
    if (!m) {
      auto made = MustMailbox(dir.path(), options(base));
      if (Error e = newIdentityKey(*made); !e.ok()) ADD_FAILURE() << e.message();
    }
    Result<std::unique_ptr<Mailbox>> opened = Open(dir.path(), options(base));
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    m = std::move(*opened);
    m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
  }

  // Counts every own-revocation check: one per pass reused, more when a
  // pass is signed (the signers check before they sign).
  void CountFinished() {
    m->hooks.finished = [this] {
      ++finishedCalls;
      return client::finished(*m);
    };
  }

  Error Locked(const std::function<Error()>& f) { return m->lockedDo(Context::Background(), f); }

  // A prekey statement of serial, signed by the identity (cert 0) or under
  // a new working key of that serial, kept in prekeys and made, and
  // box/serial set to it: as if the server had taken it.
  // ends: how long after now the statement runs.
  Error Publish(uint64_t serial, bool under_certificate, Duration lifetime = std::chrono::hours(24 * 30),
                Duration ends = std::chrono::hours(24 * 7)) {
    return Locked([&]() -> Error {
      protocol::Prekey prekey;
      prekey.Address = *m->Address();
      prekey.Serial = serial;
      Result<age::HybridIdentity> age = age::HybridIdentity::Generate();
      if (!age.ok()) return age.error();
      prekey.Key = age->ToRecipient().String();
      prekeys.push_back(*age);
      prekey.NotAfter = std::chrono::floor<std::chrono::seconds>(clock->Now()) + ends;
      sign::Signer* signer = m->identity.get();
      std::shared_ptr<sign::Work> work;
      if (under_certificate) {
        Result<Worker> w = makeWork(*m, serial, lifetime);
        if (!w.ok()) return w.error();
        work = w->work;
        signer = work.get();
        prekey.Rank = serial;
      }
      Result<std::string> sig = signer->Statement(prekey);
      if (!sig.ok()) return sig.error();
      PrekeyRecord r;
      const std::string statement = prekey.Statement();
      r.Statement = json::Bytes(AsBytes(statement));
      r.Signature = json::Bytes(AsBytes(*sig));
      r.Made = protocol::FormatTime(clock->Now());
      return m->update([&](Store& s) -> Error {
        NEVRIK_TRY(s.put(kMadeBucket, madeKey(statement), serialKey(serial)));
        NEVRIK_TRY(s.put(kPrekeysBucket, serialKey(serial), json::Marshal(r)));
        return s.put(kBoxBucket, "serial", std::to_string(serial));
      });
    });
  }

  // The statement of serial as a registration (or a new prekey, when one
  // is registered), with a pass by its own signer, as a publish makes it.
  Error Register(uint64_t serial, bool prekey_only = false) {
    return Locked([&]() -> Error {
      Result<std::optional<PrekeyRecord>> r = prekeyOf(*m, serial);
      if (!r.ok()) return r.error();
      if (!*r) return Error::New("no statement kept");
      Result<MailboxSigner> signer = signerOf(*m, serial);
      if (!signer.ok()) return signer.error();
      Result<std::string> p = signPass(*m, *signer->signer);
      if (!p.ok()) return p.error();
      http::Headers h;
      h.Add("Authorization", *p);
      if (prekey_only) {
        protocol::PrekeyRequest req;
        req.Prekey = (*r)->Statement;
        req.PrekeySignature = (*r)->Signature;
        return call(*m, Context::Background(), "PUT", mailboxPath(*m, "/prekey"), Send::Record(req), &h, Into::None())
            .error;
      }
      protocol::RegisterRequest req;
      req.Identity = json::Bytes(AsBytes(m->id->Document()));
      req.Prekey = (*r)->Statement;
      req.PrekeySignature = (*r)->Signature;
      return call(*m, Context::Background(), "PUT", mailboxPath(*m, ""), Send::Record(req), &h, Into::None()).error;
    });
  }

  std::optional<std::string> Get(std::string_view bucket, std::string_view key) {
    std::optional<std::string> out;
    Error e = m->view([&](Store& s) -> Error {
      out = s.get(bucket, key);
      return {};
    });
    if (!e.ok()) ADD_FAILURE() << e.message();
    return out;
  }
};

// A keyed mailbox registered at a test server that shares its clock.
// The role arguments a child needs to open k's mailbox again (see
// Reopened): its directory, the server's URL, the clock's time and the
// identity type.
inline std::vector<std::string> ReopenArgs(const KeyedMailbox& k, const std::string& base) {
  return {k.dir.path(), base, std::to_string(k.clock->Now().time_since_epoch().count()), k.identityType};
}

// In a child: the mailbox of ReopenArgs (from args[at]) opened again, on a
// fake clock at the parent's time and on the real transport.
struct Reopened {
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<Mailbox> m;

  explicit Reopened(const std::vector<std::string>& args, size_t at = 0)
      : clock(std::make_shared<FakeClock>(Time(Duration(std::stoll(args.at(at + 2)))))) {
    Options o;
    o.Base = args.at(at + 1);
    o.Now = clock;
    o.IdentityType = args.at(at + 3);
    Result<std::unique_ptr<Mailbox>> opened = Open(args.at(at), o);
    if (!opened.ok()) {
      std::fprintf(stderr, "reopening %s: %s\n", args.at(at).c_str(), opened.error().message().c_str());
      std::exit(3);
    }
    m = std::move(*opened);
    m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
  }
  Error Locked(const std::function<Error()>& f) { return m->lockedDo(Context::Background(), f); }
};

struct ServedMailbox {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(KeysEpoch());
  testserver::Server server{[this] {
    testserver::Options o;
    o.clock = clock;
    return o;
  }()};
  std::unique_ptr<KeyedMailbox> k;

  explicit ServedMailbox(bool under_certificate = false, bool register_it = true) {
    if (Error e = server.Start(); !e.ok()) ADD_FAILURE() << e.message();
    k = std::make_unique<KeyedMailbox>(server.http_url(), clock);
    if (!register_it) return;
    if (Error e = k->Publish(5, under_certificate); !e.ok()) ADD_FAILURE() << e.message();
    if (Error e = k->Register(5); !e.ok()) ADD_FAILURE() << e.message();
    server.ClearLog();
  }
  Mailbox& m() { return *k->m; }
  void fault(testserver::Fault f) {
    if (Error e = server.AddFault(std::move(f)); !e.ok()) ADD_FAILURE() << e.message();
  }
  void fault(std::string_view route, std::string code, uint64_t count = 1, std::string members = "") {
    testserver::Fault f;
    f.route = std::string(route);
    f.problem = std::move(code);
    f.count = count;
    if (!members.empty()) f.problem_members = json::RawValue{std::move(members)};
    fault(std::move(f));
  }
  // The targets the server saw, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const testserver::LogEntry& e : server.Log()) out.push_back(e.method + " " + e.target);
    return out;
  }
};

}  // namespace nevrik::client::testing

#endif  // NEVRIK_TESTS_CLIENT_KEYS_TESTING_H_
