/*
 * Gets the identity key's passphrase for the client, and runs stock ssh-agent and ssh-add for the
 * agent commands. Cli::passphrase uses the configured askpass program first, else the terminal,
 * where askTerminal runs readPassphrase beside a wake descriptor tied to the run's context. With
 * an askpass, agent add points SSH_ASKPASS back at this executable, so an ask by ssh-add starts a
 * new process that lands in countedAskpassMain. Those processes share the tries file, whose size
 * is the count; agent add reads it after ssh-add ends to tell a locked key from other failures, so
 * the file must last until then.
 */
#include "cmd/nevrik/identitykey.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/syserror.h"
#include "base/text.h"
#include "cli/duration.h"
#include "cli/line.h"
#include "cli/process.h"
#include "cli/terminal.h"
#include "cli/wake.h"
#include "client/identitykey.h"
#include "client/revocation.h"
#include "client/status.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "ssh/agent.h"

namespace nevrik::cmd {

namespace {

// shellQuote leaves a word bare only when each of its characters is in this set. Adding one that a
// shell treats specially, such as a space, $, * or ~, would make the printed commands mean
// something else when pasted.
constexpr std::string_view kShellSafe =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:=@+,%";

// Text of nothing but white space gives an empty view; npos is tested first because substr throws
// on a start past the end. The result points into the caller's string, which has to outlive it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The bytes are overwritten before clear, which sets the length but need not touch the old
// characters. Call it before shortening the string, since it covers only the current size.
void wipe(std::string& s) {
  crypto::Wipe(s.data(), s.size());
  s.clear();
}

Error noPassphrase(std::string words) { return WithWords(client::ErrNoPassphrase(), words); }

}  // namespace

std::function<bool(int fd)> isTerminal = [](int fd) { return cli::IsTerminal(fd); };

Result<crypto::SecretBuffer> askpass(const Context& ctx, const std::string& program, const std::string& prompt,
                                     std::chrono::milliseconds grace) {
  Result<std::string> found = cli::FindProgram(program);
  if (!found.ok()) return noPassphrase("the askpass program " + program + " ended with " + found.error().message());
  cli::Process p;
  p.program = *found;
  p.args = {prompt};
  p.out = cli::Output::Capture(kAskpassOutputLimit);
  p.kill = cli::Kill::kTerminate;
  p.group = true;  // a dialog it started ends with it
  p.grace = grace;
  cli::Outcome o = cli::RunProcess(ctx, p);
  // Runs on each return below, so the captured output is overwritten on failure as well as on
  // success. The SecretBuffer returned at the end is constructed before this destructor runs, so
  // pass still views intact bytes at that point.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wiped{o.out};
  // A program left waiting on a dialog nobody answers is ended with the run.
  if (o.contextEnded || ctx.Done()) return ctx.Cause();
  // Tested after the context's end: a program stopped with the run also ends badly, and would
  // otherwise be reported as a missing passphrase.
  if (!o.ok()) return noPassphrase("the askpass program " + program + " ended with " + o.words());
  // A cut output is refused, not used, since its first part would just be a wrong passphrase.
  if (o.outCut) {
    return noPassphrase("the askpass program " + program + " printed more than " +
                        std::to_string(kAskpassOutputLimit) + " bytes");
  }
  // Takes off one line ending and no more: "secret\r\n" gives "secret", while "secret\n\n" keeps
  // one LF and spaces at either end stay part of the passphrase.
  std::string_view pass = o.out;
  if (!pass.empty() && pass.back() == '\n') pass.remove_suffix(1);
  if (!pass.empty() && pass.back() == '\r') pass.remove_suffix(1);
  if (pass.empty()) return noPassphrase("the askpass program " + program + " printed none");
  return crypto::SecretBuffer(AsBytes(pass));
}

Result<crypto::SecretBuffer> askTerminal(const Context& ctx, const std::function<void()>& interrupt,
                                         const TerminalRead& read, const std::function<Error()>& restore) {
  // The context's end wakes the read beside the terminal.
  cli::ContextWake wake(ctx);
  if (wake.fd() < 0) return SysError("pipe", errno);
  Result<crypto::SecretBuffer> answer = read(wake.fd());
  wake.Stop();
  // Looked at before the answer, so a line that arrives just as the run ends is dropped and the
  // context's cause is returned. A read that gave errReadAbandoned is dealt with here too, which
  // is why it has no case below.
  if (ctx.Done()) {
    // A signal: the reader let go of the terminal without restoring it.
    if (Error e = restore(); !e.ok()) return WrapAll("the terminal's settings were not restored", {ctx.Cause(), e});
    return ctx.Cause();
  }
  if (!answer.ok()) {
    const Error& e = answer.error();
    // The call to interrupt has to come before ctx.Cause() is read, since it is what ends the run
    // and gives the context a cause.
    if (Is(e, errInterrupted)) {
      interrupt();
      return ctx.Cause();
    }
    if (Is(e, errTerminalEnd)) return client::ErrNoPassphrase();
    return Wrap("the passphrase was not read from the terminal", e);
  }
  if (answer->empty()) return client::ErrNoPassphrase();
  return answer;
}

Result<crypto::SecretBuffer> readPassphrase(int in, int out, int handle, const termios& saved,
                                            std::string_view prompt, int wake) {
  Result<cli::SecretRead> r = cli::ReadSecretLine(in, out, prompt, wake);
  if (r.ok() && r->ended == cli::SecretRead::Ended::kWoken) return Error(errReadAbandoned);
  // Done before the outcome is looked at, so a failed read, Ctrl-C and end of input get the saved
  // settings back too. Those outcomes take precedence over a failure to restore, which is returned
  // only when a line was read.
  Error restored = cli::RestoreTerminal(handle, saved);
  // Ends the prompt's line where no passphrase came, so that what is printed next starts on a line
  // of its own. A failed write is ignored, as e is the error the caller needs.
  auto failed = [&](Error e) -> Error {
    (void)cli::WriteAll(out, "\n", "the terminal");
    return e;
  };
  if (!r.ok()) return failed(r.error());
  switch (r->ended) {
    case cli::SecretRead::Ended::kInterrupted:
      return failed(errInterrupted);
    case cli::SecretRead::Ended::kEnd:
      return failed(errTerminalEnd);
    case cli::SecretRead::Ended::kWoken:
    case cli::SecretRead::Ended::kLine:
      break;
  }
  if (!restored.ok()) return restored;
  return std::move(r->line);
}

// Negative descriptors are skipped. Cli::passphrase passes one descriptor for both; closing it
// twice could close an unrelated file that had been given the same number in between.
void closeTerminal(int in, int out) {
  if (in >= 0) close(in);
  if (out >= 0 && out != in) close(out);
}

// Has to run before main reads its arguments, since ssh-add passes its prompt as argv[1], which
// would otherwise be taken for a command. A missing program variable is passed on as an empty
// name, not treated as the mode being off.
CountedAskpass countedAskpassMain(int argc, const char* const* argv) {
  const char* tries = getenv(std::string(kAskpassTriesVar).c_str());
  if (tries == nullptr || argc != 2) return {};
  const char* program = getenv(std::string(kAskpassVar).c_str());
  return {countedAskpass(tries, program == nullptr ? "" : program, argv[1]), true};
}

int countedAskpass(const std::string& tries_file, const std::string& program, const std::string& prompt) {
  // O_APPEND puts the mark of each ask at the file's end, and O_NOFOLLOW refuses a symbolic link
  // in its place. The first ask creates the file.
  Result<Fd> fd = OpenRegular(tries_file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600, "open");
  if (!fd.ok()) return 0;
  struct stat st {};
  // The mark is written before the size is read, so the size is this ask's own number: the third
  // ask sees 3 and runs the program, the fourth sees 4 and answers with nothing.
  bool counted = write(fd->get(), ".", 1) == 1 && fstat(fd->get(), &st) == 0;
  // Close stands on the left of && so that the file is closed even when counting has already
  // failed.
  counted = fd->Close().ok() && counted;
  // Past the third ask, or uncounted: an empty answer ends ssh-add's asking.
  if (!counted || st.st_size > static_cast<off_t>(kAskpassTries)) return 0;
  Result<std::string> found = cli::FindProgram(program);
  if (!found.ok()) return 1;
  cli::Process p;
  p.program = *found;
  p.args = {prompt};
  p.out = cli::Output::Fd(STDOUT_FILENO);
  // Without this, an askpass program that starts nevrik with one argument would enter the counted
  // mode again instead of running its command.
  p.env.unset = {std::string(kAskpassTriesVar)};
  // In ssh-add's process group, not one of its own: agent add's end
  // signals that group, and so this program and what it started.
  cli::Outcome o = cli::RunProcess(Context::Background(), p);
  return o.ok() ? 0 : 1;
}

// Counts the asks past the limit too: three answered and one refused give 4. When ssh-add never
// asked, the file was never made and the result is 0, which agent add relies on.
size_t askedTimes(const std::string& tries_file) {
  struct stat st {};
  if (stat(tries_file.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<size_t>(st.st_size);
}

std::string shellQuote(std::string_view text) {
  // The empty word is kept out of this shortcut, as printed bare it would vanish from the command
  // line; it comes out as two apostrophes.
  if (!text.empty() && text.find_first_not_of(kShellSafe) == std::string_view::npos) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // No escape works between apostrophes, so the quoted part is closed, an escaped apostrophe
      // added, and a new part opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shellLine(const std::vector<std::string>& environment, std::string_view program,
                      const std::vector<std::string>& arguments) {
  std::string out;
  auto word = [&](std::string_view w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  for (const std::string& entry : environment) {
    // Splits at the first '=', so A=b=c d gives the name A and the value b=c d, printed as A='b=c
    // d'. Only the value is quoted, because a shell takes the word as an assignment only with a
    // bare name. An entry with no '=' is printed as NAME=''.
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    word(std::string(name) + "=" + shellQuote(value));
  }
  word(shellQuote(program));
  for (const std::string& a : arguments) word(shellQuote(a));
  return out;
}

// ---- Cli's side ----

bool Cli::mayPrompt() const { return !(cfg && cfg->noPrompt) && isTerminal(stdin_fd); }

Result<std::string> Cli::agentSocket() const {
  if (!cfg || cfg->agent.empty()) return Error::New("no agent socket is set: --agent names one");
  return cfg->agent;
}

// An askpass program goes ahead of the no-prompt and terminal checks, so it serves a run with
// neither. A terminal that cannot be opened or switched to raw mode is reported as no passphrase,
// not as an error of its own.
Result<crypto::SecretBuffer> Cli::passphrase(const std::string& key_file) {
  const std::string prompt = "Enter passphrase for " + key_file + ": ";
  if (cfg && !cfg->askpass.empty()) return askpass(ctx, cfg->askpass, prompt);
  if (!mayPrompt()) return client::ErrNoPassphrase();
  if (ctx.Done()) return ctx.Cause();
  Result<int> tty = cli::OpenTerminal();
  if (!tty.ok()) return client::ErrNoPassphrase();
  Result<termios> saved = cli::MakeRaw(*tty);
  if (!saved.ok()) {
    closeTerminal(*tty, *tty);
    return client::ErrNoPassphrase();
  }
  say(cli::line({{"type", "waiting"},
                 {"reason", "passphrase"},
                 {"identity_file", key_file},
                 {"detail",
                  "waiting for the identity key's passphrase at the terminal: its key file has a passphrase, and "
                  "the mailbox's agent holds no key of it"}}));
  const int fd = *tty;
  // These are the settings from before MakeRaw. They are given back by readPassphrase when the
  // read ends by itself, or by the second lambda when the run's end cut it short.
  const termios settings = *saved;
  Result<crypto::SecretBuffer> pass = askTerminal(
      ctx, interrupt, [&](int wake) { return readPassphrase(fd, fd, fd, settings, prompt, wake); },
      [&]() -> Error {
        Error e = cli::RestoreTerminal(fd, settings);
        (void)cli::WriteAll(fd, "\n", "the terminal");
        return e;
      });
  // The reader polls beside the run's end, so nothing holds the terminal now.
  closeTerminal(fd, fd);
  return pass;
}

namespace {

// The socket's directory decides who may put a socket of their own in the
// agent's place, or take the agent's away: it is to be this user's, and
// written by no one else.  A directory that others may read is no harm:
// ssh-agent makes its socket 0600.
Error ownSocketDir(const std::string& dir) {
  struct stat st {};
  // stat follows symbolic links, so the owner and mode judged are those of the directory the path
  // leads to.
  if (stat(dir.c_str(), &st) != 0) return SysError("look at " + dir, errno, dir);
  if (st.st_uid != getuid()) {
    return Error::New("the agent's directory " + dir + " is owned by another user (uid " + std::to_string(st.st_uid) +
                      "), who could put a socket of their own in the agent's place: set the agent to a path in a "
                      "directory of your own");
  }
  // 022 holds the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves 020 and is
  // refused. The message masks with 07777 so that the sticky bit shows, as in 1777 for /tmp.
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777u);
    const std::string why = "the agent's directory " + dir + " is writable by others (mode " + mode +
                            "), who could put a socket of their own in the agent's place";
    // A sticky one (/tmp) is shared on purpose: taking its write away
    // would break it for everyone else.
    if ((st.st_mode & S_ISVTX) != 0) return Error::New(why + ": set the agent to a path in a directory of your own");
    return Error::New(why + ". Run: chmod go-w " + Quote(dir));
  }
  return {};
}

// Whether an agent answers at socket within two seconds.
bool agentAnswers(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since a zero byte must follow it; that byte comes
  // from addr being zeroed at its declaration.
  if (socket_path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool answered = false;
  // The connection alone counts as an answer: no agent request is sent.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    answered = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    // The connect may still be under way. poll waits up to 2000 ms for the socket to turn
    // writable, and SO_ERROR then tells how the connect ended, since a failed one wakes poll as
    // well.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    answered = poll(&p, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  close(fd);
  return answered;
}

// mkdir -p, each directory made 0700; those already there are left as they are.
Error makeDirs(const std::string& dir) {
  // Ends the recursion for a relative path: the parent of "run" is empty, and there is nothing to
  // make for it.
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("make the directory " + dir, ENOTDIR, dir);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // Parents are made first, as mkdir makes one level only. The comparison stops a path that is its
  // own parent, such as "/", from recursing for ever.
  if (parent != dir) NEVRIK_TRY(makeDirs(parent));
  if (mkdir(dir.c_str(), 0700) != 0) {
    // Another process may have made the directory since the stat above; its mode is then left
    // alone, as for one that was there from the start.
    if (errno == EEXIST) return {};
    return SysError("make the directory " + dir, errno, dir);
  }
  // 0700 whatever the umask took away.
  if (chmod(dir.c_str(), 0700) != 0) return SysError("make the directory " + dir, errno, dir);
  return {};
}

// A private temporary directory, removed with everything in it on every path.
class TempDir {
 public:
  static Result<std::unique_ptr<TempDir>> Make(std::string_view stem) {
    std::error_code ec;
    const std::filesystem::path in = std::filesystem::temp_directory_path(ec);
    if (ec) {
      const char* named = getenv("TMPDIR");
      const std::string dir = named != nullptr && *named != '\0' ? named : "/tmp";
      return SysError("find the temporary directory " + dir, ec.value(), dir);
    }
    std::string tmpl = (in / (std::string(stem) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place, which is why tmpl is a writable string, and makes the
    // directory 0700. The private constructor is reached only after this succeeds, so the
    // destructor removes nothing but a directory made here.
    if (mkdtemp(tmpl.data()) == nullptr) return SysError("make a temporary directory", errno, tmpl);
    return std::unique_ptr<TempDir>(new TempDir(std::move(tmpl)));
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Gives agent add a full path for SSH_ASKPASS. argv[0] would not do, since it may be a bare name
// or relative to another directory.
Result<std::string> ownExecutable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return SysError("find this program's executable file", ec.value(), "/proc/self/exe");
  return p.string();
}

constexpr std::string_view kAgentStartLong =
    "Run stock ssh-agent in the foreground at --agent's socket, as a service's\n"
    "unit runs it: ssh-agent -D -a <socket>. It prints an \"agent\" line with the line\n"
    "it runs first, makes the socket's directory, 0700, where it is missing, and\n"
    "removes a socket there that no agent answers on. It refuses a socket an agent\n"
    "already answers on. It sets no SSH_AUTH_SOCK: the shell's agent stays the\n"
    "shell's.";

// The 3 in this text is written out, not taken from kAskpassTries, so the two have to be changed
// together.
constexpr std::string_view kAgentAddLong =
    "Run stock ssh-add on the identity key file, against the socket --agent names,\n"
    "with the command's stdin: SSH_AUTH_SOCK=<socket> ssh-add <identity-file>.\n"
    "Without --askpass, ssh-add asks for the key's passphrase at the terminal and\n"
    "runs no askpass program (SSH_ASKPASS_REQUIRE=never); where the key file has a\n"
    "passphrase that ssh-add could not ask for, since stdin is no terminal or\n"
    "--no-prompt is set, agent add fails as \"identity_locked\" before ssh-add runs.\n"
    "With --askpass, ssh-add runs that\n"
    "program through nevrik (SSH_ASKPASS=<nevrik> SSH_ASKPASS_REQUIRE=force\n"
    "NEVRIK_ASKPASS=<program>), which gives ssh-add no passphrase after 3, as ssh's\n"
    "NumberOfPasswordPrompts does; where no passphrase the askpass program gave\n"
    "unlocked the key file, agent add fails as \"identity_locked\". Any other failure\n"
    "of ssh-add is said with what ssh-add wrote to stderr. A revoked mailbox, which signs\n"
    "nothing more, is refused before ssh-add runs. Before ssh-add runs, an\n"
    "\"agent_add\" line gives the command it runs. Once the agent holds the key, an\n"
    "\"agent_added\" line gives the mailbox's signer, as status names it.\n"
    "--lifetime is ssh-add -t: when it ends, the agent drops the key. While the\n"
    "agent lacks the key, and the key file has a passphrase, a mailbox whose\n"
    "identity signs neither sends nor receives, and a mailbox under a certificate\n"
    "renews nothing, but in a command run with --askpass or at a terminal.";

}  // namespace

std::unique_ptr<Command> Cli::agentGroup() {
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(agentStartCmd());
  commands.push_back(agentAddCmd());
  return group("agent", std::move(commands));
}

std::unique_ptr<Command> Cli::agentStartCmd() {
  return command(
      "start", "run ssh-agent at the mailbox's agent socket, until it is stopped", std::string(kAgentStartLong),
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::string> socket = agentSocket();
        if (!socket.ok()) return socket.error();
        // Comes before anything is made or removed: unlinking the socket of a running agent would
        // leave it alive but out of reach at its path.
        if (agentAnswers(*socket)) return Error::New("an agent already answers at " + *socket);
        const std::string socket_dir = std::filesystem::path(*socket).parent_path().string();
        NEVRIK_TRY(makeDirs(socket_dir));
        NEVRIK_TRY(ownSocketDir(socket_dir));
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link is refused as no socket instead of
        // being followed. A leftover socket has to go, because ssh-agent cannot bind to a path
        // that exists; ENOENT is the plain first start.
        if (lstat(socket->c_str(), &st) == 0) {
          if (!S_ISSOCK(st.st_mode)) {
            return Error::New(*socket +
                              " is no socket: the agent's path names a file, which agent start never removes; set "
                              "the agent to a path of its own");
          }
          if (unlink(socket->c_str()) != 0) return SysError("remove the stale socket " + *socket, errno, *socket);
        } else if (errno != ENOENT) {
          return SysError("look at " + *socket, errno, *socket);
        }
        const std::vector<std::string> args = {"-D", "-a", *socket};
        // Printed before ssh-agent is looked up, so the command is shown even when the program
        // turns out to be missing.
        NEVRIK_TRY(out(cli::line({{"type", "agent"}, {"socket", *socket}, {"command", shellLine({}, "ssh-agent", args)}})));
        Result<std::string> program = cli::FindProgram("ssh-agent");
        if (!program.ok()) return Wrap("ssh-agent ended", program.error());
        cli::Process p;
        p.program = *program;
        p.args = args;
        // SIGTERM first: ssh-agent removes its socket on it, not on SIGKILL.
        p.kill = cli::Kill::kTerminate;
        cli::Outcome o = cli::RunProcess(ctx, p);
        if (o.ok()) return {};
        return Wrap("ssh-agent ended", o.error());
      });
}

std::unique_ptr<Command> Cli::agentAddCmd() {
  // Both values are shared by the flag, the argument check and the handler, which run after this
  // function has returned; plain locals would be gone by then.
  auto lifetime = std::make_shared<std::string>();
  auto seconds = std::make_shared<int64_t>(0);
  auto c = command(
      "add [flags]", "load the identity's key into the mailbox's agent, with ssh-add", std::string(kAgentAddLong),
      // --lifetime is an argument: checked before any configuration is read.
      checked(nargs(0, 0),
              [lifetime, seconds](const Command& cmd, Args) -> Error {
                *seconds = 0;
                const cli::Flag* f = cmd.flags().Find("lifetime");
                if (f == nullptr || !f->given()) return {};
                Result<Duration> d = cli::parseTime(*lifetime);
                // Less than a second is refused because the cast below drops fractions: 500 ms
                // would become 0, which the handler takes as no lifetime, so the key would stay
                // loaded. 1500 ms becomes 1.
                if (!d.ok() || *d < std::chrono::seconds(1)) {
                  return wrong(cmd, cmd.Path() + " --lifetime takes a time of a second or more");
                }
                *seconds = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
                return {};
              }),
      [this, seconds](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
        if (!opened.ok()) return opened.error();
        client::Mailbox& m = **opened;
        Result<std::string> socket = agentSocket();
        if (!socket.ok()) return socket.error();
        Result<client::Status> facts = client::ReadStatus(ctx, m);
        if (!facts.ok()) return facts.error();
        if (facts->Revoked) return client::revokedError(*m.Address(), true);
        // ssh-add hands the key to whatever listens at the socket: another
        // user's listener is refused here, before it can be given anything.
        if (Result<std::shared_ptr<ssh::AgentConn>> conn = client::dialAgent(*socket); conn.ok()) {
          (*conn)->Close();
        } else if (Is(conn.error(), ssh::ErrAgentForeign)) {
          return conn.error();
        }
        const std::string key_file = m.Path({"identity"});

        // The same list is the child's added environment and part of the printed command, which
        // keeps the line true to what is run.
        std::vector<std::string> added = {"SSH_AUTH_SOCK=" + *socket};
        // Declared out here, not in the branch below, because the directory must last until
        // askedTimes has read the tries file; it is removed when the handler returns.
        std::unique_ptr<TempDir> tmp;
        std::string tries;
        const bool asks = cfg && !cfg->askpass.empty();
        if (asks) {
          Result<std::string> self = ownExecutable();
          if (!self.ok()) return self.error();
          Result<std::unique_ptr<TempDir>> made = TempDir::Make("nevrik-askpass");
          if (!made.ok()) return made.error();
          tmp = std::move(*made);
          tries = tmp->path() + "/tries";
          added.push_back("SSH_ASKPASS=" + *self);
          added.push_back("SSH_ASKPASS_REQUIRE=force");
          added.push_back(std::string(kAskpassVar) + "=" + cfg->askpass);
          added.push_back(std::string(kAskpassTriesVar) + "=" + tries);
        } else {
          // Only a key file known to have a passphrase is refused here; one without goes on even
          // where stdin is no terminal.
          if (facts->IdentityKey == "passphrase" && !mayPrompt()) {
            return MakeError<client::IdentityLockedError>(
                key_file, *socket,
                "without --askpass, agent add runs ssh-add only where stdin is a terminal and no-prompt is not "
                "set, since ssh-add asks for the key file's passphrase at the terminal");
          }
          added.push_back("SSH_ASKPASS_REQUIRE=never");
        }
        std::vector<std::string> args;
        // The option goes before the file: a lifetime of 90 seconds gives -t 90 and then the key
        // file.
        if (*seconds > 0) args = {"-t", std::to_string(*seconds)};
        args.push_back(key_file);
        NEVRIK_TRY(out(cli::line({{"type", "agent_add"},
                                  {"socket", *socket},
                                  {"identity_file", key_file},
                                  {"command", shellLine(added, "ssh-add", args)}})));

        cli::Outcome o;
        if (Result<std::string> program = cli::FindProgram("ssh-add"); program.ok()) {
          cli::Process p;
          p.program = *program;
          p.args = args;
          p.env.set = added;
          p.in = stdin_fd >= 0 ? cli::Input::Fd(stdin_fd) : cli::Input::Null();
          p.err = cli::Output::Capture(64 * 1024);
          p.kill = cli::Kill::kTerminate;
          // With the askpass, ssh-add never reads the terminal, and its
          // group holds the counted askpass and its program: the run's
          // end ends them all.  Without, it asks at the terminal, in the
          // foreground group.
          p.group = asks;
          o = cli::RunProcess(ctx, p);
        } else {
          // Stored in the outcome so that a missing ssh-add goes through the same failure branch
          // as one that ran and failed.
          o.startError = program.error();
        }
        if (!o.ok()) {
          // Stopped by the run's end (a signal), not by a wrong answer.
          if (o.contextEnded) return ctx.Cause();
          // One ask or more shows that ssh-add wanted a passphrase and got none that worked. With
          // no ask the cause lies elsewhere, and what ssh-add wrote to stderr is quoted instead.
          if (asks && askedTimes(tries) >= 1) {
            return MakeError<client::IdentityLockedError>(
                key_file, *socket,
                "the askpass program gave no passphrase that unlocked the key file, in at most " +
                    std::to_string(kAskpassTries) + " tries");
          }
          std::string_view said = trimSpace(o.err);
          if (!said.empty()) return Wrap("ssh-add did not load the key", WithWords(o.error(), said));
          return Wrap("ssh-add did not load the key", o.error());
        }
        // The status is read afresh, because ssh-add ending well does not by itself show that the
        // agent now holds this mailbox's key.
        Result<client::Status> after = client::ReadStatus(ctx, m);
        if (!after.ok()) return after.error();
        if (after->IdentityKey != "agent") {
          return Error::New("ssh-add ended, and the agent at " + *socket + " holds no key of this identity");
        }
        return out(cli::line({{"type", "agent_added"}, {"socket", *socket}, {"signer", after->Signer}}));
      });
  c->flags().Text("lifetime", lifetime.get(), "", "how long the agent keeps the key, as ssh-add -t: a `time`");
  // The flag was given a raw pointer into lifetime, so the command keeps a share of the owner for
  // as long as it exists itself.
  c->keep.push_back(lifetime);
  c->keep.push_back(seconds);
  return c;
}

}  // namespace nevrik::cmd
