// A real ssh-agent of the test's own: `ssh-agent -d -a <socket>` in the
// foreground, its debug log captured in a file beside the socket, ended by
// its pid when the fixture goes.
//
//   TempDir dir;
//   SshAgent agent(dir);
//   ASSERT_TRUE(agent.running()) << agent.Log();
//   RunResult r = agent.Run("ssh-add " + ShellQuote(dir.File("key")));
//   EXPECT_NE(agent.Log().find("(life: 600)"), std::string::npos);
#ifndef NEVRIK_TESTS_SUPPORT_SSH_AGENT_H_
#define NEVRIK_TESTS_SUPPORT_SSH_AGENT_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/testing.h"

namespace nevrik::testing {

class SshAgent {
 public:
  // The socket and the log are dir/<name>.sock and dir/<name>.log.
  explicit SshAgent(const TempDir& dir, const std::string& name = "agent")
      : socket_(dir.File(name + ".sock")), log_(dir.File(name + ".log")) {
    SpawnOptions o;
    o.out = Stdio::File(log_);
    o.err = Stdio::AsStdout();
    agent_ = ChildProcess::Start({"ssh-agent", "-d", "-a", socket_}, o);
    if (!agent_.started()) return;
    // Ready once its socket takes a connection (it exists a moment before
    // it listens); give up if the agent exits or takes too long.
    const auto until = std::chrono::steady_clock::now() + Bound(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < until) {
      if (Listening()) return;
      if (agent_.TryWait(std::chrono::milliseconds(10))) return;  // it ended: not running()
    }
    agent_.Kill();
  }
  ~SshAgent() { Stop(); }
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  bool running() const { return agent_.started(); }
  const std::string& socket() const { return socket_; }
  // A prefix for a simple command that talks to this agent.
  std::string Env() const { return "SSH_AUTH_SOCK=" + ShellQuote(socket_) + " "; }
  // A shell command line (lists and pipes too) run against this agent.
  RunResult Run(const std::string& command) const {
    return RunCommand("env " + Env() + "sh -c " + ShellQuote(command));
  }
  // What the agent has logged so far (it logs before it answers).
  std::string Log() const {
    std::ifstream f(log_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Ends the agent and waits for it.
  void Stop() {
    if (!agent_.started()) return;
    agent_.Signal(SIGTERM);
    (void)agent_.Wait("ssh-agent to end on SIGTERM", Bound(std::chrono::seconds(30)));
  }

 private:
  bool Listening() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

  std::string socket_;
  std::string log_;
  ChildProcess agent_;
};

}  // namespace nevrik::testing

#endif  // NEVRIK_TESTS_SUPPORT_SSH_AGENT_H_
