/*
 * Follows an outgoing message from its entry in outbox/ through the checks on its fields and
 * certificate, its sealing to a prekey and the receipt, to the record in sent/ or the move to
 * outbox/failed/. OutboxTest supplies a mailbox in a temporary folder with identity a, a
 * correspondent b and a fake clock that starts at kStart and moves when a test sets it. Entry also
 * leaves the envelope it wrote in the fixture, so a test calls it before using envelope. Refusals
 * are compared by the start of their reason, through Reason. The last test resolves what a user
 * may type as a recipient.
 */
#include <gtest/gtest.h>

#include <future>

#include "age/age.h"
#include "age/hybrid.h"
#include "base/syserror.h"
#include "client/alias.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/kept.h"
#include "client/readfile_internal.h"
#include "client/send.h"
#include "client/sign/work.h"
#include "client_testing.h"
#include "crypto/hash.h"
#include "protocol/certificate.h"
#include "protocol/pad.h"
#include "protocol/signed.h"
#include "protocol/signer.h"
#include "protocol/timestamp.h"
#include "ssh/signer.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using protocol::Address;
using testing::TempDir;

const Time kStart = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

// An error of another kind, or none at all, gives a marked text that matches no expected reason,
// so the comparison fails and prints what came instead.
std::string Reason(const Error& e) {
  const RefusedError* r = As<RefusedError>(e);
  return r != nullptr ? r->Reason : "<not a refusal: " + e.message() + ">";
}

struct Keys {
  std::shared_ptr<ssh::Signer> key;
  protocol::Identity identity;
};
// A failure aborts because gtest's ASSERT macros need a function returning void, and the fixture
// calls this one from its member initialisers, before a test body runs.
Keys NewKeys() {
  auto s = ssh::GenerateEd25519Signer();
  if (!s.ok()) std::abort();
  std::shared_ptr<ssh::Signer> key(std::move(*s));
  auto id = protocol::IdentityOf(key->public_key());
  if (!id.ok()) std::abort();
  return {key, *id};
}

class OutboxTest : public ::testing::Test {
 protected:
  // The mailbox is given its identity directly, so no key file is needed in the folder, and
  // outbox/ is made ahead of the first entry.
  void SetUp() override {
    m->setIdentityForTest(a.identity);
    ASSERT_TRUE(makeDir(m->Path({"outbox"})).ok());
  }
  Options Opts() {
    Options o;
    o.Base = "https://mail.example:8443/n";
    o.Now = clock;
    return o;
  }
  // Whatever makes the read fail gives "<missing>", so the tests use one call to compare contents
  // and to see that a file is gone.
  std::string Read(const std::string& path) {
    Result<FileBytes> f = readFile(path);
    return f.ok() ? f->data : "<missing>";
  }
  // An entry to b written at `at`, as a send writes it.
  std::string Entry(Time at, const std::string& subject = "") {
    Result<protocol::Envelope> e = protocol::NewEnvelope("hello", at, a.identity.Address(), b.identity.Address());
    EXPECT_TRUE(e.ok());
    e->Subject = subject;
    // The entry carries the sender's identity document. The record in sent/ leaves it out, which
    // the tests of recordSent rely on.
    e->Identity = a.identity.Document();
    envelope = *e;
    // The path returned has no suffix: the file itself is at entry + ".P", and callers add that
    // when they read it. Its name joins the recipient's address and the MsgID with a dot.
    const std::string entry = entryOf(*m, b.identity.Address(), e->MsgID);
    EXPECT_TRUE(writeEntry(entry, *e->Line()).ok());
    return entry;
  }

  // The order of these members matters. They are initialised from top to bottom, and the
  // initialiser of m calls Opts, which reads clock, and takes dir's path. With m above either, it
  // would use a member not yet constructed. On the way out m is destroyed before the folder object
  // it works in.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  TempDir dir;
  std::unique_ptr<Mailbox> m = testing::MustMailbox(dir.path(), Opts());
  Keys a = NewKeys(), b = NewKeys();
  protocol::Envelope envelope;
};

// Empty fields pass, since all three are optional. The bad ids fail in different ways: 64 letters
// have neither the length nor the dashes of a msg_id, while "X" in place of the first digit keeps
// the length and breaks the form.
TEST(Fields, Check) {
  const std::string id = "0b9e4c1a-6f2d-4e8a-9c3b-5d7f1e2a4b6c";
  struct Case {
    Fields f;
    std::string reason;  // "" passes
  } cases[] = {
      {{"Re: tea", id, id}, ""},
      {{"", "", ""}, ""},
      {{"bad \xff", "", ""},
       "the subject is not UTF-8 text: JSON carries text only, and would replace the bad bytes"},
      {{"", std::string(64, 'a'), ""}, "in_reply_to is not a msg_id"},
      {{"", id, "X" + id.substr(1)}, "supersedes is not a msg_id"},
  };
  for (const Case& c : cases) {
    Error e = c.f.check();
    if (c.reason.empty()) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      EXPECT_TRUE(Reason(e).starts_with(c.reason)) << Reason(e);
    }
  }
}

TEST_F(OutboxTest, EntryNames) {
  const std::string to = b.identity.Address().String(), id = "0b9e4c1a-6f2d-4e8a-9c3b-5d7f1e2a4b6c";
  EXPECT_TRUE(isEntryName(to + "." + id + ".P"));
  // The near misses are, in order: no address or id, no id, no suffix, one character too many
  // after the id, an address short of its first character, and the suffix twice.
  for (const std::string& bad : {std::string("notes.P"), to + ".P", to + "." + id, to + "." + id + "x.P",
                                 to.substr(1) + "." + id + ".P", to + "." + id + ".P.P"}) {
    EXPECT_FALSE(isEntryName(bad)) << bad;
  }
}

TEST_F(OutboxTest, SentRecordIsByteExact) {
  const std::string entry = Entry(kStart - 1h, "tea\u200b");
  protocol::Envelope posted = envelope;
  // The entry was dated an hour earlier. The record has to show the date of the envelope as
  // posted, so the two differ here.
  posted.SentAt = kStart;
  const protocol::Receipt receipt{std::string(64, 'c'), "2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"};
  Partial<std::optional<Sent>> sent = recordSent(*m, entry, posted, receipt);
  ASSERT_TRUE(sent.ok()) << sent.error.message();
  ASSERT_TRUE(sent.value.has_value());
  EXPECT_EQ(sent.value->To, b.identity.Address());
  EXPECT_EQ(sent.value->MsgID, posted.MsgID);

  const std::string want = "{\"envelope\":{\"v\":1,\"from\":\"" + a.identity.Address().String() + "\",\"to\":\"" +
                           b.identity.Address().String() + "\",\"sent_at\":\"2026-01-01T00:00:00Z\",\"msg_id\":\"" +
                           posted.MsgID + "\",\"body\":\"hello\",\"subject\":\"tea\\u200b\"},\"receipt\":{\"id\":\"" +
                           std::string(64, 'c') +
                           "\",\"received_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"2026-01-31T00:00:00Z\"}}";
  EXPECT_EQ(Read(m->Path({"sent"}) + "/" + b.identity.Address().String() + "." + posted.MsgID + ".json"), want);
  EXPECT_EQ(testing::ModeOf(m->Path({"sent"})), 0700u);

  // An envelope for someone else, or from someone else, is not recorded.
  protocol::Envelope other = posted;
  other.To = a.identity.Address();
  Partial<std::optional<Sent>> no = recordSent(*m, entry, other, receipt);
  EXPECT_FALSE(no.ok());
  EXPECT_FALSE(no.value.has_value());
  protocol::Envelope forged = posted;
  forged.From = b.identity.Address();
  no = recordSent(*m, entry, forged, receipt);
  EXPECT_FALSE(no.ok());
  EXPECT_FALSE(no.value.has_value());
}

// Whatever the body, the record written is sentRecord's, byte for byte:
// one written around its body from where it lies (nothing at or above
// 0x7F), or made whole (runes to escape); a body that is not one JSON
// value the record can hold is refused.
TEST_F(OutboxTest, SentRecordOfEveryBodyIsSentRecordsBytes) {
  const protocol::Receipt receipt{std::string(64, 'c'), "2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"};
  // The record puts a body inside two objects, itself and its envelope, so 62 brackets nest 64
  // deep and pass, and 63 nest 65 deep and are refused. The last row shows why the body must be a
  // single value: copied in as it lies, it would close the body at 1 and add a key "x" to the
  // envelope.
  const struct {
    std::string body, subject;
    bool ok;
  } cases[] = {
      {R"("plain")", "", true},
      {R"({"a":[1,2,{"b":null}],"body":0})", "tea\u200b", true},
      {R"("caf\u00e9 \" \\ ,\"body\":0")", "", true},
      {"\"zero\u200bwidth\"", "", true},          // an unseen rune: escaped
      {"[\"\u2028\u2029\"]", "", true},         // separators as themselves
      {std::string(62, '[') + std::string(62, ']'), "", true},    // as deep as the record takes
      {std::string(63, '[') + std::string(63, ']'), "", false},   // one more
      {R"(1,"x":2)", "", false},                    // more than one value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string entry = Entry(kStart - 1h, c.subject);
    protocol::Envelope posted = envelope;
    posted.SentAt = kStart;
    posted.Body = c.body;
    protocol::Envelope bare = posted;
    // sentRecord is given the envelope without its identity document, because recordSent leaves
    // that out of what it writes.
    bare.Identity.clear();
    Result<std::string> want = sentRecord(bare, receipt);
    Partial<std::optional<Sent>> sent = recordSent(*m, entry, posted, receipt);
    const std::string path = m->Path({"sent"}) + "/" + b.identity.Address().String() + "." + posted.MsgID + ".json";
    if (!c.ok) {
      EXPECT_FALSE(sent.ok());
      EXPECT_EQ(Read(path), "<missing>");
      continue;
    }
    ASSERT_TRUE(want.ok()) << want.error().message();
    ASSERT_TRUE(sent.ok()) << sent.error.message();
    EXPECT_EQ(Read(path), *want);

    // Begun ahead of the receipt, of this envelope or of one dated a second
    // later (not used), the record is the same bytes, and no temporary
    // file stays.
    for (const Time at : {kStart, kStart + 1s}) {
      // The record of the previous pass is removed, or the read below could find those bytes and
      // pass with nothing newly written.
      ASSERT_TRUE(removeIfExists(path).ok());
      protocol::Envelope early = posted;
      early.SentAt = at;
      Result<sentAhead> ahead = writeSentAhead(m->Path({"sent"}), early, early.Body);
      ASSERT_TRUE(ahead.ok()) << ahead.error().message();
      // Only a body written from where it lies is ahead.
      EXPECT_EQ(ahead->file.empty(), !allSeen(c.body));
      sent = recordSent(*m, entry, posted, receipt, std::move(*ahead));
      ASSERT_TRUE(sent.ok()) << sent.error.message();
      EXPECT_EQ(Read(path), *want);
      // A listing that fails counts as one name, "?", so it is not mistaken for a folder without
      // temporary files.
      EXPECT_EQ(matching(m->Path({"sent"}) + "/.tmp-*").value_or({"?"}).size(), 0u);
    }
  }
}

TEST_F(OutboxTest, ExpiredEntriesMoveToFailed) {
  // The limit itself still counts as fresh: an entry exactly 7 days old stays, and one second more
  // makes it expired.
  const std::string old = Entry(kStart - 7 * 24h - 1s), fresh = Entry(kStart - 7 * 24h);
  EXPECT_TRUE(expired(*m, old));
  EXPECT_FALSE(expired(*m, fresh));
  // An entry that cannot be parsed has no date, and without a date it does not count as expired.
  // The same holds for an entry that is not there.
  ASSERT_TRUE(writeFile(m->Path({"outbox", "x"}) + ".P", "not json").ok());
  EXPECT_FALSE(sentAt(*m, m->Path({"outbox", "x"})).has_value());
  EXPECT_FALSE(expired(*m, m->Path({"outbox", "x"})));
  EXPECT_FALSE(expired(*m, m->Path({"outbox", "gone"})));

  const Error why = refuse("no");
  {
    // An interrupted move keeps the entry, and says both.
    faults::ScopedHook hook([](faults::Step s, std::string_view p) -> Error {
      // Just the move step fails, with EIO. The hook lasts for this block, so the call after it
      // moves the same entry for real.
      return s == faults::Step::kMove ? SysError("rename", EIO, p) : Error();
    });
    Error e = undelivered(*m, old, why);
    EXPECT_TRUE(Is(e, why));
    EXPECT_TRUE(IsErrno(e, EIO));
    EXPECT_NE(Read(old + ".P"), "<missing>");
  }
  Error e = undelivered(*m, old, why);
  EXPECT_TRUE(Is(e, why));
  EXPECT_TRUE(e.message().ends_with("no (it can never be delivered: moved to outbox/failed/)")) << e.message();
  EXPECT_EQ(Read(old + ".P"), "<missing>");
  const std::string failed = m->Path({"outbox", "failed"});
  EXPECT_EQ(testing::ModeOf(failed), 0700u);
  EXPECT_NE(Read(failed + "/" + old.substr(old.rfind('/') + 1) + ".P"), "<missing>");
  // Moving an entry that has already gone is a success, so the step can be repeated.
  EXPECT_TRUE(moveToFailed(*m, old).ok());  // already gone
}

// A receipt has to carry the SHA-256 of the very bytes posted, in hex, and both of its times in
// whole seconds with the T and the Z. The third row breaks the expiry with a fraction, the fourth
// the time of receipt with a space.
TEST(Receipt, NamesTheCiphertext) {
  const std::string bytes = "age file";
  const std::string id = HexEncode(crypto::Sha256(AsBytes(bytes)));
  struct Case {
    protocol::Receipt r;
    bool ok;
  } cases[] = {
      {{id, "2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"}, true},
      {{HexEncode(crypto::Sha256(AsBytes("other"))), "2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z"}, false},
      {{id, "2026-01-01T00:00:00Z", "2026-01-31T00:00:00.5Z"}, false},
      {{id, "2026-01-01 00:00:00", "2026-01-31T00:00:00Z"}, false},
  };
  for (const Case& c : cases) {
    Error e = checkReceipt(c.r, AsBytes(bytes));
    EXPECT_EQ(e.ok(), c.ok) << c.r.ExpiresAt;
    if (!c.ok) {
      EXPECT_NE(As<RefusedError>(e), nullptr);
    }
  }
}

TEST(Certificate, RefusalsBeforeSigning) {
  Keys id = NewKeys(), work = NewKeys();
  // Valid from kStart - 1h to kStart - 1h + 30 days.
  Result<protocol::Certificate> cert =
      protocol::NewCertificate(id.identity, *id.key, work.key->public_key(), 5, kStart, 30 * 24h);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  const Time ends = cert->NotAfter();
  // The certificate has serial 5. Revocation through 4 leaves it valid and through 5 covers it;
  // likewise notMade refuses it at 5 and not at 4. With exactly 7 days left it is refused, and
  // with one second more it passes. It began at kStart - 1h, so at kStart it is an hour old and
  // passes, while a minute earlier it is 59 minutes old and too new.
  struct Case {
    std::optional<uint64_t> through, notMade;
    Time now;
    std::string starts;  // "" passes
  } cases[] = {
      {std::nullopt, std::nullopt, kStart, ""},
      {4, 4, kStart, ""},
      {5, std::nullopt, kStart, "this mailbox's identity has revoked"},
      {std::nullopt, 5, kStart, "someone else holds the working key"},
      {std::nullopt, std::nullopt, ends - 7 * 24h, "this mailbox's certificate ends within 7 days"},
      {std::nullopt, std::nullopt, ends - 7 * 24h - 1s, ""},
      {std::nullopt, std::nullopt, kStart - 1min, "this mailbox's certificate began less than an hour ago"},
  };
  for (const Case& c : cases) {
    Error e = certificateRefusal(*cert, c.through, c.notMade, c.now);
    if (c.starts.empty()) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      EXPECT_TRUE(Reason(e).starts_with(c.starts)) << Reason(e);
    }
  }
  // A certificate that is too new is marked NotReady: a minute later the same one passes, so
  // waiting is enough.
  EXPECT_TRUE(NotReady(certificateRefusal(*cert, {}, {}, kStart - 1min)));
}

TEST_F(OutboxTest, SealingDatesSignsPadsAndEncryptsToThePrekey) {
  Entry(kStart - 2h, "tea");
  Keys work = NewKeys();
  // Made as of kStart - 3h, so the certificate is well past its first hour when the envelope is
  // sealed at kStart.
  Result<protocol::Certificate> cert = protocol::NewCertificate(a.identity, *a.key, work.key->public_key(), 1, kStart - 3h, 30 * 24h);
  ASSERT_TRUE(cert.ok());
  Result<std::unique_ptr<ssh::Signer>> joined = cert->Signer(work.key);
  ASSERT_TRUE(joined.ok());
  std::unique_ptr<sign::Work> signer = sign::NewWork(std::shared_ptr<ssh::Signer>(std::move(*joined)), [] {
    return Error();
  });
  Result<age::HybridIdentity> prekey = age::HybridIdentity::Generate();
  ASSERT_TRUE(prekey.ok());
  const std::string statement = "the prekey statement";

  // Half a second past the whole one, to show that the date is cut down to kStart and not rounded
  // or kept with its fraction.
  clock->Set(kStart + 500ms);
  Result<sealed> s = sealEnvelope(*m, envelope, *signer, prekey->ToRecipient().String(), AsBytes(statement));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->query.Statement, protocol::StatementHash(AsBytes(statement)));
  Result<Buffer> plain = age::Decrypt(*prekey, s->ciphertext);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(protocol::PlaintextSize(s->ciphertext.size()), plain->size());  // a padding bucket's size
  protocol::Findings findings;
  Result<protocol::Signed> got = protocol::Examine(*plain, kStart, b.identity.Address(), &findings);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Envelope.SentAt, kStart);  // dated at the post, whole seconds
  EXPECT_EQ(got->Envelope.MsgID, envelope.MsgID);
  EXPECT_EQ(got->Envelope.Subject, "tea");
  EXPECT_EQ(got->Envelope.Body, "\"hello\"");
  EXPECT_EQ(got->Line, *s->posted.Line());
  // Sealed from its pieces, the plaintext is the one the padding rule makes.
  EXPECT_EQ(AsText(*plain), protocol::Plaintext(got->Line, got->Signature, age::kHybridStanzaType).plaintext);
  EXPECT_EQ(got->Signer.Rank(), 1u);

  // Under a different recipient's namespace the signature does not verify.
  EXPECT_FALSE(protocol::Examine(*plain, kStart, a.identity.Address(), &findings).ok());

  clock->Set(envelope.SentAt + 7 * 24h + 1s);
  s = sealEnvelope(*m, envelope, *signer, prekey->ToRecipient().String(), AsBytes(statement));
  EXPECT_TRUE(Reason(s.error()).starts_with("it was written more than 7 days ago")) << s.error().message();
  // The clock goes back so that the envelope is young enough again, and the malformed recipient is
  // what makes the sealing fail.
  clock->Set(kStart);
  s = sealEnvelope(*m, envelope, *signer, "age1notarecipient", AsBytes(statement));
  EXPECT_FALSE(s.ok());

  // A line its caller made and read back is signed as it is within the
  // second it was dated, over the SHA-512 the caller took of it, and dated
  // afresh in any later one, when that digest is no longer the line's.
  const std::string checked = *envelope.Line();
  // The promise is fulfilled before the loop, so getting the digest does not block. The future is
  // shared because both passes read it, and a plain future gives its value once.
  std::promise<crypto::Digest512> taken;
  taken.set_value(crypto::Sha512(AsBytes(checked)));
  const std::shared_future<crypto::Digest512> sum = taken.get_future().share();
  for (const Time at : {envelope.SentAt + 999ms, envelope.SentAt + 1s}) {
    SCOPED_TRACE(at < envelope.SentAt + 1s ? "in its second" : "a second later");
    clock->Set(at);
    s = sealEnvelope(*m, envelope, *signer, prekey->ToRecipient().String(), AsBytes(statement), checked, sum);
    ASSERT_TRUE(s.ok()) << s.error().message();
    plain = age::Decrypt(*prekey, s->ciphertext);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    // Examine checks the signature against the line in the plaintext, so a digest of the old line
    // signed along with a newly dated one would be refused here.
    got = protocol::Examine(*plain, at, b.identity.Address(), &findings);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Envelope.SentAt, std::chrono::floor<std::chrono::seconds>(at));
    EXPECT_EQ(s->posted.SentAt, got->Envelope.SentAt);
    EXPECT_EQ(got->Line, *s->posted.Line());
    EXPECT_EQ(got->Line == checked, at < envelope.SentAt + 1s);
  }
}

TEST_F(OutboxTest, Destinations) {
  const Address to = b.identity.Address();
  ASSERT_TRUE(writeFile(m->Path({kAliases}), "bob " + to.String() + "\n").ok());
  const std::string own = Link(*m);
  EXPECT_EQ(own, "https://mail.example:8443/n/to/" + a.identity.Address().String());
  // A link that differs in scheme, host, port or user part is told which server this mailbox uses.
  // One to the right server with another path, a query or a fragment is merely no link to an
  // address. The host is compared without regard to case, so MAIL.example passes.
  const std::string other = "a link to another server: this mailbox's server is https://mail.example:8443/n";
  const std::string notOne = "not an address, a link to one, or an alias: ";
  // "friend" has the form of an alias and is reported as unknown, while "Bob", with its capital,
  // is no alias at all. Text quoted in a refusal is cut to 80 characters: of the 100001 given, the
  // message shows the x and 79 of the b's.
  struct Case {
    std::string text;
    std::optional<Address> want;
    std::string reason;  // starts with, when refused
  } cases[] = {
      {"bob", to, ""},
      {"friend", std::nullopt, "no alias named friend"},
      {to.String(), to, ""},
      {own, a.identity.Address(), ""},
      {"https://MAIL.example:8443/n/to/" + to.String(), to, ""},
      {"https://mail.example:8443/n/to/" + to.String() + "?x=1", std::nullopt, notOne},
      {"https://mail.example:8443/n/to/" + to.String() + "#top", std::nullopt, notOne},
      {"http://mail.example:8443/n/to/" + to.String(), std::nullopt, other},
      {"https://u@mail.example:8443/n/to/" + to.String(), std::nullopt, other},
      {"https://mail.example:80/n/to/" + to.String(), std::nullopt, other},
      {"https://other.example:8443/n/to/" + to.String(), std::nullopt, other},
      {"https://mail.example:8443/m/to/" + to.String(), std::nullopt, notOne},
      {"https://mail.example:8443/n/" + to.String(), std::nullopt, notOne},
      {"Bob", std::nullopt, notOne + "\"Bob\""},
      {"x" + std::string(100000, 'b'), std::nullopt, notOne + "\"x" + std::string(79, 'b') + "\""},
      {to.String().substr(1), std::nullopt, notOne},
  };
  for (const Case& c : cases) {
    Result<Address> got = Destination(*m, c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(Reason(got.error()).starts_with(c.reason)) << c.text << ": " << Reason(got.error());
    }
  }
}

}  // namespace
}  // namespace nevrik::client
