/*
 * Checks hidden line input from the bottom up: first the key handling as pure byte processing,
 * then the blocking read over pipes, then the same read on a pseudo-terminal in raw mode.
 * SecretLineReader turns typed bytes into a line and a state, and ReadSecretLine wraps that in a
 * prompt, a line end and a wake descriptor. On a terminal MakeRaw must come first, and the
 * settings it returns go to RestoreTerminal at the end.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace nevrik::cli {
namespace {

using State = SecretLineReader::State;
using namespace std::string_literals;

std::string Text(ByteSpan b) { return std::string(AsText(b)); }

TEST(SecretLineReader, Keys) {
  // Ten bytes over the limit. They are dropped from the line but still taken, so used is the full
  // length plus one for the Enter.
  const std::string long_line(kMaxSecretLine + 10, 'x');
  struct Case {
    // The row with a zero byte needs its s suffix: a plain literal would stop there and type just
    // "a\tb".
    std::string typed;
    State state;
    std::string line;
    size_t used;  // bytes taken; the rest is left
  } cases[] = {
      {"secret\r", State::kLine, "secret", 7},
      {"secret\n", State::kLine, "secret", 7},
      {"sec\rret", State::kLine, "sec", 4},
      {"", State::kReading, "", 0},
      {"\r", State::kLine, "", 1},
      {"ab\x7f" "c\r", State::kLine, "ac", 5},
      {"ab\x08\x08\x08" "c\r", State::kLine, "c", 7},
      {"a\xc3\xa9\x7f\r", State::kLine, "a", 5},              // one character, two bytes
      {"\xe2\x82\xac\xc3\xa9\x7f\r", State::kLine, "\xe2\x82\xac", 7},
      {"abc\x15" "de\r", State::kLine, "de", 7},
      {"\x04" "after", State::kEnd, "", 1},                  // Ctrl-D on an empty line
      {"a\x04" "b\r", State::kLine, "ab", 4},                // elsewhere nothing
      {"ab\x15\x04", State::kEnd, "", 4},                    // emptied, then Ctrl-D
      {"ab\x03" "cd\r", State::kInterrupted, "ab", 3},
      {"\x03", State::kInterrupted, "", 1},
      {"a\x1b[Ab\r", State::kLine, "ab", 6},                 // arrow keys
      {"a\x1b[1;5Cb\r", State::kLine, "ab", 9},
      {"a\x1bOPb\r", State::kLine, "ab", 6},                 // F1
      {"a\x1b" "xb\r", State::kLine, "ab", 5},               // Alt-x
      {"\x1b[200~p\x01" "aste\x1b[201~\r", State::kLine, "paste", 19},  // bracketed paste
      {"a\tb\x00" "c\r"s, State::kLine, "abc", 6},           // other controls dropped
      {"a\x1b\rb", State::kLine, "a", 3},                    // Escape, then Enter
      {"a\x1b[1\x7f" "b\r", State::kLine, "b", 7},       // Backspace inside a sequence
      {long_line + "\r", State::kLine, long_line.substr(0, kMaxSecretLine), long_line.size() + 1},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: the same line.
    SecretLineReader whole;
    EXPECT_EQ(whole.Feed(AsBytes(c.typed)), c.used) << c.typed;
    EXPECT_EQ(whole.state(), c.state) << c.typed;
    EXPECT_EQ(Text(whole.line()), c.line) << c.typed;
    SecretLineReader bytewise;
    size_t used = 0;
    // Once the line has ended, Feed must take nothing more. For "sec\rret" the last three calls
    // add 0, and the sum stays 4.
    for (char ch : c.typed) used += bytewise.Feed(AsBytes(std::string_view(&ch, 1)));
    EXPECT_EQ(used, c.used) << c.typed;
    EXPECT_EQ(Text(bytewise.line()), c.line) << c.typed;
  }
  SecretLineReader r;
  r.Feed(AsBytes("pass\r"));
  crypto::SecretBuffer line = r.Take();
  EXPECT_EQ(Text(line.span()), "pass");
  EXPECT_TRUE(r.line().empty());
}

TEST(ReadSecretLine, PromptLineEndAndWake) {
  int in[2], out[2], wake[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(wake), 0);
  // Nine bytes, of which five make the line: p, w, a Backspace that removes the w, x and Enter,
  // hence "px".
  ASSERT_EQ(write(in[1], "pw\x7fx\rnext", 9), 9);
  Result<SecretRead> r = ReadSecretLine(in[0], out[1], "Passphrase: ", wake[0]);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ended, SecretRead::Ended::kLine);
  EXPECT_EQ(Text(r->line.span()), "px");
  char buf[64] = {};
  // Twelve bytes of prompt and two of line end.
  ASSERT_EQ(read(out[0], buf, sizeof buf), 14);
  EXPECT_EQ(std::string(buf), "Passphrase: \r\n");  // nothing typed is echoed

  // The wake descriptor ends a read that has nothing to read.
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  r = ReadSecretLine(in[0], out[1], "", wake[0]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ended, SecretRead::Ended::kWoken);

  // The end of the input, with and without a wake descriptor.
  close(in[1]);
  // With the write end closed the read meets the end of the input; -1 stands for no wake
  // descriptor.
  r = ReadSecretLine(in[0], out[1], "", -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ended, SecretRead::Ended::kEnd);
  for (int fd : {in[0], out[0], out[1], wake[0], wake[1]}) close(fd);
}

TEST(Terminal, RawModeWithoutSignalsThenRestored) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_FALSE(IsTerminal(-1));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  close(p[0]);
  close(p[1]);

  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  Result<termios> saved = MakeRaw(slave);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  // With ISIG off Ctrl-C is plain input, and with ICANON off the three bytes can be read though no
  // line end follows them.
  EXPECT_EQ(raw.c_lflag & (ISIG | ICANON | ECHO), 0u);
  // Ctrl-C arrives as a byte, and nothing is echoed.
  ASSERT_EQ(write(master, "ab\x03", 3), 3);
  Result<SecretRead> r = ReadSecretLine(slave, slave, "", -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ended, SecretRead::Ended::kInterrupted);
  ASSERT_TRUE(RestoreTerminal(slave, *saved).ok());
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  // Without O_NONBLOCK the read below would wait forever when nothing was echoed, which is the
  // outcome wanted.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[16];
  EXPECT_LT(read(master, buf, sizeof buf), 1);
  close(master);
  close(slave);
}

}  // namespace
}  // namespace nevrik::cli
