/*
 * Checks how one-line JSON records are built and how they reach a descriptor. The encoding tests
 * compare exact bytes, and one hands lines to jq so that an independent parser confirms them. The
 * WriteAll tests use real pipes and texts larger than a pipe holds, with a second thread that
 * either drains the pipe or ends the context while the write waits. SIGPIPE's action belongs to
 * the whole process, so it is changed only around the write that needs it and then put back.
 */
#include "cli/line.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/syserror.h"
#include "cli/signals.h"
#include "support/testing.h"

namespace nevrik::cli {
namespace {

using namespace std::chrono_literals;

struct Receipt {
  std::string ID;
  uint64_t Size = 0;
  // Gives the keys and their order in the output; a Receipt is written the same way by value and
  // through a pointer.
  static constexpr auto JSONFields() {
    return json::Fields(json::Member("id", &Receipt::ID), json::Member("size", &Receipt::Size));
  }
};

TEST(Line, MembersAbsentNullRawOrValue) {
  const std::string kept = R"({"v":1,"body":"<b>"})";
  const std::vector<std::string> none;
  // An optional without a value drops its member, as does the null pointer below, while an empty
  // list is written as [] and an optional holding 0 as 0.
  const std::optional<std::vector<std::string>> no_list;
  const std::optional<std::string> no_text;
  const std::optional<uint64_t> zero = 0;
  const Receipt* no_record = nullptr;
  const Receipt receipt{"abc", 7};
  const std::map<std::string, int64_t> counts = {{"b", 2}, {"a", -1}};

  // Members keep the order of this list, but those of `counts` follow the map's sorted keys. An
  // empty text disappears only when wrapped in omit; the plain one at the end is written as "".
  // The 64-bit extremes must come out in full digits, never through a double.
  EXPECT_EQ(line({{"type", "sent"},
                  {"alias", omit("")},
                  {"name", omit("bob")},
                  {"envelope", raw(kept)},
                  {"reply", null()},
                  {"empty", none},
                  {"absent_list", no_list},
                  {"absent_text", no_text},
                  {"zero", zero},
                  {"record", no_record},
                  {"receipt", receipt},
                  {"receipt_ref", &receipt},
                  {"counts", counts},
                  {"fatal", true},
                  {"status", 429},
                  {"max", std::numeric_limits<uint64_t>::max()},
                  {"min", std::numeric_limits<int64_t>::min()},
                  {"text", std::string("")}}),
            R"({"type":"sent","name":"bob","envelope":{"v":1,"body":"<b>"},"reply":null,"empty":[],)"
            R"("zero":0,"receipt":{"id":"abc","size":7},"receipt_ref":{"id":"abc","size":7},)"
            R"("counts":{"a":-1,"b":2},"fatal":true,"status":429,"max":18446744073709551615,)"
            R"("min":-9223372036854775808,"text":""})"
            "\n");
  // Only line adds the newline; object returns the bare braces.
  EXPECT_EQ(object({}), "{}");
  EXPECT_EQ(object({{"a", omit("")}}), "{}");
}

TEST(Line, PlainEscapes) {
  const struct {
    // Both are std::string, some built with an explicit length, because a NUL byte would end a
    // plain literal early.
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a<b>&c")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {std::string("\x01\x1f\b\f\n\r\t", 7), R"("\u0001\u001f\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\"\\/", R"("\"\\/")"},
      {"\x7f", "\"\x7f\""},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Markup characters stay as they are, while U+2028 and U+2029 are escaped. Each bad byte becomes
  // one U+FFFD, so the three bytes of an encoded surrogate, \xED\xA0\x80, give three.
  for (const auto& c : cases) EXPECT_EQ(value(c.in), c.out) << c.in;
  EXPECT_EQ(value(Value()), "null");
  EXPECT_EQ(value(raw("[1, 2]")), "[1, 2]") << "raw bytes are spliced as they are";
}

// What the writer writes, jq reads back as the same text (bad bytes as U+FFFD).
TEST(Line, ReadBackByJq) {
  if (testing::RunCommand("command -v jq").status != 0) GTEST_SKIP() << "no jq";
  testing::TempDir dir;
  const struct {
    std::string in, decoded;
  } cases[] = {
      {"<script>&amp;", "<script>&amp;"},
      {"line\xE2\x80\xA8sep", "line\xE2\x80\xA8sep"},
      {std::string("c\x01\x1f\x7f\td", 6), std::string("c\x01\x1f\x7f\td", 6)},
      {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"q\"b\\", "q\"b\\"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    dir.Write("line", line({{"type", "error"}, {"detail", c.in}}));
    std::string out;
    // With -j jq prints the raw text and no newline, so the output can be compared whole.
    ASSERT_EQ(dir.Run("jq -j '.type + \"|\" + .detail' line", &out), 0) << out;
    EXPECT_EQ(out, "error|" + c.decoded);
  }
}

TEST(Line, Typed) {
  // The type goes in front of the members already there without looking at them, so an object with
  // its own type ends up with both. Input that has no members to keep, such as null, an array or a
  // lone brace, gives just the type.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", R"({"type":"status"})"},
      {"null", R"({"type":"status"})"},
      {"[1]", R"({"type":"status"})"},
      {"", R"({"type":"status"})"},
      {"{", R"({"type":"status"})"},
      {R"({"a":1})", R"({"type":"status","a":1})"},
      {R"({"type":"x"})", R"({"type":"status","type":"x"})"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(typed("status", json), want) << json;
}

TEST(Line, SecondsRoundUp) {
  // Rounding is towards positive infinity, so -1500ms is -1, not -2. Duration::max() is about
  // 9223372036.85 s and gives 9223372037; adding almost a second before dividing would overflow
  // there.
  const std::pair<Duration, int64_t> cases[] = {
      {0ns, 0},           {1ns, 1},          {1s, 1},          {1200ms, 2},
      {1s + 1ns, 2},      {-1500ms, -1},     {Duration::max(), 9223372037},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(cli::seconds(d), want) << d.count();
}

TEST(Line, WriteAllWholeOrAnError) {
  const std::string big(200000, 'x');  // more than a pipe holds: short writes
  // The empty pieces must neither end the write nor count as a write that made no progress.
  const std::string_view pieces[] = {"{", "", big, "", "}\n"};
  // Each form, whole through a pipe, and then the EPIPE of a closed one.
  const Context run = Context::Background();
  // The order matters: even entries write one text and odd ones the pieces, and the last two take
  // the context. `wants` and the trace text below rely on it.
  const std::function<Error(int)> writes[] = {
      [&](int fd) { return WriteAll(fd, big, "standard output"); },
      [&](int fd) { return WriteAll(fd, pieces, "standard output"); },
      [&](int fd) { return WriteAll(run, fd, big, "standard output"); },
      [&](int fd) { return WriteAll(run, fd, pieces, "standard output"); },
  };
  const std::string wants[] = {big, "{" + big + "}\n", big, "{" + big + "}\n"};
  for (size_t i = 0; i < std::size(writes); i++) {
    SCOPED_TRACE(std::string(i % 2 == 0 ? "one text" : "gathered") + (i < 2 ? "" : ", waiting on the run"));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    // The reader has to run during the write, which would otherwise block for good once the pipe
    // is full.
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(writes[i](p[1]).ok());
    // Closing the write end gives the reader its end of file; joining before this would hang.
    // `got` may be read only after the join.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(got, wants[i]);

    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    struct sigaction ignore {}, old {};
    // With the default action SIGPIPE would kill the test binary before the write could return
    // EPIPE.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    Error e = writes[i](p[1]);
    sigaction(SIGPIPE, &old, nullptr);
    close(p[1]);
    EXPECT_TRUE(IsErrno(e, EPIPE)) << e.message();
    // rfind from position 0 tests for a prefix: the message must start with what was being
    // written.
    EXPECT_EQ(e.message().rfind("writing standard output", 0), 0u) << e.message();
  }
}

// A write waiting on a reader that stopped reading ends with the run, its
// cause returned; a text the pipe takes at once goes out after the run's
// end too.
TEST(Line, AWriteToAStoppedReaderEndsWithTheRun) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before the write starts, so the success below shows that a write which
  // need not wait ignores it.
  cancel(Error(ErrInterrupted));
  EXPECT_TRUE(WriteAll(ctx, p[1], "fits\n", "standard output").ok());
  char buf[8] = {};
  // Takes the 5 bytes out again, so the pipe is empty for the large write.
  EXPECT_EQ(read(p[0], buf, sizeof buf), 5);

  auto [run, end] = WithCancel(Context::Background());
  std::thread ender([&end = end] {
    // Gives the write time to fill the pipe and wait. Should the end come first, the result is the
    // same, as the text can never fit.
    std::this_thread::sleep_for(50ms);
    end(Error(ErrInterrupted));
  });
  const std::string big(1 << 20, 'x');  // more than the pipe holds, never read
  Error e = WriteAll(run, p[1], big, "standard output");
  ender.join();
  EXPECT_TRUE(Is(e, ErrInterrupted)) << e.message();
  // The read end stays open until the write has returned; closed earlier, it would give EPIPE
  // instead of the context's cause.
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace nevrik::cli
