/*
 * Checks how errors compose: wrapping and joining build the message text, while Is and As search
 * the causes beneath it. Sentinels and typed records are found through the wrappers, and an error
 * made with Error::New is matched by identity, not by its words. Half and Quarter then carry
 * Result and NEVRIK_TRY through success and failure.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace nevrik {
namespace {

constexpr Sentinel ErrFirst{"first thing failed"};
constexpr Sentinel ErrSecond{"second thing failed"};

// The message leaves the cause out, so a match on the cause can only have come through Causes().
struct Problem final : ErrorValue {
  int status;
  Error cause;
  Problem(int s, Error c) : status(s), cause(std::move(c)) {}
  std::string Message() const override { return "server said " + std::to_string(status); }
  std::vector<Error> Causes() const override { return {cause}; }
};

TEST(Error, NoErrorIsEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Is(e, ErrFirst));
  // Wrapping success gives success, so a caller may wrap a result without testing it first.
  EXPECT_TRUE(Wrap("context", e).ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
}

TEST(Error, SentinelWordsAndWrapping) {
  Error bare = ErrFirst;
  EXPECT_EQ(bare.message(), "first thing failed");
  EXPECT_TRUE(Is(bare, ErrFirst));
  EXPECT_FALSE(Is(bare, ErrSecond));

  Error worded = WithWords(ErrFirst, "it was bad");
  EXPECT_EQ(worded.message(), "first thing failed: it was bad");
  EXPECT_TRUE(Is(worded, ErrFirst));

  Error wrapped = Wrap("reading the file", Wrap("opening", worded));
  EXPECT_EQ(wrapped.message(), "reading the file: opening: first thing failed: it was bad");
  EXPECT_TRUE(Is(wrapped, ErrFirst));
  EXPECT_FALSE(Is(wrapped, ErrSecond));
}

TEST(Error, SeveralCauses) {
  // The empty error in the middle must add neither words nor a stray separator.
  Error all = WrapAll("closing", {Error(ErrFirst), Error(), WithWords(ErrSecond, "x")});
  EXPECT_EQ(all.message(), "closing: first thing failed; second thing failed: x");
  EXPECT_TRUE(Is(all, ErrFirst));
  EXPECT_TRUE(Is(all, ErrSecond));

  Error joined = Join({Error(ErrFirst), Error(ErrSecond)});
  EXPECT_EQ(joined.message(), "first thing failed\nsecond thing failed");
  EXPECT_TRUE(Is(joined, ErrSecond));
}

TEST(Error, IdentityOfErrorsMadeOnce) {
  static const Error held = Error::New("the lock is held");
  // Same text as held but a separate error, so only the chain built on held may match it.
  Error other = Error::New("the lock is held");
  Error worded = WithWords(held, "after 120s");
  EXPECT_EQ(worded.message(), "the lock is held: after 120s");
  EXPECT_TRUE(Is(Wrap("opening", worded), held));
  EXPECT_FALSE(Is(Wrap("opening", other), held));
}

TEST(Error, TypedRecordsThroughTheChain) {
  Error e = Wrap("posting", MakeError<Problem>(503, Error(ErrSecond)));
  EXPECT_EQ(e.message(), "posting: server said 503");
  const Problem* p = As<Problem>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_TRUE(Is(e, ErrSecond));  // the record's own cause is searched too
  EXPECT_EQ(As<Problem>(Error(ErrFirst)), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return WithWords(ErrFirst, "odd");
  return v / 2;
}

Error Quarter(int v, int* out) {
  Result<int> h = Half(v);
  NEVRIK_TRY(h);
  Result<int> q = Half(*h);
  // Quarter(6) ends here: 6 halves to 3, 3 is odd, and the error is returned before *out is
  // written.
  NEVRIK_TRY(q);
  *out = *q;
  return {};
}

TEST(Result, ValueOrError) {
  int out = 0;
  EXPECT_TRUE(Quarter(8, &out).ok());
  EXPECT_EQ(out, 2);
  EXPECT_TRUE(Is(Quarter(6, &out), ErrFirst));
  Result<int> r = Half(3);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.value_or(7), 7);
}

}  // namespace
}  // namespace nevrik

namespace nevrik {
namespace {

TEST(Error, RewordedShowsItsTextAndKeepsTheCause) {
  Error e = Reworded("the prekey has not begun", WithWords(ErrFirst, "not yet"));
  EXPECT_EQ(e.message(), "the prekey has not begun");
  EXPECT_TRUE(Is(e, ErrFirst));
}

}  // namespace
}  // namespace nevrik
