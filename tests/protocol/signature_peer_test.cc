// Signatures against OpenSSH's ssh-keygen: ours verify there, theirs here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures.h"
#include "support/testing.h"
#include "protocol/signature.h"
#include "ssh/public_key.h"
#include "ssh/wire.h"
#include "sshsig/sshsig.h"

namespace nevrik::protocol {
namespace {

using nevrik::testing::RunCommand;
using nevrik::testing::ShellQuote;
using nevrik::testing::TempDir;

const std::string kMessage = "nevrik-prekey-v1\nthe statement\n";
const std::string kNs = "nevrik-prekey-v1:n_AAAA";

// ssh-keygen -Y verify against an allowed-signers file naming key, and
// check-novalidate; both must succeed.
void ExpectSshKeygenVerifies(const TempDir& dir, const ssh::PublicKey& key, const std::string& armored) {
  dir.Write("msg", kMessage);
  dir.Write("msg.sig", armored);
  // The allowed-signers line holds the principal, an option that limits the key to kNs, and the
  // key itself. The principal has to match the -I argument below and kNs the -n argument, or
  // verify refuses a good signature.
  dir.Write("allowed", "signer@test namespaces=\"" + kNs + "\" " + ssh::PublicKeyLineOf(key));
  auto verify = RunCommand("ssh-keygen -Y verify -f " + ShellQuote(dir.File("allowed")) + " -I signer@test -n " +
                    ShellQuote(kNs) + " -s " + ShellQuote(dir.File("msg.sig")) + " < " + ShellQuote(dir.File("msg")));
  EXPECT_EQ(verify.status, 0) << verify.output;
  auto check = RunCommand("ssh-keygen -Y check-novalidate -n " + ShellQuote(kNs) + " -s " + ShellQuote(dir.File("msg.sig")) +
                   " < " + ShellQuote(dir.File("msg")));
  EXPECT_EQ(check.status, 0) << check.output;
  // The namespace is part of what an SSH signature covers, so the same blob under another -n has
  // to fail. Without this, the two passes above would not show that ssh-keygen looks at the
  // namespace.
  auto wrong = RunCommand("ssh-keygen -Y check-novalidate -n other -s " + ShellQuote(dir.File("msg.sig")) + " < " +
                   ShellQuote(dir.File("msg")));
  EXPECT_NE(wrong.status, 0);
}

TEST(SignaturePeerTest, OursVerifyInSshKeygen) {
  TempDir dir;
  for (const std::shared_ptr<ssh::Signer>& signer : {testing::Ed25519Signer(5), testing::P256Signer()}) {
    Result<std::string> armored = Sign(*signer, AsBytes(kMessage), kNs);
    ASSERT_TRUE(armored.ok());
    ExpectSshKeygenVerifies(dir, signer->public_key(), *armored);
  }
}

TEST(SignaturePeerTest, LowFormOfHighSVerifiesInSshKeygen) {
  TempDir dir;
  std::shared_ptr<ssh::Signer> signer = testing::P256Signer();
  // About half of ECDSA signatures have an s above half the group order, so 64 independent tries
  // miss with a chance near 1 in 2^64. That needs a signer whose s changes between calls on the
  // same message.
  for (int i = 0; i < 64; ++i) {
    Result<std::string> armored = Sign(*signer, AsBytes(kMessage), kNs);
    ASSERT_TRUE(armored.ok());
    Result<Buffer> blob = Dearmor(*armored);
    ASSERT_TRUE(blob.ok());
    ssh::Reader r(*blob);
    // These spans point into blob, which has to live until the rewritten copy is written. The 10
    // bytes read first are the six of the SSHSIG magic and a four-byte version.
    ByteSpan head, key, ns, reserved, hash, record;
    ASSERT_TRUE(r.ReadBytes(10, &head).ok() && r.ReadString(&key).ok() && r.ReadString(&ns).ok() &&
                r.ReadString(&reserved).ok() && r.ReadString(&hash).ok() && r.ReadString(&record).ok());
    Result<ssh::Signature> sig = ssh::ParseSignature(record);
    ASSERT_TRUE(sig.ok());
    ssh::Signature low = LowS(*sig);
    // Equal means s was low already, so this signature cannot show that both forms verify.
    if (low == *sig) continue;
    ExpectSshKeygenVerifies(dir, signer->public_key(), *armored);  // high s
    // Rebuilds the blob with its other fields as they were. The record is not itself part of the
    // signed data, and in ECDSA s and n - s verify alike, so the swap needs no new signing.
    ssh::Writer w;
    w.PutBytes(head).PutString(key).PutString(ns).PutString(reserved).PutString(hash);
    w.PutString(ssh::MarshalSignature(low));
    ExpectSshKeygenVerifies(dir, signer->public_key(), Armor(w.Take()));
    return;
  }
  FAIL() << "no high-s signature in 64 tries";
}

// A key made by ssh-keygen, its public key as parsed here.
ssh::PublicKey KeygenKey(const TempDir& dir, const std::string& name, const std::string& type_args) {
  // ssh-keygen asks before it overwrites a key file, so name has to be new in dir. type_args goes
  // in unquoted because it holds several arguments, such as "-t ecdsa -b 256".
  auto made = RunCommand("ssh-keygen -q -N '' " + type_args + " -C '' -f " + ShellQuote(dir.File(name)));
  EXPECT_EQ(made.status, 0) << made.output;
  Result<ssh::PublicKeyLine> line = ssh::ParsePublicKeyLine(dir.Read(name + ".pub"));
  EXPECT_TRUE(line.ok()) << line.error().message();
  return line->key;
}

std::string KeygenSign(const TempDir& dir, const std::string& key_file, const std::string& extra = "") {
  dir.Write("msg", kMessage);
  // ssh-keygen writes the signature beside the message as msg.sig. One left from an earlier call
  // would make it ask before overwriting, and could be read back as if it were new.
  std::remove(dir.File("msg.sig").c_str());
  auto signed_ = RunCommand("ssh-keygen -Y sign -f " + ShellQuote(dir.File(key_file)) + " -n " + ShellQuote(kNs) + " " +
                     extra + " " + ShellQuote(dir.File("msg")));
  EXPECT_EQ(signed_.status, 0) << signed_.output;
  return dir.Read("msg.sig");
}

TEST(SignaturePeerTest, TheirsVerifyHere) {
  TempDir dir;
  for (const char* args : {"-t ed25519", "-t ecdsa -b 256"}) {
    ssh::PublicKey key = KeygenKey(dir, "k", args);
    Identity id = testing::IdentityFor(key);
    std::string armored = KeygenSign(dir, "k");
    EXPECT_TRUE(Verify(id, AsBytes(kMessage), armored, kNs).ok()) << args;
    // The hash OpenSSH may also write is accepted by the blob, never by the one form.
    std::string sha256 = KeygenSign(dir, "k", "-O hashalg=sha256");
    Result<Buffer> one = Dearmor(sha256);
    ASSERT_FALSE(one.ok()) << args;
    EXPECT_EQ(one.error().sentinel(), &ErrNotOneForm);
    // DearmorText opens the armor without asking for the one form, so the sha256 blob can go
    // straight to sshsig::Verify, which takes it.
    Result<Buffer> inner = DearmorText(sha256);
    ASSERT_TRUE(inner.ok());
    EXPECT_TRUE(sshsig::Verify(key, AsBytes(kMessage), *inner, kNs).ok());
    // Both files have to go before the next key type, which is generated under the same name.
    std::remove(dir.File("k").c_str());
    std::remove(dir.File("k.pub").c_str());
  }
}

}  // namespace
}  // namespace nevrik::protocol
