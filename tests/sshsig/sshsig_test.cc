/*
 * Checks signing and verifying of SSHSIG blobs, which bind a message to a key, a namespace and a
 * hash name. Read splits a blob into Fields and Write joins them again, so a test can sign once,
 * change one field and see which error Verify reports. An OpenSSH signature checks agreement with
 * another implementation. Other tests cover an unknown version and the sha256 form, which has to
 * be assembled by hand.
 */
#include "sshsig/sshsig.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/base64.h"
#include "crypto/hash.h"
#include "ssh/signature.h"
#include "ssh/signer.h"
#include "ssh/wire.h"

namespace nevrik::sshsig {
namespace {

// The fields of a blob, to write one with any of them changed.
struct Fields {
  // The defaults describe a valid version 1 blob in namespace "file", so a test only has to fill
  // in the key and record and change what it is about.
  std::string magic = "SSHSIG";
  uint32_t version = 1;
  Buffer key;
  std::string ns = "file";
  std::string reserved;
  std::string hash = "sha512";
  Buffer record;
  // Goes after the last field without a length prefix. Read expects a blob to end at the record
  // and leaves this empty.
  Buffer trailing;
};

Buffer Write(const Fields& f) {
  ssh::Writer w;
  // The magic is six raw bytes with no length, unlike the strings after it. The order of the calls
  // is the format.
  w.PutBytes(AsBytes(f.magic)).PutUint32(f.version).PutString(f.key).PutString(f.ns).PutString(f.reserved);
  w.PutString(f.hash).PutString(f.record).PutBytes(f.trailing);
  return w.Take();
}

Fields Read(ByteSpan blob) {
  ssh::Reader r(blob);
  Fields f;
  ByteSpan magic, key, ns, reserved, hash, record;
  EXPECT_TRUE(r.ReadBytes(6, &magic).ok());
  EXPECT_TRUE(r.ReadUint32(&f.version).ok());
  EXPECT_TRUE(r.ReadString(&key).ok() && r.ReadString(&ns).ok() && r.ReadString(&reserved).ok() &&
              r.ReadString(&hash).ok() && r.ReadString(&record).ok());
  EXPECT_TRUE(r.empty());
  // The spans only view the blob, so their bytes are copied to let the fields outlive it.
  f.key.assign(key.begin(), key.end());
  f.ns = std::string(AsText(ns));
  f.reserved = std::string(AsText(reserved));
  f.hash = std::string(AsText(hash));
  f.record.assign(record.begin(), record.end());
  return f;
}

// Points into a string literal, which lives as long as the program. The final newline is part of
// the message, and SignThenVerify checks that leaving it out breaks the signature.
const ByteSpan kMessage = AsBytes("hello world\n");

std::unique_ptr<ssh::Signer> Ed25519() {
  // A fixed seed gives the same key on each call, so tests that sign separately still share one
  // identity.
  Buffer seed(32, 0x42);
  Result<std::unique_ptr<ssh::Signer>> s = ssh::NewEd25519Signer(seed);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(SshsigTest, SignThenVerify) {
  std::unique_ptr<ssh::Signer> ed = Ed25519();
  Result<std::unique_ptr<ssh::Signer>> p256 = ssh::GenerateEcdsaP256Signer();
  ASSERT_TRUE(p256.ok());
  for (ssh::Signer* signer : {ed.get(), p256->get()}) {
    Result<Buffer> blob = Sign(*signer, kMessage, "file");
    ASSERT_TRUE(blob.ok());
    EXPECT_TRUE(Verify(signer->public_key(), kMessage, *blob, "file").ok());
    Fields f = Read(*blob);
    EXPECT_EQ(f.version, 1u);
    EXPECT_EQ(f.reserved, "");
    EXPECT_EQ(f.hash, "sha512");
    EXPECT_EQ(f.key, Buffer(signer->public_key().wire().begin(), signer->public_key().wire().end()));
    EXPECT_TRUE(Is(Verify(signer->public_key(), AsBytes("hello world"), *blob, "file"), ErrDidNotVerify));
  }
  EXPECT_TRUE(Is(Sign(*ed, kMessage, "").error(), ErrEmptyNamespace));
}

// A signature ssh-keygen 9.2 made (ssh-keygen -Y sign -n file), from OpenSSH's formats notes.
TEST(SshsigTest, VerifiesOpenSSH) {
  std::string b64 =
      "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAgRaSbtNCzgMryUSvDfxdEoODzMR"
      "IlwrXRCxM1S5H11L0AAAAEZmlsZQAAAAAAAAAGc2hhNTEyAAAAUwAAAAtzc2gtZWQyNTUx"
      "OQAAAEAFBehRR2qMIK4PEH1F/hGPRIMCxcjc8Iz9dOpgnkVMD7RDFG9p/7PACgwqdF6gIe"
      "tJM/T5cEu7G4qO/0b1fY0J";
  std::optional<Buffer> blob = Base64Decode(b64, Base64::kStd);
  ASSERT_TRUE(blob.has_value());
  Result<ssh::PublicKeyLine> key =
      ssh::ParsePublicKeyLine("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEWkm7TQs4DK8lErw38XRKDg8zESJcK10QsTNUuR9dS9");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(Verify(key->key, kMessage, *blob, "file").ok());
  // The signature is the same valid one as above; only the namespace the caller asks for differs.
  EXPECT_TRUE(Is(Verify(key->key, kMessage, *blob, "git"), ErrOtherNamespace));
}

TEST(SshsigTest, VerifyRules) {
  std::unique_ptr<ssh::Signer> signer = Ed25519();
  Result<Buffer> blob = Sign(*signer, kMessage, "file");
  ASSERT_TRUE(blob.ok());
  const Fields good = Read(*blob);
  Result<ssh::Signature> record = ssh::ParseSignature(good.record);
  ASSERT_TRUE(record.ok());
  // Replaces just the inner signature record and keeps the outer blob well formed, so failures
  // come from the rules about the record.
  auto with_record = [&](ssh::Signature sig) {
    Fields f = good;
    f.record = ssh::MarshalSignature(sig);
    return Write(f);
  };
  // A real key from another seed, so that Verify gets as far as comparing keys instead of failing
  // to parse one.
  Buffer other_key;
  {
    Buffer seed(32, 0x43);
    auto other = ssh::NewEd25519Signer(seed);
    ASSERT_TRUE(other.ok());
    other_key.assign((*other)->public_key().wire().begin(), (*other)->public_key().wire().end());
  }
  Buffer full = Write(good);
  // Keeps the six magic bytes and two of the four version bytes, so the blob is recognised as a
  // signature but ends too early.
  Buffer cut_magic(full.begin(), full.begin() + 8);
  // The record is the last field, so its length now claims three bytes more than remain.
  Buffer cut_strings(full.begin(), full.end() - 3);

  struct Case {
    const char* name;
    Buffer blob;
    // The error expected, or null where the changed blob must still verify.
    const Sentinel* want;
  };
  // Each edit starts from a fresh copy of the good fields, so cases do not affect each other.
  auto change = [&](auto edit) {
    Fields f = good;
    edit(f);
    return Write(f);
  };
  Case cases[] = {
      {"no magic", change([](Fields& f) { f.magic = "SSHSIH"; }), &ErrNotSignature},
      {"empty", Buffer{}, &ErrNotSignature},
      {"no version", cut_magic, &ErrTruncated},
      {"cut string", cut_strings, &ErrTruncated},
      {"trailing", change([](Fields& f) { f.trailing = {0}; }), &ErrTrailingAfterSignature},
      {"other key", change([&](Fields& f) { f.key = other_key; }), &ErrDifferentKey},
      {"other namespace", change([](Fields& f) { f.ns = "files"; }), &ErrOtherNamespace},
      {"hash", change([](Fields& f) { f.hash = "sha384"; }), &ErrUnsupportedHash},
      {"record", change([](Fields& f) { f.record = {0, 0, 0, 9, 'x'}; }), &ErrMalformed},
      {"rsa", with_record({"ssh-rsa", record->blob, {}}), &ErrLegacyRsa},
      {"record trailing", with_record({record->format, record->blob, {1}}), &ErrTrailingInSignature},
      {"security key", with_record({"sk-ssh-ed25519@openssh.com", record->blob, {1, 0, 0, 0, 1}}), &ErrDidNotVerify},
      {"sha256 over sha512", change([](Fields& f) { f.hash = "sha256"; }), &ErrDidNotVerify},
      {"reserved is not signed", change([](Fields& f) { f.reserved = "x"; }), nullptr},
  };
  for (const Case& c : cases) {
    // Key, message and namespace stay fixed, so the blob alone decides the result. A record named
    // ssh-rsa is refused by its name, though its blob is an Ed25519 signature. Extra bytes after a
    // plain record are an error of their own, while the security key record with its five bytes
    // simply does not verify. Renaming the hash to sha256 names a supported hash, but the
    // signature was made over the sha512 form.
    Error e = Verify(signer->public_key(), kMessage, c.blob, "file");
    if (c.want == nullptr) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    } else {
      EXPECT_TRUE(Is(e, *c.want)) << c.name << ": " << e.message();
    }
  }
  // The blob is valid, so the empty namespace given by the caller is what gets refused.
  EXPECT_TRUE(Is(Verify(signer->public_key(), kMessage, full, ""), ErrEmptyNamespace));
}

TEST(SshsigTest, VersionTwo) {
  std::unique_ptr<ssh::Signer> signer = Ed25519();
  Result<Buffer> blob = Sign(*signer, kMessage, "file");
  ASSERT_TRUE(blob.ok());
  Fields f = Read(*blob);
  f.version = 2;
  Error e = Verify(signer->public_key(), kMessage, Write(f), "file");
  // The error has a type that carries the version number, so callers can read it without parsing
  // the message. The pointer refers into e, which must stay alive.
  const auto* v = As<UnsupportedVersionError>(e);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->version(), 2u);
  EXPECT_EQ(e.message(), "sshsig: unsupported signature version 2");
}

TEST(SshsigTest, AcceptsSha256) {
  std::unique_ptr<ssh::Signer> signer = Ed25519();
  crypto::Digest256 digest = crypto::Sha256(kMessage);
  // Sign writes sha512, so this blob is put together by hand. The hash name goes into the signed
  // data as well as the blob, and the two must agree.
  Result<ssh::Signature> sig = signer->Sign(SignedData("file", "sha256", digest));
  ASSERT_TRUE(sig.ok());
  Fields f;
  f.key.assign(signer->public_key().wire().begin(), signer->public_key().wire().end());
  f.hash = "sha256";
  f.record = ssh::MarshalSignature(*sig);
  EXPECT_TRUE(Verify(signer->public_key(), kMessage, Write(f), "file").ok());
}

}  // namespace
}  // namespace nevrik::sshsig
