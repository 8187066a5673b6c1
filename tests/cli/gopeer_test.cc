// The common duration syntax and the boolean flag values against Go's own
// time.ParseDuration and strconv.ParseBool, on a table and on many texts
// built from the pieces where the rules have their edges.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/timefmt.h"
#include "cli/flags.h"
#include "support/testing.h"

namespace nevrik::cli {
namespace {

#ifdef NEVRIK_CLI_GOPEER

// Asks the Go peer one question per text; its answers, in order.
std::vector<std::string> AskGo(char kind, const std::vector<std::string>& texts) {
  testing::TempDir dir;
  std::string questions;
  for (const std::string& t : texts) {
    questions += kind;
    questions += ' ';
    // Hex keeps each question on one line whatever bytes the text holds, such as spaces or a lone
    // \xC2. The text 1s with kind d becomes "d 3173", and an empty text leaves nothing after the
    // space.
    questions += HexEncode(ByteSpan(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    questions += '\n';
  }
  dir.Write("questions", questions);
  std::string out;
  if (dir.Run(testing::ShellQuote(NEVRIK_CLI_GOPEER) + " < questions > answers", &out) != 0) {
    ADD_FAILURE() << out;
    // No answers at all: the callers compare sizes before they index, so their test stops there.
    return {};
  }
  std::vector<std::string> answers;
  std::string all = dir.Read("answers");
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    // An empty line is kept as an answer too, since answers are matched to texts by position
    // alone.
    answers.push_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return answers;
}

// Returns the table first, then `count` texts of 1 to `most` random pieces each. `pieces` must not
// be empty and `most` must be at least 1, or the ranges below are invalid.
std::vector<std::string> Texts(const std::vector<std::string>& table, const std::vector<std::string>& pieces,
                               size_t count, size_t most) {
  std::vector<std::string> texts = table;
  // The fixed seed gives the same texts on each run with the same standard library, so a mismatch
  // can be reproduced.
  std::mt19937 rng(20260101);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), length(1, most);
  for (size_t i = 0; i < count; ++i) {
    std::string t;
    for (size_t n = length(rng); n > 0; --n) t += pieces[piece(rng)];
    texts.push_back(std::move(t));
  }
  return texts;
}

TEST(GoPeer, ParseDurationAgrees) {
  // The long numbers sit on both sides of the signed 64-bit nanosecond range, whose negative end
  // reaches one further. Some pass it only as a sum of parts that fit, and 18446744073709551616 is
  // 2^64, which would wrap to 0 in unsigned arithmetic.
  const std::vector<std::string> table = {
      "", "0", "+0", "-0", "00", "0s", "1", ".", ".s", "-.s", "1.s", ".1s", "5.s", "1h1h", "1H", "1S", "1d",
      "9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns", "-9223372036854775809ns",
      "9223372036.854775807s", "9223372036.854775808s", "2562047h47m16.854775807s", "2562047h47m16.854775808s",
      "-2562047h47m16.854775808s", "2562048h", "0.3333333333333333333h", "1.0000000000000000000000000001s",
      "18446744073709551616ns", "1\xC2\xB5s", "1\xCE\xBCs", "1\xC2s", "+-1s", "--1s", "1s ", " 1s", "1e3s"};
  // Joined pieces land near the limit: 922337203685477580 followed by 5 and ns still fits,
  // followed by 9 it does not.
  const std::vector<std::string> pieces = {
      "0", "1", "5", "9", ".", "+", "-", "h", "m", "s", "ms", "us", "ns", "\xC2\xB5s", "\xCE\xBCs", "\xC2", " ",
      "d", "922337203685477580", "2562047", "00000000000000000000", "854775807", "99999999999"};
  const std::vector<std::string> texts = Texts(table, pieces, 20000, 7);
  const std::vector<std::string> answers = AskGo('d', texts);
  ASSERT_EQ(answers.size(), texts.size());
  size_t taken = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    Result<Duration> d = ParseDuration(texts[i]);
    // The peer's lines must have this very form, since whole strings are compared: "ok" and the
    // nanosecond count, or a bare "err".
    const std::string ours = d.ok() ? "ok " + std::to_string(d->count()) : "err";
    EXPECT_EQ(ours, answers[i]) << testing::ShellQuote(texts[i]);
    taken += d.ok();
  }
  // Without this, a generator that made nearly nothing but bad texts would pass with "err" on both
  // sides.
  EXPECT_GT(taken, 500u) << "the texts reach the paths that take";
}

TEST(GoPeer, ParseBoolAgrees) {
  const std::vector<std::string> table = {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false",
                                          "False", "tRUE", "yes", "", " true", "2", "on", "00", "truE"};
  const std::vector<std::string> pieces = {"t", "T", "r", "R", "u", "U", "e", "E", "f", "F", "a", "A",
                                           "l", "L", "s", "S", "0", "1", " ", "true", "false", "True"};
  // Five pieces are enough to spell "false" letter by letter, in mixed case too.
  const std::vector<std::string> texts = Texts(table, pieces, 5000, 5);
  const std::vector<std::string> answers = AskGo('b', texts);
  ASSERT_EQ(answers.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    bool v = false;
    // ParseBool runs before `v` is read, and `v` is used only when it returned true.
    const std::string ours = ParseBool(texts[i], &v) ? std::string("ok ") + (v ? "true" : "false") : "err";
    EXPECT_EQ(ours, answers[i]) << testing::ShellQuote(texts[i]);
  }
}

#else

// A build without the peer still shows a skipped test in its report instead of silently having
// none.
TEST(GoPeer, ParseDurationAgrees) { GTEST_SKIP() << "no go"; }

#endif

}  // namespace
}  // namespace nevrik::cli
