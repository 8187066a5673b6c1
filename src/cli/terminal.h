// The controlling terminal, for a secret typed at it: /dev/tty opened
// read-write, raw mode without ISIG (Ctrl-C arrives as the byte 0x03, not as
// a signal), and a line reader of our own that echoes nothing.
//
//   Result<int> tty = OpenTerminal();
//   Result<termios> saved = MakeRaw(*tty);
//   Result<SecretRead> r = ReadSecretLine(*tty, *tty, "Passphrase: ", wake_fd);
//   Error restored = RestoreTerminal(*tty, *saved);     // on every path
//
// The reader polls the terminal beside a descriptor the caller's end makes
// readable (a run context's end), so nothing is left reading after it.
#ifndef NEVRIK_CLI_TERMINAL_H_
#define NEVRIK_CLI_TERMINAL_H_

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/secure.h"

namespace nevrik::cli {

// True when fd is open and a terminal.
bool IsTerminal(int fd);

// /dev/tty, read-write, close-on-exec, never made the controlling terminal.
Result<int> OpenTerminal();
// Puts the terminal in raw mode without ISIG; the settings it had.
Result<termios> MakeRaw(int fd);
// Gives the terminal back the settings MakeRaw returned.
Error RestoreTerminal(int fd, const termios& saved);

// The longest line kept; what is typed beyond it is dropped, as a terminal
// in canonical mode drops what does not fit its line.
inline constexpr size_t kMaxSecretLine = 4096;

// A line typed without echo, fed the terminal's bytes as they come.  Enter
// (CR or LF) ends the line; Backspace (DEL or BS) deletes the last
// character, Ctrl-U the whole line; Ctrl-D on an empty line is the end of
// input and elsewhere does nothing; Ctrl-C interrupts.  Escape sequences
// (arrow and function keys) and other control characters are dropped.
class SecretLineReader {
 public:
  enum class State { kReading, kLine, kEnd, kInterrupted };

  SecretLineReader() : buf_(kMaxSecretLine) {}

  // Reads bytes in order up to the one that ends the reading; how many it
  // used.  Once the state is no longer kReading it uses none.
  size_t Feed(ByteSpan bytes);
  State state() const { return state_; }
  // The line so far (the whole line once kLine).
  ByteSpan line() const { return buf_.span().first(len_); }
  // The line in a buffer of its own size; the reader's copy is wiped.
  crypto::SecretBuffer Take();

 private:
  enum class Escape { kNone, kStart, kCsi, kSs3 };
  void Backspace();

  crypto::SecretBuffer buf_;
  size_t len_ = 0;
  State state_ = State::kReading;
  Escape escape_ = Escape::kNone;
};

struct SecretRead {
  enum class Ended { kLine, kEnd, kInterrupted, kWoken };
  Ended ended = Ended::kEnd;
  crypto::SecretBuffer line;  // kLine only
};

// Writes prompt to out, then reads one line from in without echo.  The end
// of in is kEnd; wake (a descriptor, -1 none) turning readable is kWoken.
// A failed read or write is the error.
Result<SecretRead> ReadSecretLine(int in, int out, std::string_view prompt, int wake);

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_TERMINAL_H_
