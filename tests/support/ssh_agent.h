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
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/testing.h"

extern char** environ;

namespace nevrik::testing {

class SshAgent {
 public:
  // The socket and the log are dir/<name>.sock and dir/<name>.log.
  explicit SshAgent(const TempDir& dir, const std::string& name = "agent")
      : socket_(dir.File(name + ".sock")), log_(dir.File(name + ".log")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string prog = "ssh-agent", d = "-d", a = "-a";
    char* argv[] = {prog.data(), d.data(), a.data(), socket_.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ssh-agent", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    pid_ = pid;
    // Ready once its socket takes a connection (it exists a moment before
    // it listens); give up if the agent exits or takes too long.
    for (int i = 0; i < 500; ++i) {
      if (Listening()) return;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }
  ~SshAgent() { Stop(); }
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  bool running() const { return pid_ > 0; }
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
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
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
  pid_t pid_ = -1;
};

}  // namespace nevrik::testing

#endif  // NEVRIK_TESTS_SUPPORT_SSH_AGENT_H_
