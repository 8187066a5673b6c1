#include "protocol/stanzas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age/age.h"
#include "statements.h"

namespace nevrik::protocol {
namespace {

// Wraps to several recipients at once, in order.
class Both final : public age::Recipient {
 public:
  Both(const age::Recipient& a, const age::Recipient& b) : a_(a), b_(b) {}
  Result<std::vector<age::Stanza>> Wrap(const age::FileKey& key) const override {
    Result<std::vector<age::Stanza>> first = a_.Wrap(key);
    Result<std::vector<age::Stanza>> second = b_.Wrap(key);
    if (!first || !second) return first ? second.error() : first.error();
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

}  // namespace
}  // namespace nevrik::protocol
