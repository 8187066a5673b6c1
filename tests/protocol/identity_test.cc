/*
 * Checks identity documents, the short text that names a key type and holds the key in base64, and
 * the address computed from its exact bytes. Most tests build a document, pass it to ParseIdentity
 * and look at which kind of error comes back: malformed text, a key type outside the table, or a
 * key that fails the Ed25519 checks. Blobs are put together with ssh::Writer where a test needs
 * one that no signer would supply. The last test covers the key type table on its own.
 */
#include "protocol/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "fixtures.h"
#include "protocol/keytypes.h"
#include "ssh/wire.h"

namespace nevrik::protocol {
namespace {

using testing::Document;

// The writer puts a 4-byte length before each string, so 32 raw bytes give 4 + 11 + 4 + 32 = 51.
// The content of raw is not checked, which lets the Ed25519 test wrap keys that must be refused.
Buffer Ed25519Blob(ByteSpan raw) {
  ssh::Writer w;
  w.PutString("ssh-ed25519").PutString(raw);
  return w.Take();
}

Buffer RawHex(std::string_view hex) {
  Buffer b;
  EXPECT_TRUE(HexDecode(hex, &b));
  return b;
}

TEST(IdentityTest, OfAndParse) {
  std::shared_ptr<ssh::Signer> ed = testing::Ed25519Signer(1);
  std::shared_ptr<ssh::Signer> p256 = testing::P256Signer();
  // The Ed25519 key is fixed by its seed, but the P-256 key is generated on each run, so no
  // expected value here may be a constant.
  for (const ssh::PublicKey* key : {&ed->public_key(), &p256->public_key()}) {
    Result<Identity> id = IdentityOf(*key);
    ASSERT_TRUE(id.ok()) << id.error().message();
    std::string doc = Document(key->type(), key->wire());
    EXPECT_EQ(id->Document(), doc);
    EXPECT_EQ(id->Type(), key->type());
    EXPECT_EQ(id->PublicKey(), *key);
    EXPECT_EQ(id->Address(), AddressOf(AsBytes(doc)));
    Result<Identity> again = ParseIdentity(doc);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Address(), id->Address());
    // Any change of a byte is another address.
    std::string other = doc;
    // This is the last character before the LF. In the P-256 document, whose blob has 104 bytes,
    // it is the padding, and = becomes <. AddressOf still gives an address, since it works on the
    // bytes and does not need a valid document.
    other[other.size() - 2] ^= 1;
    EXPECT_NE(AddressOf(AsBytes(other)), id->Address());
  }
}

TEST(IdentityTest, Syntax) {
  std::shared_ptr<ssh::Signer> ed = testing::Ed25519Signer(1);
  const std::string b64 = Base64Encode(ed->public_key().wire(), Base64::kStd);
  const std::string good = "nevrik-v1\nssh-ed25519 " + b64 + "\n";
  // The unchanged document must parse, or the refusals below would prove nothing about what was
  // altered.
  ASSERT_TRUE(ParseIdentity(good).ok());
  // SSH names have at most 64 characters and no comma, which the 65-letter name and ssh,ed25519
  // break.
  const std::string refused[] = {
      "nevrik-v1\r\nssh-ed25519 " + b64 + "\r\n",
      "nevrik-v1\nssh-ed25519 " + b64,
      "nevrik-v1\nssh-ed25519 " + b64 + " comment\n",
      "nevrik-v1\nssh-ed25519  " + b64 + "\n",
      "nevrik-v1\n ssh-ed25519 " + b64 + "\n",
      "nevrik-v1\nssh-ed25519 " + b64 + " \n",
      "nevrik-v1\n\nssh-ed25519 " + b64 + "\n",
      good + "\n",
      "nevrik-v2\nssh-ed25519 " + b64 + "\n",
      "\nssh-ed25519 " + b64 + "\n",
      "nevrik-v1\nssh-ed25519 \n",
      "nevrik-v1\nssh-ed25519 " + b64 + "=\n",  // three "="
      "nevrik-v1\nssh,ed25519 " + b64 + "\n",
      "nevrik-v1\nkey@localhost " + b64 + "\n",  // a domain has two labels
      "nevrik-v1\nkey@-a.b " + b64 + "\n",
      "nevrik-v1\n" + std::string(65, 'k') + " " + b64 + "\n",
      "",
      "nevrik-v1\n",
  };
  for (const std::string& doc : refused) {
    Result<Identity> r = ParseIdentity(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_TRUE(Is(r.error(), ErrNotIdentityDocument)) << doc << r.error().message();
  }
  EXPECT_EQ(ParseIdentity(refused[0]).error().message(),
            "not an identity document: it is \"nevrik-v1\", LF, one SSH public key with no comment, LF (look for a "
            "comment, CRLF, or a missing final newline)");
}

TEST(IdentityTest, KeyTypes) {
  std::shared_ptr<ssh::Signer> ed = testing::Ed25519Signer(1);
  ssh::Writer rsa;
  // The exponent comes first, then the modulus. 0xc1 has its top bit set, so the leading 0 keeps
  // the SSH integer positive.
  rsa.PutString("ssh-rsa").PutString(Buffer{1, 0, 1}).PutString(Buffer{0, 0xc1});
  Buffer rsa_blob = rsa.Take();
  ssh::Writer sk;
  sk.PutString("sk-ssh-ed25519@openssh.com").PutString(ed->public_key().raw()).PutString("ssh:");
  Buffer sk_blob = sk.Take();

  // Outside the table with a blob of its own name: the one bare kind.
  for (const auto& [type, blob] : {std::pair<std::string, Buffer>{"ssh-rsa", rsa_blob},
                                   {"sk-ssh-ed25519@openssh.com", sk_blob}}) {
    Result<Identity> r = ParseIdentity(Document(type, blob));
    ASSERT_FALSE(r.ok());
    // A type outside the table gets an error of its own, so a caller can tell it from a damaged
    // document.
    EXPECT_EQ(r.error().sentinel(), &ErrUnverifiedKeyType) << type;
  }
  // A name whose blob begins with another name.
  Result<Identity> mislabeled = ParseIdentity(Document("ssh-rsa", ed->public_key().wire()));
  ASSERT_FALSE(mislabeled.ok());
  EXPECT_EQ(mislabeled.error().message(),
            "not an identity document: line 2 is a key type's name, a space, and that key in base64");
  // Of the table's types but another type's key, or trailing bytes.
  Buffer trailing(ed->public_key().wire().begin(), ed->public_key().wire().end());
  // One byte after a complete key must be refused, or one key could have several documents and so
  // several addresses.
  trailing.push_back(0);
  for (const std::string& doc : {Document("ecdsa-sha2-nistp256", ed->public_key().wire()),
                                 Document("ssh-ed25519", trailing)}) {
    Result<Identity> r = ParseIdentity(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrNotIdentityDocument));
    EXPECT_NE(r.error().message().find("line 2 is not a key of the type it names"), std::string::npos);
  }
  // For a label in the table the message names the expected type, unlike the mislabeled ssh-rsa
  // above.
  EXPECT_EQ(ParseIdentity(Document("ssh-ed25519", rsa_blob)).error().message(),
            "not an identity document: line 2 is not a key of the type it names, ssh-ed25519, in that type's one "
            "encoding");
  // A certificate is no identity key.
  EXPECT_EQ(ParseIdentity(Document(ssh::kEd25519CertType, AsBytes(std::string(4, '\0') + "x"))).error().message(),
            "not an identity document: line 2 is a key type's name, a space, and that key in base64");
}

TEST(IdentityTest, StrictBase64) {
  std::shared_ptr<ssh::Signer> ed = testing::Ed25519Signer(1);
  // A key blob is 51 bytes, 68 characters with no spare bits; 52 bytes end in "==" with four spare bits.
  Buffer blob(ed->public_key().wire().begin(), ed->public_key().wire().end());
  // The extra byte makes 52, which is 17 groups of three and one byte over, so the text ends in
  // two data characters and ==.
  blob.push_back(0);
  std::string padded = Base64Encode(blob, Base64::kStd);
  ASSERT_TRUE(padded.ends_with("A=="));
  // The last data character carries 2 bits of the final byte and 4 spare ones. A stands for 0 and
  // B for 1, so a lenient decoder would return the same 52 bytes for both texts.
  padded[padded.size() - 3] = 'B';  // a data-free bit set
  Result<Identity> r = ParseIdentity("nevrik-v1\nssh-ed25519 " + padded + "\n");
  ASSERT_FALSE(r.ok());
  // The blob also has a byte too many, so this wording shows that the base64 is checked before the
  // key.
  EXPECT_EQ(r.error().message(), "not an identity document: line 2's base64 is not in its one encoding");
}

TEST(IdentityTest, Ed25519Checks) {
  struct Case {
    const char* hex;
    const Sentinel* want;
  } cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", &ErrEd25519SmallOrder},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", &ErrEd25519SmallOrder},
      {"0200000000000000000000000000000000000000000000000000000000000000", &ErrEd25519NotOnCurve},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", &ErrEd25519NotCanonical},
  };
  // Each key is checked directly and then inside a well-formed document, where ParseIdentity
  // reports ErrBadIdentityKey and puts the specific reason after the prefix.
  for (const Case& c : cases) {
    Buffer raw = RawHex(c.hex);
    EXPECT_TRUE(Is(CheckEd25519(raw), *c.want)) << c.hex;
    Result<Identity> r = ParseIdentity(Document("ssh-ed25519", Ed25519Blob(raw)));
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_TRUE(Is(r.error(), ErrBadIdentityKey));
    EXPECT_EQ(r.error().message(), "bad identity key: " + std::string(c.want->text));
  }
  // One byte short of the 32 that an Ed25519 key has.
  EXPECT_TRUE(Is(CheckEd25519(Buffer(31)), ErrEd25519Size));
  std::shared_ptr<ssh::Signer> ed = testing::Ed25519Signer(1);
  EXPECT_TRUE(CheckEd25519(ed->public_key().raw()).ok());
}

// A type outside the table gives a bound of 0 and an empty working type, not an error, so callers
// have to test for these values.
TEST(KeyTypesTest, Table) {
  EXPECT_EQ(IdentityTypes(), (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
  EXPECT_TRUE(OptionalTypes().empty());
  EXPECT_EQ(SignatureBound("ssh-ed25519"), 850u);
  EXPECT_EQ(SignatureBound("ecdsa-sha2-nistp256"), 947u);
  EXPECT_EQ(SignatureBound("ssh-rsa"), 0u);
  EXPECT_EQ(WorkingKeyType("ssh-ed25519"), "ssh-ed25519");
  EXPECT_EQ(WorkingKeyType("ecdsa-sha2-nistp256"), "ssh-ed25519");
  EXPECT_EQ(WorkingKeyType("ssh-rsa"), "");
  EXPECT_TRUE(AcceptsSender("ecdsa-sha2-nistp256", {}));
  EXPECT_TRUE(AcceptsSender("ssh-ed25519", {}));
  EXPECT_TRUE(AcceptsSender("ssh-rsa", {"ssh-rsa"}));
  EXPECT_FALSE(AcceptsSender("ssh-rsa", {}));
  // The list is matched by exact name: neither a longer name that begins with ssh-rsa nor another
  // letter case counts.
  EXPECT_FALSE(AcceptsSender("ssh-rsa", {"ssh-rsa2", "SSH-RSA"}));
}

}  // namespace
}  // namespace nevrik::protocol
