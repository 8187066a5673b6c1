// nevrik init and addr end to end: the real program against the test
// server, every line read back by jq.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;
namespace fs = std::filesystem;

size_t Puts(e2e::World& w) {
  size_t n = 0;
  for (const testserver::LogEntry& e : w.server().Log()) n += e.method == "PUT";
  return n;
}

TEST(Init, MailboxLineAddrAndProfile) {
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  ASSERT_FALSE(a.address.empty());
  EXPECT_EQ(a.link, w.url() + "/to/" + a.address);
  EXPECT_TRUE(w.server().Mailbox(a.address).registered);

  e2e::Ran addr = w.Run(a, {"addr"});
  ASSERT_EQ(addr.status, 0) << addr.err;
  std::vector<std::string> lines = addr.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::Field(lines[0], "[.type, .address, .link, .detail] | @json"),
            "[\"mailbox\",\"" + a.address + "\",\"" + a.link + "\",null]");

  // The profile init wrote names every place in full and the server.
  e2e::Ran config = w.Run(a, {"config"});
  ASSERT_EQ(config.status, 0) << config.err;
  const std::string c = config.Lines().at(0);
  EXPECT_EQ(e2e::Field(c, ".values.server | .value + \" \" + .from"), w.url() + " file");
  EXPECT_EQ(e2e::Field(c, ".values.\"base-dir\" | .value + \" \" + .from"), a.base + " file");
  EXPECT_EQ(e2e::Field(c, ".values.\"rotating-keys-dir\" | .value + \" \" + .from"), a.keys + " file");

  // Again: the same line, nothing registered.
  w.server().ClearLog();
  e2e::Ran again = w.Run(a, {"init"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, addr.out);
  EXPECT_EQ(Puts(w), 0u);
}

TEST(Init, IdentityTypes) {
  e2e::World w;
  e2e::Box b = e2e::MakeMailbox(w, "b", {"ecdsa-sha2-nistp256"});
  ASSERT_FALSE(b.address.empty());
  e2e::Ran again = w.Run(b, {"init"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(e2e::Field(again.Lines().at(0), ".detail"), "null");
  std::unique_ptr<client::Mailbox> m = b.Open();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id->Type(), "ecdsa-sha2-nistp256");

  e2e::Home h = w.NewHome("h");
  w.server().ClearLog();
  e2e::Ran r = w.Run(h, {"init", "--server", w.url(), "--identity-type", "rsa"});
  EXPECT_EQ(r.status, 2);
  const std::string err = r.ErrLines().at(0);
  EXPECT_EQ(e2e::Field(err, ".type"), "usage_error");
  EXPECT_EQ(e2e::Field(err, ".detail"),
            "nevrik init makes an identity of the key type ssh-ed25519 or ecdsa-sha2-nistp256, and \"rsa\" is not "
            "one");
  EXPECT_FALSE(fs::exists(h.configFile()));
  EXPECT_EQ(Puts(w), 0u);
}

TEST(Init, RevocationFileNameRefusedBeforeAnyProfile) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");
  e2e::Ran r =
      w.Run(h, {"init", "--server", w.url()}, e2e::RunOptions().Env("NEVRIK_REVOCATION_FILE=~other/x"));
  EXPECT_EQ(r.status, 2);
  const std::string err = r.ErrLines().at(0);
  EXPECT_EQ(e2e::Field(err, ".type"), "config_error");
  EXPECT_EQ(e2e::Field(err, ".key"), "revocation-file");
  EXPECT_FALSE(fs::exists(h.configFile()));
  EXPECT_TRUE(w.server().Log().empty());
}

// On a registered mailbox, a new revocation file is written and nothing is
// sent; a relative name is the working directory's.
TEST(Init, RevocationFileFromTheEnvironment) {
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  const std::string cwd = w.root() + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(cwd));
  w.server().ClearLog();
  e2e::Ran r = w.Run(a, {"init"}, e2e::RunOptions().Env("NEVRIK_REVOCATION_FILE=rev.json").Cwd(cwd));
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((cwd + "/rev.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::RunCommand("cat " + testing::ShellQuote(cwd + "/rev.json")).output;
  EXPECT_EQ(e2e::Field(text.substr(0, text.size() - 1), ".identity | type"), "string");
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(Puts(w), 0u);

  // Not written over: refused before anything else.
  r = w.Run(a, {"init"}, e2e::RunOptions().Env("NEVRIK_REVOCATION_FILE=rev.json").Cwd(cwd));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is there already"), std::string::npos) << r.err;
}

TEST(Init, RestoreOnAMatchingState) {
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  w.server().ClearLog();
  e2e::Ran r = w.Run(a, {"init", "--restore"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(e2e::Field(lines[0], "[.type, .acknowledged, .detail] | @json"),
            "[\"restore\",false,\"this mailbox's state matches its prekeys: nothing to acknowledge, and nothing "
            "changed\"]");
  EXPECT_EQ(e2e::Field(lines[1], ".type"), "mailbox");
  EXPECT_EQ(Puts(w), 0u);
}

// A state lost beside its prekey files: every writer refuses with status 4
// until init --restore adopts them.
TEST(Init, RestoreRequiredThenAdopted) {
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  ASSERT_TRUE(fs::remove(a.base + "/state"));
  e2e::Ran refused = w.Run(a, {"init"});
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("restore_required"), std::string::npos) << refused.err;

  e2e::Ran r = w.Run(a, {"init", "--restore"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(e2e::Field(lines[0], ".acknowledged"), "true");
  EXPECT_NE(e2e::Field(lines[0], ".detail").value_or("").find("adopted 1 prekeys"), std::string::npos) << lines[0];
  EXPECT_EQ(e2e::Field(lines[1], ".address"), a.address);
}

// A state lost and its prekey file put back open to others, as a careless
// backup restores it: the file still counts, so the message waiting for it
// is neither refused nor acknowledged; the refusal names the file and its
// chmod, and once mended the restore adopts it and recv takes the message.
TEST(Init, APrekeyFilePutBackOpenToOthersKeepsTheMessage) {
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  e2e::Box b = e2e::MakeMailbox(w, "b");
  e2e::Ran sent = w.Run(a, {"send", b.address}, e2e::RunOptions().Input("after the restore"));
  ASSERT_EQ(sent.status, 0) << sent.err;

  ASSERT_TRUE(fs::remove(b.base + "/state"));
  std::vector<std::string> keys;
  for (const auto& e : fs::directory_iterator(b.keys + "/prekeys"))
    if (e.path().extension() == ".agekey") keys.push_back(e.path().string());
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(chmod(keys[0].c_str(), 0640), 0);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"recv"}, std::vector<std::string>{"init", "--restore"}}) {
    SCOPED_TRACE(args[0]);
    e2e::Ran r = w.Run(b, args);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("restore_required"), std::string::npos) << r.err;
    EXPECT_NE(e2e::Field(r.err, ".detail").value_or("").find("Run: chmod 600 \"" + keys[0] + "\""), std::string::npos)
        << r.err;
    EXPECT_EQ(w.server().Mailbox(b.address).messages, 1u);
  }

  ASSERT_EQ(chmod(keys[0].c_str(), 0600), 0);
  e2e::Ran r = w.Run(b, {"init", "--restore"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = w.Run(b, {"recv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(e2e::Field(lines[0], ".type"), "held");  // from a sender b has not allowed
}

TEST(Init, KeysInAGitWorkTreeAreWarnedOf) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");
  ASSERT_TRUE(fs::create_directory(h.dir + "/.git"));
  e2e::Ran r = w.Run(h, {"init", "--server", w.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string detail = e2e::Field(r.Lines().at(0), ".detail").value_or("");
  EXPECT_EQ(detail.rfind("identity-file, " + h.dataHome() + "/nevrik/default/identity, is inside the git work tree " +
                             h.dir + ": a private key must never be committed",
                         0),
            0u)
      << detail;
  EXPECT_NE(detail.find("; rotating-keys-dir, "), std::string::npos) << detail;
}

}  // namespace
}  // namespace nevrik::cmd
