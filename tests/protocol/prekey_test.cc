/*
 * Checks prekey statements from raw text to a verified signer. ParsePrekey reads the six-line
 * text, checkRecipient judges its key, VerifyPrekey checks a signature over it and who made it,
 * and PrekeyOrder gives a value to sort by without verifying. PrekeyOf and Lines build the same
 * statement by two routes, as a struct and as text. Many cases check which of several errors comes
 * back, so the order of checks inside these functions is part of what the tests fix.
 */
#include "protocol/prekey.h"

#include <gtest/gtest.h>

#include <string>

#include "age/bech32.h"
#include "crypto/hash.h"
#include "protocol/namespaces.h"
#include "protocol/prekey_internal.h"
#include "protocol/signature.h"
#include "statements.h"

namespace nevrik::protocol {
namespace {

using testing::At;
using testing::kNow;

using testing::Mailbox;

// Serial and end time are fixed at 42 and the stamp that Lines uses by default, so that the two
// can be compared.
Prekey PrekeyOf(const Address& address, uint64_t rank, std::string key) {
  return Prekey{address, rank, 42, std::move(key), At("2025-06-09T12:00:00Z")};
}

// Writes the lines by hand: header, address, rank, serial, key, end time. Rank and serial are text
// so that a case can hold 00 or +5, which a number could not carry. An empty key means the hybrid
// recipient, so an empty key line cannot be made this way.
std::string Lines(std::string_view rank, std::string_view serial, std::string_view key = {},
                  std::string_view not_after = "2025-06-09T12:00:00Z") {
  // Must be the same mailbox as in the tests that compare or verify these statements, which build
  // Mailbox(9) too.
  static const std::string kAddress = Mailbox(9).identity.Address().String();
  std::string k = key.empty() ? testing::HybridRecipientText() : std::string(key);
  return "nevrik-prekey-v1\n" + kAddress + "\n" + std::string(rank) + "\n" + std::string(serial) + "\n" + k + "\n" +
         std::string(not_after) + "\n";
}

TEST(PrekeyTest, StatementRoundTrips) {
  Mailbox m(9);
  Prekey p = PrekeyOf(m.identity.Address(), 7, testing::HybridRecipientText());
  std::string s = p.Statement();
  EXPECT_EQ(s, Lines("7", "42"));
  Result<Prekey> back = ParsePrekey(s);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Address, p.Address);
  EXPECT_EQ(back->Rank, 7u);
  EXPECT_EQ(back->Serial, 42u);
  EXPECT_EQ(back->Key, p.Key);
  EXPECT_EQ(back->NotAfter, p.NotAfter);
  // The end is exclusive: one second before NotAfter the prekey still holds, and at NotAfter it
  // has expired.
  EXPECT_FALSE(back->Expired(p.NotAfter - std::chrono::seconds(1)));
  EXPECT_TRUE(back->Expired(p.NotAfter));
  EXPECT_TRUE(back->Recipient().ok());
}

TEST(PrekeyTest, ParseRefusesEachLineInOrder) {
  // 9007199254740991 is 2^53 - 1, the largest serial accepted; a case below shows one more
  // refused. A rank may be 0, a serial may not.
  std::string good = Lines("0", "9007199254740991");
  std::string crlf;
  // Carriage returns leave the count of lines at six, so this text gets past the line check and
  // fails on its header, which now ends in a carriage return.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    std::string statement;
    const Sentinel* want;
  } cases[] = {
      {"", &ErrPrekeyLines},
      {good.substr(0, good.size() - 1), &ErrPrekeyLines},
      {good + "extra\n", &ErrPrekeyLines},
      {crlf, &ErrPrekeyHeader},
      {"nevrik-prekey-v2" + good.substr(16), &ErrPrekeyHeader},
      {Lines("00", "1"), &ErrPrekeyRank},
      {Lines("-1", "1"), &ErrPrekeyRank},
      {Lines("0", "0"), &ErrPrekeySerial},
      {Lines("0", "9007199254740992"), &ErrPrekeySerial},
      {Lines("0", "+5"), &ErrPrekeySerial},
      {Lines("0", "05"), &ErrPrekeySerial},
      {Lines("0", "1", {}, "2025-06-09T12:00:00.000Z"), &ErrBadTime},
      {Lines("0", "0", {}, "bad"), &ErrPrekeySerial},  // the serial comes first
  };
  for (const auto& c : cases) {
    Result<Prekey> p = ParsePrekey(c.statement);
    ASSERT_FALSE(p.ok()) << c.statement;
    EXPECT_TRUE(Is(p.error(), *c.want)) << c.statement << " -> " << p.error().message();
  }
  EXPECT_TRUE(ParsePrekey(good).ok());
  EXPECT_TRUE(ParsePrekey(Lines("9007199254740991", "1")).ok());

  // The key line, k, is no recipient either, yet the address error is the one reported, with the
  // number of its line.
  Result<Prekey> address = ParsePrekey("nevrik-prekey-v1\nn_short\n0\n1\nk\n2025-06-09T12:00:00Z\n");
  ASSERT_FALSE(address.ok());
  EXPECT_TRUE(Is(address.error(), ErrBadAddress));
  EXPECT_TRUE(address.error().message().starts_with("line 2 of a prekey statement: "));
  Result<Prekey> time = ParsePrekey(Lines("0", "1", {}, "2025-06-09t12:00:00z"));
  EXPECT_EQ(time.error().message(), "not_after: not a UTC timestamp to the second, YYYY-MM-DDTHH:MM:SSZ");
}

TEST(PrekeyTest, RecipientRules) {
  std::string hybrid = testing::HybridRecipientText();
  std::string upper = hybrid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = hybrid;
  // Index 20 lies in the data part, and q and p are both in the Bech32 alphabet, so the checksum
  // is what breaks.
  changed[20] = changed[20] == 'q' ? 'p' : 'q';
  Buffer ten(10, 1);
  // There are three outcomes. The hybrid type is accepted; well-formed Bech32 under another age
  // prefix, such as agex, is an unsupported type; the rest is no age recipient. The rest includes
  // a wrong body under the hybrid prefix, and upper case, although Bech32 itself allows that.
  const struct {
    std::string key;
    const Sentinel* want;  // null: accepted
  } cases[] = {
      {hybrid, nullptr},
      {testing::X25519RecipientText(), &ErrPrekeyTypeUnsupported},
      {age::Bech32Encode("agex", ten), &ErrPrekeyTypeUnsupported},
      {upper, &ErrNotAgeRecipient},
      {changed, &ErrNotAgeRecipient},
      {age::Bech32Encode("age1pq", ten), &ErrNotAgeRecipient},  // Bech32, but no hybrid key
      {age::Bech32Encode("bc", ten), &ErrNotAgeRecipient},
      {"", &ErrNotAgeRecipient},
      {"age1pq", &ErrNotAgeRecipient},
  };
  for (const auto& c : cases) {
    Error err = checkRecipient(c.key);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(Is(err, *c.want)) << c.key.substr(0, 40) << " -> " << err.message();
    }
  }
  Result<Prekey> p = ParsePrekey(Lines("0", "1", testing::X25519RecipientText()));
  EXPECT_TRUE(Is(p.error(), ErrPrekeyTypeUnsupported));
}

TEST(PrekeyTest, Bech32Validity) {
  Buffer one(1, 0xff);  // 8 bits in two values: 2 spare bits, zero
  // The 8 bits become the values 11111 and 11100, the last two zeros being padding.
  std::string text = age::Bech32Encode("a1b", one);
  std::string_view hrp;
  ASSERT_TRUE(bech32HRP(text, &hrp));
  EXPECT_EQ(hrp, "a1b");  // the part before the last "1"
  // BIP 173's own valid and invalid examples.
  EXPECT_TRUE(bech32HRP("a12uel5l", &hrp));
  EXPECT_TRUE(bech32HRP("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", &hrp));
  EXPECT_FALSE(bech32HRP("1pzry9x8gf2tvdw0s3jn54khce6mua7l", &hrp));  // empty part
  EXPECT_FALSE(bech32HRP("li1dgmt3", &hrp));                          // checksum too short
  EXPECT_FALSE(bech32HRP("A12UEL5L", &hrp));                          // upper case
  EXPECT_FALSE(bech32HRP("a12uel5m", &hrp));                          // checksum
  // The literal is split because a \x escape takes in all the hex digits after it, so \x7f1 would
  // be read as one escape. Byte 0x7f lies outside the range 33 to 126 that Bech32 allows in the
  // prefix.
  EXPECT_FALSE(bech32HRP(std::string("a\x7f") + "1qqqqqq", &hrp));
}

// Rank says who signed: 0 is the identity key itself, and n is a working key under certificate
// serial n. VerifyPrekey is handed no certificate, so it has to find it through the signature and
// match its serial to the statement's rank.
TEST(PrekeyTest, VerifyByIdentityAndCertificate) {
  Mailbox m(9);
  std::string key = testing::HybridRecipientText();
  Prekey p0 = PrekeyOf(m.identity.Address(), 0, key);
  std::string ns = PrekeyNamespace(m.identity.Address());
  Result<std::string> sig0 = Sign(*m.signer, AsBytes(p0.Statement()), ns);
  ASSERT_TRUE(sig0.ok());
  Result<VerifiedPrekey> v = VerifyPrekey(m.identity, p0.Statement(), *sig0, kNow);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->signer.Rank(), 0u);
  EXPECT_EQ(v->prekey.Key, key);

  // The identity cannot claim a rank.
  Prekey p3 = PrekeyOf(m.identity.Address(), 3, key);
  Result<std::string> sig3 = Sign(*m.signer, AsBytes(p3.Statement()), ns);
  EXPECT_TRUE(Is(VerifyPrekey(m.identity, p3.Statement(), *sig3, kNow).error(), ErrPrekeyRankNotSigner));

  // Under certificate serial 3, rank 3 passes and rank 0 does not.
  testing::Work work = testing::MakeWork(m.identity, *m.signer, 3, kNow, std::chrono::hours(24));
  Result<std::string> wsig3 = Sign(*work.signer, AsBytes(p3.Statement()), ns);
  Result<VerifiedPrekey> w = VerifyPrekey(m.identity, p3.Statement(), *wsig3, kNow);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->signer.Rank(), 3u);
  Result<std::string> wsig0 = Sign(*work.signer, AsBytes(p0.Statement()), ns);
  EXPECT_TRUE(Is(VerifyPrekey(m.identity, p0.Statement(), *wsig0, kNow).error(), ErrPrekeyRankNotSigner));

  // The certificate's clock: not begun, ended, and no clock for a record.
  Error early = VerifyPrekey(m.identity, p3.Statement(), *wsig3, kNow - std::chrono::hours(2)).error();
  EXPECT_TRUE(Is(early, ErrCertificateNotBegun()));
  EXPECT_EQ(early.message(), kPrekeyNotBegunWords);
  Error late = VerifyPrekey(m.identity, p3.Statement(), *wsig3, kNow + std::chrono::hours(48)).error();
  EXPECT_TRUE(Is(late, ErrCertificateEnded()));
  EXPECT_EQ(late.message(), kPrekeyEndedWords);
  EXPECT_TRUE(VerifyPrekeyRecord(m.identity, p3.Statement(), *wsig3).ok());
}

TEST(PrekeyTest, VerifyRefusals) {
  Mailbox m(9);
  Mailbox other(10);
  std::string key = testing::HybridRecipientText();
  std::string ns = PrekeyNamespace(m.identity.Address());
  Prekey p = PrekeyOf(m.identity.Address(), 0, key);

  // Signed under another mailbox's namespace, or by another key.
  Result<std::string> wrong_ns = Sign(*m.signer, AsBytes(p.Statement()), PrekeyNamespace(other.identity.Address()));
  EXPECT_TRUE(Is(VerifyPrekey(m.identity, p.Statement(), *wrong_ns, kNow).error(), ErrPrekeyNotSigned));
  Result<std::string> by_other = Sign(*other.signer, AsBytes(p.Statement()), ns);
  EXPECT_TRUE(Is(VerifyPrekey(m.identity, p.Statement(), *by_other, kNow).error(), ErrPrekeyNotSigned));
  // Text that is no signature at all gets the same error as a wrong signer.
  EXPECT_TRUE(Is(VerifyPrekey(m.identity, p.Statement(), "junk", kNow).error(), ErrPrekeyNotSigned));

  // The statement names another mailbox.
  Prekey elsewhere = PrekeyOf(other.identity.Address(), 0, key);
  Result<std::string> sig = Sign(*m.signer, AsBytes(elsewhere.Statement()), ns);
  EXPECT_TRUE(Is(VerifyPrekey(m.identity, elsewhere.Statement(), *sig, kNow).error(), ErrPrekeyOtherMailbox));

  // A well-signed statement that does not parse gives the parse's error.
  std::string bad = Lines("0", "0");
  Result<std::string> bad_sig = Sign(*m.signer, AsBytes(bad), ns);
  EXPECT_TRUE(Is(VerifyPrekey(m.identity, bad, *bad_sig, kNow).error(), ErrPrekeySerial));

  // An unsupported type still hands back what the mailbox serves.
  Prekey x = PrekeyOf(m.identity.Address(), 0, testing::X25519RecipientText());
  Result<std::string> xsig = Sign(*m.signer, AsBytes(x.Statement()), ns);
  Result<VerifiedPrekey> xv = VerifyPrekey(m.identity, x.Statement(), *xsig, kNow);
  ASSERT_FALSE(xv.ok());
  EXPECT_TRUE(Is(xv.error(), ErrPrekeyTypeUnsupported));
  // The Result has no value on this path, so the verified prekey and its signer are reached
  // through the error.
  const UnsupportedPrekey* served = As<UnsupportedPrekey>(xv.error());
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->verified().prekey.Key, x.Key);
  EXPECT_EQ(served->verified().signer.Rank(), 0u);
}

TEST(PrekeyTest, Order) {
  Mailbox m(9);
  std::string key = testing::HybridRecipientText();
  std::string ns = PrekeyNamespace(m.identity.Address());
  Prekey p = PrekeyOf(m.identity.Address(), 0, key);
  Result<std::string> sig = Sign(*m.signer, AsBytes(p.Statement()), ns);
  Result<PrekeyOrderKey> k0 = PrekeyOrder(p.Statement(), *sig);
  ASSERT_TRUE(k0.ok());
  EXPECT_EQ(k0->certificate, 0u);
  EXPECT_EQ(k0->serial, 42u);
  EXPECT_EQ(k0->key, crypto::Sha256(m.signer->public_key().wire()));

  testing::Work work = testing::MakeWork(m.identity, *m.signer, 5, kNow);
  // The statement says rank 0 but is signed under certificate 5, a pair that VerifyPrekey refuses.
  // PrekeyOrder takes the certificate number from the signature and not from the rank line.
  Result<std::string> wsig = Sign(*work.signer, AsBytes(p.Statement()), ns);
  Result<PrekeyOrderKey> k5 = PrekeyOrder(p.Statement(), *wsig);
  ASSERT_TRUE(k5.ok());
  EXPECT_EQ(k5->certificate, 5u);
  EXPECT_EQ(k5->key, crypto::Sha256(work.cert.PublicKey().wire()));
  // With both serials at 42, the prekey signed by the identity sorts before the one signed under
  // certificate 5.
  EXPECT_LT(*k0, *k5);

  // Only the first four lines are read; the signature is not verified.
  EXPECT_TRUE(PrekeyOrder("nevrik-prekey-v1\nx\ny\n7\n", *sig).ok());
  // The fourth line must end in a newline, and its number may not start with a zero.
  EXPECT_TRUE(Is(PrekeyOrder("nevrik-prekey-v1\nx\ny\n7", *sig).error(), ErrPrekeyOrder));
  EXPECT_TRUE(Is(PrekeyOrder("nevrik-prekey-v1\nx\ny\n07\n", *sig).error(), ErrPrekeyOrder));
  EXPECT_TRUE(Is(PrekeyOrder(p.Statement(), "junk").error(), ErrPrekeyOrder));
}

}  // namespace
}  // namespace nevrik::protocol
