#include "protocol/stanzas.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "age/age.h"
#include "protocol/pad.h"
#include "statements.h"
#include "support/testing.h"

namespace nevrik::protocol {
namespace {

// Wraps to several recipients at once, in order.
class Both final : public age::Recipient {
 public:
  Both(const age::Recipient& a, const age::Recipient& b) : a_(a), b_(b) {}
  Result<std::vector<age::Stanza>> Wrap(const age::FileKey& key) const override {
    Result<std::vector<age::Stanza>> first = a_.Wrap(key);
    Result<std::vector<age::Stanza>> second = b_.Wrap(key);
    if (!first.ok() || !second.ok()) return first.ok() ? second.error() : first.error();
    first->insert(first->end(), second->begin(), second->end());
    return first;
  }

 private:
  const age::Recipient& a_;
  const age::Recipient& b_;
};

TEST(StanzasTest, ListsHybridStanzasOnly) {
  age::HybridRecipient hybrid = testing::HybridKey().ToRecipient();
  Result<age::X25519Recipient> x = age::X25519Recipient::Parse(testing::X25519RecipientText());
  ASSERT_TRUE(x.ok());
  const std::vector<std::string> one = {"mlkem768x25519"};

  Result<Buffer> to_hybrid = age::Encrypt(hybrid, AsBytes("m"));
  EXPECT_EQ(*ReadStanzas(*to_hybrid), one);
  Result<Buffer> mixed = age::Encrypt(Both(hybrid, *x), AsBytes("m"));
  EXPECT_EQ(*ReadStanzas(*mixed), one);
  Result<Buffer> mixed2 = age::Encrypt(Both(*x, hybrid), AsBytes("m"));
  EXPECT_EQ(*ReadStanzas(*mixed2), one);
  Result<Buffer> to_x = age::Encrypt(*x, AsBytes("m"));
  Result<std::vector<std::string>> none = ReadStanzas(*to_x);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  EXPECT_TRUE(Is(ReadStanzas(AsBytes("age-encryption.org/v1\n-> x\n")).error(), ErrAgeHeader));
  EXPECT_TRUE(Is(ReadStanzas({}).error(), ErrAgeHeader));
  Buffer cut(to_hybrid->begin(), to_hybrid->begin() + 100);
  EXPECT_TRUE(Is(ReadStanzas(cut).error(), ErrAgeHeader));
}

// The age file of one of the community test vectors (its text header cut);
// nothing, with a failure naming the file, when it is missing.
std::optional<Buffer> VectorFile(const std::string& name) {
  const std::string relative = "age/testdata/" + name;
  std::optional<std::string> text = nevrik::testing::ReadTestData(relative);
  if (!text) {
    ADD_FAILURE() << "missing test data file " << nevrik::testing::TestDataPath(relative);
    return std::nullopt;
  }
  size_t blank = text->find("\n\n");
  EXPECT_NE(blank, std::string::npos) << name;
  return blank == std::string::npos ? Buffer{} : ToBuffer(text->substr(blank + 2));
}

// The stanza types a vector's file lists, or the reading error.
Result<std::vector<std::string>> VectorStanzas(const std::string& name) {
  std::optional<Buffer> file = VectorFile(name);
  if (!file) return Error(ErrAgeHeader);
  return ReadStanzas(*file);
}

// The value of a result, or nothing when it failed: compares without
// dereferencing a failure.
std::optional<std::vector<std::string>> ValueOf(const Result<std::vector<std::string>>& r) {
  if (!r.ok()) return std::nullopt;
  return *r;
}

TEST(StanzasTest, CommunityVectors) {
  const std::vector<std::string> one = {"mlkem768x25519"};
  EXPECT_EQ(ValueOf(VectorStanzas("hybrid")), one);
  EXPECT_EQ(ValueOf(VectorStanzas("hybrid_and_x25519")), one);
  EXPECT_EQ(ValueOf(VectorStanzas("hybrid_grease")), one);
  EXPECT_EQ(ValueOf(VectorStanzas("x25519")), std::vector<std::string>{});
  EXPECT_TRUE(Is(VectorStanzas("header_crlf").error(), ErrAgeHeader));

  // Another implementation's file with one hybrid stanza has the size the
  // padding rule counts on.
  std::optional<Buffer> read = VectorFile("hybrid");
  ASSERT_TRUE(read.has_value());
  const Buffer& file = *read;
  Result<age::HybridIdentity> id =
      age::HybridIdentity::Parse("AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG");
  ASSERT_TRUE(id.ok());
  Result<Buffer> plain = age::Decrypt(*id, file);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(file.size(), SealedSize(plain->size()));
}

}  // namespace
}  // namespace nevrik::protocol
