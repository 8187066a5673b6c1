/*
 * Signs statements with fixed test keys, takes the armored signature apart and rebuilds it with
 * one thing changed, to pin down which encodings count as the one form and which error each other
 * one gives. Blob, ReadBlob and WriteBlob are the tools for that: the first holds the fields, the
 * others convert from and to wire bytes. Signatures go through Sign, then Dearmor or DearmorText,
 * then a verification either by Identity or on the bare blob. The ECDSA tests also cover the two
 * values of s that verify for one message.
 */
#include "protocol/signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/base64.h"
#include "crypto/signature.h"
#include "fixtures.h"
#include "protocol/identity.h"
#include "protocol/keytypes.h"
#include "ssh/certificate.h"
#include "ssh/wire.h"
#include "sshsig/sshsig.h"

namespace nevrik::protocol {
namespace {

const std::string kStatement = "a statement\n";
const std::string kTestNs = "nevrik-test-v1:n_xyz";

// The fields of a signature blob, as views into the buffer it was read from. That buffer has to
// outlive the struct and whatever is built from it. The head is the magic and the version
// together, 10 bytes.
struct Blob {
  ByteSpan head;
  ByteSpan key, ns, reserved, hash, record;
};
Blob ReadBlob(ByteSpan blob) {
  ssh::Reader r(blob);
  Blob b;
  EXPECT_TRUE(r.ReadBytes(10, &b.head).ok());
  for (ByteSpan* s : {&b.key, &b.ns, &b.reserved, &b.hash, &b.record}) EXPECT_TRUE(r.ReadString(s).ok());
  return b;
}
// The record and the hash name come from the arguments; b.record and b.hash are not used, so a
// caller that wants the old record passes b.record. Bytes in trailing go after the record without
// a length, which makes a blob that is too long by just those bytes.
Buffer WriteBlob(const Blob& b, ByteSpan record, std::string_view hash = "sha512", ByteSpan trailing = {}) {
  ssh::Writer w;
  w.PutBytes(b.head).PutString(b.key).PutString(b.ns).PutString(b.reserved).PutString(hash).PutString(record);
  w.PutBytes(trailing);
  return w.Take();
}

Buffer BlobOf(const std::string& armored) {
  Result<Buffer> blob = Dearmor(armored);
  EXPECT_TRUE(blob.ok()) << blob.error().message();
  // On failure an empty buffer stands in, so the test fails at the expectation above instead of
  // reading a result that is not there.
  return blob.ok() ? *blob : Buffer{};
}

// The armor with the base64 cut into lines of n characters.
std::string Rewrap(const std::string& armored, size_t n) {
  // Only the line breaks may differ from the input, so the blob is decoded and encoded again
  // before it is cut. The last line is shorter when the length is no multiple of n.
  Result<Buffer> blob = DearmorText(armored);
  EXPECT_TRUE(blob.ok());
  std::string b64 = Base64Encode(*blob, Base64::kStd);
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < b64.size(); i += n) out += b64.substr(i, n) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

TEST(SignatureTest, SignDearmorVerify) {
  for (const std::shared_ptr<ssh::Signer>& signer : {testing::Ed25519Signer(3), testing::P256Signer()}) {
    Identity id = testing::IdentityFor(signer->public_key());
    Result<std::string> armored = Sign(*signer, AsBytes(kStatement), kTestNs);
    ASSERT_TRUE(armored.ok());
    EXPECT_LE(armored->size(), SignatureBound(id.Type()));
    EXPECT_TRUE(Verify(id, AsBytes(kStatement), *armored, kTestNs).ok());
    // The next checks change one input each: the namespace, the message, then the key. Each has
    // its own error, so a caller can tell the three apart.
    EXPECT_TRUE(Is(Verify(id, AsBytes(kStatement), *armored, kTestNs + "x"), sshsig::ErrOtherNamespace));
    EXPECT_TRUE(Is(Verify(id, AsBytes("another\n"), *armored, kTestNs), sshsig::ErrDidNotVerify));
    Identity other = testing::IdentityFor(testing::Ed25519Signer(4)->public_key());
    EXPECT_TRUE(Is(Verify(other, AsBytes(kStatement), *armored, kTestNs), sshsig::ErrDifferentKey));
  }
}

TEST(SignatureTest, OneFormRules) {
  std::shared_ptr<ssh::Signer> signer = testing::P256Signer();
  Result<std::string> armored = Sign(*signer, AsBytes(kStatement), kTestNs);
  ASSERT_TRUE(armored.ok());
  Buffer blob = BlobOf(*armored);
  Blob b = ReadBlob(blob);
  Result<ssh::Signature> sig = ssh::ParseSignature(b.record);
  ASSERT_TRUE(sig.ok());

  // r with a superfluous leading zero.
  ssh::Reader rr(sig->blob);
  ByteSpan r, s;
  ASSERT_TRUE(rr.ReadMpint(&r).ok() && rr.ReadMpint(&s).ok());
  // One zero is not enough when the top bit of r is set, because an mpint then needs a zero to
  // stay positive. An r starting 0x80 becomes 00 00 80, one starting 0x11 becomes 00 11; in both
  // the first zero is superfluous.
  Buffer r_padded{0};
  if (r[0] & 0x80) r_padded.push_back(0);
  r_padded.insert(r_padded.end(), r.begin(), r.end());
  ssh::Writer rs_writer;
  // r goes in by PutString so that its extra zero is written as given; s keeps its normal mpint
  // encoding.
  rs_writer.PutString(r_padded).PutMpint(s);
  ssh::Signature padded_sig{sig->format, rs_writer.Take(), {}};
  Buffer version2(blob);
  // Byte 9 is the last of the big-endian version that follows the six magic bytes, so this turns
  // version 1 into 2.
  version2[9] = 2;
  Blob reserved = b;
  const std::string x = "x";
  reserved.reserved = AsBytes(x);

  struct Case {
    const char* name;
    std::string armored;
  } cases[] = {
      {"lines of 64", Rewrap(*armored, 64)},
      {"lines of 76", Rewrap(*armored, 76)},
      {"r not minimal", Armor(WriteBlob(b, ssh::MarshalSignature(padded_sig)))},
      {"version 2", Armor(version2)},
      {"reserved", Armor(WriteBlob(reserved, b.record))},
      {"after the record", Armor(WriteBlob(b, b.record, "sha512", Buffer{0}))},
      {"after the signature blob", Armor(WriteBlob(b, ssh::MarshalSignature({sig->format, sig->blob, {0}})))},
  };
  for (const Case& c : cases) {
    Result<Buffer> r2 = Dearmor(c.armored);
    ASSERT_FALSE(r2.ok()) << c.name;
    EXPECT_EQ(r2.error().sentinel(), &ErrNotOneForm) << c.name << ": " << r2.error().message();
  }
  // The blob inside still verifies where nothing but the one form is wrong.
  for (const Case& c : {cases[0], cases[1], cases[4]}) {
    // The cases are picked by index: the two rewrapped ones and the one with a filled reserved
    // field. That last one still verifies, so the blob's reserved field does not enter the bytes
    // that are verified. Adding a case before them shifts the indexes.
    Result<Buffer> inner = DearmorText(c.armored);
    ASSERT_TRUE(inner.ok());
    EXPECT_TRUE(sshsig::Verify(signer->public_key(), AsBytes(kStatement), *inner, kTestNs).ok()) << c.name;
  }
  Error v2 = sshsig::Verify(signer->public_key(), AsBytes(kStatement), version2, kTestNs);
  EXPECT_EQ(v2.message(), "sshsig: unsupported signature version 2");
  EXPECT_EQ(Error(ErrNotOneForm).message(), "the signature is not in its one form");
}

TEST(SignatureTest, OneFormParse) {
  std::shared_ptr<ssh::Signer> signer = testing::Ed25519Signer(3);
  Buffer blob = BlobOf(*Sign(*signer, AsBytes(kStatement), kTestNs));
  Blob b = ReadBlob(blob);
  Blob bad_key = b;
  // A well-formed wire string, length 3 and then "abc", but neither a key nor a signature record.
  // Put in the key's place it gives ErrSignatureKey, in the record's place ErrNotSSHSignature.
  const Buffer junk{0, 0, 0, 3, 'a', 'b', 'c'};
  bad_key.key = junk;
  struct Case {
    const char* name;
    Buffer blob;
    const Sentinel* want;
  } cases[] = {
      {"empty", {}, &ErrNotSSHSignature},
      {"magic", Buffer(blob.begin() + 1, blob.end()), &ErrNotSSHSignature},
      {"cut", Buffer(blob.begin(), blob.end() - 1), &ErrNotSSHSignature},
      {"key", WriteBlob(bad_key, b.record), &ErrSignatureKey},
      {"record", WriteBlob(b, junk), &ErrNotSSHSignature},
  };
  for (const Case& c : cases) {
    Result<Buffer> one = OneForm(c.blob);
    ASSERT_FALSE(one.ok()) << c.name;
    EXPECT_EQ(one.error().sentinel(), c.want) << c.name << ": " << one.error().message();
    // The same blob inside armor has to be refused for the same reason, so Dearmor does not hide
    // which check failed.
    EXPECT_TRUE(Is(Dearmor(Armor(c.blob)).error(), *c.want)) << c.name;
  }
  // A one form is its own one form.
  Result<Buffer> one = OneForm(blob);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, blob);
}

TEST(SignatureTest, CertificateSignatureInItsOneForm) {
  std::shared_ptr<ssh::Signer> ca = testing::Ed25519Signer(3);
  std::shared_ptr<ssh::Signer> working = testing::Ed25519Signer(4);
  ssh::CertificateFields fields{
      .nonce = Buffer(32, 1), .key = working->public_key(), .serial = 1, .cert_type = ssh::kUserCert,
      .key_id = "k", .principals = {"p"}, .valid_after = 0, .valid_before = 10,
      .critical_options = {}, .extensions = {}, .reserved = {},
  };
  // Assembled with an empty signature just to obtain the bytes the CA has to sign. The same fields
  // are assembled again below with the real signature, so they must not change in between.
  Result<ssh::Certificate> unsigned_cert = ssh::Certificate::Assemble(fields, ca->public_key(), ssh::Signature{});
  ASSERT_TRUE(unsigned_cert.ok());
  Result<ssh::Signature> sig = ca->Sign(unsigned_cert->signed_bytes());
  ASSERT_TRUE(sig.ok());
  // The second round leaves one byte after the CA's signature, inside the certificate that serves
  // as the signing key. Sign still succeeds with it; the refusal comes from Dearmor, so the one
  // form reaches into the nested certificate.
  for (const Buffer& rest : {Buffer{}, Buffer{0}}) {
    Result<ssh::Certificate> cert =
        ssh::Certificate::Assemble(fields, ca->public_key(), ssh::Signature{sig->format, sig->blob, rest});
    ASSERT_TRUE(cert.ok());
    Result<std::unique_ptr<ssh::Signer>> signer = ssh::NewCertSigner(cert->AsPublicKey(), working);
    ASSERT_TRUE(signer.ok());
    Result<std::string> armored = Sign(**signer, AsBytes(kStatement), kTestNs);
    ASSERT_TRUE(armored.ok());
    Result<Buffer> blob = Dearmor(*armored);
    if (rest.empty()) {
      EXPECT_TRUE(blob.ok()) << blob.error().message();
    } else {
      ASSERT_FALSE(blob.ok());
      EXPECT_EQ(blob.error().sentinel(), &ErrNotOneForm);
    }
  }
}

TEST(SignatureTest, LowS) {
  const std::array<uint8_t, 32>& n = crypto::P256Order();
  auto record = [](ByteSpan r, ByteSpan s) {
    return ssh::Signature{"ecdsa-sha2-nistp256", ssh::EcdsaSignatureBlob(r, s), {}};
  };
  const Buffer r{0x11, 0x22};
  std::array<uint8_t, 32> nm1 = n;
  // No borrow is needed: n is odd, so its last byte is not zero.
  nm1[31] -= 1;
  std::array<uint8_t, 32> h = n;  // (n - 1) / 2, the largest low s
  // Halves the big-endian number from its first byte on, handing the bit shifted out to the next
  // byte. The order starts ff ff ff ff 00, which gives 7f ff ff ff 80. The last bit is dropped,
  // and as n is odd the result is (n - 1) / 2.
  for (size_t i = 0, carry = 0; i < h.size(); ++i) {
    size_t v = carry << 8 | h[i];
    h[i] = static_cast<uint8_t>(v >> 1);
    carry = v & 1;
  }
  std::array<uint8_t, 32> h1 = h;
  h1[31] += 1;  // (n - 1) / 2 ends in ...a8: no carry
  const Buffer n_minus_1(nm1.begin(), nm1.end()), half(h.begin(), h.end()), half_plus_1(h1.begin(), h1.end());
  // A high s becomes n - s, so n - 1 gives 1 and (n + 1) / 2 gives (n - 1) / 2. The values 0 and n
  // lie outside the valid range of 1 to n - 1 and come back unchanged.
  struct Case {
    const char* name;
    Buffer s, want;
  } cases[] = {
      {"n - 1 becomes 1", n_minus_1, {1}},
      {"(n+1)/2 becomes (n-1)/2", half_plus_1, half},
      {"(n-1)/2 stays", half, half},
      {"1 stays", {1}, {1}},
      {"n stays", Buffer(n.begin(), n.end()), Buffer(n.begin(), n.end())},
      {"0 stays", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowS(record(r, c.s)), record(r, c.want)) << c.name;
  }
  // A leading zero and trailing bytes are dropped; other formats are untouched.
  ssh::Writer padded;
  // PutString keeps the zero before 0x11, which an mpint would not have. The s of 1 is low
  // already, so what changes in this record is its encoding alone.
  padded.PutString(Buffer{0, 0x11}).PutMpint(Buffer{1});
  ssh::Signature odd{"ecdsa-sha2-nistp256", padded.Take(), {9}};
  EXPECT_EQ(LowS(odd), record(Buffer{0x11}, Buffer{1}));
  ssh::Signature p384{"ecdsa-sha2-nistp384", ssh::EcdsaSignatureBlob(r, n_minus_1), {9}};
  EXPECT_EQ(LowS(p384), p384);
  // Three bytes are too few even for the length of r. What cannot be parsed comes back whole, with
  // its trailing byte.
  ssh::Signature junk{"ecdsa-sha2-nistp256", Buffer{1, 2, 3}, {9}};
  EXPECT_EQ(LowS(junk), junk);
}

TEST(SignatureTest, HighSVerifiesAndSoDoesItsLowForm) {
  std::shared_ptr<ssh::Signer> signer = testing::P256Signer();
  Identity id = testing::IdentityFor(signer->public_key());
  int high = 0;
  // Stops after two high signatures. As in the peer test, this counts on s differing from one
  // signing to the next.
  for (int i = 0; i < 64 && high < 2; ++i) {
    Result<std::string> armored = Sign(*signer, AsBytes(kStatement), kTestNs);
    ASSERT_TRUE(armored.ok());
    Buffer blob = BlobOf(*armored);
    Blob b = ReadBlob(blob);
    Result<ssh::Signature> sig = ssh::ParseSignature(b.record);
    ASSERT_TRUE(sig.ok());
    ssh::Signature low = LowS(*sig);
    if (low == *sig) continue;
    ++high;
    EXPECT_TRUE(Verify(id, AsBytes(kStatement), *armored, kTestNs).ok());
    std::string low_armored = Armor(WriteBlob(b, ssh::MarshalSignature(low)));
    EXPECT_TRUE(Verify(id, AsBytes(kStatement), low_armored, kTestNs).ok());
    // Lowering twice changes nothing more, so the low form can be compared byte for byte.
    EXPECT_EQ(LowS(low), low);
  }
  EXPECT_EQ(high, 2) << "no high-s signature in 64 tries";
}

TEST(SignatureTest, LengthBounds) {
  // One byte over the limit of 947. The string is no armor either, yet the error names the length,
  // so the length is checked first.
  EXPECT_TRUE(Is(Dearmor(std::string(948, 'A')).error(), ErrSignatureTooLong));
  std::shared_ptr<ssh::Signer> signer = testing::Ed25519Signer(3);
  Identity id = testing::IdentityFor(signer->public_key());
  // The namespace is stored in the blob, so a long one stretches the armor past what the Ed25519
  // type allows but not past the general limit. Dearmor knows no key type and accepts it; Verify
  // has the identity and refuses it.
  std::string long_ns(470, 'n');
  Result<std::string> armored = Sign(*signer, AsBytes(kStatement), long_ns);
  ASSERT_TRUE(armored.ok());
  ASSERT_GT(armored->size(), 850u);
  ASSERT_LE(armored->size(), 947u);
  EXPECT_TRUE(Dearmor(*armored).ok());
  EXPECT_EQ(Verify(id, AsBytes(kStatement), *armored, long_ns).sentinel(), &ErrSignatureTooLongForType);
}

}  // namespace
}  // namespace nevrik::protocol
