/*
 * Drives Examine over decrypted plaintexts and checks both its verdict and what it reports about
 * messages it refuses. Helpers build a valid letter, change it, sign its line under the
 * recipient's namespace and join line and signature block. Examined then runs the examination
 * twice, without and with a LineDigest fed in growing prefixes, and expects the same outcome.
 * LineDigest has a test of its own, because a wrong digest there would show up here only as a bad
 * signature. Three fixed mailboxes serve as sender, recipient and outsider.
 */
#include "protocol/signed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/base64.h"
#include "crypto/hash.h"
#include "protocol/namespaces.h"
#include "protocol/pad.h"
#include "protocol/signature.h"
#include "ssh/wire.h"
#include "statements.h"

namespace nevrik::protocol {
namespace {

using testing::At;
using testing::kNow;

using testing::Mailbox;

// Built on the first call and never deleted, so the reference stays good until the process ends.
// The same holds for the two below; the numbers 31, 32 and 33 give three different mailboxes.
const Mailbox& Sender() {
  static const Mailbox* m = new Mailbox(31);
  return *m;
}
const Mailbox& Own() {
  static const Mailbox* m = new Mailbox(32);
  return *m;
}
const Mailbox& Stranger() {
  static const Mailbox* m = new Mailbox(33);
  return *m;
}

constexpr std::string_view kMsgID = "01234567-89ab-4cde-8f01-23456789abcd";

// The valid envelope the tests start from. Body holds raw JSON, so the quotes around hello belong
// to it. Identity has to be the document whose address is From, or the letter is refused before
// its signature is looked at.
Envelope Letter() {
  Envelope e;
  e.From = Sender().address();
  e.To = Own().address();
  e.SentAt = kNow;
  e.MsgID = std::string(kMsgID);
  e.Body = R"("hello")";
  e.Identity = Sender().identity.Document();
  return e;
}

// The namespace is made from the address in to, which binds the signature to that mailbox. It is a
// separate argument, not read from the line, so a test can sign for one mailbox a line that names
// another.
std::string SignLine(ssh::Signer& signer, std::string_view line, const Address& to) {
  Result<std::string> sig = Sign(signer, AsBytes(line), MessageNamespace(to));
  EXPECT_TRUE(sig.ok());
  return sig.ok() ? *sig : std::string();
}

// The block is not compared with the line here, which lets the cases pair a line with a foreign or
// broken signature.
std::string Seal(std::string_view line, std::string_view sig) {
  return Plaintext(line, sig, "mlkem768x25519").plaintext;
}

// A plaintext of the letter as changed, signed by the sender for its own
// mailbox.
std::string SealedLetter(const std::function<void(Envelope&)>& change = {}) {
  Envelope e = Letter();
  if (change) change(e);
  std::string line = *e.Line();
  // Signs for Own() even when change has put another address in To. Such a letter passes the
  // signature check and is refused later, for its recipient.
  return Seal(line, SignLine(*Sender().signer, line, Own().address()));
}

// A plaintext of a hand-written line (given without its LF).
std::string SealedLine(std::string line) {
  // The LF goes on before signing because it is part of the signed line.
  line += '\n';
  return Seal(line, SignLine(*Sender().signer, line, Own().address()));
}

// The start of an envelope object, left open: the caller adds further fields, each with its comma,
// and the closing brace. The table below cuts into this text: substr(1) drops the brace to repeat
// the keys, and substr(6) drops {"v":1 to put another version in front. A change to the first
// characters has to keep both cuts right.
std::string Head() {
  return R"({"v":1,"from":")" + Sender().address().String() + R"(","to":")" + Own().address().String() +
         R"(","sent_at":"2025-06-01T12:00:00Z","msg_id":")" + std::string(kMsgID) + "\"";
}
// Starts with a comma so that it can follow Head() directly.
std::string Carried(std::string_view document) {
  return R"(,"identity":")" + Base64Encode(AsBytes(document), Base64::kStd) + "\"";
}

std::string RsaDocument() {
  // The exponent is 65537 and the modulus 2048 bits of filler. No private half is needed, since
  // the cases that carry this document are refused before a signature is checked.
  Buffer e = {1, 0, 1};
  Buffer n(256, 0xc5);
  ssh::Writer w;
  w.PutString("ssh-rsa").PutMpint(e).PutMpint(n);
  return testing::Document("ssh-rsa", w.Take());
}

// The result holds views into the plaintext that was examined, so a test that reads Line,
// Signature or Body has to keep that plaintext alive. Findings are filled in for refusals too.
struct Outcome {
  Result<Signed> result;
  Findings findings;
};
// A digest told of plaintext as a decryption tells it: a growing prefix.
void Feed(LineDigest& digest, std::string_view plaintext, size_t step) {
  // Passes the whole prefix so far, not just the new bytes. With 16 bytes and a step of 7 the
  // calls see 7, 14 and 16 bytes; std::min keeps the last one inside the plaintext. An empty
  // plaintext makes no call.
  for (size_t n = 0; n < plaintext.size();) {
    n = std::min(n + step, plaintext.size());
    digest.Opened(AsBytes(plaintext.substr(0, n)));
  }
}

// The examination, also with a digest fed as a decryption feeds it, which
// must judge alike: the same outcome, the same error, the same findings.
Outcome Examined(std::string_view plaintext, Time now = kNow) {
  Findings f;
  Result<Signed> r = Examine(AsBytes(plaintext), now, Own().address(), &f);
  LineDigest digest;
  // Seven bytes at a time spreads a line over many calls and lets the LF fall in the middle of a
  // step.
  Feed(digest, plaintext, 7);
  Findings fed;
  Result<Signed> again = Examine(AsBytes(plaintext), now, Own().address(), &fed, &digest);
  EXPECT_EQ(again.ok(), r.ok());
  // Only when both runs refuse are there two errors to compare. They have to be of the same kind
  // first, and when they are envelope errors the code and the text have to match as well.
  if (!r.ok() && !again.ok()) {
    const EnvelopeError* e = As<EnvelopeError>(r.error());
    const EnvelopeError* e2 = As<EnvelopeError>(again.error());
    EXPECT_EQ(e == nullptr, e2 == nullptr);
    if (e != nullptr && e2 != nullptr) {
      EXPECT_EQ(e->Code(), e2->Code());
      EXPECT_EQ(e->Why(), e2->Why());
    }
  }
  EXPECT_EQ(fed.Signed, f.Signed);
  EXPECT_EQ(fed.Rank, f.Rank);
  EXPECT_EQ(fed.Identity, f.Identity);
  // r is moved out last, after the comparisons above have read it. The outcome handed back is that
  // of the run without a digest.
  return Outcome{std::move(r), f};
}

// The digest answers for exactly the bytes asked about: from its thread
// when that hashed them in place, else taken anew, and once.
TEST(LineDigest, AnswersTheSha512OfTheLineAsked) {
  // A line longer than the thread's piece, so that it hashes in several.
  std::string plaintext = std::string(600000, 'l') + "\n" + std::string(1000, 's') + "\nmore";
  // 600000 letters and the LF. The expected value is taken by hashing these bytes directly,
  // independent of the digest under test.
  const std::string_view line = std::string_view(plaintext).substr(0, 600001);
  const crypto::Digest512 want = crypto::Sha512(AsBytes(line));
  // The cases leave the digest in different states before it is asked: with the whole plaintext
  // seen, with 300000 bytes and so no LF, with nothing, stopped early, or with bytes from
  // elsewhere. Of has to give the same value in each of them.
  const struct {
    const char* name;
    std::function<void(LineDigest&)> feed;
  } cases[] = {
      {"fed in small steps", [&](LineDigest& d) { Feed(d, plaintext, 4096); }},
      {"fed in one", [&](LineDigest& d) { Feed(d, plaintext, plaintext.size()); }},
      {"fed short of the LF", [&](LineDigest& d) { Feed(d, std::string_view(plaintext).substr(0, 300000), 65536); }},
      {"never fed", [](LineDigest&) {}},
      {"stopped", [&](LineDigest& d) {
         Feed(d, std::string_view(plaintext).substr(0, 100000), 65536);
         // An empty span after 100000 bytes tells the digest that no more will come, as when a
         // decryption breaks off.
         d.Opened({});
       }},
      {"fed another storage", [&](LineDigest& d) {
         // Static because the digest may still read these bytes on its thread after this lambda
         // has returned.
         static const std::string other = "x\n";
         Feed(d, other, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineDigest d;
    c.feed(d);
    EXPECT_EQ(d.Of(AsBytes(line)), want);
    // Asked a second time, the digest has to give the same value, whether or not the first answer
    // used up what the thread had hashed.
    EXPECT_EQ(d.Of(AsBytes(line)), want);
  }
  // A span at the same place that is not the line hashed is hashed as it is.
  LineDigest d;
  Feed(d, plaintext, 65536);
  // The same start as the line but 1000 bytes long. A digest that compared just the pointer would
  // answer with the hash of the whole line.
  const std::string_view shorter = line.substr(0, 1000);
  EXPECT_EQ(d.Of(AsBytes(shorter)), crypto::Sha512(AsBytes(shorter)));
  EXPECT_EQ(d.Of(AsBytes(line)), want);
}

TEST(ExamineTest, Passes) {
  // The plaintext stays in a named variable for the whole test because the result's views point
  // into it and their addresses are compared below.
  std::string plaintext = SealedLetter([](Envelope& e) { e.Subject = "s"; });
  Outcome o = Examined(plaintext);
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  const Signed& s = *o.result;
  EXPECT_EQ(s.Envelope.Body, R"("hello")");
  EXPECT_EQ(s.Body, R"("hello")");
  EXPECT_EQ(s.Envelope.Subject, "s");
  EXPECT_EQ(s.Envelope.From, Sender().address());
  // The line is built again from the same envelope, so it has to match to the byte, LF included.
  EXPECT_EQ(
      s.Line, *[] {
        Envelope e = Letter();
        e.Subject = "s";
        return e.Line();
      }());
  EXPECT_TRUE(s.Signature.starts_with("-----BEGIN SSH SIGNATURE-----\n"));
  EXPECT_TRUE(s.Signature.ends_with("-----END SSH SIGNATURE-----\n"));
  // All three are views of the plaintext given, not copies of it.
  EXPECT_EQ(s.Line.data(), plaintext.data());
  EXPECT_EQ(s.Signature.data(), plaintext.data() + s.Line.size());
  EXPECT_EQ(s.Body.data(), plaintext.data() + s.Line.find(R"("hello")"));
  // Left in place, the body is only that view.
  Findings f;
  // With BodyIn::kPlace the body is not copied into the envelope. Callers then have to read
  // Signed::Body, and while they do so the plaintext has to stay.
  Result<Signed> left = Examine(AsBytes(plaintext), kNow, Own().address(), &f, nullptr, BodyIn::kPlace);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->Envelope.Body.empty());
  EXPECT_EQ(left->Body, s.Body);
  EXPECT_EQ(left->Envelope.Subject, "s");
  // Told of the envelope once it opens, with the body where it lies.
  int told = 0;
  // The callback gets the envelope with an empty Body and the body as a view. Its address equals
  // that of s.Body because both examinations read the same plaintext.
  Result<Signed> read = Examine(AsBytes(plaintext), kNow, Own().address(), &f, nullptr, BodyIn::kPlace,
                                [&](const Envelope& e, std::string_view body) {
                                  told++;
                                  EXPECT_EQ(e.Subject, "s");
                                  EXPECT_TRUE(e.Body.empty());
                                  EXPECT_EQ(body.data(), s.Body.data());
                                  EXPECT_EQ(body, s.Body);
                                });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(read->Body, s.Body);
  EXPECT_EQ(s.Sender.Address(), Sender().address());
  // Rank 0 is what a signature made by the identity's own key gives; the working certificates
  // below carry 12.
  EXPECT_EQ(s.Signer.Rank(), 0u);

  EXPECT_EQ(o.findings.At, kNow);
  EXPECT_EQ(o.findings.Identity, Sender().address());
  EXPECT_TRUE(o.findings.Signed);
  EXPECT_EQ(o.findings.SentAt, kNow);
  EXPECT_EQ(o.findings.MsgID, kMsgID);
  // Stays unset here because no working certificate is involved. The last test shows it set.
  EXPECT_FALSE(o.findings.Began.has_value());

  // Whatever follows the signature block, padding or not, is not read.
  std::string line = *Letter().Line();
  std::string sig = SignLine(*Sender().signer, line, Own().address());
  // The second tail holds another END line, so the block has to end at the first one. The last
  // tail gives its length of 2 because a zero byte would otherwise end the string, and it is not
  // UTF-8, which is required of the envelope line alone.
  for (const std::string& tail : {std::string(), std::string("junk\n-----END SSH SIGNATURE-----\n"),
                                  std::string(5000, '.'), std::string("\xff\x00", 2)}) {
    EXPECT_TRUE(Examined(line + sig + tail).result.ok());
  }
}

TEST(ExamineTest, RefusesInOrder) {
  const std::string line = *Letter().Line();
  const std::string sig = SignLine(*Sender().signer, line, Own().address());
  const std::string rsa = RsaDocument();
  const std::string rsa_from = AddressOf(AsBytes(rsa)).String();
  const std::string other_from = Stranger().address().String();
  const std::string body = R"(,"body":1})";
  // Takes from as raw JSON, so a case can pass 7 or null where Head() has a quoted address. The
  // two are refused differently: a number makes the envelope malformed, while null gets as far as
  // the comparison with the identity and is a sender mismatch.
  auto from_as = [&](std::string_view from, std::string_view rest) {
    return R"({"v":1,"from":)" + std::string(from) + R"(,"to":")" + Own().address().String() +
           R"(","sent_at":"2025-06-01T12:00:00Z","msg_id":")" + std::string(kMsgID) + "\"" + std::string(rest);
  };

  // Where a case has two faults, the expected code shows which check comes first. The RSA document
  // under the sender's from gives kSenderMismatch, so from is compared before the key type; with
  // its own from it gives kUnsupportedKeyType. A letter both addressed to and signed for the
  // stranger gives kInvalidSignature, so the signature is judged before the recipient. Reordering
  // the checks in Examine changes these results.
  const struct {
    const char* name;
    std::string plaintext;
    std::string_view code;
    std::string_view why;
  } cases[] = {
      {"no line", "no line feed at all", kMalformedMessage,
       "what was decrypted is not an envelope line and then a signature block"},
      {"no armor", line + "-----BEGIN SSH SIGNATURE-----\nAAAA\n", kMalformedMessage,
       "what was decrypted is not an envelope line and then a signature block"},
      {"no LF after the end", line + sig.substr(0, sig.size() - 1), kMalformedMessage,
       "what was decrypted is not an envelope line and then a signature block"},
      {"not UTF-8", Seal("{\"a\":\"\xc0\"}\n", sig), kInvalidEnvelope, "the envelope is not UTF-8"},
      {"key twice", SealedLine(Head() + "," + Head().substr(1) + body), kInvalidEnvelope,
       "the envelope has a key twice"},
      {"not an object", SealedLine("[1]"), kInvalidEnvelope,
       "the envelope is not one JSON object as the protocol reads one: it is not a JSON object"},
      {"from a number", SealedLine(from_as("7", Carried(Sender().identity.Document()) + body)), kInvalidEnvelope,
       "the envelope is malformed: its from is not what that field holds"},
      {"identity null", SealedLine(Head() + R"(,"identity":null)" + body), kInvalidIdentity,
       "the envelope's identity is not base64 of an identity document"},
      {"identity empty", SealedLine(Head() + R"(,"identity":"")" + body), kInvalidIdentity,
       "the envelope's identity is not base64 of an identity document"},
      {"identity unpadded", SealedLine(Head() + R"(,"identity":"ZG9")" + body), kInvalidIdentity,
       "the envelope's identity is not base64 of an identity document"},
      {"no identity", SealedLine(Head() + body), kInvalidIdentity, "the envelope carries no identity document"},
      {"unverified type, other from", SealedLine(Head() + Carried(rsa) + body), kSenderMismatch,
       "the envelope's from is not the address of the identity it carries"},
      {"unverified type", SealedLine(from_as("\"" + rsa_from + "\"", Carried(rsa) + body)), kUnsupportedKeyType,
       "the sender's identity is of a key type this client does not verify"},
      {"broken document", SealedLine(Head() + Carried("nevrik-v1\nssh-ed25519 AAAA\n") + body), kInvalidIdentity,
       "the envelope's identity document breaks its format or its key checks"},
      {"from another mailbox",
       Seal(
           *[&] {
             // Reuses the signature of the unchanged letter, which does not fit this line. The
             // refusal still names the sender, as from is compared before the signature is
             // verified.
             Envelope e = Letter();
             e.From = Stranger().address();
             return e.Line();
           }(),
           sig),
       kSenderMismatch, "the envelope's from is not the address of the identity it carries"},
      {"from null", SealedLine(from_as("null", Carried(Sender().identity.Document()) + body)), kSenderMismatch,
       "the envelope's from is not the address of the identity it carries"},
      {"signed by another key", Seal(line, SignLine(*Stranger().signer, line, Own().address())), kInvalidSignature,
       "it is not signed under a certificate of the sender's identity"},
      {"signature broken", Seal(line, "-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n"),
       kInvalidSignature, "the signature does not verify for its sender and this mailbox"},
      {"signed for another mailbox", Seal(line, SignLine(*Sender().signer, line, Stranger().address())),
       kInvalidSignature, "the signature does not verify for its sender and this mailbox"},
      {"for another recipient",
       Seal(
           *[] {
             // The same changed line is built twice, once as the plaintext and once to be signed.
             // The signature is sound for the stranger's mailbox, but Examine verifies under the
             // namespace of Own().
             Envelope e = Letter();
             e.To = Stranger().address();
             return e.Line();
           }(),
           SignLine(
               *Sender().signer,
               *[] {
                 Envelope e = Letter();
                 e.To = Stranger().address();
                 return e.Line();
               }(),
               Stranger().address())),
       kInvalidSignature, "the signature does not verify for its sender and this mailbox"},
      {"to another mailbox", SealedLetter([](Envelope& e) { e.To = Stranger().address(); }), kRecipientMismatch,
       "the envelope's to is not this mailbox"},
      {"version 2", SealedLine(R"({"v":2)" + Head().substr(6) + Carried(Sender().identity.Document()) + body),
       kInvalidEnvelope, "unknown envelope version: v is the JSON number 1"},
      {"expired", SealedLetter([](Envelope& e) { e.SentAt = kNow - std::chrono::days(7) - std::chrono::seconds(1); }),
       kMessageExpired, "sent_at is older than 7 days"},
      {"early", SealedLetter([](Envelope& e) { e.SentAt = kNow + std::chrono::minutes(61); }), kMessageNotYetValid,
       "sent_at is more than 60 minutes ahead of this machine's clock"},
  };
  for (const auto& c : cases) {
    Outcome o = Examined(c.plaintext);
    ASSERT_FALSE(o.result.ok()) << c.name;
    const EnvelopeError* e = As<EnvelopeError>(o.result.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << o.result.error().message();
    EXPECT_EQ(e->Code(), c.code) << c.name << ": " << e->Why();
    EXPECT_EQ(e->Why(), c.why) << c.name;
    // The time of the examination is recorded even when the plaintext has no readable line.
    EXPECT_EQ(o.findings.At, kNow);
    // Told of the envelope or not, it is refused alike: an envelope that
    // opens does not put its signature's refusal off.
    int told = 0;
    Findings f;
    Result<Signed> read = Examine(AsBytes(c.plaintext), kNow, Own().address(), &f, nullptr, BodyIn::kPlace,
                                  [&](const Envelope&, std::string_view) { told++; });
    ASSERT_FALSE(read.ok()) << c.name;
    ASSERT_NE(As<EnvelopeError>(read.error()), nullptr) << c.name;
    EXPECT_EQ(As<EnvelopeError>(read.error())->Code(), c.code) << c.name;
    // The callback runs once when the envelope opens and just the signature is wrong, and
    // otherwise not at all. The case for another recipient is the exception: its signature is
    // refused too, but its to is not this mailbox, so the envelope does not open.
    EXPECT_EQ(told, c.code == kInvalidSignature && std::string_view(c.name) != "for another recipient") << c.name;
  }
  // Both clock bounds pass exactly.
  EXPECT_TRUE(Examined(SealedLetter([](Envelope& e) { e.SentAt = kNow - std::chrono::days(7); })).result.ok());
  EXPECT_TRUE(Examined(SealedLetter([](Envelope& e) { e.SentAt = kNow + std::chrono::minutes(60); })).result.ok());
}

TEST(ExamineTest, Findings) {
  // What a refusal before the signature knows: the carried identity only.
  Outcome mismatch = Examined(SealedLetter([](Envelope& e) { e.From = Stranger().address(); }));
  // The identity recorded is the one in the carried document, not the address claimed in from,
  // which here is the stranger's.
  EXPECT_EQ(mismatch.findings.Identity, Sender().address());
  EXPECT_FALSE(mismatch.findings.Signed);
  // One letter with no LF fails before there is a document to read, so no identity is reported.
  Outcome malformed = Examined("x");
  EXPECT_FALSE(malformed.findings.Identity.has_value());

  // A refusal after the signature knows the signer and the line.
  Outcome expired = Examined(SealedLetter([](Envelope& e) { e.SentAt = kNow - std::chrono::days(8); }));
  EXPECT_TRUE(expired.findings.Signed);
  EXPECT_EQ(expired.findings.SentAt, kNow - std::chrono::days(8));
  EXPECT_EQ(expired.findings.MsgID, kMsgID);
  // Signed over the bad id, so the signature holds and the refusal comes afterwards. The id is
  // left out of the findings since it is not valid, and a caller has to expect an empty MsgID even
  // when Signed is true.
  Outcome bad_id = Examined(SealedLetter([](Envelope& e) { e.MsgID = "not-an-id"; }));
  EXPECT_TRUE(bad_id.findings.Signed);
  EXPECT_TRUE(bad_id.findings.MsgID.empty());
  EXPECT_EQ(As<EnvelopeError>(bad_id.result.error())->Why(), "the envelope has no valid msg_id");
}

TEST(ExamineTest, WorkingCertificates) {
  const Mailbox& s = Sender();
  Time made = At("2025-05-20T12:00:00Z");
  // Rank 12 and a life of 10 days, so the certificate runs out on 30 May at the latest if it
  // starts by made, and the tests can stand on either side of its life by moving now.
  testing::Work work = testing::MakeWork(s.identity, *s.signer, 12, made, std::chrono::hours(24 * 10));
  std::string line = *Letter().Line();
  std::string plaintext = Seal(line, SignLine(*work.signer, line, Own().address()));

  // An hour into the certificate's life the signature is good, so the refusal that remains is the
  // one for the clock. It shows that an ended or not yet begun certificate is judged before
  // sent_at.
  Outcome ok = Examined(plaintext, made + std::chrono::hours(1));
  ASSERT_FALSE(ok.result.ok());  // sent_at lies more than an hour ahead then
  EXPECT_EQ(As<EnvelopeError>(ok.result.error())->Code(), kMessageNotYetValid);
  EXPECT_EQ(ok.findings.Rank, 12u);

  // The message is the same in both cases and just the clock moves: to kNow, after the end, and to
  // two hours before the certificate was made.
  const struct {
    const char* name;
    Time now;
    std::string_view why;
  } refused[] = {
      {"ended", kNow, "the certificate of the key that signed it has ended"},
      {"not begun", made - std::chrono::hours(2),
       "the certificate of the key that signed it has not begun, by this machine's clock"},
  };
  for (const auto& c : refused) {
    Outcome o = Examined(plaintext, c.now);
    ASSERT_FALSE(o.result.ok()) << c.name;
    const EnvelopeError* e = As<EnvelopeError>(o.result.error());
    EXPECT_EQ(e->Code(), kInvalidSignature) << c.name;
    EXPECT_EQ(e->Why(), c.why) << c.name;
    // It verified at the certificate's start.
    EXPECT_TRUE(o.findings.Signed) << c.name;
    EXPECT_EQ(o.findings.Rank, 12u);
    // Start and end are reported with the refusal, so a caller can say when the certificate was
    // valid.
    EXPECT_EQ(o.findings.Began, work.cert.NotBefore());
    EXPECT_EQ(o.findings.Ends, work.cert.NotAfter());
    EXPECT_EQ(o.findings.SentAt, kNow);
    EXPECT_EQ(o.findings.MsgID, kMsgID);
  }

  // A certificate of another identity does not count.
  testing::Work foreign = testing::MakeWork(Stranger().identity, *Stranger().signer, 12, made);
  Outcome f = Examined(Seal(line, SignLine(*foreign.signer, line, Own().address())), made + std::chrono::hours(1));
  EXPECT_EQ(As<EnvelopeError>(f.result.error())->Why(),
            "it is not signed under a certificate of the sender's identity");
  // No key of the sender's identity vouches for the line, so unlike an ended certificate this
  // leaves Signed false.
  EXPECT_FALSE(f.findings.Signed);
}

TEST(ExamineTest, P256Sender) {
  std::shared_ptr<ssh::Signer> key = testing::P256Signer();
  Identity sender = testing::IdentityFor(key->public_key());
  Envelope e = Letter();
  // From and Identity change together, because the address is derived from the document. With one
  // of them left as it was, the letter would be refused as a sender mismatch.
  e.From = sender.Address();
  e.Identity = sender.Document();
  std::string line = *e.Line();
  Outcome o = Examined(Seal(line, SignLine(*key, line, Own().address())));
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_EQ(o.result->Sender.Type(), "ecdsa-sha2-nistp256");
}

TEST(ExamineTest, WorkingCertificatePasses) {
  const Mailbox& s = Sender();
  // Begun a day before kNow and not yet ended then, so both the certificate's dates and sent_at
  // hold at the same moment. The first certificate test has no such moment: its certificate has
  // ended by kNow.
  testing::Work work = testing::MakeWork(s.identity, *s.signer, 12, kNow - std::chrono::days(1));
  std::string line = *Letter().Line();
  Outcome o = Examined(Seal(line, SignLine(*work.signer, line, Own().address())));
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  // The rank comes from the certificate, although the sender is still the identity that issued it.
  EXPECT_EQ(o.result->Signer.Rank(), 12u);
  EXPECT_EQ(o.findings.Began, work.cert.NotBefore());
}

}  // namespace
}  // namespace nevrik::protocol
