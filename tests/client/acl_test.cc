// The access-list sync against the test server, its answers scripted: what
// is sent when, what is kept, and the words of a failure.
#include "client/acl.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/senders.h"
#include "client/store.h"
#include "client/transport.h"
#include "client_testing.h"
#include "http/curl.h"
#include "json/record.h"
#include "server/server.h"
#include "served_testing.h"

namespace nevrik::client {
namespace {

using protocol::Address;
using testing::TempDir;

class ACLTest : public testing::ServedSuite<false> {
 protected:
  void SetUp() override {
    server_->ClearFaults();
    server_->ClearLog();
    m = MailboxAt(dir.path(), testing::NewIdentity());
    m->stall = true;
  }

  // The next n answers of route: this status and JSON body, or a problem.
  void Answer(std::string_view route, std::string body, uint64_t n = 1) {
    testserver::Fault f;
    f.route = std::string(route);
    f.count = n;
    f.status = 200;
    f.body = std::move(body);
    f.headers = {"Content-Type: application/json"};
    ASSERT_TRUE(server_->AddFault(f).ok());
  }
  void Problem(std::string_view route, std::string code, uint64_t n = 1) {
    testserver::Fault f;
    f.route = std::string(route);
    f.count = n;
    f.problem = std::move(code);
    ASSERT_TRUE(server_->AddFault(f).ok());
  }
  static std::string Doc(const protocol::ACL& acl) { return json::Marshal(protocol::Document(&acl)); }
  protocol::ACL Denying(std::vector<Address> deny) {
    protocol::ACL acl;
    acl.Allow.Any = true;
    acl.Deny = protocol::NewACLList(false, deny);
    return acl;
  }
  std::optional<std::string> Took() {
    std::optional<std::string> kept;
    EXPECT_TRUE(m->lockedDo(Context::Background(), [&]() -> Error {
                  return m->view([&](Store& s) -> Error {
                    kept = s.get("box", "acl");
                    return {};
                  });
                }).ok());
    return kept;
  }
  size_t Requests(std::string_view route) {
    size_t n = 0;
    for (const testserver::LogEntry& e : server_->Log()) n += e.route == route ? 1u : 0u;
    return n;
  }
  Error Sync() { return SyncACL(*m, Context::Background()); }

  TempDir dir;
  std::unique_ptr<Mailbox> m;
  Address b = testing::NewIdentity().Address(), c = testing::NewIdentity().Address();
};

TEST_F(ACLTest, SendsOnlyWhatDiffersFromTheListTaken) {
  // The open list, never taken: nothing to send.
  ASSERT_TRUE(Sync().ok());
  EXPECT_TRUE(server_->Log().empty());
  EXPECT_FALSE(Took());

  // A hand edit of blocked counts at the next call.
  ASSERT_TRUE(writeFile(m->Path({kBlocked}), b.String() + "\n").ok());
  Answer(testserver::kRoutePutACL, Doc(Denying({b})));
  Error e = Sync();
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(Requests(testserver::kRoutePutACL), 1u);
  EXPECT_EQ(Took(), Doc(Denying({b})));
  ASSERT_TRUE(Sync().ok());
  EXPECT_EQ(Requests(testserver::kRoutePutACL), 1u);

  // Policy "allowed": the allow list is the allowed file with the aliases.
  m->policySet.Server = "allowed";
  ASSERT_TRUE(writeFile(m->Path({kAliases}), "carl " + c.String() + "\n").ok());
  protocol::ACL only;
  only.Allow = protocol::NewACLList(false, std::vector<Address>{c});
  only.Deny = protocol::NewACLList(false, std::vector<Address>{b});
  Answer(testserver::kRoutePutACL, Doc(only));
  ASSERT_TRUE(Sync().ok());
  EXPECT_EQ(Took(), Doc(only));

  // A bad line fails the sync, naming it, before any request.
  ASSERT_TRUE(writeFile(m->Path({kBlocked}), "x\n").ok());
  server_->ClearLog();
  e = Sync();
  EXPECT_NE(e.message().find(m->Path({kBlocked}) + ", line 1"), std::string::npos) << e.message();
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(ACLTest, FailedPutsKeepTheListTaken) {
  ASSERT_TRUE(writeFile(m->Path({kBlocked}), b.String() + "\n").ok());
  const std::string neverTaken =
      "the server did not take this mailbox's ACL, sent where this mailbox's server holds no ACL this mailbox "
      "sent: it has taken none, or none since it registered the mailbox anew: ";

  // concurrent_modification is sent once more; twice fails with the answer.
  Problem(testserver::kRoutePutACL, "concurrent_modification");
  Answer(testserver::kRoutePutACL, Doc(Denying({b})));
  ASSERT_TRUE(Sync().ok());
  EXPECT_EQ(Requests(testserver::kRoutePutACL), 2u);

  ASSERT_TRUE(writeFile(m->Path({kBlocked}), b.String() + "\n" + c.String() + "\n").ok());
  struct Case {
    std::string name;
    std::function<void()> script;
    bool api;  // the server's answer is reachable
  } cases[] = {
      {"concurrent twice", [&] { Problem(testserver::kRoutePutACL, "concurrent_modification", 2); }, true},
      {"another echo", [&] { Answer(testserver::kRoutePutACL, Doc(Denying({b}))); }, false},
      {"not an ACL", [&] { Answer(testserver::kRoutePutACL, R"({"deny":[]})"); }, false},
      {"server error", [&] { Problem(testserver::kRoutePutACL, "unavailable"); }, true},
  };
  for (const Case& k : cases) {
    server_->ClearFaults();
    k.script();
    Error e = Sync();
    ASSERT_FALSE(e.ok()) << k.name;
    EXPECT_EQ(As<APIError>(e) != nullptr, k.api) << k.name << ": " << e.message();
    if (!k.api) {
      EXPECT_NE(As<RefusedError>(e), nullptr) << k.name;
    }
    EXPECT_TRUE(e.message().starts_with(
        "the server did not take this mailbox's ACL, sent where this mailbox's lists have changed since its "
        "server last took its ACL: "))
        << k.name << ": " << e.message();
    EXPECT_EQ(Took(), Doc(Denying({b}))) << k.name;
  }

  // With nothing taken, the words say so.
  server_->ClearFaults();
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
                 return m->update([](Store& s) { return s.del("box", "acl"); });
               }).ok());
  Problem(testserver::kRoutePutACL, "unavailable");
  Error e = Sync();
  EXPECT_TRUE(e.message().starts_with(neverTaken)) << e.message();
}

TEST_F(ACLTest, CheckAgainstTheHeldList) {
  ASSERT_TRUE(writeFile(m->Path({kBlocked}), b.String() + "\n").ok());
  const protocol::ACL want = Denying({b}), other = Denying({c});
  auto check = [&]() -> Result<bool> {
    Partial<bool> r = locked(Context::Background(), *m, [&] { return checkACL(*m, Context::Background()); });
    if (!r.ok()) return r.error;
    return r.value;
  };
  struct Case {
    std::string name;
    std::optional<std::string> held;  // the GET's answer; none: the GET fails
    bool replaced;
    size_t puts;
  } cases[] = {
      // The server holds the wanted list: recorded, no PUT.
      {"holds the wanted", Doc(want), false, 0},
      // Holds what was last taken but not the wanted: sent, not replaced.
      {"holds the taken", Doc(other), false, 1},
      // Holds a list neither wanted nor taken: replaced.
      {"holds another", Doc(Denying({b, c})), true, 1},
      // The GET fails: a plain sync.
      {"unread", std::nullopt, false, 1},
  };
  for (const Case& k : cases) {
    server_->ClearFaults();
    server_->ClearLog();
    ASSERT_TRUE(m->lockedDo(Context::Background(), [&] {
                   return keepTook(*m, other);
                 }).ok());
    if (k.held) {
      Answer(testserver::kRouteACL, *k.held);
    } else {
      Problem(testserver::kRouteACL, "unavailable");
    }
    Answer(testserver::kRoutePutACL, Doc(want));
    Result<bool> r = check();
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().message();
    EXPECT_EQ(*r, k.replaced) << k.name;
    EXPECT_EQ(Requests(testserver::kRoutePutACL), k.puts) << k.name;
    EXPECT_EQ(Took(), Doc(want)) << k.name;
  }
}

}  // namespace
}  // namespace nevrik::client
