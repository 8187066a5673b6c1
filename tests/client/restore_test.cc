// Init and restore against the test server, client and server on one
// clock: registering, checking, restoring from the identity alone, the
// restore check of every writer lock, and adopting prekey files the state
// does not name.
#include "client/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/api.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/prekeys.h"
#include "client/readfile_internal.h"
#include "client/rekey.h"
#include "client/store.h"
#include "base/syserror.h"
#include "keys_testing.h"
#include "server/exchange.h"
#include "protocol/api.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::KeysEpoch;
namespace fs = std::filesystem;

// In a child: the options of the fixture's options(), at the server
// args[1] on a clock at args[2] (ns).
Options ChildOptions(const std::vector<std::string>& args) {
  Options o;
  o.Base = args.at(1);
  o.Now = std::make_shared<FakeClock>(Time(Duration(std::stoll(args.at(2)))));
  o.Versions = std::make_shared<Versions>();
  o.Versions->markRead();
  return o;
}

// Init of args[0] with ChildOptions, stopped at durable step args[3].
NEVRIK_CHILD_ROLE("restore.init", args) {
  Options o = ChildOptions(args);
  testing::ExitAtStep(std::stoul(args.at(3)));
  return Init(Context::Background(), args.at(0), o).ok() ? 0 : 1;
}

// Init of args[0] with ChildOptions, ended once the identity's new key is
// in its temporary file and before that file is named identity.
NEVRIK_CHILD_ROLE("restore.init_before_identity", args) {
  Options o = ChildOptions(args);
  const std::string identity = args.at(0) + "/identity";
  faults::SetHook([identity](faults::Step step, std::string_view path) -> Error {
    if (step == faults::Step::kLink && path == identity) _exit(9);
    return {};
  });
  return Init(Context::Background(), args.at(0), o).ok() ? 0 : 1;
}

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::Options o;
    o.clock = clock;
    server = std::make_unique<testserver::Server>(o);
    ASSERT_TRUE(server->Start().ok());
    versions->markRead();  // no document read beside the calls counted
  }

  Options options() const {
    Options o;
    o.Base = server->http_url();
    o.Now = clock;
    o.Versions = versions;
    return o;
  }

  // Init as the command runs it: a fresh Mailbox each time.
  Partial<std::unique_ptr<Mailbox>> Run(Options o) { return Init(Context::Background(), base, o); }
  Partial<std::unique_ptr<Mailbox>> Run() { return Run(options()); }
  std::unique_ptr<Mailbox> MustInit(Options o) {
    Partial<std::unique_ptr<Mailbox>> r = Run(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error.message();
    if (!r.value) std::abort();
    return std::move(r.value);
  }
  std::unique_ptr<Mailbox> MustInit() { return MustInit(options()); }
  std::unique_ptr<Mailbox> MustOpen() {
    Result<std::unique_ptr<Mailbox>> m = Open(base, options());
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) std::abort();
    return std::move(*m);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const testserver::LogEntry& e : server->Log()) out.push_back(e.method + " " + e.target);
    return out;
  }
  uint64_t ServerSerial(const Mailbox& m) { return server->Mailbox(m.Address()->String()).prekey_serial; }
  // The prekey statement the server serves now.
  std::string Served(Mailbox& m) {
    protocol::MailboxResponse rec;
    Error e = m.lockedDo(Context::Background(), [&]() -> Error {
      return lookup(m, Context::Background(), Into::Record(&rec), *m.Address()).error;
    });
    EXPECT_TRUE(e.ok()) << e.message();
    return std::string(AsText(rec.Prekey.span()));
  }
  std::vector<uint64_t> Bucket(Mailbox& m, std::string_view bucket) {
    std::vector<uint64_t> out;
    Error e = m.lockedDo(Context::Background(), [&]() -> Error {
      return m.view([&](Store& s) -> Error {
        return s.each(bucket, [&](std::string_view key, std::optional<std::string_view>) -> Error {
          Result<uint64_t> n = keySerial(key);
          if (n.ok()) out.push_back(*n);
          return {};
        });
      });
    });
    EXPECT_TRUE(e.ok()) << e.message();
    return out;
  }
  // Renews once, an hour and a day on: one more prekey file.
  void RenewLater(Mailbox& m) {
    clock->Set(clock->Now() + 25h);
    Partial<std::optional<protocol::Prekey>> r = Rekey(m, Context::Background());
    ASSERT_TRUE(r.ok()) << r.error.message();
  }
  // A message sealed to statement opens with the mailbox's named prekeys.
  void Opens(Mailbox& m, const std::string& statement) {
    const std::string c = testserver::testing::Seal(statement, "sealed");
    Error e = m.lockedDo(Context::Background(), [&]() -> Error {
      Result<PrekeyIdentities> ids = prekeyIdentities(m);
      if (!ids.ok()) return ids.error();
      Result<RawBuffer> plain = decrypt(AsBytes(c), *ids);
      if (!plain.ok()) return plain.error();
      EXPECT_EQ(ToString(*plain), "sealed");
      return {};
    });
    EXPECT_TRUE(e.ok()) << e.message();
  }
  std::string State() const { return base + "/state"; }
  std::string Prekeys() const { return base + "/keys/prekeys"; }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(KeysEpoch());
  std::shared_ptr<Versions> versions = std::make_shared<Versions>();
  std::unique_ptr<testserver::Server> server;
  nevrik::testing::TempDir tmp;
  const std::string base = tmp.File("box");
};

TEST_F(Restore, RegistersOnceThenChecks) {
  std::unique_ptr<Mailbox> m = MustInit();
  EXPECT_EQ(testing::ModeOf(base + "/identity"), 0600u);
  EXPECT_TRUE(exists(base + "/identity.pub"));
  EXPECT_TRUE(exists(State()));
  const std::string a = m->Address()->String();
  std::vector<std::string> puts;
  for (const testserver::LogEntry& e : server->Log()) {
    if (e.method != "PUT") continue;
    puts.push_back(e.target);
    EXPECT_FALSE(e.Header("Authorization").empty());
  }
  EXPECT_EQ(puts, std::vector<std::string>{"/v1/" + a}) << ::testing::PrintToString(targets());
  EXPECT_TRUE(server->Mailbox(a).registered);
  EXPECT_EQ(ServerSerial(*m), static_cast<uint64_t>(UnixSeconds(KeysEpoch())));
  EXPECT_FALSE(m->Restored().has_value());

  // Again: nothing sent, no record changed.
  server->ClearLog();
  const std::string before = nevrik::testing::RunCommand("sha256sum < " + State()).output;
  m = MustInit();
  EXPECT_TRUE(server->Log().empty()) << ::testing::PrintToString(targets());
  EXPECT_EQ(nevrik::testing::RunCommand("sha256sum < " + State()).output, before);
  EXPECT_EQ(m->Address()->String(), a);
}

TEST_F(Restore, Refusals) {
  // A state that names an address beside no key files.
  std::unique_ptr<Mailbox> m = MustInit();
  const std::string a = m->Address()->String();
  ASSERT_EQ(::unlink((base + "/identity").c_str()), 0);
  ASSERT_EQ(::unlink((base + "/identity.pub").c_str()), 0);
  Partial<std::unique_ptr<Mailbox>> r = Run();
  EXPECT_EQ(r.error.message(), "the state file in " + base + " belongs to the address " + a + ", and " + base +
                                   "/identity holds no key: base-dir and identity-file name two mailboxes");
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(exists(base + "/identity"));

  // A working key asked of a mailbox its identity registered.
  nevrik::testing::TempDir second;
  const std::string other = second.File("box");
  Options o = options();
  {
    Partial<std::unique_ptr<Mailbox>> made = Init(Context::Background(), other, o);
    ASSERT_TRUE(made.ok()) << made.error.message();
  }
  o.WorkingKey = true;
  server->ClearLog();
  r = Init(Context::Background(), other, o);
  EXPECT_NE(As<RefusedError>(r.error), nullptr);
  EXPECT_NE(r.error.message().find("nevrik cert switch, with its address in full"), std::string::npos)
      << r.error.message();
  EXPECT_TRUE(server->Log().empty());

  // A server that takes no certificate long enough: refused before any
  // registration.
  protocol::ServerDocument doc = server->Document();
  doc.MaxCertificateLifetime = 608400;
  server->SetDocument(doc);
  nevrik::testing::TempDir third;
  server->ClearLog();
  r = Init(Context::Background(), third.File("box"), o);
  EXPECT_NE(r.error.message().find("takes no certificate longer than 608400 seconds"), std::string::npos)
      << r.error.message();
  for (const testserver::LogEntry& e : server->Log()) EXPECT_NE(e.method, "PUT") << e.target;

  // The identity type of a mailbox cannot change.
  o = options();
  o.IdentityType = "ecdsa-sha2-nistp256";
  r = Init(Context::Background(), other, o);
  EXPECT_EQ(r.error.message(),
            "this mailbox's identity is already a key of the type ssh-ed25519: its address is that key's, so its "
            "type cannot change");
}

TEST_F(Restore, UnderACertificateFromTheStart) {
  Options o = options();
  o.WorkingKey = true;
  o.IdentityType = "ecdsa-sha2-nistp256";
  std::unique_ptr<Mailbox> m = MustInit(o);
  EXPECT_EQ(m->id->Type(), "ecdsa-sha2-nistp256");
  EXPECT_GT(server->Mailbox(m->Address()->String()).prekey_rank, 0u);
}

// An Init cut short after the key was made, or whose registration's answer
// was lost, is completed by the next: one mailbox on the server.
TEST_F(Restore, ReRunAfterAnInterruptedRegistration) {
  {
    // The identity key made, nothing else.
    std::unique_ptr<Mailbox> made = testing::MustMailbox(base, options());
    ASSERT_TRUE(makeDir(base).ok());
    ASSERT_TRUE(newIdentityKey(*made).ok());
  }
  std::unique_ptr<Mailbox> m = MustInit();
  EXPECT_TRUE(server->Mailbox(m->Address()->String()).registered);
  EXPECT_EQ(ServerSerial(*m), static_cast<uint64_t>(UnixSeconds(KeysEpoch())));

  nevrik::testing::TempDir second;
  const std::string other = second.File("box");
  testserver::Fault lose;
  lose.route = std::string(testserver::kRouteRegister);
  lose.action = "lose_answer";
  ASSERT_TRUE(server->AddFault(lose).ok());
  Partial<std::unique_ptr<Mailbox>> r = Init(Context::Background(), other, options());
  ASSERT_FALSE(r.ok());
  clock->Set(clock->Now() + 1min);
  r = Init(Context::Background(), other, options());
  ASSERT_TRUE(r.ok()) << r.error.message();
  const testserver::MailboxState s = server->Mailbox(r.value->Address()->String());
  EXPECT_TRUE(s.registered);
  Result<uint64_t> published = Error::New("not read");
  ASSERT_TRUE(r.value->lockedDo(Context::Background(), [&] {
                      published = publishedSerial(*r.value);
                      return published.error();
                    }).ok());
  EXPECT_EQ(*published, s.prekey_serial);
}

// Init stopped at each of its durable steps, by a failure and by a killed
// child: the next Init completes it, and the server holds the mailbox with
// the prekey the state records.
TEST_F(Restore, InterruptedAnywhereIsCompletedByTheNext) {
  std::vector<std::string> steps;
  {
    nevrik::testing::TempDir dry;
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      steps.push_back(std::string(faults::StepName(s)) + " " + std::string(path).substr(dry.path().size()));
      return {};
    });
    ASSERT_TRUE(Init(Context::Background(), dry.File("box"), options()).ok());
  }
  ASSERT_GT(steps.size(), 10u);

  for (bool kill : {false, true}) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(std::to_string(i) + " " + steps[i] + (kill ? " killed" : " failed"));
      nevrik::testing::TempDir round;
      const std::string dir = round.File("box");
      testing::StopAtStep(i, kill, [&] { return Init(Context::Background(), dir, options()).ok(); },
                          {"restore.init", {dir, server->http_url(), std::to_string(clock->Now().time_since_epoch().count())}});
      clock->Set(clock->Now() + 1min);
      Partial<std::unique_ptr<Mailbox>> r = Init(Context::Background(), dir, options());
      ASSERT_TRUE(r.ok()) << r.error.message();
      Mailbox& m = *r.value;
      Result<uint64_t> published = Error::New("not read");
      ASSERT_TRUE(m.lockedDo(Context::Background(), [&] {
                     published = publishedSerial(m);
                     return published.error();
                   }).ok());
      const testserver::MailboxState served = server->Mailbox(m.Address()->String());
      EXPECT_TRUE(served.registered);
      EXPECT_EQ(*published, served.prekey_serial);
      EXPECT_TRUE(keysMatch(m).ok());
      Opens(m, Served(m));
    }
  }
}

// The state lost with the prekey files: init renews above what the server
// serves, or registers again when the server forgot the mailbox.
TEST_F(Restore, FromTheIdentityAlone) {
  std::unique_ptr<Mailbox> m = MustInit();
  const uint64_t first = ServerSerial(*m);
  ASSERT_TRUE(fs::remove(State()));
  fs::remove_all(Prekeys());

  clock->Set(clock->Now() + 1h);
  m = MustInit();
  EXPECT_GT(ServerSerial(*m), first);
  EXPECT_TRUE(m->RestoredWithoutLists());
  EXPECT_FALSE(m->Restored().has_value());
  Opens(*m, Served(*m));

  // Forgotten by the server: registered again.
  server->ResetState();
  ASSERT_TRUE(fs::remove(State()));
  fs::remove_all(Prekeys());
  clock->Set(clock->Now() + 1h);
  server->ClearLog();
  m = MustInit();
  EXPECT_TRUE(server->Mailbox(m->Address()->String()).registered);
  bool registered = false;
  for (const std::string& t : targets()) registered = registered || t == "PUT /v1/" + m->Address()->String();
  EXPECT_TRUE(registered) << ::testing::PrintToString(targets());

  // With an access list kept, the restore says nothing of lists.
  ASSERT_TRUE(fs::remove(State()));
  fs::remove_all(Prekeys());
  ASSERT_TRUE(writeFile(base + "/blocked", "").ok());
  clock->Set(clock->Now() + 1h);
  m = MustInit();
  EXPECT_FALSE(m->RestoredWithoutLists());
}

// Prekey files the state does not name: every writer that uses them refuses
// until init --restore adopts them.
class Unnamed : public Restore, public ::testing::WithParamInterface<bool> {};

TEST_P(Unnamed, RefusedUntilAdopted) {
  const bool stateLost = GetParam();
  std::unique_ptr<Mailbox> m = MustInit();
  std::vector<std::string> statements{Served(*m)};
  const std::string old = tmp.File("state.old");
  fs::copy_file(State(), old);
  RenewLater(*m);
  statements.push_back(Served(*m));
  if (stateLost) {
    ASSERT_TRUE(fs::remove(State()));
  } else {
    RenewLater(*m);
    statements.push_back(Served(*m));
    fs::copy_file(old, State(), fs::copy_options::overwrite_existing);
  }
  const uint64_t served = ServerSerial(*m);

  server->ClearLog();
  m = MustOpen();
  struct Writer {
    const char* name;
    std::function<Error()> run;
  } writers[] = {
      {"Rekey", [&] { return Rekey(*m, Context::Background()).error; }},
      {"RenewUnderCertificate", [&] { return RenewUnderCertificate(*m, Context::Background()).error; }},
      {"Init", [&] { return Run().error; }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    Error e = w.run();
    EXPECT_TRUE(NotTheKeys(e)) << e.message();
    EXPECT_NE(e.message().find("prekeys/ holds 2 prekeys the state does not name"), std::string::npos)
        << e.message();
    EXPECT_FALSE(RestoredBy(e).has_value());
  }
  EXPECT_TRUE(server->Log().empty()) << ::testing::PrintToString(targets());

  Options o = options();
  o.Restore = true;
  clock->Set(clock->Now() + 1h);
  m = MustInit(o);
  ASSERT_TRUE(m->Restored().has_value());
  EXPECT_EQ(m->Restored()->Adopted, 2);
  EXPECT_TRUE(m->Restored()->Acknowledged());
  EXPECT_EQ(Bucket(*m, kAdoptedBucket).size(), 2u);
  EXPECT_GT(ServerSerial(*m), served);
  for (const std::string& s : statements) Opens(*m, s);

  // The next writer lock refuses nothing.
  EXPECT_TRUE(m->lockedDo(Context::Background(), [] { return Error(); }).ok());
  EXPECT_TRUE(keysMatch(*m).ok());
  clock->Set(clock->Now() + 25h);
  EXPECT_TRUE(Rekey(*m, Context::Background()).ok());

  // On a matching state, --restore changes nothing.
  server->ClearLog();
  m = MustInit(o);
  ASSERT_TRUE(m->Restored().has_value());
  EXPECT_EQ(m->Restored()->Adopted, 0);
  EXPECT_FALSE(m->Restored()->Acknowledged());
  EXPECT_TRUE(server->Log().empty()) << ::testing::PrintToString(targets());
}

INSTANTIATE_TEST_SUITE_P(LostOrPutBack, Unnamed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Lost" : "PutBack"; });

// Only files that hold age identities count: a stray file is not a prekey
// the restore can adopt.  A key file of the user's that others may read, as
// a careless copy back leaves it, counts and is named with its mend, and no
// restore adopts anything while it is so.
TEST_F(Restore, OnlyKeyFilesCount) {
  std::unique_ptr<Mailbox> m = MustInit();
  const std::string dir = Prekeys() + "/";
  ASSERT_TRUE(writeFile(dir + "900.agekey", "not an age identity\n").ok());
  ASSERT_TRUE(newAgeKey(dir + "901.agekey", clock->Now()).ok());
  ASSERT_EQ(::chmod((dir + "901.agekey").c_str(), 0640), 0);
  ASSERT_TRUE(writeFile(dir + "0902.agekey", "").ok());  // no serial's name
  ASSERT_TRUE(newAgeKey(dir + "903.agekey", clock->Now()).ok());
  ASSERT_TRUE(writeFile(dir + "904.agekey", "not an age identity\n").ok());
  ASSERT_EQ(::chmod((dir + "904.agekey").c_str(), 0640), 0);

  Result<UnnamedKeys> unnamed = Error::New("not read");
  Error counted;
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
                 unnamed = unnamedKeys(*m);
                 counted = notMatched(*m);
                 return unnamed.error();
               }).ok());
  EXPECT_EQ(unnamed->serials, (std::vector<uint64_t>{901, 903}));
  EXPECT_EQ(unnamed->open, std::vector<std::string>{dir + "901.agekey"});
  EXPECT_TRUE(NotTheKeys(counted));
  EXPECT_NE(counted.message().find("holds 2 prekeys"), std::string::npos);
  EXPECT_NE(counted.message().find("chmod 600 \"" + dir + "901.agekey\""), std::string::npos) << counted.message();

  // A restore adopts neither while 901 is open, and says so; once it is
  // private, both.
  Options o = options();
  o.Restore = true;
  Partial<std::unique_ptr<Mailbox>> r = Run(o);
  EXPECT_TRUE(NotTheKeys(r.error)) << r.error.message();
  ASSERT_EQ(::chmod((dir + "901.agekey").c_str(), 0600), 0);
  m = MustInit(o);
  ASSERT_TRUE(m->Restored().has_value());
  EXPECT_EQ(m->Restored()->Adopted, 2);
}

// init stopped once the identity's new key is in its temporary file leaves
// that file, a private key, in the base directory: the next writer sweeps
// it once no running write can own it.
TEST_F(Restore, TheIdentitysTemporaryFileIsSwept) {
  const int status = nevrik::testing::RunRole(
      "restore.init_before_identity", {base, server->http_url(), std::to_string(clock->Now().time_since_epoch().count())},
      "init stopped before its identity is named");
  ASSERT_EQ(status, 9);
  Result<std::vector<std::string>> left = matching(base + "/.tmp-*");
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  Result<FileBytes> key = readFile(left->front());
  ASSERT_TRUE(key.ok());
  EXPECT_NE(key->data.find("OPENSSH PRIVATE KEY"), std::string::npos);
  ASSERT_TRUE(testing::SetAge(left->front(), std::chrono::seconds(kStaleTemp) + 1s));
  std::unique_ptr<Mailbox> m = MustInit();
  EXPECT_TRUE(matching(base + "/.tmp-*")->empty());
}

// A failure after the adoption still reports it.
TEST_F(Restore, AFailureAfterAdoption) {
  std::unique_ptr<Mailbox> m = MustInit();
  const std::string old = tmp.File("state.old");
  fs::copy_file(State(), old);
  RenewLater(*m);
  RenewLater(*m);
  fs::copy_file(old, State(), fs::copy_options::overwrite_existing);

  testserver::Fault busy;
  busy.route = std::string(testserver::kRoutePrekey);
  busy.problem = "unavailable";
  busy.count = 5;
  ASSERT_TRUE(server->AddFault(busy).ok());
  Options o = options();
  o.Restore = true;
  clock->Set(clock->Now() + 1h);
  Partial<std::unique_ptr<Mailbox>> r = Run(o);
  ASSERT_FALSE(r.ok());
  std::optional<Restored> by = RestoredBy(r.error);
  ASSERT_TRUE(by.has_value()) << r.error.message();
  EXPECT_EQ(by->Adopted, 2);
  EXPECT_EQ(code(r.error), "unavailable") << r.error.message();
  ASSERT_TRUE(r.value);  // a renewal that failed comes back with the mailbox
  EXPECT_EQ(Bucket(*r.value, kAdoptedBucket).size(), 2u);
}

}  // namespace
}  // namespace nevrik::client
