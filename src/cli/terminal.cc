#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/syserror.h"
#include "cli/line.h"

namespace nevrik::cli {

namespace {

constexpr uint8_t kCtrlC = 0x03, kCtrlD = 0x04, kBackspace = 0x08, kCtrlU = 0x15, kEsc = 0x1b, kDel = 0x7f;

Error SetAttr(int fd, const termios& t) {
  while (tcsetattr(fd, TCSANOW, &t) != 0) {
    if (errno != EINTR) return SysError("set the terminal's settings", errno);
  }
  return {};
}

}  // namespace

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

Result<int> OpenTerminal() {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return SysError("open /dev/tty", errno, "/dev/tty");
  return fd;
}

Result<termios> MakeRaw(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return SysError("read the terminal's settings", errno);
  termios raw = saved;
  cfmakeraw(&raw);  // clears ISIG with ICANON, ECHO and IEXTEN: Ctrl-C is a byte
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  NEVRIK_TRY(SetAttr(fd, raw));
  return saved;
}

Error RestoreTerminal(int fd, const termios& saved) { return SetAttr(fd, saved); }

void SecretLineReader::Backspace() {
  // One character: a UTF-8 sequence's continuation bytes and its lead.
  while (len_ > 0 && (buf_[len_ - 1] & 0xc0) == 0x80) len_--;
  if (len_ > 0) len_--;
}

size_t SecretLineReader::Feed(ByteSpan bytes) {
  size_t used = 0;
  while (used < bytes.size() && state_ == State::kReading) {
    const uint8_t b = bytes[used++];
    // A control byte ends a sequence and keeps its own meaning, so that
    // Escape and then Enter still ends the line.
    const bool control = b < 0x20 || b == kDel;
    switch (escape_) {
      case Escape::kStart:
        escape_ = b == '[' ? Escape::kCsi : b == 'O' ? Escape::kSs3 : Escape::kNone;
        if (control) break;
        continue;
      case Escape::kCsi:
        // Parameters and intermediates (0x20-0x3f) until a final byte.
        if (b >= 0x20 && b <= 0x3f) continue;
        escape_ = Escape::kNone;
        if (control) break;
        continue;
      case Escape::kSs3:
        escape_ = Escape::kNone;
        if (control) break;
        continue;
      case Escape::kNone:
        break;
    }
    switch (b) {
      case '\r':
      case '\n':
        state_ = State::kLine;
        break;
      case kCtrlC:
        state_ = State::kInterrupted;
        break;
      case kCtrlD:
        if (len_ == 0) state_ = State::kEnd;
        break;
      case kBackspace:
      case kDel:
        Backspace();
        break;
      case kCtrlU:
        len_ = 0;
        break;
      case kEsc:
        escape_ = Escape::kStart;
        break;
      default:
        if (b >= 0x20 && len_ < buf_.size()) buf_[len_++] = b;
        break;
    }
  }
  return used;
}

crypto::SecretBuffer SecretLineReader::Take() {
  crypto::SecretBuffer out(line());
  crypto::Wipe(buf_.data(), buf_.size());
  len_ = 0;
  return out;
}

Result<SecretRead> ReadSecretLine(int in, int out, std::string_view prompt, int wake) {
  NEVRIK_TRY(WriteAll(out, prompt, "the terminal"));
  SecretLineReader reader;
  SecretRead result;
  // Bytes typed come a few at a time; what follows the line's end in one
  // read is dropped with the buffer.
  crypto::SecretArray<64> chunk;
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SysError("poll the terminal", errno);
    }
    if (wake >= 0 && fds[1].revents != 0) {
      result.ended = SecretRead::Ended::kWoken;
      return result;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = read(in, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SysError("read the terminal", errno);
    }
    if (n == 0) {
      result.ended = SecretRead::Ended::kEnd;
      return result;
    }
    reader.Feed(ByteSpan(chunk.data(), static_cast<size_t>(n)));
    switch (reader.state()) {
      case SecretLineReader::State::kReading:
        continue;
      case SecretLineReader::State::kLine:
        // Raw mode writes no carriage return of its own.
        NEVRIK_TRY(WriteAll(out, "\r\n", "the terminal"));
        result.ended = SecretRead::Ended::kLine;
        result.line = reader.Take();
        return result;
      case SecretLineReader::State::kEnd:
        result.ended = SecretRead::Ended::kEnd;
        return result;
      case SecretLineReader::State::kInterrupted:
        result.ended = SecretRead::Ended::kInterrupted;
        return result;
    }
  }
}

}  // namespace nevrik::cli
