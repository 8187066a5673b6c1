/*
 * Checks that HeaderCollector turns raw header lines into a status, a version and a set of fields,
 * and refuses malformed or oversized input with ErrBadHeader. Lines go in one at a time and in
 * order, since the collector judges each by what came before it: a status line first, then fields,
 * then the empty line that completes the block. Feed adds CR LF and stops at the first refusal;
 * tests that need another ending or a later state call Line themselves.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>

namespace nevrik::http {
namespace {

// Feeds the lines (each with its CR LF) and returns the first refusal.
Error Feed(HeaderCollector& c, std::initializer_list<std::string_view> lines) {
  for (std::string_view l : lines) {
    std::string line(l);
    line += "\r\n";
    if (Error e = c.Line(line); !e.ok()) return e;
  }
  return {};
}

TEST(HeaderCollector, InterimAnswersAreDropped) {
  HeaderCollector c;
  // The first empty line closes just the 103 block; the next status line starts afresh, so Link is
  // gone. The blanks around the ETag value are trimmed, its quotes kept.
  ASSERT_TRUE(Feed(c, {"HTTP/1.1 103 Early Hints", "Link: </a>", "", "HTTP/1.1 200 OK", "ETag:  \"t\" ",
                       "Set: 1", "set: 2", ""})
                  .ok());
  ASSERT_TRUE(c.complete());
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.version_major(), 1);
  EXPECT_EQ(c.version_minor(), 1);
  EXPECT_FALSE(c.headers().Has("Link"));
  EXPECT_EQ(c.headers().Get("etag"), "\"t\"");
  EXPECT_EQ(c.headers().Values("SET").size(), 2u);
  // Trailers after the block are ignored, even malformed ones.
  EXPECT_TRUE(c.Line("X-Trailer: a\r\n").ok());
  EXPECT_TRUE(c.Line("garbage\r\n").ok());
  EXPECT_FALSE(c.headers().Has("X-Trailer"));
}

TEST(HeaderCollector, VersionsAndFolding) {
  HeaderCollector h2;
  ASSERT_TRUE(Feed(h2, {"HTTP/2 304", "etag: x", ""}).ok());
  EXPECT_EQ(h2.status(), 304);
  EXPECT_EQ(h2.version_major(), 2);

  HeaderCollector fold;
  // The folded line is joined with a single space and its outer blanks go: "one" and "\t two  "
  // give "one two".
  ASSERT_TRUE(Feed(fold, {"HTTP/1.0 200", "A: one", "\t two  ", ""}).ok());
  EXPECT_EQ(fold.headers().Get("A"), "one two");
  EXPECT_EQ(fold.version_minor(), 0);

  // A bare LF ending is taken too.
  HeaderCollector lf;
  ASSERT_TRUE(lf.Line("HTTP/1.1 204 No Content\n").ok());
  ASSERT_TRUE(lf.Line("\n").ok());
  EXPECT_TRUE(lf.complete());
}

TEST(HeaderCollector, Refusals) {
  struct Case {
    // Owning strings, so that the first case can hold a NUL: its explicit length of 6 covers X,
    // colon, space, a, NUL and b.
    std::vector<std::string> lines;
  } cases[] = {
      {{"HTTP/1.1 200 OK", std::string("X: a\0b", 6)}},
      {{"HTTP/1.1 200 OK", "X: a\rb"}},
      {{"HTTP/1.1 200 OK", "NoColon"}},
      {{"HTTP/1.1 200 OK", "Bad Name: x"}},
      {{"HTTP/1.1 200 OK", ": x"}},
      {{"HTTP/1.1 200 OK", " continuation first"}},
      {{"X: before status"}},
      {{"HTTP/1.1 20 OK"}},
      {{"HTTP/1.1 099 Low"}},
      {{"HTTP/1.1 2000"}},
      {{"HTTP/x 200"}},
      {{"HTTP/1.1 200 O\rK"}},
  };
  for (const Case& c : cases) {
    HeaderCollector h;
    Error err;
    // The lines before the last set the state in which the last is judged.
    for (const std::string& l : c.lines) {
      err = h.Line(l + "\r\n");
      if (!err.ok()) break;
    }
    EXPECT_TRUE(Is(err, ErrBadHeader)) << c.lines.back();
  }
}

TEST(HeaderCollector, Bounds) {
  HeaderCollector many;
  ASSERT_TRUE(many.Line("HTTP/1.1 200 OK\r\n").ok());
  Error err;
  // Offers up to kMaxFields + 1 fields, as i starts at 0 and may equal the limit. Testing err in
  // the condition keeps the refusal from being overwritten.
  for (size_t i = 0; i <= HeaderCollector::kMaxFields && err.ok(); i++) err = many.Line("A: b\r\n");
  EXPECT_TRUE(Is(err, ErrBadHeader));

  HeaderCollector big;
  ASSERT_TRUE(big.Line("HTTP/1.1 200 OK\r\n").ok());
  // The value alone fills the block limit, so the name and line ending push this one field over
  // it.
  std::string line = "A: " + std::string(HeaderCollector::kMaxBlockBytes, 'x') + "\r\n";
  EXPECT_TRUE(Is(big.Line(line), ErrBadHeader));
}

}  // namespace
}  // namespace nevrik::http
