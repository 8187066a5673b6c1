// The command line's side of unlocking the identity key: the passphrase
// callback (an askpass program, or the terminal with Ctrl-C wired to the
// run's interrupt), the counted askpass mode that serves ssh-add at most
// three passphrases, and the words of the agent commands' lines.  The
// commands themselves (agent start, agent add) are Cli's, in identitykey.cc.
//
//   int main(int argc, char** argv) {
//     if (auto [status, applies] = countedAskpassMain(argc, argv); applies) return status;
//     ...
//   }
#ifndef NEVRIK_CMD_NEVRIK_IDENTITYKEY_H_
#define NEVRIK_CMD_NEVRIK_IDENTITYKEY_H_

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::cmd {

// The user typed Ctrl-C at the prompt (askTerminal turns it into the run's
// interrupt; it goes no further).
inline constexpr Sentinel errInterrupted{"interrupted at the passphrase's prompt"};
// The terminal's end of input: Ctrl-D on an empty line, or the end of the file.
inline constexpr Sentinel errTerminalEnd{"the terminal's input ended"};
// The reader stopped because the run context ended.
inline constexpr Sentinel errReadAbandoned{"the read was left for the run's end"};

// The environment variables of the counted askpass mode, which agent add
// sets for ssh-add.
inline constexpr std::string_view kAskpassVar = "NEVRIK_ASKPASS";
inline constexpr std::string_view kAskpassTriesVar = "NEVRIK_ASKPASS_TRIES";
// How many asks the counted mode answers.
inline constexpr size_t kAskpassTries = 3;

// The askpass program's bound on what it prints.
inline constexpr size_t kAskpassOutputLimit = 64 * 1024;

// Runs the askpass program (looked up on PATH when it names no directory)
// with the prompt as its one argument; its output, less one trailing LF
// and then one CR, is the passphrase.  Failures wrap client::ErrNoPassphrase,
// but the run context's end, which ends the program (SIGTERM, then SIGKILL
// after grace) and is the error.
Result<crypto::SecretBuffer> askpass(const Context& ctx, const std::string& program, const std::string& prompt,
                                     std::chrono::milliseconds grace = std::chrono::seconds(5));

// Reads the terminal; wake turns readable when the run context ends.
using TerminalRead = std::function<Result<crypto::SecretBuffer>(int wake)>;
// Runs read until it answers or the context ends, and words the outcome:
// Ctrl-C calls interrupt and gives the context's error; the end of input or
// an empty line give client::ErrNoPassphrase; the context's end runs
// restore (its failure joined to the context's error).
Result<crypto::SecretBuffer> askTerminal(const Context& ctx, const std::function<void()>& interrupt,
                                         const TerminalRead& read, const std::function<Error()>& restore);
// Prompts on out and reads one line from in without echo, then gives the
// terminal (handle) its saved settings back, but when woken (the restore is
// then askTerminal's).
Result<crypto::SecretBuffer> readPassphrase(int in, int out, int handle, const termios& saved,
                                            std::string_view prompt, int wake);
// Closes the terminal's descriptors: once when both are the same.
void closeTerminal(int in, int out);
// Whether fd is an open terminal; a variable, so that tests can stand in.
extern std::function<bool(int fd)> isTerminal;

// The counted askpass mode: applies when NEVRIK_ASKPASS_TRIES is in the
// environment (even empty) and there is exactly one argument, the prompt.
// The status to exit with, and whether the mode applied.
struct CountedAskpass {
  int status = 0;
  bool applies = false;
};
CountedAskpass countedAskpassMain(int argc, const char* const* argv);
// One ask: a "." appended to the tries file, then, for the first three,
// the program run with its output as this process's; 0 and nothing printed
// past the third or when the file cannot be written; 1 when the program
// failed.
int countedAskpass(const std::string& tries_file, const std::string& program, const std::string& prompt);
// The tries file's size; 0 when it cannot be read.
size_t askedTimes(const std::string& tries_file);

// A word as a POSIX shell reads it: as it is when it is not empty and
// holds only safe characters, else between apostrophes.
std::string shellQuote(std::string_view text);
// "NAME=value ... program arguments", each part quoted: the command line
// the agent lines show (nothing is run through a shell).
std::string shellLine(const std::vector<std::string>& environment, std::string_view program,
                      const std::vector<std::string>& arguments);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_IDENTITYKEY_H_
