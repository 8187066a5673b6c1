/*
 * Checks how a PEM file of CA certificates is read, from real certificates that openssl makes once
 * and the tests share through a static directory. The tests copy or corrupt that text in strings
 * and in their own temporary directories, so the shared files stay as made. ReadCAFile is given
 * paths, where file mode and existence matter; ParseCAFile is given a display name and text, so
 * malformed input needs no file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/base64.h"
#include "client/cafile.h"
#include "support/testing.h"

namespace nevrik::client {
namespace {

using nevrik::testing::TempDir;

// Two self-signed certificates and a key, made once for the whole suite.
class CAFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string out;
    int rc = dir_->Run(
        "for n in a b; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout $n.key -out $n.pem -days 2 -subj /CN=$n 2>&1; done",
        &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Pem(std::string_view name) { return dir_->Read(name); }
  static TempDir* dir_;
};
TempDir* CAFileTest::dir_ = nullptr;

TEST_F(CAFileTest, TakesEveryCertificateAndNothingElse) {
  TempDir t;
  const std::string a = Pem("a.pem"), b = Pem("b.pem");
  t.Write("ca.pem", "Our roots:\n" + a + "\nbetween\n" + b + "trailing words\n");
  // Sets the mode explicitly so that the umask cannot decide the result: the reader refuses a file
  // with mode 0666.
  chmod(t.File("ca.pem").c_str(), 0644);
  Result<CAFile> ca = ReadCAFile(t.File("ca.pem"));
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  EXPECT_EQ(ca->count, 2u);
  EXPECT_EQ(ca->pem, a + b);  // re-encoded: the text around them is gone
}

TEST_F(CAFileTest, RefusesWhatIsNotCertificatesAlone) {
  const std::string a = Pem("a.pem");
  std::string with_header = a;
  // The header goes right after the BEGIN line, and the blank line ends the headers, so the base64
  // body itself is unchanged.
  with_header.insert(with_header.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  // The certificate's DER with two bytes after it, as one block.
  std::string trailing;
  {
    std::string body;
    // Joins the base64 lines between the markers without their newlines: at stands at the start of
    // a line, and each step moves it just past the next newline until it reaches the END marker.
    for (size_t at = a.find('\n') + 1; at < a.find("-----END"); at = a.find('\n', at) + 1)
      body += a.substr(at, a.find('\n', at) - at);
    std::optional<Buffer> der = Base64Decode(body, Base64::kStd);
    ASSERT_TRUE(der.has_value());
    der->push_back(0);
    der->push_back(0);
    trailing = "-----BEGIN CERTIFICATE-----\n" + Base64Encode(*der, Base64::kStd) + "\n-----END CERTIFICATE-----\n";
  }
  std::string bad_base64 = a;
  // Placed on a line of its own before the END marker, so the block is still found and only its
  // base64 is bad.
  bad_base64.insert(bad_base64.find("-----END"), "!!!!\n");
  std::string not_der =
      "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* what;
    std::string text;
    // Points at the sentinel itself, which Is looks for in the returned error.
    const Sentinel* kind;
    std::string words;  // "" when the cause's words vary
  } cases[] = {
      {"a key after a certificate", a + Pem("a.key"), &ErrCAFileBlock,
       "f: PEM block 2 is of type \"PRIVATE KEY\": a CA file holds certificates alone"},
      {"a certificate with headers", with_header, &ErrCAFileBlock,
       "f: PEM block 1 is of type \"CERTIFICATE\": a CA file holds certificates alone"},
      {"another type first", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + a, &ErrCAFileBlock,
       "f: PEM block 1 is of type \"X509 CRL\": a CA file holds certificates alone"},
      {"bytes after the DER", a + trailing, &ErrCANotCertificate, ""},
      {"base64 that does not read", bad_base64, &ErrCANotCertificate, ""},
      {"DER that does not parse", not_der, &ErrCANotCertificate, ""},
      {"an empty file", "", &ErrCAFileEmpty, "f holds no PEM certificate"},
      {"text alone", "no certificates here\n", &ErrCAFileEmpty, "f holds no PEM certificate"},
      {"a block without its end", "-----BEGIN CERTIFICATE-----\nAAAA\n", &ErrCAFileEmpty,
       "f holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    Result<CAFile> r = ParseCAFile("f", c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.what << ": " << r.error().message();
    if (!c.words.empty()) {
      EXPECT_EQ(r.error().message(), c.words) << c.what;
    }
  }
  // The table leaves this case's words open; here they are pinned. The good certificate is block
  // 1, so the error must name block 2.
  Result<CAFile> r = ParseCAFile("f", a + trailing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "f: PEM block 2 is not a certificate: bytes follow the certificate");
}

TEST_F(CAFileTest, AFileOthersMayWriteIsRefusedUnread) {
  TempDir t;
  t.Write("ca.pem", Pem("a.pem"));
  // Asserted, since the refusal below means nothing unless the mode really changed.
  ASSERT_EQ(chmod(t.File("ca.pem").c_str(), 0666), 0);
  Result<CAFile> r = ReadCAFile(t.File("ca.pem"));
  EXPECT_FALSE(r.ok());
  Result<CAFile> missing = ReadCAFile(t.File("none.pem"));
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace nevrik::client
