// Every line these tests see is read back by jq, the reader a user's
// scripts would use: a line it refuses fails the test.
#ifndef NEVRIK_TESTS_SUPPORT_JQ_H_
#define NEVRIK_TESTS_SUPPORT_JQ_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/testing.h"

namespace nevrik::testing {

inline bool HaveJq() {
  static const bool have = RunCommand("jq --version").status == 0;
  return have;
}

// jq -j filter over the bytes; nothing when jq refuses them.
inline std::optional<std::string> Jq(std::string_view bytes, std::string_view filter) {
  TempDir dir;
  dir.Write("in", bytes);
  std::string out;
  if (dir.Run("jq -cj " + ShellQuote(filter) + " in", &out) != 0) return std::nullopt;
  return out;
}

// jq -rc filter over a stream of JSON lines, run once: what it printed for
// each, one entry per output line (strings raw, other values compact).
// Nothing when jq refuses any of the bytes.
inline std::optional<std::vector<std::string>> JqEach(std::string_view bytes, std::string_view filter) {
  std::optional<std::string> out = Jq(bytes, "(" + std::string(filter) + ") | tostring + \"\\n\"");
  if (!out) return std::nullopt;
  std::vector<std::string> each;
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    each.push_back(out->substr(start, end - start));
    start = end + 1;
  }
  return each;
}

// Each line of text is one JSON object that jq reads.
inline void ExpectLines(std::string_view text) {
  if (!HaveJq()) return;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string_view::npos) << "no line feed after: " << text.substr(start);
    std::string_view one = text.substr(start, end - start + 1);
    EXPECT_EQ(Jq(one, "type"), "object") << one;
    start = end + 1;
  }
}

}  // namespace nevrik::testing

#endif  // NEVRIK_TESTS_SUPPORT_JQ_H_
