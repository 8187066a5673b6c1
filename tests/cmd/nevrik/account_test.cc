// The adopt key and the revocation record file, as the account and
// revocation commands read them.
#include "cmd/nevrik/account.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/syserror.h"
#include "protocol/api.h"
#include "support/testing.h"

namespace nevrik::cmd {
namespace {

// A descriptor that reads back bytes.
int Reading(std::string_view bytes) {
  const int fd = memfd_create("stdin", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string Key(size_t body) { return std::string(protocol::kAdoptKeyPrefix) + std::string(body, 'A'); }

TEST(AdoptKey, Form) {
  struct Case {
    std::string name;
    std::string input;
    std::string key;  // "" when refused
  };
  const Case cases[] = {
      {"a line", "adk1_AAAA\n", "adk1_AAAA"},
      {"no line end", "adk1_Zz09-_", "adk1_Zz09-_"},
      {"CR LF taken off", "adk1_AAAA\r\n", "adk1_AAAA"},
      {"a lone CR taken off", "adk1_AAAA\r", "adk1_AAAA"},
      {"two LFs", "adk1_AAAA\n\n", ""},
      {"LF CR", "adk1_AAAA\n\r", ""},
      {"last group of two", "adk1_AAAAAA", "adk1_AAAAAA"},
      {"last group of three", "adk1_AAA", "adk1_AAA"},
      {"last group of one", "adk1_AAAAA", ""},
      {"one character", "adk1_A", ""},
      {"nothing after the prefix", "adk1_\n", ""},
      {"empty", "", ""},
      {"a line end alone", "\r\n", ""},
      {"another prefix", "adk2_AAAA", ""},
      {"the prefix in capitals", "ADK1_AAAA", ""},
      {"padding", "adk1_AA==", ""},
      {"standard base64", "adk1_AA+/", ""},
      {"a blank inside", "adk1_AA AA", ""},
      {"a blank before", " adk1_AAAA", ""},
      {"a NUL", std::string("adk1_AA\0A", 9), ""},
      {"1024 characters", Key(1019), Key(1019)},
      {"1024 characters and CR LF", Key(1019) + "\r\n", Key(1019)},
      {"1025 characters", Key(1020), ""},
      {"1025 characters and CR LF", Key(1020) + "\r\n", ""},
      {"1024 characters, CR LF and more", Key(1019) + "\r\nA", ""},
      {"far longer", Key(100000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Reading(c.input);
    Result<crypto::SecretBuffer> got = adoptKey(fd);
    close(fd);
    if (c.key.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Is(got.error(), ErrNotAdoptKey));
      EXPECT_EQ(got.error().message(),
                "stdin does not hold an adopt key, one line of \"adk1_\" and base64url: nothing is sent, and what "
                "was read is not shown");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(AsText(got->span()), c.key);
    }
  }
}

// What was read is never in the words, and a read error comes back as it is.
TEST(AdoptKey, ShowsNothingOfWhatWasRead) {
  const std::string secret = "adk1_SecretSecretSecret=";
  Result<crypto::SecretBuffer> got = adoptKeyOf(crypto::SecretBuffer(AsBytes(secret)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find("Secret"), std::string::npos);

  got = adoptKey(-1);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsErrno(got.error(), EBADF));
  EXPECT_FALSE(Is(got.error(), ErrNotAdoptKey));
}

// The identity and signature bytes are not checked here: any base64 will do.
constexpr std::string_view kRecord = R"({"type":"revocation_record","identity":"aWQ=","revocation_signature":"c2ln"})";

TEST(ReadRecord, TheFileAndItsBound) {
  testing::TempDir dir;
  // A record padded with blanks to exactly the bound is taken; one byte
  // more is refused, whatever it holds.
  std::string padded(kRecord);
  padded.insert(1, kMaxRecordFile - padded.size(), ' ');
  ASSERT_EQ(padded.size(), 65536u);
  dir.Write("at", padded);
  Result<protocol::Revocations> r = readRecord(dir.File("at"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(AsText(r->Identity.span()), "id");
  EXPECT_EQ(AsText(r->RevocationSignature.span()), "sig");

  padded.insert(1, " ");
  dir.Write("over", padded);
  r = readRecord(dir.File("over"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotRecordFile));

  r = readRecord(dir.File("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsErrno(r.error(), ENOENT));
  EXPECT_FALSE(Is(r.error(), ErrNotRecordFile));
  r = readRecord(dir.path());  // a directory: its read fails
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsErrno(r.error(), EISDIR));
}

TEST(ReadRecord, WhatIsARecord) {
  struct Case {
    std::string name;
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"as revocation make prints it", std::string(kRecord) + "\n", true},
      {"no type", R"({"identity":"aWQ=","revocation_signature":"c2ln"})", true},
      {"unknown members ignored", R"({"identity":"aWQ=","revocation_signature":"c2ln","later":[1,{}]})", true},
      {"certificates only", R"({"identity":"aWQ=","revoked_certificates":"c3Q=","revoked_certificates_signature":"c2ln"})",
       true},
      {"identity only", R"({"identity":"aWQ="})", false},
      {"empty identity", R"({"identity":"","revocation_signature":"c2ln"})", false},
      {"no identity", R"({"revocation_signature":"c2ln"})", false},
      {"another type", R"({"type":"mailbox","identity":"aWQ=","revocation_signature":"c2ln"})", false},
      {"not base64", R"({"identity":"id!","revocation_signature":"c2ln"})", false},
      {"two records", std::string(kRecord) + std::string(kRecord), false},
      {"a list", "[" + std::string(kRecord) + "]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<protocol::Revocations> r = recordOf(c.text);
    EXPECT_EQ(r.ok(), c.taken) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_TRUE(Is(r.error(), ErrNotRecordFile));
      EXPECT_EQ(r.error().message(),
                "the file is not a revocation record: one is a line of JSON with \"identity\" and "
                "\"revocation_signature\", as nevrik revocation make prints, or with a revocation of its "
                "certificates");
    }
  }
}

}  // namespace
}  // namespace nevrik::cmd
