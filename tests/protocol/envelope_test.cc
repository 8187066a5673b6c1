/*
 * Checks the envelope both ways: building one from text or JSON, writing it as wire text, and
 * reading it back for an expected sender and recipient. The tests share two fixed addresses, and
 * LineWith writes raw lines by hand so that malformed input can be fed to the reader. An envelope
 * needs a body before Marshal accepts it, and an identity as well before Line does.
 * OpenEnvelopeRecord reads a line without a clock, while OpenEnvelope also takes the time and
 * applies the age limits.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "statements.h"

namespace nevrik::protocol {
namespace {

using testing::At;
using testing::kNow;

// Fills every byte with b, so A(1) and A(2) differ throughout and a swapped sender and recipient
// shows up.
Address A(uint8_t b) {
  Address::Bytes bytes{};
  bytes.fill(b);
  return Address(bytes);
}

const Address kFrom = A(1);
const Address kTo = A(2);

// Records a failure but still returns an empty string, so a refused envelope is not dereferenced
// and the caller's comparison fails as well.
std::string BodyOf(const Result<Envelope>& e) {
  EXPECT_TRUE(e.ok()) << e.error().message();
  return e.ok() ? e->Body : std::string();
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. The result can
// therefore be null after a recorded failure.
const EnvelopeError* Refusal(const Error& err) {
  const EnvelopeError* e = As<EnvelopeError>(err);
  EXPECT_NE(e, nullptr) << err.message();
  return e;
}

TEST(EnvelopeTest, TextBodies) {
  // Body holds JSON text, not the caller's string: it gains quotes, while <, > and & stay as they
  // are.
  EXPECT_EQ(BodyOf(NewEnvelope("a<b>&c", kNow, kFrom, kTo)), R"("a<b>&c")");
  EXPECT_EQ(BodyOf(NewEnvelope("q\"\\\n\x01", kNow, kFrom, kTo)), R"("q\"\\\n\u0001")");
  Result<Envelope> sep = NewEnvelope("x\u2028y", kNow, kFrom, kTo);
  ASSERT_TRUE(sep.ok());
  EXPECT_NE(sep->Marshal()->find(R"("body":"x\u2028y")"), std::string::npos);
  EXPECT_TRUE(Is(NewEnvelope("bad \xff", kNow, kFrom, kTo).error(), ErrBodyNotUTF8));

  // With 999 ms, rounding to the nearest second would give kNow + 1 s and fail below.
  Result<Envelope> e = NewEnvelope("hi", kNow + std::chrono::milliseconds(999), kFrom, kTo);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->SentAt, kNow);  // truncated to the second
  EXPECT_EQ(e->From, kFrom);
  EXPECT_EQ(e->To, kTo);
  EXPECT_TRUE(IsMsgID(e->MsgID));
  EXPECT_TRUE(e->Identity.empty() && e->Subject.empty());
}

TEST(EnvelopeTest, JSONBodies) {
  EXPECT_EQ(BodyOf(NewJSONEnvelope("42", kNow, kFrom, kTo)), "42");
  EXPECT_EQ(BodyOf(NewJSONEnvelope(" \"s t\" ", kNow, kFrom, kTo)), R"("s t")");
  // Whitespace is dropped only outside strings, and numbers keep their spelling: 2.50e1 is not
  // rewritten as 25.
  EXPECT_EQ(BodyOf(NewJSONEnvelope("{ \"a\" : [1, 2.50e1] ,\n\t\"b\":\"x \\\" y\" }", kNow, kFrom, kTo)),
            R"({"a":[1,2.50e1],"b":"x \" y"})");
  // The depth limit from both sides: 31 nested arrays pass, and 32 are refused in the list below.
  EXPECT_TRUE(NewJSONEnvelope(std::string(31, '[') + std::string(31, ']'), kNow, kFrom, kTo).ok());
  // The other refusals are a repeated key, a number beyond a double's range (about 1.8e308), a
  // second value after the first, and empty input.
  for (const std::string& bad : {std::string(32, '[') + std::string(32, ']'), std::string(R"({"a":1,"a":2})"),
                                 std::string("1e400"), std::string("[1] 2"), std::string("")}) {
    EXPECT_TRUE(Is(NewJSONEnvelope(bad, kNow, kFrom, kTo).error(), ErrBodyNotJSON)) << bad;
  }
  Result<Envelope> sep = NewJSONEnvelope("[\"\u2029\"]", kNow, kFrom, kTo);
  EXPECT_NE(sep->Marshal()->find(R"("body":["\u2029"])"), std::string::npos);
}

TEST(EnvelopeTest, WireForm) {
  Envelope e;
  e.From = kFrom;
  e.To = kTo;
  e.SentAt = At("2025-01-02T03:04:05Z");
  e.MsgID = "00000000-0000-4000-8000-000000000000";
  // An empty Body can only mean that none was set, as no JSON value is written in zero characters.
  EXPECT_TRUE(Is(e.Marshal().error(), ErrNoBody));
  e.Body = R"({"k":"<&>"})";
  std::string head = R"({"v":1,"from":")" + kFrom.String() + R"(","to":")" + kTo.String() +
                     R"(","sent_at":"2025-01-02T03:04:05Z","msg_id":"00000000-0000-4000-8000-000000000000")";
  // Empty optional fields are left out, not written as empty strings. The comparison also fixes
  // the member order, and the JSON body is embedded without being quoted again.
  EXPECT_EQ(*e.Marshal(), head + R"(,"body":{"k":"<&>"}})");
  EXPECT_TRUE(Is(e.Line().error(), ErrNoSenderIdentity));

  e.Identity = "doc";
  e.Subject = "s<";
  e.Supersedes = "z";
  // The identity travels in base64, so doc becomes ZG9j. Line adds the LF that Marshal leaves off.
  EXPECT_EQ(*e.Line(), head + R"(,"identity":"ZG9j","body":{"k":"<&>"},"subject":"s<","supersedes":"z"})" + "\n");
  e.InReplyTo = "r";
  EXPECT_EQ(*e.Marshal(), head + R"(,"identity":"ZG9j","body":{"k":"<&>"},"subject":"s<","in_reply_to":"r",)" +
                              R"("supersedes":"z"})");

  // The clock passed in is the envelope's own SentAt, so its age is zero and the fixed date cannot
  // expire.
  Result<Envelope> back = OpenEnvelope(*e.Line(), e.SentAt, kFrom, kTo);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Body, e.Body);
  EXPECT_EQ(back->Identity, "doc");
  EXPECT_EQ(back->Subject, "s<");
  EXPECT_EQ(back->InReplyTo, "r");
  EXPECT_EQ(back->Supersedes, "z");
  EXPECT_EQ(back->MsgID, e.MsgID);
  EXPECT_EQ(back->SentAt, e.SentAt);
  EXPECT_EQ(*back->Marshal(), *e.Marshal());
}

TEST(EnvelopeTest, ALineIsMadeInOneAllocation) {
  // Grown past its first room, a line would be copied into room twice its
  // size: the body's escaped separators must be counted in.
  std::string seps = "\"";
  // Each step adds 4 bytes, the separator's 3 and a space, which the line writes as 7 because the
  // escape takes 6. The body goes from 400,002 bytes held to 700,002 on the line.
  for (int i = 0; i < 100000; ++i) seps += "\u2028 ";
  seps += "\"";
  // Taken by value, because the elements of a braced list are const and the loop sets two fields.
  for (Result<Envelope> e : {NewEnvelope(std::string(1u << 20, 'x'), kNow, kFrom, kTo),
                             NewJSONEnvelope(seps, kNow, kFrom, kTo)}) {
    ASSERT_TRUE(e.ok());
    e->Identity = "doc";
    e->Subject = "s\u2028\n";
    Result<std::string> line = e->Line();
    ASSERT_TRUE(line.ok());
    // Room reserved once stays near the line's size, with up to half as much again allowed as
    // slack. A line that had just outgrown its room and doubled it would be at nearly twice its
    // size.
    EXPECT_LT(line->capacity(), line->size() * 3 / 2) << line->size();
  }
}

TEST(EnvelopeTest, TheWriterOfALineLendsItsBody) {
  Result<Envelope> text = NewEnvelope("hi", kNow, kFrom, kTo);
  // A raw separator in a JSON body is escaped by the line: what it carries
  // is not the body the writer holds.
  Result<Envelope> sep = NewJSONEnvelope("\"x\u2028y\"", kNow, kFrom, kTo);
  ASSERT_TRUE(text.ok() && sep.ok());
  text->Identity = sep->Identity = "doc";
  // The reader may be given the body the writer still holds, and takes it over only when the line
  // opens and carries exactly that text. "ho" is as long as "hi", so comparing lengths would not
  // be enough. The last case has the matching body but the wrong sender, so held must survive the
  // refusal.
  const struct {
    std::string name;
    const Envelope& e;
    std::string held;
    Address from;
    bool opens, taken;
  } cases[] = {
      {"its own body", *text, text->Body, kFrom, true, true},
      {"another body", *text, R"("ho")", kFrom, true, false},
      {"an escaped separator", *sep, sep->Body, kFrom, true, false},
      {"a refused line", *text, text->Body, kTo, false, false},
  };
  for (const auto& c : cases) {
    const std::string line = *c.e.Line();
    // A copy, because a successful call may empty it and c.held is still needed for the
    // comparison.
    std::string held = c.held;
    Result<Envelope> got = OpenEnvelopeRecord(line, c.from, kTo, &held);
    ASSERT_EQ(got.ok(), c.opens) << c.name;
    EXPECT_EQ(held, c.taken ? "" : c.held) << c.name;
    if (!c.opens) continue;
    // Opened again without a held body, the line must give the same Body: lending may not change
    // the result.
    Result<Envelope> copied = OpenEnvelopeRecord(line, c.from, kTo);
    ASSERT_TRUE(copied.ok()) << c.name;
    EXPECT_EQ(got->Body, copied->Body) << c.name;
    EXPECT_EQ(*got->Line(), line) << c.name;
  }
}

TEST(EnvelopeTest, MsgIDs) {
  // Index 14 is the version digit and index 19 the variant digit, whose top two bits are 10, hence
  // 8, 9, a or b. If both were left random, one round would still pass 1 time in 64, so there are
  // 16.
  for (int i = 0; i < 16; ++i) {
    Result<std::string> id = NewMsgID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(IsMsgID(*id)) << *id;
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  }
  EXPECT_TRUE(IsMsgID("ffffffff-ffff-ffff-ffff-ffffffffffff"));  // the version bits are not checked
  // Refused in turn: upper case, 35 characters instead of 36, the right length with misplaced
  // hyphens, and a letter that is not hexadecimal.
  EXPECT_FALSE(IsMsgID("FFFFFFFF-ffff-ffff-ffff-ffffffffffff"));
  EXPECT_FALSE(IsMsgID("ffffffff-ffff-ffff-ffff-fffffffffff"));
  EXPECT_FALSE(IsMsgID("ffffffffffff-ffff-ffff-ffff-ffffffff"));
  EXPECT_FALSE(IsMsgID("gfffffff-ffff-ffff-ffff-ffffffffffff"));
}

// A line with the members given after a fixed valid head.
std::string LineWith(std::string_view v, std::string_view rest, std::string_view from = {}, std::string_view to = {}) {
  // from and to are raw JSON, so a case can pass null or a malformed string with its own quotes.
  // An empty view stands for the valid address.
  std::string f = from.empty() ? "\"" + kFrom.String() + "\"" : std::string(from);
  std::string t = to.empty() ? "\"" + kTo.String() + "\"" : std::string(to);
  return "{\"v\":" + std::string(v) + ",\"from\":" + f + ",\"to\":" + t + std::string(rest) + "}\n";
}

// Some lines carry two faults to fix which one is reported: the one without a body also has a bad
// sent_at. Version 1.0 is refused although it equals 1 as a number, so the spelling counts. A null
// from is not malformed but fails the sender check, as null reads as empty.
TEST(EnvelopeTest, OpenRefusesInOrder) {
  const std::string ok =
      R"(,"sent_at":"2025-06-01T12:00:00Z","msg_id":"00000000-0000-4000-8000-000000000000","body":1)";
  const struct {
    std::string line;
    std::string_view code;
    std::string why;
  } cases[] = {
      {"{\"body\":\"\xff\"}", kInvalidEnvelope, "the envelope is not UTF-8"},
      {R"({"body":1,"body":2})", kInvalidEnvelope, "the envelope has a key twice"},
      {"[1]", kInvalidEnvelope,
       "the envelope is not one JSON object as the protocol reads one: it is not a JSON object"},
      {LineWith("1", R"(,"sent_at":"x")"), kInvalidEnvelope, "the envelope has no body"},
      {LineWith("1", ok + R"(,"subject":5)"), kInvalidEnvelope,
       "the envelope is malformed: its subject is not what that field holds"},
      {LineWith("1", ok + R"(,"identity":"ZG9")"), kInvalidEnvelope,
       "the envelope is malformed: its identity is not what that field holds"},
      {LineWith("1", ok, R"("n_short")"), kInvalidEnvelope,
       "the envelope is malformed: its from is not what that field holds"},
      {LineWith("2", ok + R"(,"subject":5)"), kInvalidEnvelope,  // the fields come before the version
       "the envelope is malformed: its subject is not what that field holds"},
      {LineWith("1.0", ok), kInvalidEnvelope, "unknown envelope version: v is the JSON number 1"},
      {LineWith("2", ok), kInvalidEnvelope, "unknown envelope version: v is the JSON number 1"},
      {LineWith("null", ok), kInvalidEnvelope, "unknown envelope version: v is the JSON number 1"},
      {LineWith("1", ok, "\"" + kTo.String() + "\""), kSenderMismatch,
       "the envelope's from is not the address of the identity that signed it"},
      {LineWith("1", ok, "null"), kSenderMismatch,
       "the envelope's from is not the address of the identity that signed it"},
      {LineWith("1", ok, {}, "\"" + kFrom.String() + "\""), kRecipientMismatch,
       "the envelope's to is not this mailbox"},
      {LineWith("1", R"(,"sent_at":"2025-06-01T12:00:00Z","msg_id":"x","body":1)"), kInvalidEnvelope,
       "the envelope has no valid msg_id"},
      {LineWith("1", R"(,"msg_id":"00000000-0000-4000-8000-000000000000","body":1)"), kInvalidEnvelope,
       "the envelope's sent_at is not a UTC timestamp to the second, YYYY-MM-DDTHH:MM:SSZ"},
  };
  for (const auto& c : cases) {
    Result<Envelope> e = OpenEnvelopeRecord(c.line, kFrom, kTo);
    ASSERT_FALSE(e.ok()) << c.line;
    const EnvelopeError* r = Refusal(e.error());
    // Refusal only records its failure, so this stops the test before a null pointer is used.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code(), c.code) << c.line;
    EXPECT_EQ(r->Why(), c.why) << c.line;
    EXPECT_EQ(e.error().message(), c.why);
  }
  // Member names are read unescaped.
  Result<Envelope> escaped = OpenEnvelopeRecord(
      LineWith("1", R"(,"sent_at":"2025-06-01T12:00:00Z","\u006dsg_id":"00000000-0000-4000-8000-000000000000",)"
                    R"("\u0062ody":{"\u0061":{"b":{}},"c":1},"subj\u0065ct":"s")"),
      kFrom, kTo);
  ASSERT_TRUE(escaped.ok()) << escaped.error().message();
  EXPECT_EQ(escaped->Body, R"({"\u0061":{"b":{}},"c":1})");
  EXPECT_EQ(escaped->Subject, "s");
  // Unknown members are ignored; the LF is optional; null reads as empty.
  EXPECT_TRUE(OpenEnvelopeRecord(LineWith("1", ok + R"(,"x":{"y":[]},"subject":null)"), kFrom, kTo).ok());
  std::string no_lf = LineWith("1", ok);
  no_lf.pop_back();
  EXPECT_TRUE(OpenEnvelopeRecord(no_lf, kFrom, kTo).ok());
}

// The line's sent_at equals kNow, so each offset is the message's age. Both limits are inclusive:
// exactly 7 days old or 60 minutes ahead still opens, and one second more is refused, with a
// different code on each side.
TEST(EnvelopeTest, Clock) {
  const std::string line =
      LineWith("1", R"(,"sent_at":"2025-06-01T12:00:00Z","msg_id":"00000000-0000-4000-8000-000000000000","body":1)");
  const struct {
    Time now;
    std::string_view code;  // empty: opens
  } cases[] = {
      {kNow + std::chrono::days(7), {}},
      {kNow + std::chrono::days(7) + std::chrono::seconds(1), kMessageExpired},
      {kNow - std::chrono::minutes(60), {}},
      {kNow - std::chrono::minutes(60) - std::chrono::seconds(1), kMessageNotYetValid},
  };
  for (const auto& c : cases) {
    Result<Envelope> e = OpenEnvelope(line, c.now, kFrom, kTo);
    if (c.code.empty()) {
      EXPECT_TRUE(e.ok()) << e.error().message();
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(Refusal(e.error())->Code(), c.code);
    }
  }
  EXPECT_EQ(OpenEnvelope(line, kNow + std::chrono::days(8), kFrom, kTo).error().message(),
            "sent_at is older than 7 days");
  EXPECT_EQ(OpenEnvelope(line, kNow - std::chrono::hours(2), kFrom, kTo).error().message(),
            "sent_at is more than 60 minutes ahead of this machine's clock");
}

}  // namespace
}  // namespace nevrik::protocol
