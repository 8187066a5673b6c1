/*
 * Checks the SSH certificate code in both directions against ssh-keygen: certificates that
 * ssh-keygen issues are parsed and checked here, and certificates signed here are listed by
 * ssh-keygen. The remaining tests start from one valid set of fields, change one thing, and expect
 * a specific error from signing, assembling, parsing or checking. Parsing and checking are
 * separate steps, so a certificate can parse well and still be refused for its signature, type,
 * time, principal or critical options. The tests that run ssh-keygen need it on the path, and its
 * date handling must be in UTC for the expected times to match.
 */
#include "ssh/certificate.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "ssh/signer.h"
#include "ssh/wire.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using testing::TempDir;

constexpr int64_t k2025 = 1735689600;  // 2025-01-01T00:00:00Z
constexpr int64_t k2026 = 1767225600;  // 2026-01-01T00:00:00Z

// A line that does not parse records a failure but does not stop the test; the caller gets a
// default-constructed key, which its own ASSERT on is_certificate() then has to catch.
PublicKey ReadKey(const TempDir& dir, const char* name) {
  auto line = ParsePublicKeyLine(dir.Read(name));
  if (!line.ok()) ADD_FAILURE() << name << ": " << line.error().message();
  return line.ok() ? line->key : PublicKey();
}

// ssh-keygen makes a CA and a user key in dir and certifies the key.
PublicKey KeygenCertificate(const TempDir& dir, const std::string& ca_type, const std::string& user_type,
                            const std::string& options) {
  // The files are removed first because ssh-keygen asks before overwriting a key, and some tests
  // call this several times in one directory. Both type arguments are pasted in after -t, so they
  // may carry further flags, as "rsa -b 1024" does. EXPECT is used because ASSERT cannot return
  // from a function that yields a value.
  std::string out;
  EXPECT_EQ(dir.Run("rm -f ca ca.pub user user.pub user-cert.pub && ssh-keygen -q -t " + ca_type +
                        " -N '' -f ca && ssh-keygen -q -t " + user_type + " -N '' -f user && ssh-keygen -q -s ca " +
                        options + " user.pub",
                    &out),
            0)
      << out;
  return ReadKey(dir, "user-cert.pub");
}

TEST(Certificate, ChecksCertificatesMadeByKeygen) {
  TempDir dir;
  for (const char* ca_type : {"ed25519", "ecdsa"}) {
    SCOPED_TRACE(ca_type);
    // "-O clear" drops the permit-* extensions that ssh-keygen adds by default, which is why the
    // extension list is expected to be empty below.
    PublicKey key = KeygenCertificate(dir, ca_type, "ed25519",
                                      "-I myid -n alice,bob -z 42 -V 20250101000000:20260101000000 -O clear");
    ASSERT_TRUE(key.is_certificate());
    EXPECT_EQ(key.type(), kEd25519CertType);
    // c refers to the certificate held by key, so key must stay alive and unchanged while c is in
    // use.
    const Certificate& c = *key.certificate();
    EXPECT_EQ(c.serial(), 42u);
    EXPECT_EQ(c.cert_type(), kUserCert);
    EXPECT_EQ(c.key_id(), "myid");
    EXPECT_EQ(c.principals(), (std::vector<std::string>{"alice", "bob"}));
    // ssh-keygen reads -V times without a zone suffix as local time, so these two equalities hold
    // only where the command runs in UTC.
    EXPECT_EQ(c.valid_after(), uint64_t{k2025});
    EXPECT_EQ(c.valid_before(), uint64_t{k2026});
    EXPECT_TRUE(c.critical_options().empty());
    EXPECT_TRUE(c.extensions().empty());
    EXPECT_TRUE(c.reserved().empty());
    EXPECT_EQ(c.nonce().size(), kCertNonceSize);
    EXPECT_TRUE(c.key() == ReadKey(dir, "user.pub"));
    EXPECT_TRUE(c.signature_key() == ReadKey(dir, "ca.pub"));
    // The signed bytes are the blob without its last string.
    EXPECT_EQ(c.signed_bytes().size() + 4 + MarshalSignature(c.signature()).size(), c.wire().size());

    // Written again byte for byte, from its fields.
    auto again = Certificate::Assemble(c.fields(), c.signature_key(), c.signature());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(std::equal(again->wire().begin(), again->wire().end(), key.wire().begin(), key.wire().end()));

    // The validity window is half open: k2025 itself is accepted and k2026 - 1 is the last valid
    // second, while k2026 is already expired. The time -1 must count as before the window;
    // converted to unsigned it would become a huge value and look expired instead. Principals
    // match by exact bytes, so "Alice" is not "alice", and an empty name matches nothing.
    struct Case {
      const char* principal;
      int64_t now;
      const Sentinel* refusal;  // null: valid
    } cases[] = {
        {"alice", k2025, nullptr},
        {"bob", k2025 + 100, nullptr},
        {"alice", k2026 - 1, nullptr},
        {"alice", k2025 - 1, &ErrCertNotYetValid},
        {"alice", k2026, &ErrCertExpired},
        {"alice", -1, &ErrCertNotYetValid},
        {"carol", k2025, &ErrCertPrincipal},
        {"Alice", k2025, &ErrCertPrincipal},
        {"", k2025, &ErrCertPrincipal},
    };
    for (const auto& cs : cases) {
      SCOPED_TRACE(std::string(cs.principal) + " at " + std::to_string(cs.now));
      Error e = CheckCertificate(c, cs.principal, FromUnixSeconds(cs.now));
      if (cs.refusal) {
        EXPECT_TRUE(Is(e, *cs.refusal)) << e.message();
      } else {
        EXPECT_TRUE(e.ok()) << e.message();
      }
    }

    // A changed serial breaks the signature.
    Buffer blob(key.wire().begin(), key.wire().end());
    // The blob holds the type string, the nonce string, the key's own fields and then the 8-byte
    // serial. The key's fields are its wire form without the leading type string, hence the two
    // subtractions. For Ed25519 with a 32-byte nonce that is (4 + 32) + (4 + 32) + (51 - 4 - 11) =
    // 108.
    size_t serial_at = 4 + c.type().size() + 4 + c.nonce().size() + c.key().wire().size() - 4 - c.key().type().size();
    // The serial is big-endian, so 42 sits in its last byte. Asserting it first proves the offset
    // right, so the edit below cannot hit some other field.
    ASSERT_EQ(blob[serial_at + 7], 42);
    blob[serial_at + 7] = 43;
    // Parsing does not verify the signature: the altered blob parses and reports serial 43, and
    // only CheckCertificate refuses it.
    auto forged = Certificate::Parse(blob);
    ASSERT_TRUE(forged.ok());
    EXPECT_EQ(forged->serial(), 43u);
    EXPECT_TRUE(Is(CheckCertificate(*forged, "alice", FromUnixSeconds(k2025)), ErrCertSignature));
  }
}

TEST(Certificate, KeygenOptionsExtensionsAndOtherTypes) {
  TempDir dir;
  // ssh-keygen's defaults: the five permit-* extensions, in byte order.
  PublicKey key = KeygenCertificate(dir, "ed25519", "ecdsa", "-I id -n alice");
  ASSERT_TRUE(key.is_certificate());
  EXPECT_EQ(key.type(), kEcdsaP256CertType);
  const Certificate* c = key.certificate();
  std::vector<std::string> names;
  // Byte order puts "permit-X11-forwarding" first, since uppercase X (0x58) sorts before lowercase
  // a (0x61).
  for (const auto& e : c->extensions()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"permit-X11-forwarding", "permit-agent-forwarding",
                                             "permit-port-forwarding", "permit-pty", "permit-user-rc"}));
  // Without -V, ssh-keygen sets no limits: the window runs from 0 to the infinity value.
  EXPECT_EQ(c->valid_after(), 0u);
  EXPECT_EQ(c->valid_before(), kCertTimeInfinity);
  EXPECT_TRUE(CheckCertificate(*c, "alice", FromUnixSeconds(k2025)).ok());

  // Known critical options pass (the caller enforces them); the value is a
  // string inside the data.
  key = KeygenCertificate(dir, "ed25519", "ed25519", "-I id -n alice -O clear -O force-command=/bin/true");
  ASSERT_TRUE(key.is_certificate());
  ASSERT_EQ(key.certificate()->critical_options().size(), 1u);
  EXPECT_EQ(key.certificate()->critical_options()[0].name, "force-command");
  EXPECT_EQ(key.certificate()->critical_options()[0].data, testing::Hex("00000009 2f62696e2f74727565"));
  EXPECT_TRUE(CheckCertificate(*key.certificate(), "alice", FromUnixSeconds(k2025)).ok());

  // The principal and the time both fit here, so the host type is the only ground for refusal.
  key = KeygenCertificate(dir, "ed25519", "ed25519", "-h -I id -n host.example");
  ASSERT_TRUE(key.is_certificate());
  EXPECT_EQ(key.certificate()->cert_type(), kHostCert);
  EXPECT_TRUE(Is(CheckCertificate(*key.certificate(), "host.example", FromUnixSeconds(k2025)), ErrCertNotUser));

  // Types this program does not verify still parse and report their names.
  key = KeygenCertificate(dir, "ed25519", "rsa -b 1024", "-I id -n alice");
  ASSERT_TRUE(key.is_certificate());
  EXPECT_EQ(key.type(), "ssh-rsa-cert-v01@openssh.com");
  EXPECT_EQ(key.certificate()->key().type(), "ssh-rsa");
  EXPECT_TRUE(CheckCertificate(*key.certificate(), "alice", FromUnixSeconds(k2025)).ok());

  // With the roles swapped the outcome changes. An RSA key being certified does not matter to the
  // check, which verifies only the authority's signature; an RSA authority leaves a signature that
  // cannot be verified, so the check fails.
  key = KeygenCertificate(dir, "rsa -b 1024", "ed25519", "-I id -n alice");
  ASSERT_TRUE(key.is_certificate());
  EXPECT_EQ(key.certificate()->signature_key().type(), "ssh-rsa");
  EXPECT_EQ(key.certificate()->signature().format, "rsa-sha2-512");
  EXPECT_TRUE(Is(CheckCertificate(*key.certificate(), "alice", FromUnixSeconds(k2025)), ErrCertSignature));
}

// Fields of a working-key certificate, as the mailbox issues them.
CertificateFields Fields(const PublicKey& key) {
  // cert_type and the nonce are not set here: the default type lists as a user certificate, and
  // SignCertificate supplies the nonce. The window is 45 days, so it ends at 2025-02-15T00:00:00Z,
  // the date the ssh-keygen listing is matched against.
  CertificateFields f;
  f.key = key;
  f.serial = 7;
  f.key_id = "nevrik-cert-v1";
  f.principals = {"n_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  f.valid_after = k2025;
  f.valid_before = k2025 + 45 * 86400;
  return f;
}

TEST(Certificate, KeygenListsCertificatesMadeHere) {
  TempDir dir;
  auto user = GenerateEd25519Signer();
  ASSERT_TRUE(user.ok());
  auto ed_ca = GenerateEd25519Signer();
  auto ec_ca = GenerateEcdsaP256Signer();
  ASSERT_TRUE(ed_ca.ok() && ec_ca.ok());
  // The raw pointers borrow from ed_ca and ec_ca, which own the signers and outlive the loop.
  for (Signer* ca : {ed_ca->get(), ec_ca->get()}) {
    SCOPED_TRACE(ca->public_key().type());
    auto cert = SignCertificate(Fields((*user)->public_key()), *ca);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    EXPECT_EQ(cert->nonce().size(), kCertNonceSize);
    EXPECT_TRUE(cert->signature_key() == ca->public_key());
    EXPECT_TRUE(CheckCertificate(*cert, Fields((*user)->public_key()).principals[0], FromUnixSeconds(k2025)).ok());

    dir.Write("c-cert.pub", PublicKeyLineOf(cert->AsPublicKey()));
    std::string out;
    ASSERT_EQ(dir.Run("ssh-keygen -L -f c-cert.pub", &out), 0) << out;
    for (const char* want : {"Type: ssh-ed25519-cert-v01@openssh.com user certificate", "Serial: 7",
                             "Key ID: \"nevrik-cert-v1\"",
                             "Valid: from 2025-01-01T00:00:00 to 2025-02-15T00:00:00",
                             "Principals: \n                n_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
                             "Critical Options: (none)", "Extensions: (none)"})
      EXPECT_NE(out.find(want), std::string::npos) << want << " not in\n" << out;
    // The listing names the signing authority by fingerprint, so this ties ssh-keygen's view of
    // the authority to ours.
    EXPECT_NE(out.find(ca->public_key().Fingerprint()), std::string::npos) << out;

    // Two certificates of the same fields differ in their nonces.
    auto other = SignCertificate(Fields((*user)->public_key()), *ca);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->nonce(), cert->nonce());
  }
}

TEST(Certificate, CertSigners) {
  auto ca = GenerateEd25519Signer();
  std::shared_ptr<Signer> user = *GenerateEd25519Signer();
  std::shared_ptr<Signer> stranger = *GenerateEcdsaP256Signer();
  ASSERT_TRUE(ca.ok());
  auto cert = SignCertificate(Fields(user->public_key()), **ca);
  ASSERT_TRUE(cert.ok());

  // The cert signer presents the certificate as its public key but signs with the user's key, so
  // its signatures carry the plain key's format and verify through the certificate.
  auto signer = NewCertSigner(cert->AsPublicKey(), user);
  ASSERT_TRUE(signer.ok()) << signer.error().message();
  EXPECT_TRUE((*signer)->public_key() == cert->AsPublicKey());
  auto sig = (*signer)->Sign(ToBuffer("statement"));
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->format, "ssh-ed25519");  // the certified key's algorithm
  EXPECT_TRUE((*signer)->public_key().Verify(ToBuffer("statement"), *sig).ok());
  EXPECT_TRUE(Is((*signer)->public_key().Verify(ToBuffer("other"), *sig), ErrBadSignature));

  // Three ways to fail the pairing: a signer for a different key, a public key that is not a
  // certificate, and a null signer, which must be reported as an error and not dereferenced.
  EXPECT_TRUE(Is(NewCertSigner(cert->AsPublicKey(), stranger).error(), ErrKeyNotCertified));
  EXPECT_TRUE(Is(NewCertSigner(user->public_key(), user).error(), ErrKeyNotCertified));
  EXPECT_TRUE(Is(NewCertSigner(cert->AsPublicKey(), nullptr).error(), ErrKeyNotCertified));

  // A certificate cannot be an authority, nor be certified.
  EXPECT_TRUE(Is(SignCertificate(Fields(user->public_key()), **signer).error(), ErrCertificateAuthority));
  EXPECT_TRUE(Is(SignCertificate(Fields(cert->AsPublicKey()), **ca).error(), ErrBadCertificate));
  EXPECT_TRUE(Is(SignCertificate(Fields(PublicKey()), **ca).error(), ErrBadCertificate));
}

TEST(Certificate, CheckRefusals) {
  auto ca = GenerateEd25519Signer();
  auto user = GenerateEd25519Signer();
  ASSERT_TRUE(ca.ok() && user.ok());
  const std::string who = "n_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // Each change is applied to otherwise valid fields, so the expected error can come only from
  // that change. An unknown critical option is refused while an unknown extension passes, and an
  // empty principal list matches nobody. In "empty validity" the time passes the lower bound but
  // already equals the upper one, so the result is expired. A valid_after above INT64_MAX must be
  // compared unsigned; read as signed it would turn negative and look long past.
  struct Case {
    const char* what;
    void (*change)(CertificateFields&);
    int64_t now;
    const Sentinel* refusal;
  } cases[] = {
      {"host certificate", [](CertificateFields& f) { f.cert_type = kHostCert; }, k2025, &ErrCertNotUser},
      {"type 0", [](CertificateFields& f) { f.cert_type = 0; }, k2025, &ErrCertNotUser},
      {"unknown critical option",
       [](CertificateFields& f) { f.critical_options = {{"no-such-option", {}}}; }, k2025, &ErrCertCriticalOption},
      {"verify-required", [](CertificateFields& f) { f.critical_options = {{"verify-required", {}}}; }, k2025,
       nullptr},
      {"no principals", [](CertificateFields& f) { f.principals.clear(); }, k2025, &ErrCertPrincipal},
      {"empty validity", [](CertificateFields& f) { f.valid_before = f.valid_after; }, k2025, &ErrCertExpired},
      {"never expires", [](CertificateFields& f) { f.valid_before = kCertTimeInfinity; }, INT64_MAX, nullptr},
      {"9999-12-31", [](CertificateFields& f) { f.valid_before = 253402300800; }, 253402300799, nullptr},
      {"after 9999-12-31", [](CertificateFields& f) { f.valid_before = 253402300800; }, 253402300800,
       &ErrCertExpired},
      {"valid after beyond int64", [](CertificateFields& f) { f.valid_after = kCertTimeInfinity - 1; }, k2025,
       &ErrCertNotYetValid},
      {"unknown extension", [](CertificateFields& f) { f.extensions = {{"whatever@example.com", {}}}; }, k2025,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertificateFields f = Fields((*user)->public_key());
    c.change(f);
    auto cert = SignCertificate(f, **ca);
    // Signing accepts all of these fields, even type 0 or an empty window; refusing them is left
    // to the check.
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    // Takes plain seconds, so times as large as INT64_MAX reach the check without going through
    // FromUnixSeconds.
    Error e = CheckCertificateAtUnix(*cert, who, c.now);
    if (c.refusal) {
      EXPECT_TRUE(Is(e, *c.refusal)) << e.message();
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
    }
  }
}

TEST(Certificate, ParseRefusals) {
  auto ca = GenerateEd25519Signer();
  auto user = GenerateEd25519Signer();
  ASSERT_TRUE(ca.ok() && user.ok());
  auto cert = SignCertificate(Fields((*user)->public_key()), **ca);
  ASSERT_TRUE(cert.ok());
  Buffer blob(cert->wire().begin(), cert->wire().end());

  // Every proper prefix must fail, from the empty blob to one byte short, and so must a single
  // trailing byte.
  for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(Certificate::Parse(ByteSpan(blob).first(n)).ok()) << n;
  Buffer longer = blob;
  longer.push_back(0);
  EXPECT_TRUE(Is(Certificate::Parse(longer).error(), ErrBadCertificate));

  // Options out of order, repeated, or with data that is not one string.
  struct Case {
    const char* what;
    // Names must be strictly increasing, so a repeat fails just as a wrong order does. Data, when
    // present, must be exactly one length-prefixed string: "01" is too short to hold a length, and
    // "00000000 00" is an empty string with a byte left over.
    std::vector<CertOption> options;
  } cases[] = {
      {"out of order", {{"b", {}}, {"a", {}}}},
      {"repeated", {{"a", {}}, {"a", {}}}},
      {"bare data", {{"a", testing::Hex("01")}}},
      {"data with more", {{"a", testing::Hex("00000000 00")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertificateFields f = Fields((*user)->public_key());
    f.extensions = c.options;
    // The signature is borrowed from another certificate and does not cover these options, yet the
    // expected error is the malformed one. Extensions and critical options must obey the same
    // rules, so each list is tried in both places.
    EXPECT_TRUE(Is(Certificate::Assemble(f, cert->signature_key(), cert->signature()).error(), ErrBadCertificate));
    f.extensions.clear();
    f.critical_options = c.options;
    EXPECT_TRUE(Is(Certificate::Assemble(f, cert->signature_key(), cert->signature()).error(), ErrBadCertificate));
  }

  // An authority that is itself a certificate.
  auto chained = Certificate::Assemble(cert->fields(), cert->AsPublicKey(), cert->signature());
  EXPECT_TRUE(Is(chained.error(), ErrCertificateAuthority));

  // A certificate type whose base is unknown.
  Buffer unknown;
  Writer(&unknown).PutString(std::string_view("ssh-foo-cert-v01@openssh.com")).PutString(Buffer(32));
  EXPECT_TRUE(Is(PublicKey::Parse(unknown).error(), ErrUnknownKeyType));
  // A certificate whose type names ssh-ed25519 but whose key is cut short.
  Buffer cut;
  // An Ed25519 public key is 32 bytes, so 31 is one short. The error is the one for a bad key, not
  // for a bad certificate.
  Writer(&cut).PutString(kEd25519CertType).PutString(Buffer(32)).PutString(Buffer(31));
  EXPECT_TRUE(Is(PublicKey::Parse(cut).error(), ErrBadKey));
}

}  // namespace
}  // namespace nevrik::ssh
