// The status report as a table of mailbox states, each made for its row
// against the test server on the mailbox's clock: the facts and the
// attention items expected, in order, and a state file left as it was.
#include "client/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/files.h"
#include "client/follow.h"
#include "client/kept.h"
#include "client/keyfile.h"
#include "client/known.h"
#include "client/lock.h"
#include "client/prekeys.h"
#include "client/recv.h"
#include "client/rekey.h"
#include "client/revocation.h"
#include "client/store.h"
#include "keys_testing.h"
#include "protocol/timestamp.h"
#include "server/server.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using testing::KeyedMailbox;
using testing::KeysEpoch;

// Message ids of 64 characters that differ in their letter, so an expectation can tell by the id
// alone which message the report names.
const std::string kID1(64, 'a');
const std::string kID2(64, 'b');
const std::string kID3(64, 'c');

// A file that can't be opened gives a fixed word in place of an error. That lets the table compare
// a state file before and after a read even where there is none: absent both times compares equal,
// and a file the read created shows as a difference.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private file, as the mailbox's own are.
void Write(const std::string& path, std::string_view data) {
  // A fatal assertion leaves just this helper, not the test that called it. The table's loop
  // therefore looks for a fatal failure after each row's setup.
  Error e = writeFile(path, data);
  ASSERT_TRUE(e.ok()) << e.message();
}

// A mailbox at the test server, both on one clock, registered by its first
// renewal unless told otherwise.
struct Scene {
  // The server and the mailbox hold this same clock, so advancing it ages the mailbox's keys and
  // moves the server's time by the same amount.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(KeysEpoch());
  std::unique_ptr<testserver::Server> server;
  std::unique_ptr<KeyedMailbox> k;
  // Stays 0 when the scene is built without publishing, or when the renewal returned no prekey.
  uint64_t serial = 0;  // the published prekey

  // The server must be started before the mailbox is made, since the mailbox takes the server's
  // URL. With publish false the constructor stops before the renewal, so the mailbox has published
  // nothing.
  explicit Scene(bool publish = true) {
    testserver::Options o;
    o.clock = clock;
    server = std::make_unique<testserver::Server>(o);
    EXPECT_TRUE(server->Start().ok());
    k = std::make_unique<KeyedMailbox>(server->http_url(), clock);
    if (!publish) return;
    Partial<std::optional<protocol::Prekey>> p = Rekey(m(), Context::Background());
    EXPECT_TRUE(p.ok()) << p.error.message();
    if (p.value) serial = p.value->Serial;
  }
  Mailbox& m() { return *k->m; }
  std::string path(std::string_view name) { return m().Path({name}); }
  // Runs a change to the mailbox's files through the mailbox's own lock. It returns void because
  // ASSERT_TRUE can be used only in such a function; callers go on after a failure unless they
  // check for it.
  void Locked(const std::function<Error()>& f) {
    Error e = k->Locked(f);
    ASSERT_TRUE(e.ok()) << e.message();
  }
  // Writes records straight into the state store, which lets a row set up a condition without
  // going through the calls that would lead to it.
  void Update(const std::function<Error(Store&)>& f) {
    Locked([&] { return m().update(f); });
  }
  // A failed read is recorded as a test failure and gives an empty Status, so the caller's own
  // expectations still run and no error value is dereferenced.
  Status Read() {
    Result<Status> s = ReadStatus(Context::Background(), m());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : Status{};
  }
};

TEST(Status, States) {
  // One mailbox condition. The setup runs on a new Scene, the items must match the attention list
  // in number and order, and check looks at fields the list doesn't show. A row without check
  // leaves it empty.
  struct Row {
    const char* name;
    bool publish = true;
    std::function<void(Scene&)> make;
    std::vector<std::string> items;  // a fragment of each attention item, in order
    std::function<void(Scene&, const Status&)> check = {};
  } rows[] = {
      {"fresh", true, [](Scene&) {}, {},
       [](Scene& s, const Status& st) {
         EXPECT_EQ(st.Address, s.m().Address()->String());
         EXPECT_EQ(st.Signer, "identity");
         EXPECT_EQ(st.IdentityKey, "file");
         EXPECT_EQ(st.PrekeySerial, s.serial);
         EXPECT_FALSE(st.PrekeyNotAfter.empty());
         EXPECT_FALSE(st.PrekeySignedAt.empty());
         // 691200 seconds is 8 days (8 * 86400). The rows below that move the clock by (8 + 6) or
         // (8 + 7) days count from the same lifetime.
         EXPECT_EQ(st.PrekeyLifetimeSeconds, 691200);
         // The identity itself signed this prekey, so there is no certificate serial to report.
         EXPECT_EQ(st.CertificateSerial, 0u);
         EXPECT_EQ(st.Policy.Unknown, "held");
         EXPECT_EQ(st.Policy.Admit, "all");
         EXPECT_EQ(st.Paths.at("base"), s.m().dir);
         EXPECT_EQ(st.Paths.at("outbox"), s.m().dir + "/outbox");
         // The count also guards against a path added to or dropped from the report. Setting a
         // config file adds the entry "config", which the Paths test below looks at.
         EXPECT_EQ(st.Paths.size(), 15u);  // no config file
         const std::string line = json::Marshal(st);
         // An empty attention list is still written, as [], so a reader of the JSON can rely on
         // the key. The three fields looked for next are left out when they have nothing to say.
         EXPECT_NE(line.find(R"("attention":[])"), std::string::npos) << line;
         EXPECT_EQ(line.find("exec_pending"), std::string::npos);
         EXPECT_EQ(line.find("revoked"), std::string::npos);
         EXPECT_EQ(line.find("renewal_pending_since"), std::string::npos);
       }},
      {"never opened: no state, nothing published", false, [](Scene&) {}, {"holds no prekey it published"},
       [](Scene& s, const Status& st) {
         EXPECT_EQ(st.PrekeySerial, 0u);
         EXPECT_EQ(st.PrekeyNotAfter, "");
         // Reading the status of a mailbox that has no state file must not create one.
         EXPECT_EQ(ReadBytes(s.path("state")), "<missing>");
       }},
      {"a prekey made, none published", false,
       [](Scene& s) { s.Locked([&] { return makePrekey(s.m(), Context::Background(), 7, false).error(); }); },
       {"holds no prekey it published", "a new prekey signed at " + protocol::FormatTime(KeysEpoch())},
       [](Scene&, const Status& st) { EXPECT_EQ(st.RenewalPendingSince, protocol::FormatTime(KeysEpoch())); }},
      {"revoked, and past the prekey's deletion time",
       true,
       [](Scene& s) {
         // The identity signs a revocation of its own address, and that signature is kept under
         // the mailbox's id. This is done under the mailbox's lock, as with other changes to its
         // files.
         Error e = s.m().lockedFinishedDo(Context::Background(), [&]() -> Error {
           Result<std::string> sig = s.m().identity->Revocation(*s.m().Address());
           if (!sig.ok()) return sig.error();
           return keepRevocation(s.m(), *s.m().id, *sig);
         });
         ASSERT_TRUE(e.ok()) << e.message();
         // 15 days is the 8-day lifetime and 7 days more, the same moment at which the row "prekey
         // 7 days past its end" gets an item about deletion. Here that item is not expected: the
         // list is the revocation and the expiry, nothing else.
         s.clock->Advance(15 * 24h);
       },
       {"address is revoked, for good", "the prekey expired at "},
       [](Scene&, const Status& st) { EXPECT_TRUE(st.Revoked); }},
      {"prekey 6 days past its end", true, [](Scene& s) { s.clock->Advance((8 + 6) * 24h); },
       {"the prekey expired at "}},
      {"prekey 7 days past its end", true, [](Scene& s) { s.clock->Advance((8 + 7) * 24h); },
       {"the prekey expired at ", "prekeys past their deletion time by this mailbox's clock, which reads " +
                                      protocol::FormatTime(KeysEpoch() + (8 + 7) * 24h) + ": 1."}},
      {"prekey file missing", true,
       [](Scene& s) { ASSERT_TRUE(removeIfExists(prekeyFile(s.m(), s.serial)).ok()); },
       {"which is not at "}},
      {"unnamed prekey file", true,
       [](Scene& s) {
         // A real key under a serial the state has no record of, so it counts as one unnamed
         // prekey. The file written next has such a serial too, but its contents are no key, and
         // the count stays 1.
         std::filesystem::copy_file(prekeyFile(s.m(), s.serial), prekeyFile(s.m(), s.serial + 1000));
         Write(prekeyFile(s.m(), s.serial + 2000), "not a key");  // does not read: not counted
       },
       {"prekeys/ holds 1 prekeys the state does not name"}},
      {"a folder missing, outbox entries", true,
       [](Scene& s) {
         // rmdir succeeds only on an empty directory, so this also shows that nothing was held
         // yet.
         ASSERT_EQ(::rmdir(s.path("held").c_str()), 0);
         ASSERT_TRUE(makeDir(s.path("outbox") + "/failed").ok());
         // Two .P files wait in outbox/ and one lies in failed/. The counts are kept apart, so
         // Outbox is 2 and not 3, and d.tmp adds to neither.
         Write(s.path("outbox") + "/a.P", "x");
         Write(s.path("outbox") + "/b.P", "x");
         Write(s.path("outbox") + "/failed/c.P", "x");
         Write(s.path("outbox") + "/d.tmp", "x");
       },
       {"/held: missing, and this mailbox's state file records that it made them",
        "2 in outbox/ not delivered yet: nevrik outbox flush",
        "1 in outbox/failed/ can never be delivered"},
       [](Scene&, const Status& st) {
         EXPECT_EQ(st.Outbox, 2u);
         EXPECT_EQ(st.OutboxFailed, 1u);
         EXPECT_EQ(st.Held, 0u);
       }},
      {"keys in a git work tree", true, [](Scene& s) { ASSERT_TRUE(makeDir(s.m().dir + "/.git").ok()); },
       {"identity-file, ", "rotating-keys-dir, "}},
      {"an access-list sync pending", true,
       [](Scene& s) { Write(s.path("blocked"), testing::NewIdentity().Address().String() + "\n"); },
       {": the next send, recv, allow or block sends this mailbox's own"}},
      {"a bad line in allowed", true,
       [](Scene& s) {
         // The setting is changed on the mailbox in memory. The report repeats it as Admit even
         // though the file it relies on can't be read.
         s.m().policySet.Server = "allowed";
         Write(s.path("allowed"), "# mine\nnot an address\n");
       },
       {"whom this mailbox allows or blocks cannot be read"},
       [](Scene&, const Status& st) { EXPECT_EQ(st.Policy.Admit, "allowed"); }},
      {"a bad policy record", true,
       [](Scene& s) { s.Update([](Store& st) { return st.put(kBoxBucket, "policy", R"({"unknown":"maybe"})"); }); },
       {"the mailbox's policy cannot be read"},
       [](Scene&, const Status& st) { EXPECT_EQ(st.Policy.Unknown, "held"); }},
      {"a renewal pending", true,
       [](Scene& s) {
         // The clock moves before the new prekey is made, so its signing time is one hour after
         // the published one's. The item must name the later time, which shows that it speaks of
         // the new prekey.
         s.clock->Advance(1h);
         // Makes the next prekey locally without sending it, which leaves the state a renewal
         // would leave if it stopped before it was published.
         s.Locked([&] { return makePrekey(s.m(), Context::Background(), s.serial + 1, false).error(); });
       },
       {"a new prekey signed at " + protocol::FormatTime(KeysEpoch() + 1h) + " was never seen published"}},
      {"not made", true,
       [](Scene& s) {
         NotMade n;
         n.Serial = s.serial + 5;
         n.ReadAt = protocol::FormatTime(KeysEpoch());
         s.Update([&](Store& st) { return st.put(kBoxBucket, kNotMadeKey, json::Marshal(n)); });
       },
       {""},
       [](Scene& s, const Status& st) {
         ASSERT_TRUE(st.PrekeyNotMade.has_value());
         EXPECT_EQ(st.PrekeyNotMade->Serial, s.serial + 5);
         // The item is compared whole with the words the record gives for itself, so the report
         // can't drift from them. It is looked for at the end of the list.
         EXPECT_EQ(st.Attention.back(), st.PrekeyNotMade->Words());
       }},
      {"refusals of two codes", true,
       [](Scene& s) {
         // The refusals are stored under a single lock, and the first one that fails ends the loop
         // with its error.
         s.Locked([&]() -> Error {
           // Three refusals with two codes: the item must count messages, 3, but name each code
           // once, decrypt_error and then id_mismatch.
           for (const auto& [id, code] : {std::pair{kID1, "decrypt_error"}, {kID2, "id_mismatch"},
                                          {kID3, "decrypt_error"}}) {
             protocol::MessageInfo listed;
             listed.ID = id;
             listed.ReceivedAt = protocol::FormatTime(KeysEpoch());
             Refusal r;
             r.ID = id;
             r.Code = code;
             r.Reason = "no";
             const std::string bytes = "ciphertext";
             NEVRIK_TRY(keepRefused(s.m(), listed, AsBytes(bytes), r));
           }
           return Error();
         });
       },
       {"3 refused in refused/ (decrypt_error, id_mismatch): each failed a check"}},
      {"held messages", true,
       [](Scene& s) {
         // The report counts these files without needing a real message in them, so an empty JSON
         // object is enough here.
         Write(s.path("held") + "/" + kID1 + ".json", "{}");
         Write(s.path("held") + "/" + kID2 + ".json", "{}");
       },
       {"2 held in held/ from senders this mailbox has not allowed"},
       [](Scene&, const Status& st) {
         const std::string line = json::Marshal(st);
         EXPECT_NE(line.find(R"(nevrik peer allow \u003caddress\u003e delivers)"), std::string::npos) << line;
         EXPECT_EQ(line.find("<address>"), std::string::npos);
       }},
      {"owed and given-up callbacks", true,
       [](Scene& s) {
         Write(s.path("inbox") + "/" + kID2 + ".json", "{}");
         Write(s.path("inbox") + "/" + kID3 + ".json", "");  // empty: not listed
         // Three callbacks gave up, but just one is reported: kID1 has no file in inbox/, and the
         // file of kID3 is empty, which leaves kID2. The two owed records are counted as they
         // stand, so ExecPending is 2 although kID1 has no file.
         s.Update([&](Store& st) -> Error {
           NEVRIK_TRY(st.put(kOwedBucket, serialKey(1), kID1));
           NEVRIK_TRY(st.put(kOwedBucket, serialKey(2), kID2));
           NEVRIK_TRY(st.put(kGaveUpBucket, kID1, ""));  // its inbox/ file is gone
           NEVRIK_TRY(st.put(kGaveUpBucket, kID2, ""));
           return st.put(kGaveUpBucket, kID3, "");
         });
       },
       {"1 in inbox/ whose callback gave up, which nothing tries again (" + kID2 +
        "): nevrik inbox show <id> | <program>"},
       [](Scene&, const Status& st) {
         EXPECT_EQ(st.ExecPending, 2u);
         EXPECT_EQ(st.Failed, std::vector<std::string>{kID2});
         // Inbox counts both files, the empty one included, while Failed leaves that one out.
         EXPECT_EQ(st.Inbox, 2u);
       }},
      {"version notices", true,
       [](Scene& s) {
         // A mailbox of a process that heard no server: its lock keeps the
         // records as they are.
         s.k->Reopen(s.server->http_url());
         s.Update([&](Store& st) -> Error {
           // The deprecation and sunset records hold the client's version, a space and a time.
           // Using the mailbox's own version makes the notices apply to it; "latest" holds a bare
           // version, chosen far above it.
           NEVRIK_TRY(st.put(kBoxBucket, "deprecation", s.m().version + " 2026-02-01T00:00:00Z"));
           NEVRIK_TRY(st.put(kBoxBucket, "sunset", s.m().version + " 2027-01-01T00:00:00Z"));
           return st.put(kBoxBucket, "latest", "99.0.0");
         });
       },
       {"deprecated from 2026-02-01T00:00:00Z", "stops taking this client's version", "99.0.0 as the latest"}},
      {"a locked key due for renewal", true,
       [](Scene& s) {
         // Without the identity file there is no key to sign with, which the report calls "none".
         ASSERT_TRUE(removeIfExists(s.path("identity")).ok());
         // 25 hours is far inside the 8-day lifetime, so the prekey is due for renewal but has not
         // expired, and the item warns of a refusal still to come.
         s.clock->Advance(25h);
       },
       {"the prekey is due for renewal, which needs the identity's key, and the key is locked (none): senders are "
        "refused from "},
       [](Scene&, const Status& st) { EXPECT_EQ(st.IdentityKey, "none"); }},
      {"temporary files of stopped writes", true,
       [](Scene& s) {
         // Puts a file with a temporary name in the given directory and sets its age back, so the
         // 5-minute limit can be tried without waiting.
         auto temp = [&](const std::string& dir, std::chrono::seconds ago) {
           const std::string path = dir + "/.tmp-0123456789abcdef";
           Write(path, "x");
           ASSERT_TRUE(testing::SetAge(path, ago));
         };
         // The base directory and inbox/ each hold a file 10 minutes old, which makes the expected
         // 2. The one in outbox/ is 1 minute old and under the limit, and the one in sent/ lacks
         // the hexadecimal ending.
         temp(s.m().Path({}), 10min);
         temp(s.m().Path({"inbox"}), 10min);
         temp(s.m().Path({"outbox"}), 1min);  // a write that may still be running
         Write(s.m().Path({"sent", ".tmp-other"}), "x");  // not a name of ours
       },
       {"2 temporary files left by writes that were stopped, older than 5 minutes, in " + std::string()}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own server, mailbox and clock, so neither files nor advanced time pass
    // from one row to the next.
    Scene s(row.publish);
    row.make(s);
    // An assertion that fails inside a setup ends only that function. Without this check the row
    // would go on to judge a half-made mailbox.
    if (::testing::Test::HasFatalFailure()) return;
    // Taken after the setup, so a difference afterwards can come only from reading the status.
    const std::string before = ReadBytes(s.path("state"));
    Status st = s.Read();
    EXPECT_EQ(ReadBytes(s.path("state")), before);
    std::ostringstream got;
    for (const std::string& a : st.Attention) got << "  " << a << "\n";
    // The sizes must agree before the loop indexes both lists. On failure the whole attention list
    // is printed, which shows the extra or missing item.
    ASSERT_EQ(st.Attention.size(), row.items.size()) << got.str();
    for (size_t i = 0; i < row.items.size(); ++i)
      EXPECT_NE(st.Attention[i].find(row.items[i]), std::string::npos) << i << ": " << st.Attention[i];
    // Calling an empty std::function throws, and several rows give no check.
    if (row.check) row.check(s, st);
  }
}

// The base directory and the outbox's folders, open to others, are the
// refusal that names them and the chmod that mends them.
TEST(Status, AnOpenBaseOrOutboxIsRefused) {
  Scene s;
  // The folder for failed entries is made first so that the loop can open its mode like the other
  // two.
  ASSERT_TRUE(makeDir(s.m().Path({"outbox", "failed"})).ok());
  for (const std::string& dir : {s.m().Path({}), s.m().Path({"outbox"}), s.m().Path({"outbox", "failed"})}) {
    SCOPED_TRACE(dir);
    // 0770 gives the group write permission. The refusal must quote this mode and name this
    // directory.
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    Result<Status> st = ReadStatus(Context::Background(), s.m());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(As<FileRefused>(st.error()), nullptr);
    // A find result of 0 means that the message begins with this text, not merely that it contains
    // it.
    EXPECT_EQ(st.error().message().find("the mailbox's directory " + dir + " is writable by others (mode 0770)"), 0u)
        << st.error().message();
    EXPECT_NE(st.error().message().find("Run: chmod go-w \"" + dir + "\""), std::string::npos);
    // With this set the same directory, still at mode 0770, is accepted, which shows that the mode
    // alone caused the refusal.
    s.m().unsafeState = true;
    EXPECT_TRUE(ReadStatus(Context::Background(), s.m()).ok());
    s.m().unsafeState = false;
    // The mode is put back before the next round. Otherwise two directories would be open at once,
    // and the message might name the earlier one.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
}

// A working certificate signs messages only while more than 7 days remain.
TEST(Status, CertificateEnding) {
  Scene s;
  // A life of 7 days and 2 hours leaves the certificate about 2 hours in which it may still sign
  // messages, so the first report has nothing to point out.
  s.m().certLife = 7 * 24h + 2h;
  Partial<std::optional<protocol::Prekey>> p = RenewUnderCertificate(s.m(), Context::Background());
  ASSERT_TRUE(p.ok()) << p.error.message();
  Status st = s.Read();
  EXPECT_EQ(st.Signer, "certificate");
  // The certificate and the prekey renewed with it share one serial.
  EXPECT_EQ(st.CertificateSerial, st.PrekeySerial);
  // The first item is read only when the expectation fails, and then the list is not empty.
  EXPECT_TRUE(st.Attention.empty()) << st.Attention[0];
  Result<Time> end = protocol::ParseTime(st.CertificateNotAfter);
  ASSERT_TRUE(end.ok());

  // 7 days and 1 second remain here, which is still enough. At exactly 7 days, set next, the item
  // appears, so the limit itself already counts as too soon.
  s.clock->Set(*end - 7 * 24h - 1s);
  EXPECT_TRUE(s.Read().Attention.empty());
  s.clock->Set(*end - 7 * 24h);
  st = s.Read();
  ASSERT_EQ(st.Attention.size(), 1u);
  EXPECT_EQ(st.Attention[0], "the certificate ends at " + st.CertificateNotAfter +
                                 ", too soon to sign messages: sends are refused until nevrik recv or nevrik prekey "
                                 "renew renews it");
}

// The report's paths follow the layout and are absolute; a config file is
// named as given.
TEST(Status, Paths) {
  // Nothing needs to be published, since the paths come from the mailbox's layout and settings.
  Scene s(false);
  s.m().configFile = "relative/nevrik.toml";
  Status st = s.Read();
  EXPECT_EQ(st.Paths.at("config"), "relative/nevrik.toml");
  EXPECT_EQ(st.Paths.at("identity"), s.m().layout.IdentityFile);
  EXPECT_EQ(st.Paths.at("mail"), s.m().layout.Mail);
  EXPECT_EQ(st.Paths.at("held"), s.m().layout.Mail + "/held");
  // The config path is left out of this check because it is repeated as the caller gave it, here a
  // relative one.
  for (const auto& [name, p] : st.Paths)
    if (name != "config") {
      EXPECT_EQ(p[0], '/') << name;
    }
}

}  // namespace
}  // namespace nevrik::client
