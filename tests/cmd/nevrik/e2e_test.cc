// The harness itself: a made mailbox is the program's default profile, and
// the program sees none of the test's own environment.
#include "support/e2e.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;

TEST(EndToEnd, MadeMailboxIsTheDefaultProfileInAnEnvironmentOfItsOwn) {
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  ASSERT_FALSE(a.address.empty());
  EXPECT_TRUE(w.server().Mailbox(a.address).registered);
  EXPECT_EQ(a.link, w.url() + "/to/" + a.address);

  testing::ScopedEnv profile("NEVRIK_PROFILE", "elsewhere");
  testing::ScopedEnv server("NEVRIK_SERVER_URL", "http://127.0.0.1:9");
  e2e::Ran r = w.Run(a, {"config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::Field(lines[0], ".file"), a.configFile());
  EXPECT_EQ(e2e::Field(lines[0], ".profile"), "default");
  EXPECT_EQ(e2e::Field(lines[0], ".values.\"base-dir\" | .value + \" \" + .from"), a.base + " file");
  EXPECT_EQ(e2e::Field(lines[0], ".values.server | .value + \" \" + .from"), w.url() + " file");

  // The mailbox opens in this process with the program's places.
  std::unique_ptr<client::Mailbox> m = a.Open();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Address()->String(), a.address);
}

// libcurl is opened only by a command that makes requests, ahead of its
// first request, and a failure is reported at that request: with a
// libcurl.so.4 that cannot be loaded first on the search path, the
// commands that read only local files run without the loader ever looking
// for it (LD_DEBUG lists every file it opens), a command that fails before
// its first request fails with its own error, and the first request ends
// the program as the loader would have ended it, with status 127 and the
// loader's words.
TEST(EndToEnd, LibcurlIsOpenedAtTheFirstRequest) {
  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  const std::string libs = w.root() + "/libs";
  ASSERT_EQ(::mkdir(libs.c_str(), 0700), 0);
  const int fd = ::open((libs + "/libcurl.so.4").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const e2e::RunOptions broken = e2e::RunOptions().Env("LD_LIBRARY_PATH=" + libs);
  const e2e::RunOptions traced = e2e::RunOptions().Env("LD_LIBRARY_PATH=" + libs).Env("LD_DEBUG=files");
  for (const std::vector<std::string>& local :
       {std::vector<std::string>{"version"}, {"inbox", "list"}, {"config"}, {"status"}, {"outbox", "flush"}}) {
    e2e::Ran r = w.Run(a, local, traced);
    EXPECT_EQ(r.status, 0) << local[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << local[0] << ": " << r.err;
  }
  e2e::Ran early = w.Run(a, {"send", "nosuchalias", w.root() + "/no-such-body"}, broken);
  EXPECT_EQ(early.status, 1) << early.out << early.err;
  EXPECT_EQ(early.err.find("libcurl"), std::string::npos) << early.err;
  e2e::Ran r = w.Run(a, {"recv"}, broken);
  EXPECT_EQ(r.status, 127) << r.out << r.err;
  EXPECT_NE(r.err.find("libcurl.so.4 could not be loaded"), std::string::npos) << r.err;
  EXPECT_EQ(w.Run(a, {"recv"}).status, 0);
}

TEST(EndToEnd, InputTimeOutAndSignals) {
  e2e::World w;
  e2e::Home h = w.NewHome("h");
  // A usage error reads no input and no config file.
  e2e::Ran r = w.Run(h, {"nosuch"}, e2e::RunOptions().Piped(std::string(1 << 20, 'x')));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(e2e::Field(r.ErrLines().at(0), ".type"), "usage_error");

  // A program that outlives its time is killed with its group.
  e2e::Ran slow = e2e::Process::Spawn(h, {"10"}, {}, "/bin/sleep").Wait(std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.signal, SIGKILL);
}

}  // namespace
}  // namespace nevrik::cmd
