// Working-key certificates and certificate signatures against OpenSSH's
// ssh-keygen and ssh-agent.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/timefmt.h"
#include "fixtures.h"
#include "support/ssh_agent.h"
#include "support/testing.h"
#include "protocol/certificate.h"
#include "protocol/namespaces.h"
#include "protocol/signer.h"

namespace nevrik::protocol {
namespace {

using nevrik::testing::RunCommand;
using nevrik::testing::RunResult;
using nevrik::testing::SshAgent;
using nevrik::testing::ShellQuote;
using nevrik::testing::TempDir;

// Serves plain public keys and certificates alike, since both are stored as one line and read into
// the same key type.
ssh::PublicKey ReadKeyLine(const TempDir& dir, const std::string& name) {
  Result<ssh::PublicKeyLine> line = ssh::ParsePublicKeyLine(dir.Read(name));
  EXPECT_TRUE(line.ok()) << name << ": " << line.error().message();
  return line->key;
}

// The empty passphrase keeps ssh-keygen from prompting. A failed ASSERT here leaves this helper,
// not the test that called it.
void Keygen(const TempDir& dir, const std::string& name, const std::string& type_args) {
  RunResult r = RunCommand("ssh-keygen -q -N '' " + type_args + " -C '' -f " + ShellQuote(dir.File(name)));
  ASSERT_EQ(r.status, 0) << r.output;
}

// Issues work.pub's certificate with the identity key file as authority.
void KeygenCertify(const TempDir& dir, const std::string& ca, const std::string& principal, const std::string& extra) {
  // Writes work-cert.pub beside work.pub. The serial is 7, and validity runs from an hour ago to
  // two days ahead, so a clock read right after falls inside it. The extra argument decides
  // whether the default extensions are kept.
  RunResult r = RunCommand("ssh-keygen -q -s " + ShellQuote(dir.File(ca)) + " -I nevrik-cert-v1 -n " + ShellQuote(principal) +
                    " -z 7 -V -1h:+2d " + extra + " " + ShellQuote(dir.File("work.pub")));
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(CertificatePeerTest, OursListInSshKeygen) {
  TempDir dir;
  std::shared_ptr<ssh::Signer> id_key = testing::Ed25519Signer(31);
  Identity identity = testing::IdentityFor(id_key->public_key());
  const int64_t t = 1735689600;
  // The serial happens to equal the issue time. The certificate begins an hour before that time
  // and its 45 days count from there, which gives the two dates expected in the listing.
  Result<Certificate> cert = NewCertificate(identity, *id_key, testing::Ed25519Signer(32)->public_key(), 1735689600,
                                            FromUnixSeconds(t), std::chrono::hours(24 * 45));
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  dir.Write("cert.pub", ssh::PublicKeyLineOf(cert->PublicKey()));
  RunResult listed = RunCommand("ssh-keygen -L -f " + ShellQuote(dir.File("cert.pub")));
  ASSERT_EQ(listed.status, 0) << listed.output;
  // Does not stop at the first missing text, so one run reports them all, each with the full
  // listing.
  auto has = [&](const std::string& text) {
    EXPECT_NE(listed.output.find(text), std::string::npos) << "no " << text << " in\n" << listed.output;
  };
  has("ssh-ed25519-cert-v01@openssh.com user certificate");
  has("Key ID: \"nevrik-cert-v1\"");
  has("Serial: 1735689600");
  has("Valid: from 2024-12-31T23:00:00 to 2025-02-14T23:00:00");
  // The closing line feed makes sure the address is not merely the start of a longer principal.
  has("Principals: \n                " + identity.Address().String() + "\n");
  has("Critical Options: (none)");
  has("Extensions: (none)");
}

TEST(CertificatePeerTest, TheirsCheckHere) {
  TempDir dir;
  // The identity key may be Ed25519 or P-256, but the working key stays Ed25519 in both rounds
  // because certificates for other kinds are refused.
  for (const char* ca_args : {"-t ed25519", "-t ecdsa -b 256"}) {
    Keygen(dir, "ca", ca_args);
    Keygen(dir, "work", "-t ed25519");
    Identity identity = testing::IdentityFor(ReadKeyLine(dir, "ca.pub"));
    KeygenCertify(dir, "ca", identity.Address().String(), "-O clear");
    Time now = SystemClock().Now();
    Result<Certificate> cert = CheckCertificate(identity, ReadKeyLine(dir, "work-cert.pub"), now);
    ASSERT_TRUE(cert.ok()) << ca_args << ": " << cert.error().message();
    EXPECT_EQ(cert->Serial(), 7u);
    EXPECT_EQ(cert->WorkingKey(), ReadKeyLine(dir, "work.pub"));
    // Without -O clear ssh-keygen adds the permit-* extensions.
    KeygenCertify(dir, "ca", identity.Address().String(), "");
    // Same keys and same moment as the certificate accepted above, so the extensions are what gets
    // it refused.
    Result<Certificate> with_ext = CheckCertificate(identity, ReadKeyLine(dir, "work-cert.pub"), now);
    ASSERT_FALSE(with_ext.ok());
    EXPECT_EQ(with_ext.error().message(), "bad certificate: it carries an extension");
    // Both rounds use the same names, and ssh-keygen asks before overwriting an existing key, so
    // the files must go first.
    for (const char* f : {"ca", "ca.pub", "work", "work.pub", "work-cert.pub"}) std::remove(dir.File(f).c_str());
  }
}

TEST(CertificatePeerTest, SignedThroughAnAgentUnderACertificate) {
  TempDir dir;
  Keygen(dir, "ca", "-t ed25519");
  Keygen(dir, "work", "-t ed25519");
  Identity identity = testing::IdentityFor(ReadKeyLine(dir, "ca.pub"));
  KeygenCertify(dir, "ca", identity.Address().String(), "-O clear");
  SshAgent agent(dir);
  ASSERT_TRUE(agent.running()) << agent.Log();
  // The agent's settings go in front of the command so that ssh-add reaches this agent. It also
  // picks up work-cert.pub lying next to the key, which is why the certificate is issued before
  // this step.
  RunResult added = RunCommand(agent.Env() + "ssh-add " + ShellQuote(dir.File("work")));
  ASSERT_EQ(added.status, 0) << added.output;
  // Only the agent holds the private working key now.
  std::remove(dir.File("work").c_str());
  const std::string statement = "nevrik-prekey-v1\nsigned through the agent\n";
  // The namespace is bound into the signature, so signing and verifying must be given the same
  // one.
  const std::string ns = PrekeyNamespace(identity.Address());
  dir.Write("msg", statement);
  // The file named is a certificate without a private key, so the signing has to be done by the
  // agent. The signature is written to msg.sig.
  RunResult signed_ = RunCommand(agent.Env() + "ssh-keygen -Y sign -f " + ShellQuote(dir.File("work-cert.pub")) + " -n " +
                          ShellQuote(ns) + " " + ShellQuote(dir.File("msg")));
  ASSERT_EQ(signed_.status, 0) << signed_.output;
  std::string armored = dir.Read("msg.sig");
  // Verification takes the statement from memory and needs just the identity: the certificate
  // travels inside the signature.
  Result<Signer> signer = VerifySigned(identity, AsBytes(statement), armored, ns, SystemClock().Now());
  ASSERT_TRUE(signer.ok()) << signer.error().message();
  // The signer ranks by the serial of its certificate, here the 7 set when it was issued.
  EXPECT_EQ(signer->Rank(), 7u);
  EXPECT_EQ(signer->Certificate()->WorkingKey(), ReadKeyLine(dir, "work.pub"));
}

}  // namespace
}  // namespace nevrik::protocol
