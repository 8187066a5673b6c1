// The README's own commands, read from README.md and run as it says, so
// that the front door and the program cannot drift apart.
//
// The tour: every block of the README that follows a "<!-- tour -->" line
// is a console block of "alice$ ..." and "bob$ ..." lines, each a command
// that person runs in a home of their own.  They run here in order, through
// bash with this build's nevrik first on PATH, against the test server:
// the README's server URL stands for the server's, and ALICE_ADDRESS,
// ALICE_LINK, BOB_ADDRESS and BOB_LINK for what each person's first init
// printed.  Each line must exit 0, and nevrik's own print only JSON lines; a line ending
// in " &" runs in the background until its block ends.  The install block
// (after "<!-- install -->") is run for its `cmake --install` line, against
// this build.
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/recv.h"
#include "protocol/envelope.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/testing.h"

namespace nevrik::testing::e2e {
namespace {

constexpr std::string_view kReadmeServer = "https://mail.example.org";

std::string ReadReadme() {
  std::ifstream in(std::string(NEVRIK_SOURCE_DIR) + "/README.md", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of each fenced block that follows a line reading marker.
std::vector<std::vector<std::string>> BlocksAfter(const std::string& text, std::string_view marker) {
  std::vector<std::vector<std::string>> blocks;
  std::istringstream in(text);
  enum { kOutside, kMarked, kInside } at = kOutside;
  for (std::string line; std::getline(in, line);) {
    if (at == kOutside) {
      if (line == marker) at = kMarked;
    } else if (at == kMarked) {
      if (line.rfind("```", 0) == 0) {
        blocks.emplace_back();
        at = kInside;
      } else if (!line.empty()) {
        ADD_FAILURE() << "README: no block right after " << marker << ", but: " << line;
        at = kOutside;
      }
    } else if (line.rfind("```", 0) == 0) {
      at = kOutside;
    } else {
      blocks.back().push_back(line);
    }
  }
  EXPECT_EQ(at, kOutside) << "README: a block after " << marker << " is not closed";
  return blocks;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The directory this build's nevrik is in, first on PATH.
RunOptions Shell() {
  RunOptions o;
  o.program = "/bin/bash";
  const std::string program = Program();
  const char* path = std::getenv("PATH");
  o.Env("PATH=" + program.substr(0, program.rfind('/')) + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  return o.Timeout(std::chrono::seconds(60));
}

TEST(Readme, TourRunsAsWritten) {
  const std::vector<std::vector<std::string>> blocks = BlocksAfter(ReadReadme(), "<!-- tour -->");
  ASSERT_FALSE(blocks.empty()) << "README: no tour";

  World w;
  std::map<std::string, Home> homes{{"alice", w.NewHome("alice")}, {"bob", w.NewHome("bob")}};
  std::map<std::string, std::string> names;  // ALICE_ADDRESS and the like
  size_t commands = 0;
  bool received = false;  // a foreground recv printed a "message" line

  for (const std::vector<std::string>& block : blocks) {
    struct Background {
      std::string who, command;
      Process process;
    };
    std::vector<Background> background;
    for (const std::string& line : block) {
      const size_t prompt = line.find("$ ");
      ASSERT_NE(prompt, std::string::npos) << "README: a tour line without a prompt: " << line;
      const std::string who = line.substr(0, prompt);
      ASSERT_TRUE(homes.count(who)) << "README: a tour line of nobody: " << line;
      std::string command = line.substr(prompt + 2);
      ReplaceAll(command, kReadmeServer, w.url());
      for (const auto& [name, value] : names) ReplaceAll(command, name, value);
      commands++;
      SCOPED_TRACE(line);

      if (command.size() > 2 && command.compare(command.size() - 2, 2, " &") == 0) {
        command.resize(command.size() - 2);
        background.push_back({who, command, w.Start(homes[who], {"-c", "exec " + command}, Shell())});
        // The lines after an agent start talk to its agent: they run once
        // its socket answers, as they would for a person who started it.
        if (command.find("agent start") != std::string::npos) {
          Process& agent = background.back().process;
          ASSERT_TRUE(agent.AwaitLines(1, nevrik::testing::Bound(std::chrono::seconds(10)))) << agent.Err();
          const std::string socket = Field(agent.Out().substr(0, agent.Out().find('\n')), ".socket").value_or("");
          ASSERT_TRUE(nevrik::testing::WaitUntil("the agent's socket at " + socket, [&] {
            struct stat st {};
            return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
          })) << agent.Err();
        }
        continue;
      }
      const Ran r = w.Run(homes[who], {"-c", command}, Shell());
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      // What nevrik prints is JSON lines; ssh-keygen and the shell say what they say.
      const bool nevrik = command.rfind("nevrik ", 0) == 0 || command.find("| nevrik ") != std::string::npos;
      if (!nevrik) continue;
      const std::vector<std::string> out = r.Lines();
      r.ErrLines();
      for (const std::string& l : out) received |= Field(l, ".type") == "message";

      // A person's first init names them for the lines after it.
      if (command.find(" init") != std::string::npos && command.find("--profile") == std::string::npos) {
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(Field(out.back(), ".type"), "mailbox") << r.out;
        std::string upper = who;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names[upper + "_ADDRESS"] = Field(out.back(), ".address").value_or("");
        names[upper + "_LINK"] = Field(out.back(), ".link").value_or("");
      }
    }

    // A follow in the background has delivered what its block sent once
    // its output holds a "message" line; SIGTERM then ends it with 0, as
    // the README says.  Anything else in the background (the agent) is
    // only stopped.
    for (Background& b : background) {
      SCOPED_TRACE(b.who + "$ " + b.command + " &");
      const bool follow = b.command.find("recv --follow") != std::string::npos;
      if (follow) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until && b.process.Out().find("\"type\":\"message\"") == std::string::npos)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      b.process.Signal(SIGTERM);
      const Ran r = b.process.Wait(std::chrono::seconds(30));
      EXPECT_FALSE(r.timed_out) << "still running 30 s after SIGTERM";
      if (follow) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\"type\":\"message\""), std::string::npos) << "no message within 30 s: " << r.out << r.err;
        // --exec's program got each "message" line on its standard input.
        std::ifstream kept(homes[b.who].dir + "/messages.jsonl");
        std::string first;
        EXPECT_TRUE(std::getline(kept, first)) << "the callback kept nothing";
        EXPECT_EQ(Field(first, ".type"), "message") << first;
      }
    }
  }
  EXPECT_TRUE(received) << "no recv of the tour printed a message";
  EXPECT_GE(commands, 10u);
}

// `nevrik refused list --help` sends the user to the README's table for
// what each code means: it has a row for every code a refusal can carry.
TEST(Readme, RefusalTableHasEveryCode) {
  const std::string text = ReadReadme();
  for (std::string_view code :
       {client::kDecryptError, protocol::kMalformedMessage, protocol::kInvalidEnvelope, protocol::kInvalidIdentity,
        protocol::kUnsupportedKeyType, protocol::kSenderMismatch, protocol::kInvalidSignature,
        protocol::kRecipientMismatch, protocol::kMessageExpired, protocol::kMessageNotYetValid,
        client::kSenderRevoked, client::kCertificateRevoked, client::kAlreadyReceived, client::kIDMismatch}) {
    EXPECT_NE(text.find("\n| " + std::string(code) + " | "), std::string::npos) << code;
  }
}

// The install line puts the program, and nothing of the test equipment,
// in <prefix>/bin, and the installed program runs.
TEST(Readme, InstallPutsOnlyTheProgramInBin) {
  const std::vector<std::vector<std::string>> blocks = BlocksAfter(ReadReadme(), "<!-- install -->");
  ASSERT_EQ(blocks.size(), 1u) << "README: one install block";
  std::string install;
  for (const std::string& line : blocks[0])
    if (line.rfind("cmake --install ", 0) == 0) install = line;
  ASSERT_FALSE(install.empty()) << "README: the install block has no cmake --install line";

  TempDir prefix;
  ReplaceAll(install, "build/release", ShellQuote(NEVRIK_BINARY_DIR));
  ReplaceAll(install, "~/.local", ShellQuote(prefix.path()));
  std::string output;
  ASSERT_EQ(prefix.Run(install + " > /dev/null", &output), 0) << install << "\n" << output;

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(prefix.path()))
    if (!e.is_directory()) files.push_back(std::filesystem::relative(e.path(), prefix.path()).string());
  EXPECT_EQ(files, std::vector<std::string>{"bin/nevrik"});

  ASSERT_EQ(prefix.Run("bin/nevrik version", &output), 0) << output;
  EXPECT_EQ(Field(output, ".type"), "version") << output;
}

}  // namespace
}  // namespace nevrik::testing::e2e
