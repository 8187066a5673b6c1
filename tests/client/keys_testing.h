// A mailbox with an identity key on a fake clock, and a published prekey
// statement put straight into its state, for the tests of working keys,
// passes, revocations and the own record.
#ifndef NEVRIK_TESTS_CLIENT_KEYS_TESTING_H_
#define NEVRIK_TESTS_CLIENT_KEYS_TESTING_H_

#include <chrono>
#include <memory>
#include <string>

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
#include "client/revocation.h"
#include "client_testing.h"

namespace nevrik::client::testing {

// 2026-03-01T12:00:00Z.
inline Time KeysEpoch() { return Time(std::chrono::seconds(1772366400)); }

struct KeyedMailbox {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(KeysEpoch());
  std::unique_ptr<Mailbox> m;
  int finishedCalls = 0;

  // base: the server's URL; the default reaches nothing.
  explicit KeyedMailbox(const std::string& base = "http://127.0.0.1:9") { Reopen(base); }

  Options options(const std::string& base) const {
    Options o;
    o.Base = base;
    o.Now = clock;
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
  Error Publish(uint64_t serial, bool under_certificate, Duration lifetime = std::chrono::hours(24 * 30)) {
    return Locked([&]() -> Error {
      protocol::Prekey prekey;
      prekey.Address = *m->Address();
      prekey.Serial = serial;
      Result<age::HybridIdentity> age = age::HybridIdentity::Generate();
      if (!age.ok()) return age.error();
      prekey.Key = age->ToRecipient().String();
      prekey.NotAfter = std::chrono::floor<std::chrono::seconds>(clock->Now()) + std::chrono::hours(24 * 7);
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

}  // namespace nevrik::client::testing

#endif  // NEVRIK_TESTS_CLIENT_KEYS_TESTING_H_
