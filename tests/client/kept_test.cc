/*
 * Checks the one-line JSON form in which accepted envelopes lie in the inbox and held folders, and
 * the files and store records left by refused messages. The tests build an envelope from a fresh
 * sender to the mailbox's own address, turn it into its line, put that in a folder as a file named
 * by a 64-digit id, and read it back one at a time, as a list, or grouped by sender. The central
 * rule is that a line counts as kept when it is byte for byte what writing its envelope again
 * would give; a slower reader that does write it again serves as the reference. The refused tests
 * reuse the same mailbox fixture and add store records, which belong to a file by sharing its id.
 */
#include "client/kept.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/syserror.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/keyfile.h"
#include "client/mailbox.h"
#include "client/store.h"
#include "protocol/envelope.h"
#include "client_testing.h"

namespace nevrik::client {
namespace {

using testing::TempDir;

// Most entries stand in pairs on the two sides of a range's edge, so a bound that is off by one
// shows up: U+200A is left alone and U+200B is escaped, U+206F is escaped and U+2070 is not.
// U+0000 to U+001F answer false because a JSON writer has to escape them anyway, so they need no
// second rule here.
TEST(Escaped, RangeEdges) {
  struct Case {
    char32_t rune;
    bool unseen;
  } cases[] = {
      {0x0000, false},  {0x001F, false},  {0x007E, false},  {0x007F, true},   {0x0085, true},
      {0x009F, true},   {0x00A0, false},  {0x00AD, true},   {0x034F, true},   {0x061C, true},
      {0x115F, true},   {0x1160, true},   {0x1161, false},  {0x17B5, true},   {0x180E, true},
      {0x200A, false},  {0x200B, true},   {0x200F, true},   {0x2010, false},  {0x2028, true},
      {0x2029, true},   {0x202A, true},   {0x202E, true},   {0x202F, false},  {0x2060, true},
      {0x206F, true},   {0x2070, false},  {0x3164, true},   {0xFE0F, true},   {0xFEFF, true},
      {0xFFA0, true},   {0xFFEF, false},  {0xFFF0, true},   {0xFFFB, true},   {0xFFFC, false},
      {0xFFFD, false},  {0x1BCA3, true},  {0x1BCA4, false}, {0x1D173, true},  {0x1D17A, true},
      {0x1F600, false}, {0xE0000, true},  {0xE0FFF, true},  {0xE1000, false}, {0x10FFFF, false},
  };
  // The cast makes the failure message print the rune as a hex number; a char32_t has no usable
  // character output on a narrow stream.
  for (const Case& c : cases) EXPECT_EQ(escaped(c.rune), c.unseen) << std::hex << static_cast<uint32_t>(c.rune);
}

TEST(EscapeUnseen, RewritesOnlyUnseenRunes) {
  // Where a letter that is also a hex digit follows a \x escape, the literal is split in two,
  // since \x8Bb would otherwise be read as one longer escape.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain <&> \"text\"\\n", "plain <&> \"text\"\\n"},
      {"a\xE2\x80\x8B" "b", "a\\u200bb"},            // zero-width space
      {"\x7F", "\\u007f"},                           // delete
      {"\xC2\x85", "\\u0085"},                       // next line
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},  // separators
      {"\xEF\xBB\xBF", "\\ufeff"},                   // byte order mark
      {"\xF3\xA0\x81\x81", "\\udb40\\udc41"},        // tag letter A, as a surrogate pair
      {"\xF0\x9D\x85\xB3", "\\ud834\\udd73"},        // musical format character
      {"\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"},  // seen runes copied
      {"\xFF", "\xEF\xBF\xBD"},                      // not UTF-8
      {"\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // cut short: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const Case& c : cases) {
    // Passes a view of text that stays with the caller; the second call passes a temporary string,
    // which picks the form allowed to return its argument.
    EXPECT_EQ(escapeUnseen(c.in), c.out) << c.in;
    // The form that may hand its text back rewrites the same way.
    EXPECT_EQ(escapeUnseen(std::string(c.in)), c.out) << c.in;
  }
  // The same inside long runs below U+007F, at every place in two steps
  // of sixty-four bytes and the blocks of sixteen after them: what is
  // passed over a step or a block at a time is looked at as closely.
  for (const Case& c : cases) {
    // The offsets run from 0 to 144, which is two steps of 64 and one block of 16, so each case
    // begins at every position within a step and within a block and also straddles their borders.
    for (size_t before = 0; before < 145; ++before) {
      // The filler is ASCII on both sides and the tail has at least one byte, so it cannot
      // complete a sequence that was cut short: \xE2\x80 followed by z must still give two
      // replacements.
      const std::string head(before, 'a'), tail(145 - before, 'z');
      const std::string in = head + std::string(c.in) + tail, out = head + std::string(c.out) + tail;
      EXPECT_EQ(escapeUnseen(in), out) << c.in << " after " << before;
      EXPECT_EQ(escapeUnseen(std::string(in)), out) << c.in << " after " << before;
    }
  }
}

// The rejected ids each break one rule: 63 or 65 digits, an upper-case digit, a letter just past
// f, and no text at all.
TEST(IsID, OnlyLowercaseHexOf64) {
  const std::string id(64, 'a');
  EXPECT_TRUE(IsID(id));
  EXPECT_TRUE(IsID(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(IsID(id.substr(1)));
  EXPECT_FALSE(IsID(id + "a"));
  EXPECT_FALSE(IsID(std::string(63, 'a') + "A"));
  EXPECT_FALSE(IsID(std::string(63, 'a') + "g"));
  EXPECT_FALSE(IsID(""));
}

// Gives each test a new mailbox in its own directory, with an identity set directly on the object,
// and a sender the mailbox has not been told about. The helpers turn text into an envelope, an
// envelope into its line, and a line into a file in one of the mailbox's folders.
class KeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = testing::MustMailbox(dir.path());
    protocol::Identity mine = testing::NewIdentity();
    // The address has to be taken before the identity is moved into the mailbox on the next line,
    // as a moved-from identity can no longer be relied on to give it.
    own = mine.Address();
    m->setIdentityForTest(std::move(mine));
  }

  // The default time is 2026-01-01T00:00:00Z, which later tests look for as text in the line. The
  // helper returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  protocol::Envelope Envelope(std::string_view text, int64_t sent = 1767225600) {
    Result<protocol::Envelope> e = protocol::NewEnvelope(text, FromUnixSeconds(sent), sender.Address(), own);
    EXPECT_TRUE(e.ok());
    // A non-empty identity is set on purpose: a kept line must not carry one, so every line made
    // from these envelopes also depends on its being dropped.
    e->Identity = "the sender's identity document";
    return *e;
  }

  std::string Line(const protocol::Envelope& e) {
    Result<std::string> line = keptLineOf(e);
    EXPECT_TRUE(line.ok());
    return *line;
  }

  // Writes a file into a kept folder, made first.
  void Put(std::string_view folder, std::string_view name, std::string_view data) {
    const std::string where = m->Path({folder});
    // A failed ASSERT returns from this helper alone; the calling test goes on and fails at its
    // own checks.
    ASSERT_TRUE(makeDir(where).ok());
    ASSERT_TRUE(writeFile(where + "/" + std::string(name), data).ok());
  }

  // Sets access and modification time to the same whole second, so that tests can decide the order
  // of files whose messages were sent at the same moment.
  void Touch(std::string_view folder, std::string_view name, int64_t at) {
    const std::string path = m->Path({folder}) + "/" + std::string(name);
    struct utimbuf t{at, at};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
  }

  // Declared before the mailbox, so it is destroyed after it: members go in reverse order, and the
  // mailbox works inside this directory.
  TempDir dir;
  std::unique_ptr<Mailbox> m;
  protocol::Address own;
  protocol::Identity sender = testing::NewIdentity();
};

TEST_F(KeptTest, LineDropsIdentityEscapesAndReadsBack) {
  protocol::Envelope e = Envelope("hi\xE2\x80\xA8there <b>&");
  e.Subject = "s\xE2\x80\x8B";
  const std::string line = Line(e);
  // The word occurs both in the member's name and in the text that the helper put there, so this
  // one search rules out the key as well as its value.
  EXPECT_EQ(line.find("identity"), std::string::npos);
  EXPECT_NE(line.find("hi\\u2028there <b>&"), std::string::npos);
  EXPECT_NE(line.find("\"subject\":\"s\\u200b\""), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);

  std::optional<KeptLine> back = keptLine(*m, line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Line, line);
  EXPECT_EQ(back->From, sender.Address());
  EXPECT_EQ(back->Env.Body, e.Body);
  EXPECT_EQ(back->Env.Subject, e.Subject);
  EXPECT_TRUE(back->Env.Identity.empty());
}

// The kept line made around a body with no byte at or above 0x7F, with
// that body put between its two parts, is the kept line: bodies of each
// kind of value, with and without every optional member, among them texts
// the line escapes and texts that read as the stand-in.
TEST_F(KeptTest, LineAroundABodyIsTheLineWithIt) {
  // The last body is a JSON text whose content looks like a body member. A split found by
  // searching for such text, and not by where the body really lies, would cut the line in the
  // wrong place.
  for (std::string_view body :
       {std::string_view(R"("plain")"), std::string_view(R"({"a":[1,2.5,{"b":null}],"c":"x\u00e9"})"),
        std::string_view("0"), std::string_view("[ true ]"), std::string_view(R"(",\"body\":0")")}) {
    for (bool members : {false, true}) {
      SCOPED_TRACE(std::string(body) + (members ? " with every member" : ""));
      protocol::Envelope e = Envelope("x");
      e.Body = std::string(body);
      if (members) {
        // Puts the same misleading text ahead of or behind the real body, in another member, along
        // with a rune that the line must escape in the part around the body.
        e.Subject = "s\xE2\x80\x8B ,\"body\":0";
        e.InReplyTo = "1f8fad5b-d9cb-469f-a165-70867728950e";
        e.Supersedes = "2f8fad5b-d9cb-469f-a165-70867728950e";
      }
      Result<aroundBody> a = keptAround(e);
      ASSERT_TRUE(a.ok()) << a.error().message();
      // Compares whole bytes: the head ends right before the body's first byte and the tail starts
      // right after its last, with nothing added between them.
      EXPECT_EQ(std::string(a->head()) + std::string(body) + std::string(a->tail()), Line(e));
    }
  }
}

// Each variant starts from a line that is accepted and changes one thing. Several are still valid
// JSON with the same meaning, such as members in another order or a space after the brace, and are
// refused all the same, because the form allows one spelling per envelope.
TEST_F(KeptTest, OnlyTheExactLineIsKept) {
  const std::string line = Line(Envelope("hello"));
  const std::string from = "\"from\":\"" + sender.Address().String() + "\"";
  std::string reordered = line;
  // The six characters taken out are "v":1 and its comma. The member goes back in before the
  // closing brace with its comma in front, so the JSON stays valid and its order alone differs.
  reordered.replace(reordered.find("\"v\":1,"), 6, "");
  reordered.insert(reordered.size() - 1, ",\"v\":1");
  std::string spaced = line;
  spaced.insert(1, " ");
  std::string other_to = line;
  const std::string to = own.String();
  // The line stays well formed and is addressed to a real address; it is refused for naming
  // someone other than this mailbox's identity.
  other_to.replace(other_to.find(to), to.size(), testing::NewIdentity().Address().String());
  std::string unescaped = Line(Envelope("a\xE2\x80\xA8z"));
  unescaped.replace(unescaped.find("\\u2028"), 6, "\xE2\x80\xA8");
  std::string with_identity = line;
  with_identity.insert(with_identity.find(",\"body\""), ",\"identity\":\"AAAA\"");

  struct Case {
    std::string name, data;
  } cases[] = {
      {"trailing LF", line + "\n"},
      {"CR inside", line.substr(0, 5) + "\r" + line.substr(5)},
      {"member order", reordered},
      {"white space", spaced},
      {"unescaped U+2028", unescaped},
      {"to another mailbox", other_to},
      {"identity kept", with_identity},
      {"empty", ""},
      {"not an object", "[" + line + "]"},
      {"from not a text", "{\"from\":1}"},
      {"from not an address", "{\"v\":1,\"from\":\"n_x\"}"},
      {"cut short", line.substr(0, line.size() - 1)},
  };
  // Shows first that the untouched line is accepted, so that the refusals below come from the
  // changes and not from a fault in the base line.
  ASSERT_TRUE(keptLine(*m, line).has_value());
  for (const Case& c : cases) EXPECT_FALSE(keptLine(*m, c.data).has_value()) << c.name;
}

// The reference the one-pass check is held to: the line opened by the
// strict reader as an envelope to `to`, with no identity, and written back
// to the very same bytes.
bool WritesBackTheSame(std::string_view data, const protocol::Address& to) {
  // The empty test comes first because front() needs at least one byte. CR and LF need a test of
  // their own: a body is carried through with its own white space, so [1,\n2] would write back
  // unchanged and pass the comparison at the end.
  if (data.empty() || data.front() != '{' || data.find('\n') != std::string_view::npos ||
      data.find('\r') != std::string_view::npos)
    return false;
  Result<protocol::Envelope> env = protocol::OpenKeptEnvelope(data, to);
  if (!env.ok() || !env->Identity.empty()) return false;
  Result<std::string> again = env->Marshal();
  // Marshal alone does not give the kept form; the unseen runes must be escaped as well before the
  // bytes are compared.
  return again.ok() && escapeUnseen(*again) == data;
}

// Holds keptLine to the reference above in two ways: first on named cases with a known answer,
// then on every one-byte change to the accepted ones. The named answers matter because two checks
// that were wrong in the same way would still agree with each other.
TEST_F(KeptTest, TheFormIsCheckedAsWritingBackChecksIt) {
  protocol::Envelope plain = Envelope("hello");
  protocol::Envelope texts = Envelope("tab\there \"q\" back\\slash \x01 \xC2\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8 "
                                      "\xF3\xA0\x81\x81 \xEF\xBF\xBD \x7F /");
  texts.Subject = "s\xE2\x80\x8B\n\x1F";
  texts.InReplyTo = "0f8fad5b-d9cb-469f-a165-70867728950e";
  texts.Supersedes = "not an id \xC3\xA9";
  Result<protocol::Envelope> json = protocol::NewJSONEnvelope(
      R"({"a": [1, 2.5e3, -0, true, false, null], "b": {"c": "\u00e9\/"}})", FromUnixSeconds(1767225600),
      sender.Address(), own);
  ASSERT_TRUE(json.ok());
  protocol::Envelope spaced = Envelope("x");
  spaced.Body = "[1, \t2 ,{ }]";  // a body is kept as it came, its own white space too
  protocol::Envelope number = Envelope("x");
  // Numbers inside a body keep their spelling, so 1.0E+2 is accepted there, whereas the v member
  // must be written exactly as 1: 1.0, 1e0 and 10e-1 have the same value and are refused.
  number.Body = "1.0E+2";
  // Plain runs that span more than two blocks of sixteen, passed over a
  // block at a time: a byte changed anywhere in them is still seen.
  protocol::Envelope runs = Envelope(std::string(40, 'b'));
  runs.Subject = std::string(40, 's');
  const std::string line = Line(plain);
  const std::string v = "{\"v\":1,";
  // Replaces the first match and nothing after it. A pattern that is not found is reported, since
  // the case would otherwise go on testing an unchanged line.
  auto swap = [](std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Adds a subject as the last member, just as given and with its own quotes, so that a case can
  // try spellings a writer would not produce, or a value that is no text, such as null.
  auto subject = [&](std::string_view written) {
    return line.substr(0, line.size() - 1) + ",\"subject\":" + std::string(written) + "}";
  };

  struct Case {
    std::string name, data;
    bool kept;
  } cases[] = {
      {"plain", line, true},
      {"texts with escapes", Line(texts), true},
      {"a JSON body", Line(*json), true},
      {"a body with its own white space", Line(spaced), true},
      {"a body's number as it came", Line(number), true},
      {"long plain runs", Line(runs), true},
      {"a subject as written", subject("\"a\\u00ad\\ud834\\udd73\\\\\""), true},
      {"members reordered", swap(swap(line, v, "{"), "}", ",\"v\":1}"), false},
      {"a space after the brace", swap(line, "{", "{ "), false},
      {"a space after a colon", swap(line, "\"to\":", "\"to\": "), false},
      {"a space before the body", swap(line, "\"body\":", "\"body\": "), false},
      {"a space before the end", swap(line, "}", " }"), false},
      {"a letter escaped", subject("\"\\u0041\""), false},
      {"a slash escaped", subject("\"\\/\""), false},
      {"a newline as \\u000a", subject("\"\\u000a\""), false},
      {"an unseen rune in upper-case hex", subject("\"\\u00AD\""), false},
      {"an unseen rune as itself", subject("\"\xC2\xAD\""), false},
      {"DEL as itself", subject("\"\x7F\""), false},
      {"a seen rune escaped", subject("\"\\u00e9\""), false},
      {"a seen rune above U+FFFF as a pair", subject("\"\\ud83d\\ude00\""), false},
      {"a lone surrogate", subject("\"\\ud800\""), false},
      {"a noncharacter", subject("\"\xEF\xB7\x90\""), false},
      {"an empty subject", subject("\"\""), false},
      {"a subject that is no text", subject("null"), false},
      {"U+2028 as itself in the body", swap(line, "hello", "a\xE2\x80\xA8z"), false},
      {"v as 1.0", swap(line, v, "{\"v\":1.0,"), false},
      {"v as 1e0", swap(line, v, "{\"v\":1e0,"), false},
      {"v as 10e-1", swap(line, v, "{\"v\":10e-1,"), false},
      {"v as a text", swap(line, v, "{\"v\":\"1\","), false},
      {"a key escaped", swap(line, v, "{\"\\u0076\":1,"), false},
      {"a duplicate key", swap(line, "}", ",\"supersedes\":\"a\",\"supersedes\":\"b\"}"), false},
      {"a duplicate v", swap(line, "}", ",\"v\":1}"), false},
      {"an identity", swap(line, ",\"body\"", ",\"identity\":\"\",\"body\""), false},
      {"trailing space", line + " ", false},
      {"trailing bytes", line + "{}", false},
      {"trailing LF", line + "\n", false},
      {"a body cut short", swap(line, "\"hello\"", "\"hello"), false},
      {"a body too deep", swap(line, "\"hello\"", std::string(32, '[') + std::string(32, ']')), false},
      {"a body just deep enough", swap(line, "\"hello\"", std::string(31, '[') + std::string(31, ']')), true},
      {"a body's number too large", swap(line, "\"hello\"", "1e999"), false},
      {"LF in the body's white space", swap(line, "\"hello\"", "[1,\n2]"), false},
      {"sent_at not written back", swap(line, "2026-01-01T00:00:00Z", "2026-02-30T00:00:00Z"), false},
      {"sent_at beyond the clock", swap(line, "2026-01-01T00:00:00Z", "9999-01-01T00:00:00Z"), false},
      {"msg_id in upper case", swap(line, plain.MsgID, "0F8FAD5B-D9CB-469F-A165-70867728950E"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WritesBackTheSame(c.data, own), c.kept) << c.name << ": " << c.data;
    EXPECT_EQ(keptLine(*m, c.data).has_value(), c.kept) << c.name << ": " << c.data;
  }

  // Every line one byte away from a kept one, in every place: the two
  // checks agree on each.
  const std::string mutants = " \"\\/0179abefnrtuAE{}[],:.-+\x7F\n\r\x01\x80\xC2\xAD\xE2\xEF";
  size_t tried = 0;
  for (const Case& c : cases) {
    if (!c.kept) continue;
    // The index runs one past the last byte so that an insertion at the very end is tried too;
    // erasing and replacing are skipped there because no byte is left to act on.
    for (size_t i = 0; i <= c.data.size(); ++i) {
      std::vector<std::string> near;
      if (i < c.data.size()) near.push_back(std::string(c.data).erase(i, 1));
      for (char b : mutants) {
        near.push_back(std::string(c.data).insert(i, 1, b));
        // Some replacements put back the byte that was there. That gives the accepted line itself,
        // and is harmless, because the test asks for agreement and not for refusal.
        if (i < c.data.size()) near.push_back(std::string(c.data).replace(i, 1, 1, b));
      }
      for (const std::string& n : near) {
        ++tried;
        // ASSERT stops at the first disagreement, as one cause would otherwise be reported for
        // thousands of neighbouring lines.
        ASSERT_EQ(keptLine(*m, n).has_value(), WritesBackTheSame(n, own)) << n;
      }
    }
  }
  // Guards against loops that pass by doing nothing. With 36 mutant bytes, a position inside a
  // line gives 1 + 2 * 36 = 73 variants, so a single line of 137 bytes is enough to get past the
  // limit.
  EXPECT_GT(tried, 10000u);
}

// Opens a second mailbox on the same directory but sets no identity on it. The line is a good one;
// without an own address there is nothing to hold its recipient to, so it is not accepted.
TEST_F(KeptTest, NoIdentityNoKeptLine) {
  std::unique_ptr<Mailbox> bare = testing::MustMailbox(dir.path());
  EXPECT_FALSE(keptLine(*bare, Line(Envelope("x"))).has_value());
}

// The order is by sent_at, then by the file's modification time, then by id. Here d comes first
// through its older file, b and c tie on both times and fall back to the id, and a comes last
// through its later sent_at although its id sorts first. Files with another kind of name or
// content are passed over without failing the listing.
TEST_F(KeptTest, ListingSkipsWhatIsNotKeptAndSorts) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  const std::string early = Line(Envelope("early", 1767225600));
  const std::string late = Line(Envelope("late", 1767225700));
  Put("held", d + ".json", early);  // same sent_at as c, older file
  Put("held", c + ".json", early);
  Put("held", b + ".json", early);  // same sent_at and time as c: by id
  Put("held", a + ".json", late);
  Touch("held", d + ".json", 1000);
  Touch("held", c + ".json", 2000);
  Touch("held", b + ".json", 2000);
  Put("held", std::string(64, 'E') + ".json", early);       // uppercase name
  Put("held", std::string(63, 'e') + ".json", early);       // short name
  Put("held", std::string(64, 'f') + ".json", early + "\n");  // not the exact line
  Put("held", std::string(64, 'e') + ".txt", early);
  Put("inbox", std::string(64, '1') + ".json", early);

  Result<std::vector<keptMessage>> held = keptMessages(*m, "held");
  ASSERT_TRUE(held.ok()) << held.error().message();
  std::vector<std::string> ids;
  for (const keptMessage& k : *held) ids.push_back(k.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{d, b, c, a}));
  EXPECT_EQ((*held)[0].SentAt(), "2026-01-01T00:00:00Z");
  EXPECT_EQ((*held)[0].From, sender.Address());
  EXPECT_EQ((*held)[0].Line, early);
  // Body() gives the JSON as it stands on the line, so a text comes with its quotes.
  EXPECT_EQ((*held)[3].Body(), "\"late\"");

  Result<std::vector<keptMessage>> inbox = keptMessages(*m, "inbox");
  ASSERT_TRUE(inbox.ok());
  EXPECT_EQ(inbox->size(), 1u);
}

// The list reads each line straight into its memory, a few MiB to a block:
// lines that fill a block, and one larger than any block, come back whole,
// in order, beside the files that were no kept line.
TEST_F(KeptTest, ListingHoldsLinesAcrossItsBlocks) {
  std::vector<std::string> lines, ids;
  std::vector<size_t> bodies;
  for (int i = 0; i < 6; i++) {
    // The fourth body is 5 MiB and the others a little over 1 MiB. The 7 * i bytes give each of
    // these a different length, so a line handed back with a neighbour's bounds would be noticed.
    const size_t body = i == 3 ? (5u << 20) : (1u << 20) + 7 * static_cast<size_t>(i);
    bodies.push_back(body);
    lines.push_back(Line(Envelope(std::string(body, static_cast<char>('a' + i)), 1767225600 + 10 * i)));
    // Names in the reverse of the order: the list sorts by sent_at.
    ids.push_back(std::string(64, static_cast<char>('f' - i)));
    Put("inbox", ids.back() + ".json", lines.back());
    // Puts a file with a valid id next to each good one, spoilt by a trailing space. It has to be
    // read before it can be turned down, so its bytes must not end up in, or shift, the lines that
    // are listed.
    Put("inbox", std::string(63, 'f') + static_cast<char>('0' + i) + ".json", lines.back() + " ");
  }
  Result<KeptList> list = keptList(*m, "inbox");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), lines.size());
  keptMessage k;
  for (size_t i = 0; i < lines.size(); i++) {
    // The same object is filled again on every pass, so values left over from the message before
    // would show up as mismatches.
    list->at(i, &k);
    EXPECT_EQ(k.ID, ids[i]);
    // Compared inside EXPECT_TRUE so that a failure prints the index and not two lines of a
    // megabyte or more.
    EXPECT_TRUE(k.Line == lines[i]) << i;
    EXPECT_EQ(k.Body().size(), bodies[i] + 2) << i;  // the text and its quotes
    EXPECT_EQ(k.From, sender.Address());
  }
  // The messages of keptMessages hold the memory their lines lie in.
  Result<std::vector<keptMessage>> held = keptMessages(*m, "inbox");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), lines.size());
  // Lets go of the first list before the lines are read again, so that the messages cannot be
  // resting on memory which that list held.
  list = KeptList();
  for (size_t i = 0; i < lines.size(); i++) EXPECT_TRUE((*held)[i].Line == lines[i]) << i;
}

// A folder that does not exist gives an empty list and no error. A file with a proper id that
// cannot be accepted as a file is different from one with wrong content: it fails the listing and
// is not skipped.
TEST_F(KeptTest, ListingFailsOnAnUnsafeFileAndMissingFolderIsEmpty) {
  Result<std::vector<keptMessage>> none = keptMessages(*m, "held");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The file read is judged by the status its read took; one that does
  // not read is judged by its name.  Either way the whole listing fails,
  // and a judged file in the judge's words (FileRefused).
  const std::string id(64, 'a');
  const std::string path = m->Path({"held"}) + "/" + id + ".json";
  // Each case spoils the file in its own way, and refused tells whether the error must be a
  // FileRefused or some other error. Two cases depend on the user: giving a file away needs root,
  // while mode 0 stops everyone but root from reading.
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: not possible as this user
    bool refused;
  } cases[] = {
      {"readable by others", [&] { return ::chmod(path.c_str(), 0644) == 0; }, true},
      {"another user's", [&] { return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0; }, true},
      {"unreadable",
       [&] { return ::geteuid() != 0 && ::chmod(path.c_str(), 0) == 0; }, false},
      {"not a regular file",
       [&] { return ::unlink(path.c_str()) == 0 && ::mkfifo(path.c_str(), 0600) == 0; }, false},
  };
  // The old file is removed first so that each case starts from a new one, without the mode, owner
  // or kind left by the case before. On the first round there is nothing to remove, so the result
  // is ignored.
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    Put("held", id + ".json", Line(Envelope("x")));
    if (!c.make()) continue;
    Result<std::vector<keptMessage>> got = keptMessages(*m, "held");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(As<FileRefused>(got.error()) != nullptr, c.refused) << c.name << ": " << got.error().message();
  }
}

// Asking for one message says why it cannot be had, where the listing would just skip it. The form
// of the id is judged before the folder is searched: the upper-case id is told that it is not an
// id, and not that no such message exists.
TEST_F(KeptTest, OneInboxMessage) {
  const std::string id(64, 'a');
  const std::string line = Line(Envelope("hello"));
  Put("inbox", id + ".json", line);
  Result<KeptLine> got = inboxMessage(*m, id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Line, line);
  EXPECT_EQ(got->From, sender.Address());

  Put("inbox", std::string(64, 'b') + ".json", line + "\n");
  struct Case {
    std::string id, reason;
  } refused[] = {
      {std::string(64, 'A'), "not a message's id: 64 lowercase hex, as recv prints it"},
      {id.substr(1), "not a message's id: 64 lowercase hex, as recv prints it"},
      {std::string(64, 'c'), "inbox/ holds no message " + std::string(64, 'c')},
      {std::string(64, 'b'), "inbox/" + std::string(64, 'b') +
                                 ".json is not the line recv keeps: it was cut short, or written since by something else"},
  };
  for (const Case& c : refused) {
    Result<KeptLine> r = inboxMessage(*m, c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    // Checked with ASSERT because the next line reads through the pointer, which is null for an
    // error of another type.
    ASSERT_NE(As<RefusedError>(r.error()), nullptr) << r.error().message();
    EXPECT_EQ(As<RefusedError>(r.error())->Reason, c.reason);
  }
}

// Messages from one sender are gathered even when another's lie between them, and the groups stand
// in the order of their first message. The sender's two are 200 seconds apart, so first and last
// read 00:00:00 and 00:03:20, with the other sender's single message at 00:01:40 giving both of
// its times.
TEST_F(KeptTest, HeldMessagesGroupBySenderInListingOrder) {
  protocol::Identity other = testing::NewIdentity();
  auto from = [&](const protocol::Identity& who, int64_t sent) {
    Result<protocol::Envelope> e = protocol::NewEnvelope("x", FromUnixSeconds(sent), who.Address(), own);
    EXPECT_TRUE(e.ok());
    return Line(*e);
  };
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  Put("held", a + ".json", from(sender, 1767225600));
  Put("held", b + ".json", from(other, 1767225700));
  Put("held", c + ".json", from(sender, 1767225800));
  Partial<std::vector<UnknownSender>> held = HeldMessages(Context::Background(), *m);
  ASSERT_TRUE(held.ok()) << held.error.message();
  ASSERT_EQ(held.value.size(), 2u);
  EXPECT_EQ(held.value[0].From, sender.Address().String());
  EXPECT_EQ(held.value[0].IDs, (std::vector<std::string>{a, c}));
  EXPECT_EQ(held.value[0].FirstSentAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(held.value[0].LastSentAt, "2026-01-01T00:03:20Z");
  EXPECT_EQ(held.value[1].IDs, (std::vector<std::string>{b}));
  EXPECT_EQ(json::Marshal(held.value[1]), "{\"from\":\"" + other.Address().String() +
                                              "\",\"ids\":[\"" + b +
                                              "\"],\"first_sent_at\":\"2026-01-01T00:01:40Z\","
                                              "\"last_sent_at\":\"2026-01-01T00:01:40Z\"}");
}

// Adds what refused messages need: a file under refused/ and a store record under the same id,
// which can be planted separately. Writing records and keeping a refusal are run here inside the
// mailbox's lock, while listing and removing are called from outside it.
class RefusedTest : public KeptTest {
 protected:
  Error Locked(const std::function<Error()>& f) { return m->lockedDo(Context::Background(), f); }
  std::string RefusedFile(const std::string& id) { return m->Path({"refused"}) + "/" + id + ".json"; }
  // The value goes into the store as it is, with no check, so that tests can plant records that do
  // not parse.
  void PutRecord(const std::string& id, const std::string& value) {
    ASSERT_TRUE(Locked([&] { return m->update([&](Store& s) { return s.put("refused", id, value); }); }).ok());
  }
  std::vector<RefusedMalformedMessage> List() {
    Partial<std::vector<RefusedMalformedMessage>> got = RefusedMessages(Context::Background(), *m);
    EXPECT_TRUE(got.ok()) << got.error.message();
    return got.value;
  }
  // Findings with every field filled that the listing can show. The judging time is 60 seconds
  // after the sending time, so a mix-up of the two would be visible, and Rank appears in the
  // listing as certificate_serial.
  protocol::Findings Signed() {
    protocol::Findings f;
    f.At = FromUnixSeconds(1767225660);
    f.Identity = sender.Address();
    f.Signed = true;
    f.Rank = 3;
    f.Began = FromUnixSeconds(1767000000);
    f.Ends = FromUnixSeconds(1768000000);
    f.SentAt = FromUnixSeconds(1767225600);
    f.MsgID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    return f;
  }
};

// What the server said is kept even when it is not well formed: its id and expiry go in as base64
// under keys ending in _b64, while the valid received_at stays plain text. The file is named by
// the refusal's id and not by the server's.
TEST_F(RefusedTest, KeptAsServedWithItsRecord) {
  const std::string id(64, 'a');
  // Ends in a zero byte, so a path that treated the ciphertext as a C string would lose it.
  const Buffer ciphertext = {'a', 'g', 'e', '<', 0};
  protocol::MessageInfo listed{"ID-not-hex", 5, "2026-01-01T00:00:00Z", "soon"};
  Refusal r{id, "invalid_signature", "words <&>", Signed()};
  ASSERT_TRUE(Locked([&] { return keepRefused(*m, listed, ciphertext, r); }).ok());
  EXPECT_EQ(testing::ModeOf(RefusedFile(id)), 0600u);
  // Read takes a path relative to the directory, so the directory's own path and the slash after
  // it are cut off.
  EXPECT_EQ(dir.Read(RefusedFile(id).substr(dir.path().size() + 1)),
            "{\"id_b64\":\"SUQtbm90LWhleA==\",\"received_at\":\"2026-01-01T00:00:00Z\","
            "\"expires_at_b64\":\"c29vbg==\",\"ciphertext\":\"YWdlPAA=\"}");

  std::vector<RefusedMalformedMessage> list = List();
  ASSERT_EQ(list.size(), 1u);
  // Here <, & and > are escaped, unlike on a kept line. The listing joins the file's received_at
  // with the record's code, reason and findings.
  EXPECT_EQ(json::Marshal(list[0]),
            "{\"id\":\"" + id +
                "\",\"code\":\"invalid_signature\",\"detail\":\"words \\u003c\\u0026\\u003e\","
                "\"received_at\":\"2026-01-01T00:00:00Z\",\"judged_at\":\"2026-01-01T00:01:00Z\","
                "\"signed_by\":\"" + sender.Address().String() +
                "\",\"certificate_serial\":3,\"certificate_not_before\":\"2025-12-29T09:20:00Z\","
                "\"certificate_not_after\":\"2026-01-09T23:06:40Z\",\"sent_at\":\"2026-01-01T00:00:00Z\","
                "\"msg_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}");

  // Not signed: only the claimed identity is kept.
  protocol::Findings claimed = Signed();
  // The rest of the findings stays filled in, so the test shows that the certificate's values, the
  // sending time and the message id are left out when there is no signature to back them.
  claimed.Signed = false;
  std::optional<keptFindings> k = newKeptFindings(claimed);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(json::Marshal(*k), "{\"at\":\"2026-01-01T00:01:00Z\",\"claims_identity\":\"" +
                                   sender.Address().String() + "\"}");
  // Findings that hold nothing give no value at all, not an empty object.
  EXPECT_FALSE(newKeptFindings(protocol::Findings{}).has_value());
}

// A record is judged value by value where it can be: a reason that is too long or holds an unseen
// rune or a newline is blanked while its code stays. A malformed code becomes "unknown" and takes
// the reason with it, and so does a record that is missing or does not read.
TEST_F(RefusedTest, ListingShowsOnlyWellFormedValues) {
  // Left open on purpose: the cases that use it add a serial and the closing braces.
  const std::string at = "{\"at\":\"2026-01-01T00:01:00Z\"";
  struct Case {
    std::string record;  // "" none
    std::string code, detail;
    uint64_t serial;
  } cases[] = {
      {"", "unknown", "", 0},
      {"not json", "unknown", "", 0},
      {"{\"code\":\"Bad_code\",\"reason\":\"r\"}", "unknown", "", 0},
      {"{\"code\":\"bad-code\",\"reason\":\"r\"}", "unknown", "", 0},
      {"{\"code\":\"" + std::string(41, 'a') + "\",\"reason\":\"r\"}", "unknown", "", 0},
      {"{\"code\":\"decrypt_error\",\"reason\":\"zero\\u200bwidth\"}", "decrypt_error", "", 0},
      {"{\"code\":\"decrypt_error\",\"reason\":\"a\\nb\"}", "decrypt_error", "", 0},
      {"{\"code\":\"decrypt_error\",\"reason\":\"" + std::string(501, 'r') + "\"}", "decrypt_error", "", 0},
      {"{\"code\":\"decrypt_error\",\"reason\":\"" + std::string(500, 'r') + "\"}", "decrypt_error",
       std::string(500, 'r'), 0},
      {"{\"code\":\"x\",\"reason\":\"r\",\"judged\":" + at + ",\"certificate_serial\":9007199254740991}}", "x",
       "r", 9007199254740991u},
      // 2^53 is no record integer: the record does not read.
      {"{\"code\":\"x\",\"reason\":\"r\",\"judged\":" + at + ",\"certificate_serial\":9007199254740992}}",
       "unknown", "", 0},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    // The last hex digit numbers the case, which gives valid ids that sort in the table's order,
    // so list[i] belongs to cases[i]. The table may therefore hold sixteen cases at most.
    const std::string id = std::string(63, 'a') + "0123456789abcdef"[i];
    Put("refused", id + ".json", "{}");
    if (!cases[i].record.empty()) PutRecord(id, cases[i].record);
  }
  Put("refused", "notanid.json", "{}");
  std::vector<RefusedMalformedMessage> list = List();
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].record);
    EXPECT_EQ(list[i].Code, cases[i].code);
    EXPECT_EQ(list[i].Detail, cases[i].detail);
    EXPECT_EQ(list[i].CertificateSerial, cases[i].serial);
  }

  // Values of the findings that are not well formed are left out.
  const std::string id(64, 'f');
  // This id sorts after the ones above, so its message is the last in the list. Its malformed
  // received_at must be left out without hiding the message.
  Put("refused", id + ".json", "{\"received_at\":\"yesterday\"}");
  // Mixes good and bad values in one record. The claimed identity and sent_at survive, while a
  // time without a clock part, a name that is no address and an upper-case msg_id are dropped one
  // by one; the empty reason gives no detail member.
  PutRecord(id, "{\"code\":\"x\",\"reason\":\"\",\"judged\":{\"at\":\"now\",\"signed_by\":\"nobody\","
                "\"claims_identity\":\"" + sender.Address().String() +
                "\",\"certificate_began\":\"2026-01-01\",\"sent_at\":\"2026-01-01T00:00:00Z\","
                "\"msg_id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"}}");
  list = List();
  ASSERT_EQ(list.back().ID, id);
  EXPECT_EQ(json::Marshal(list.back()), "{\"id\":\"" + id + "\",\"code\":\"x\",\"claims_identity\":\"" +
                                            sender.Address().String() +
                                            "\",\"sent_at\":\"2026-01-01T00:00:00Z\"}");
}

// All ids are checked before the first file goes, so one that is malformed or not there leaves
// everything in place. An empty list of ids means every refused message, not none.
TEST_F(RefusedTest, RemoveDeletesAllOrNothing) {
  const std::string a(64, 'a'), b(64, 'b'), unknown(64, 'c');
  for (const std::string& id : {a, b}) {
    Put("refused", id + ".json", "{}");
    PutRecord(id, "{\"code\":\"x\",\"reason\":\"r\"}");
  }
  Put("refused", "keep.json", "{}");

  // The missing id stands between two good ones, so a removal that worked through the list and
  // stopped at the error would already have deleted b.
  Partial<std::vector<std::string>> none = RemoveRefused(Context::Background(), *m, {b, unknown, a});
  ASSERT_NE(As<RefusedError>(none.error), nullptr);
  EXPECT_EQ(As<RefusedError>(none.error)->Reason, "refused/ holds no message " + unknown + ": nothing is deleted");
  none = RemoveRefused(Context::Background(), *m, {a, "A"});
  ASSERT_NE(As<RefusedError>(none.error), nullptr);
  EXPECT_EQ(As<RefusedError>(none.error)->Reason, "not a message's id: 64 lowercase hex, as nevrik refused list prints it");
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(List().size(), 2u);

  // A flush that fails after the files went still names each one deleted.
  {
    Put("refused", unknown + ".json", "{}");
    // Fails the flush of the refused folder alone; other steps and paths get an empty Error and go
    // on. The hook lives until the end of this block, so the removals after it run undisturbed.
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      return s == faults::Step::kDirFsync && path == m->Path({"refused"}) ? SysError("sync", EIO, path) : Error();
    });
    Partial<std::vector<std::string>> cut = RemoveRefused(Context::Background(), *m, {unknown});
    EXPECT_TRUE(IsErrno(cut.error, EIO)) << cut.error.message();
    EXPECT_EQ(cut.value, std::vector<std::string>{unknown});
  }

  // An id given twice is deleted and named once; the second mention is not taken for a message
  // that is missing.
  Partial<std::vector<std::string>> one = RemoveRefused(Context::Background(), *m, {b, b});
  ASSERT_TRUE(one.ok()) << one.error.message();
  EXPECT_EQ(one.value, std::vector<std::string>{b});

  // Just a is left by now. The file keep.json must stay, as its name is not an id and so it is not
  // one of the messages.
  Partial<std::vector<std::string>> all = RemoveRefused(Context::Background(), *m, {});
  ASSERT_TRUE(all.ok()) << all.error.message();
  EXPECT_EQ(all.value, std::vector<std::string>{a});
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(exists(m->Path({"refused"}) + "/keep.json"));
  // Starts as true so that the final check fails if the view's function is not run; the value
  // turns false when the store really has no record for a.
  bool record = true;
  ASSERT_TRUE(Locked([&] {
    return m->view([&](Store& s) -> Error {
      record = s.get("refused", a).has_value();
      return {};
    });
  }).ok());
  EXPECT_FALSE(record);
}

}  // namespace
}  // namespace nevrik::client
