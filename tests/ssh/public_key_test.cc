/*
 * Checks SSH public keys from text line to wire blob and back, then their use in verifying
 * signatures. The tests draw on one fixture table: BlobOf extracts the binary blob from a fixture
 * line, while Blob and Str assemble blobs by hand for malformed or unusual keys. Accepted input
 * must be reproduced byte for byte, and refused input must give a particular error where the test
 * names one. The last test needs no fixtures, since it generates signers and verifies what they
 * sign.
 */
#include "ssh/public_key.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "ssh/signer.h"
#include "ssh/wire.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::Hex;

// Lines written by ssh-keygen 9.2, with the fingerprints ssh-keygen -l gave.
struct Fixture {
  const char* line;
  const char* type;
  // Only Ed25519 and P-256 have a kind of their own here; the other types parse and print but
  // report kOther.
  KeyKind kind;
  const char* comment;
  const char* fingerprint;
};

// Tests pick entries by index: 0 is Ed25519, 1 is P-256 and 4 is RSA, so new entries belong at the
// end. Each line keeps its final newline because the writer's output is compared with the whole
// string.
const Fixture kFixtures[] = {
    {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILOOSBrjs3YMHz0xwSifV1MinFX2tOJ4YdwRxIyWguZE ed@x\n", "ssh-ed25519",
     KeyKind::kEd25519, "ed@x", "SHA256:bDg5Vefo/JGTEwEdkom61ObE9JGnbGRTwyt9CPQ2hHM"},
    {"ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBN9QOAPTnafBMe6ctabWxX+WxUBc/"
     "VoYi21rJ8HyTaTokMlL/S5cEmI3PPhrHL4Oe6gyF0en0vL6skOy3Ww5lmA= p256 key\n",
     "ecdsa-sha2-nistp256", KeyKind::kEcdsaP256, "p256 key", "SHA256:vhpfgCuRDVUTOgxpbotm51pgDhx4zQ2rZsbx9CLKR/M"},
    {"ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBKMulr+4VngXYbeZV59m9SuC9VKqH+"
     "6Rq/9MJmC112Ree0ITv5rn0/FT2h6SwBWexClTnKSRGcCfTSMD4Cf9D40mXCMI2lbydGKJ+2e9Wa+ELosAuAaXouPZBSfzzh42HA== root@vm\n",
     "ecdsa-sha2-nistp384", KeyKind::kOther, "root@vm", "SHA256:ls7B8sPrF6pDNDk5KlgVr9dCQGLmp1RI78dHkcKdAas"},
    {"ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAHzziHJd11v7HahIiO1sY0cFXe6O6nZGn4VwXq"
     "lyir/rjHrHuEGA9b4IEo+SdUySbCNZaxbaNw18UQp79cNvGESlgAO8Xc3YkvYG3oZ+bDpPSGjOehTm2CwU5qBqd1ryK92L46BP54rNolSgAP7aID"
     "dMcL/UvG/fCbngYVfMzuF+E3rDQ== root@vm\n",
     "ecdsa-sha2-nistp521", KeyKind::kOther, "root@vm", "SHA256:Ekn/WRdoBDDihr9o3skBtvapoL7C3VGz7BCUHRyANkE"},
    {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDOs4fzzYGoBKllryCZ7N+XliCR/XcclBi/TQ4sLL6jzqp3HVtYnUhuBYX/l1H8gMJoG+"
     "XDOl3T0peMljktkGRU8EuAjRIWARfqk14gWnn5llopTNBtxAPL68t6v1RfVPb83RE5B2t2OTnVnGcGoBW+SJQnK4MDRtBP6AxZtT9hlQ== rsa@x\n",
     "ssh-rsa", KeyKind::kOther, "rsa@x", "SHA256:eYCxO+tXHHdFKF51x9lawuS73oHaEaj2OfZ+7Yh3oho"},
    {"ssh-dss AAAAB3NzaC1kc3MAAACBAPzaqtYrD+HOtwPVIfWthpJOlRhUYLRLvqSlaSOf2qtwDVdEmsP5Qb1SYX40yM1H+5cX1POt9CZY9CZu1l/"
     "cooazfv7DRNtePcwG5gNhvwGBfSEdv/ka816a+/fR1nZvXfsXaBoX1GzgG5Bx+oEUlz92Vm3dfywqHxb7Uq/0CvxhAAAAFQDEmBYIWYCIkuOu1qt"
     "Z1Lowp+kOawAAAIEA132J2GAwvC2PR15WxNrIiKQAlpVO7+ekCo7hJnxdDZu6kVanj0pQYGwhkuUGnPfOSXnPMRjBZNdv7J748SolC1PDeSv00Fd+"
     "RuLFuiKvwdtBWS4/O27I2PEqMAFn8QQnuJx9Cy+VIw0zd2beF2C+Y263KduyhAF1O968/jj2zAkAAACAGKLvtyFl7cP0CRVgQtE3P8fTSlRV7nBvsno"
     "ILbTOpOM62fIjacLjwQGaaF72iThyrwvbbwt3hTz6HyTQRyFPd27JtXK76kWy6ycsUrAlpFYrUtsReKox/VIy0KTmKFMGvMxs5fomxvrXPHSTgfFSD3W"
     "UWyhi+0VSx2RiqdHeHKM= root@vm\n",
     "ssh-dss", KeyKind::kOther, "root@vm", "SHA256:nVkCp1ioQf4yZXaz2XeODrNaCGQJtomgQbKIjLGFre8"},
};

// Returns the decoded middle field of a key line. The line must hold valid base64 followed by a
// space and a comment; without that second space the final newline would stay in the base64 text.
Buffer BlobOf(const char* line) {
  std::string_view s(line);
  s.remove_prefix(s.find(' ') + 1);
  s = s.substr(0, s.find(' '));
  return *Base64Decode(s, Base64::kStd);
}

TEST(PublicKey, ParsesAndWritesEveryPublishedTypeByteExact) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.type);
    auto line = ParsePublicKeyLine(f.line);
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(line->key.type(), f.type);
    EXPECT_EQ(line->key.kind(), f.kind);
    EXPECT_EQ(line->comment, f.comment);
    // The expected text is the prefix SHA256: and 43 base64 characters, which is a 32-byte digest
    // without its padding character.
    EXPECT_EQ(line->key.Fingerprint(), f.fingerprint);
    Buffer blob = BlobOf(f.line);
    EXPECT_EQ(Buffer(line->key.wire().begin(), line->key.wire().end()), blob);
    // Comparing the whole line also covers the space inside the comment "p256 key" and the single
    // newline at the end.
    EXPECT_EQ(PublicKeyLineOf(line->key, line->comment), f.line);
    auto type = PublicKey::TypeOf(blob);
    ASSERT_TRUE(type.ok());
    EXPECT_EQ(*type, f.type);
  }
}

TEST(PublicKey, RawBytesAndConstructors) {
  auto ed = ParsePublicKeyLine(kFixtures[0].line);
  ASSERT_TRUE(ed.ok());
  // This has to stop the test on a mismatch, because the copy below fills a fixed 32-byte array
  // and a longer key would run past it.
  ASSERT_EQ(ed->key.raw().size(), 32u);
  std::array<uint8_t, 32> raw;
  std::copy(ed->key.raw().begin(), ed->key.raw().end(), raw.begin());
  EXPECT_TRUE(PublicKey::Ed25519(raw) == ed->key);

  auto p256 = ParsePublicKeyLine(kFixtures[1].line);
  ASSERT_TRUE(p256.ok());
  // An uncompressed point is the byte 0x04, then X and Y of 32 bytes each: 1 + 32 + 32 = 65.
  ASSERT_EQ(p256->key.raw().size(), 65u);
  EXPECT_EQ(p256->key.raw()[0], 0x04);
  auto again = PublicKey::EcdsaP256(p256->key.raw());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == p256->key);
  EXPECT_FALSE(*again == ed->key);

  // Copies keep their own bytes.
  PublicKey copy = p256->key;
  // The source changes from a 65-byte point to a 32-byte key. If the copy still referred to the
  // source's storage, its raw() would now show the wrong bytes or length.
  p256->key = ed->key;
  EXPECT_EQ(copy.raw().size(), 65u);
  EXPECT_TRUE(copy == *again);

  // An RSA key is made of two integers, not one fixed string of key bytes, so it parses but raw()
  // is empty.
  EXPECT_TRUE(PublicKey::Parse(BlobOf(kFixtures[4].line))->raw().empty());  // ssh-rsa
}

// Joins the given strings into a key blob, each behind its own 4-byte length. The type "ssh-foo"
// with a 32-byte body gives 4 + 7 + 4 + 32 = 47 bytes.
Buffer Blob(std::initializer_list<Buffer> strings) {
  Writer w;
  for (const auto& s : strings) w.PutString(s);
  return w.Take();
}
Buffer Str(std::string_view s) { return ToBuffer(s); }

TEST(PublicKey, RefusesMalformedBlobs) {
  Buffer ed = BlobOf(kFixtures[0].line);
  Buffer p256 = BlobOf(kFixtures[1].line);
  // The point is the last field of a P-256 blob, so it can be cut from the end: 4 + 19 + 4 + 8 + 4
  // bytes of type and curve name come before it, 104 in all.
  Buffer point(p256.end() - 65, p256.end());
  Buffer off_curve = point;
  // X stays and the lowest bit of Y flips, so length and prefix remain right and only the curve
  // equation can refuse the point.
  off_curve[64] ^= 1;
  Buffer compressed(point.begin(), point.begin() + 33);
  // X behind 0x02 is a proper compressed encoding of a real point, so this case shows that the
  // form itself is refused.
  compressed[0] = 0x02;
  Buffer with_trailing = ed;
  with_trailing.push_back(0);

  struct Case {
    const char* what;
    Buffer blob;
    // Only a type name the parser does not know gives ErrUnknownKeyType; damage within a known
    // type gives ErrBadKey, as does an empty blob. In the RSA case e is 00010001, whose first zero
    // byte is superfluous because the next byte has its top bit clear, while 00c1 needs its zero.
    // A lone 00 byte is how the point at infinity is encoded.
    const Sentinel* kind;
  } cases[] = {
      {"empty", {}, &ErrBadKey},
      {"unknown type", Blob({Str("ssh-foo"), Buffer(32)}), &ErrUnknownKeyType},
      {"ed25519 of 31 bytes", Blob({Str("ssh-ed25519"), Buffer(31)}), &ErrBadKey},
      {"ed25519 of 33 bytes", Blob({Str("ssh-ed25519"), Buffer(33)}), &ErrBadKey},
      {"trailing byte", with_trailing, &ErrBadKey},
      {"p256 off the curve", Blob({Str("ecdsa-sha2-nistp256"), Str("nistp256"), off_curve}), &ErrBadKey},
      {"p256 compressed", Blob({Str("ecdsa-sha2-nistp256"), Str("nistp256"), compressed}), &ErrBadKey},
      {"p256 wrong curve", Blob({Str("ecdsa-sha2-nistp256"), Str("nistp384"), point}), &ErrBadKey},
      {"p256 point at infinity", Blob({Str("ecdsa-sha2-nistp256"), Str("nistp256"), Hex("00")}), &ErrBadKey},
      {"rsa non-minimal e", Blob({Str("ssh-rsa"), Hex("00010001"), Hex("00c1")}), &ErrBadKey},
      {"sk-ed25519 without application", Blob({Str("sk-ssh-ed25519@openssh.com"), Buffer(32)}), &ErrBadKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = PublicKey::Parse(c.blob);
    ASSERT_FALSE(k.ok());
    EXPECT_TRUE(Is(k.error(), *c.kind)) << k.error().message();
  }

  // Every proper prefix of every fixture fails.
  for (const auto& f : kFixtures) {
    Buffer blob = BlobOf(f.line);
    // Cuts fall inside length prefixes as well as exactly between fields, where the remaining
    // strings are complete but too few. The full size is left out because that blob parses.
    for (size_t n = 0; n < blob.size(); ++n)
      EXPECT_FALSE(PublicKey::Parse(ByteSpan(blob).first(n)).ok()) << f.type << " cut at " << n;
  }
}

TEST(PublicKey, SecurityKeyTypes) {
  Buffer ed = BlobOf(kFixtures[0].line);
  Buffer p256 = BlobOf(kFixtures[1].line);
  Buffer point(p256.end() - 65, p256.end());
  // A security key blob has one more string than the plain type, the application, here "ssh:". The
  // key itself is the last 32 bytes of the plain Ed25519 blob.
  auto sk_ed = PublicKey::Parse(Blob({Str("sk-ssh-ed25519@openssh.com"), Buffer(ed.end() - 32, ed.end()), Str("ssh:")}));
  ASSERT_TRUE(sk_ed.ok()) << sk_ed.error().message();
  EXPECT_EQ(sk_ed->type(), "sk-ssh-ed25519@openssh.com");
  EXPECT_EQ(sk_ed->kind(), KeyKind::kOther);
  auto sk_ec = PublicKey::Parse(Blob({Str("sk-ecdsa-sha2-nistp256@openssh.com"), Str("nistp256"), point, Str("ssh:")}));
  ASSERT_TRUE(sk_ec.ok()) << sk_ec.error().message();
  // The signature carries the key's own type name, so a name mismatch cannot be the reason for the
  // refusal. The key parses, yet verifying with it reports an unsupported type instead of a bad
  // signature.
  EXPECT_TRUE(Is(sk_ec->Verify(Str("m"), Signature{"sk-ecdsa-sha2-nistp256@openssh.com", {}, {}}),
                 ErrUnsupportedKeyType));
}

// Blanks around the line and between key and comment are dropped, while those inside the comment
// stay. One line end is allowed, LF or CRLF, and a second one is an error. The base64 must be
// canonical: the 104-byte P-256 blob leaves two spare bits in its last character, so "lmA=" is
// right and "lmB=" sets a spare bit. The 51-byte Ed25519 blob fills 68 characters exactly, so an
// added "=" is refused too.
TEST(PublicKey, Lines) {
  const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILOOSBrjs3YMHz0xwSifV1MinFX2tOJ4YdwRxIyWguZE";
  struct Case {
    std::string line;
    bool ok;
    const char* comment;
  } cases[] = {
      {ed, true, ""},
      {ed + "\n", true, ""},
      {ed + "\r\n", true, ""},
      {"  " + ed + " \t", true, ""},
      {ed + "   two  words \n", true, "two  words"},
      {ed + "\t c", true, "c"},
      {ed + "\n\n", false, ""},
      {ed + "\nssh-ed25519 x\n", false, ""},
      {"ssh-ed25519", false, ""},
      {"", false, ""},
      {"ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAILOOSBrjs3YMHz0xwSifV1MinFX2tOJ4YdwRxIyWguZE", false, ""},  // type mismatch
      // Non-zero bits in the last character that carry no data.
      {"ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBN9QOAPTnafBMe6ctabWxX+WxUBc/"
       "VoYi21rJ8HyTaTokMlL/S5cEmI3PPhrHL4Oe6gyF0en0vL6skOy3Ww5lmB=",
       false, ""},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILOOSBrjs3YMHz0xwSifV1MinFX2tOJ4YdwRxIyWguZE=", false, ""},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILOOSBrjs3YMHz0xwSifV1MinFX2tOJ4YdwRxIyWgu", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParsePublicKeyLine(c.line);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->comment, c.comment);
      // All accepted rows hold the same key, so one expected line serves them all. With no comment
      // given, the writer must not leave a space after the base64.
      EXPECT_EQ(PublicKeyLineOf(r->key), ed + "\n");
    }
  }
}

TEST(PublicKey, VerifiesItsOwnSignaturesOnly) {
  auto ed = GenerateEd25519Signer();
  auto ec = GenerateEcdsaP256Signer();
  ASSERT_TRUE(ed.ok() && ec.ok());
  const Buffer msg = Str("a message");
  // These are borrowed pointers; ed and ec own the signers and stay in scope past the loop.
  for (Signer* s : {ed->get(), ec->get()}) {
    SCOPED_TRACE(s->public_key().type());
    auto sig = s->Sign(msg);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(sig->format, s->public_key().type());
    EXPECT_TRUE(s->public_key().Verify(msg, *sig).ok());
    EXPECT_TRUE(Is(s->public_key().Verify(Str("another message"), *sig), ErrBadSignature));

    Signature tampered = *sig;
    // The length prefixes stay intact. The last byte belongs to the number s in both formats, so a
    // well-formed signature with a wrong value is what gets refused.
    tampered.blob.back() ^= 1;
    EXPECT_TRUE(Is(s->public_key().Verify(msg, tampered), ErrBadSignature));
    Signature extra = *sig;
    // Bytes after the blob are not covered by the signature arithmetic of these plain key types,
    // so the verifier has to refuse them by a check of its own.
    extra.rest = Hex("01 00000001");
    EXPECT_TRUE(Is(s->public_key().Verify(msg, extra), ErrBadSignature));
    Signature renamed = *sig;
    // The blob is still the valid one; only the format name disagrees with the key type.
    renamed.format = "rsa-sha2-256";
    EXPECT_TRUE(Is(s->public_key().Verify(msg, renamed), ErrBadSignature));
    Signature empty;
    EXPECT_TRUE(Is(s->public_key().Verify(msg, empty), ErrBadSignature));

    // Key and signature both pass through their wire forms here, as they would when received from
    // a peer.
    auto parsed = PublicKey::Parse(s->public_key().wire());
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->Verify(msg, *ParseSignature(MarshalSignature(*sig))).ok());
  }
  // A genuine signature over the same message must still fail under a key of another type.
  auto sig = (*ed)->Sign(msg);
  EXPECT_TRUE(Is((*ec)->public_key().Verify(msg, *sig), ErrBadSignature));
}

}  // namespace
}  // namespace nevrik::ssh
