/*
 * Checks PEM reading in two stages: DecodePemBlock turns text into a type, headers and decoded
 * bytes, and DecodePemPrivateKey turns such a block into a key. The first test runs a table of
 * texts through the first stage. The second has the openssl command make a key and an encrypted
 * copy, decodes both, and then alters the blocks to see which error each change gives. It
 * therefore needs openssl on the machine.
 */
#include "crypto/pem.h"

#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace nevrik::crypto {
namespace {

using nevrik::testing::TempDir;

TEST(Pem, Blocks) {
  // The last three fields count only for rows with ok set; a refused text is checked for its error
  // alone.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string type = "";
    std::string body = "";  // decoded
    size_t headers = 0;
  } cases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", true, "X", "hello"},
      {"CRLF, no final newline, text around", "junk\r\n-----BEGIN A B-----\r\naGVs\r\nbG8=\r\n-----END A B-----",
       true, "A B", "hello"},
      {"blanks in the body, trailing blanks", "-----BEGIN X-----  \n aGV sbG8= \n-----END X-----\nmore", true, "X",
       "hello"},
      {"headers and their blank line", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: A,00\n\naGVsbG8=\n-----END X-----\n",
       true, "X", "hello", 2},
      {"first block only", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n-----BEGIN Y-----\nAA==\n-----END Y-----\n",
       true, "X", "hello"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", true, "X", ""},
      {"BEGIN inside a line", "x-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", false},
      {"END of another type", "-----BEGIN X-----\naGVsbG8=\n-----END Y-----\n", false},
      {"no END", "-----BEGIN X-----\naGVsbG8=\n", false},
      {"not base64", "-----BEGIN X-----\naGVsbG8\n-----END X-----\n", false},
      {"BEGIN line cut", "-----BEGIN X\naGVsbG8=\n-----END X-----\n", false},
  };
  for (const auto& c : cases) {
    auto block = DecodePemBlock(AsBytes(c.text));
    // This must be an ASSERT: the lines below read the block or the error according to c.ok, so a
    // mismatch may not go on.
    ASSERT_EQ(block.ok(), c.ok) << c.what << ": " << (block.ok() ? "" : block.error().message());
    if (!c.ok) {
      // A refused row may give either error, as the table does not say which; only the text
      // without any BEGIN is pinned to one, below.
      EXPECT_TRUE(Is(block.error(), ErrMalformedPem) || Is(block.error(), ErrNoPemBlock)) << c.what;
      continue;
    }
    EXPECT_EQ(block->type, c.type) << c.what;
    EXPECT_EQ(AsText(block->bytes.span()), c.body) << c.what;
    EXPECT_EQ(block->headers.size(), c.headers) << c.what;
  }
  EXPECT_TRUE(Is(DecodePemBlock(AsBytes("nothing")).error(), ErrNoPemBlock));
  // Index 3 is the row with the two headers, so a row added before it shifts this. Headers keep
  // their order, and a comma stays within the value: "A,00" is one string.
  auto headers = DecodePemBlock(AsBytes(cases[3].text));
  EXPECT_EQ(headers->headers[1], (std::pair<std::string, std::string>("DEK-Info", "A,00")));
}

// What the key decoder tells apart over one traditionally encrypted SEC1 key.
TEST(Pem, TraditionalEncryption) {
  TempDir dir;
  std::string out;
  // -noout keeps openssl from writing a parameters block ahead of the key, which matters because
  // DecodePemBlock returns the first block only.
  ASSERT_EQ(dir.Run("{ openssl ecparam -name prime256v1 -genkey -noout -out k && "
                    "openssl ec -in k -aes-256-cbc -passout pass:secret -out e; }",
                    &out),
            0)
      << out;
  auto plain = DecodePemBlock(AsBytes(dir.Read("k")));
  auto enc = DecodePemBlock(AsBytes(dir.Read("e")));
  ASSERT_TRUE(plain.ok() && enc.ok());
  auto want = DecodePemPrivateKey(*plain, nullptr);
  ASSERT_TRUE(want.ok()) << want.error().message();
  EXPECT_EQ(want->kind, PemKeyKind::kEcdsa);
  EXPECT_EQ(want->name, "prime256v1");
  // A P-256 scalar takes 32 bytes, and the uncompressed point 1 + 32 + 32 = 65.
  EXPECT_EQ(want->secret.size(), 32u);
  EXPECT_EQ(want->point.size(), 65u);

  SecretBuffer right(AsBytes("secret")), wrong(AsBytes("Secret")), empty;
  auto got = DecodePemPrivateKey(*enc, &right);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(std::equal(got->secret.span().begin(), got->secret.span().end(), want->secret.span().begin(),
                         want->secret.span().end()));
  // A null passphrase means none was offered and gives an error of its own; an empty one counts as
  // offered and wrong.
  EXPECT_TRUE(Is(DecodePemPrivateKey(*enc, nullptr).error(), ErrPemPassphraseNeeded));
  // CBC carries no integrity check, and a wrong key still yields valid padding about once in 256
  // times. As the key differs on each run, the decoder has to give this error in those cases too.
  EXPECT_TRUE(Is(DecodePemPrivateKey(*enc, &wrong).error(), ErrPemIncorrectPassphrase));
  EXPECT_TRUE(Is(DecodePemPrivateKey(*enc, &empty).error(), ErrPemIncorrectPassphrase));

  // Headers that describe no encryption this reader knows.
  struct Case {
    // The rows in turn: no DEK-Info, a Proc-Type other than ENCRYPTED, an unknown cipher, an IV of
    // 2 bytes where AES needs 16, and a third header too many.
    std::vector<std::pair<std::string, std::string>> headers;
    const Sentinel& want;
  } cases[] = {
      {{{"Proc-Type", "4,ENCRYPTED"}}, ErrPemMalformedKey},
      {{{"Proc-Type", "4,MIC-ONLY"}, enc->headers[1]}, ErrPemMalformedKey},
      {{enc->headers[0], {"DEK-Info", "CAMELLIA-256-ECB,00"}}, ErrPemUnsupportedEncryption},
      {{enc->headers[0], {"DEK-Info", "AES-256-CBC,0011"}}, ErrMalformedPem},
      {{enc->headers[0], enc->headers[1], {"Comment", "x"}}, ErrPemMalformedKey},
  };
  for (const auto& c : cases) {
    // Type, bytes and passphrase stay good, so only the headers can cause the error.
    PemBlock b{enc->type, c.headers, enc->bytes};
    EXPECT_TRUE(Is(DecodePemPrivateKey(b, &right).error(), c.want)) << c.headers.back().second;
  }
  // Encryption headers do not belong on a PKCS#8 block: the answer is a malformed key, not a
  // request for a passphrase, though none is given.
  PemBlock pkcs8_with_headers{"PRIVATE KEY", enc->headers, plain->bytes};
  EXPECT_TRUE(Is(DecodePemPrivateKey(pkcs8_with_headers, nullptr).error(), ErrPemMalformedKey));
  // With the last byte cut off, the outer DER length reaches one byte past the data.
  PemBlock spoiled{plain->type, {}, SecretBuffer(plain->bytes.span().first(plain->bytes.size() - 1))};
  EXPECT_TRUE(Is(DecodePemPrivateKey(spoiled, nullptr).error(), ErrPemMalformedKey));
}

}  // namespace
}  // namespace nevrik::crypto
