/*
 * Checks how the API's JSON records are read and written, along with the cursor and poll interval
 * rules that go with them. Most reading tests feed literal text to json::Unmarshal and look at the
 * fields or at the kind of error and the member it names. Writing tests compare the exact output,
 * so member order, escaping and the omission of empty members are all part of what is held fixed.
 */
#include "protocol/api.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace nevrik::protocol {
namespace {

// Builds a list of two messages. The second one's size goes in unquoted, so a caller can try any
// spelling of a number, and rest follows the array, so it must bring its own leading comma.
std::string List(const std::string& size, const std::string& rest = "") {
  return R"({"total_count":2,"messages":[{"id":"a","size":1,"received_at":"r","expires_at":"e"},)"
         R"({"id":"b","size":)" +
         size + R"(,"received_at":"r","expires_at":"e"}])" + rest + "}";
}

TEST(MessageList, Reads) {
  MessageList list;
  // 16777216 is the largest size accepted; the next number up is refused in the test below.
  ASSERT_TRUE(json::Unmarshal(List("16777216", R"(,"next_cursor":"Ab-_9")"), &list).ok());
  EXPECT_EQ(list.TotalCount, 2u);
  ASSERT_EQ(list.Messages.size(), 2u);
  EXPECT_EQ(list.Messages[1].ID, "b");
  EXPECT_EQ(list.Messages[1].Size, 16777216u);
  EXPECT_EQ(list.Messages[0].ReceivedAt, "r");
  EXPECT_EQ(list.NextCursor, std::optional<std::string>("Ab-_9"));

  MessageList empty;
  // A null count reads as 0, and a cursor that is not there stays unset rather than becoming an
  // empty string.
  ASSERT_TRUE(json::Unmarshal(R"({"total_count":null,"messages":[]})", &empty).ok());
  EXPECT_EQ(empty.TotalCount, 0u);
  EXPECT_FALSE(empty.NextCursor);
}

TEST(MessageList, Refusals) {
  // Pairs a text with the error expected for it and the member that error must name.
  struct Case {
    std::string text;
    const Sentinel* kind;  // beside ErrNotJSONText, or null for a type-check failure
    const char* member;
  };
  // The member named depends on the step that fails. 16777217 is a well-formed integer over the
  // limit and is reported as "size", while "1.0", "1e3", a negative number or 2^53 fails as an
  // integer and is reported under the enclosing "messages".
  const Case cases[] = {
      {List("16777217"), nullptr, "size"},
      {List("1.0"), &json::ErrIntegerMember, "messages"},
      {List("-1"), &json::ErrIntegerMember, "messages"},
      {List("1e3"), &json::ErrIntegerMember, "messages"},
      {List("9007199254740992"), &json::ErrIntegerMember, "messages"},
      {List("1", R"(,"next_cursor":"a b")"), nullptr, "next_cursor"},
      {List("1", R"(,"next_cursor":"")"), nullptr, "next_cursor"},
      {List("1", R"(,"next_cursor":7)"), &json::ErrMemberType, "next_cursor"},
      {R"({"total_count":1,"messages":{}})", &json::ErrMemberType, "messages"},
  };
  for (const auto& c : cases) {
    MessageList list;
    Error e = json::Unmarshal(c.text, &list);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_TRUE(Is(e, json::ErrMemberValue)) << c.text;
    // A value that has the right type but breaks a rule must not be reported as bad JSON text.
    EXPECT_EQ(Is(e, json::ErrNotJSONText), c.kind != nullptr) << c.text;
    if (c.kind) {
      EXPECT_TRUE(Is(e, *c.kind)) << c.text;
    }
    // Fatal, because the next line uses the pointer.
    ASSERT_NE(As<json::MemberError>(e), nullptr) << c.text;
    EXPECT_EQ(As<json::MemberError>(e)->name(), c.member) << c.text;
  }
  // Whole-text failures: an array, a member twice, a second object.
  for (const char* text : {R"([{"total_count":1}])", R"({"total_count":1,"total_count":1})",
                           R"({"total_count":1}{"total_count":1})"}) {
    MessageList list;
    Error e = json::Unmarshal(text, &list);
    EXPECT_TRUE(Is(e, json::ErrNotJSONText)) << text;
    // These fail before any one member can be blamed, so no member error may appear.
    EXPECT_FALSE(Is(e, json::ErrMemberValue)) << text;
  }
}

TEST(CheckCursor, Alphabet) {
  EXPECT_TRUE(CheckCursor("azAZ09-_").ok());
  // An empty cursor is refused too, as are the padding sign and the two characters of standard
  // base64 that the URL alphabet replaces.
  for (const char* bad : {"", " ", "a=", "a/b", "a+b", "é"}) EXPECT_TRUE(Is(CheckCursor(bad), ErrBadCursor)) << bad;
  EXPECT_EQ(Error(ErrBadCursor).message(), "the cursor is not one or more of A-Z, a-z, 0-9, - and _");
}

TEST(PollInterval, DelaySeconds) {
  EXPECT_EQ(*PollInterval("120"), 120u);
  EXPECT_EQ(*PollInterval("0"), 0u);
  // This is the largest 64-bit value. One more, or thirty nines, must give the same result instead
  // of wrapping round to a small interval.
  EXPECT_EQ(*PollInterval("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*PollInterval(std::string(30, '9')), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*PollInterval("18446744073709551616"), std::numeric_limits<uint64_t>::max());
  // Nothing but digits is accepted: no spaces, sign or fraction, and not the date form that HTTP
  // also allows.
  for (const char* bad : {"", " 120", "120 ", "+1", "-1", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    Result<uint64_t> r = PollInterval(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrPollInterval)) << bad;
  }
}

TEST(Records, WrittenInOrderWithOmissions) {
  // The last member is an empty list, so it is left out of the text until a key type is set below.
  RegisterRequest reg{json::Bytes(Buffer{'i', 'd'}), json::Bytes(Buffer{'p'}), json::Bytes(Buffer{'s'}), {}};
  EXPECT_EQ(json::Marshal(reg), R"({"identity":"aWQ=","prekey":"cA==","prekey_signature":"cw=="})");
  reg.SenderKeyTypes = {"ssh-rsa"};
  EXPECT_EQ(json::Marshal(reg),
            R"({"identity":"aWQ=","prekey":"cA==","prekey_signature":"cw==","sender_key_types":["ssh-rsa"]})");
  PrekeyRequest pre{json::Bytes(Buffer{'p'}), json::Bytes(Buffer{'s'}), {}};
  EXPECT_EQ(json::Marshal(pre), R"({"prekey":"cA==","prekey_signature":"cw=="})");
  EXPECT_EQ(json::Marshal(AdoptRequest{"k<"}), R"({"key":"k\u003c"})");
  EXPECT_EQ(SendQuery{std::string(64, 'a')}.Encode(), "prekey_sha256=" + std::string(64, 'a'));
}

TEST(Records, MailboxResponseReadsAndWrites) {
  // A null optional member counts as absent and the unknown member "x" is ignored; neither is
  // written back.
  MailboxResponse r;
  ASSERT_TRUE(json::Unmarshal(
      R"({"identity":"aWQ=","prekey":"cA==","prekey_signature":"cw==","revoked_certificates":null,"x":1})", &r).ok());
  EXPECT_EQ(r.Identity.data(), (Buffer{'i', 'd'}));
  EXPECT_FALSE(r.RevokedCertificates.present());
  EXPECT_EQ(json::Marshal(r), R"({"identity":"aWQ=","prekey":"cA==","prekey_signature":"cw=="})");
  // "aWQ" is "aWQ=" without its padding, which byte fields refuse.
  Error e = json::Unmarshal(R"({"identity":"aWQ","prekey":"cA=="})", &r);
  EXPECT_TRUE(Is(e, json::ErrByteField));
  ASSERT_NE(As<json::MemberError>(e), nullptr);
  EXPECT_EQ(As<json::MemberError>(e)->name(), "identity");
  EXPECT_FALSE(r.Record());

  MailboxResponse revoked;
  ASSERT_TRUE(json::Unmarshal(
      R"({"identity":"aWQ=","prekey":"cA==","prekey_signature":"cw==","revoked_certificates":"cmM=",)"
      R"("revoked_certificates_signature":"c2ln"})",
      &revoked).ok());
  // The record carries the mailbox's identity together with the revocation members; the one that
  // was not in the text stays absent.
  std::optional<Revocations> record = revoked.Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Identity.data(), (Buffer{'i', 'd'}));
  EXPECT_EQ(record->RevokedCertificates.data(), (Buffer{'r', 'c'}));
  EXPECT_EQ(record->RevokedCertificatesSignature.data(), (Buffer{'s', 'i', 'g'}));
  EXPECT_FALSE(record->RevocationSignature.present());
  revoked.RevokedCertificates = json::Bytes();
  EXPECT_TRUE(revoked.Record());  // a signature alone still makes a record

  Receipt receipt;
  // The times are kept as plain text without being parsed, which is why "x" is accepted as an
  // expiry.
  ASSERT_TRUE(json::Unmarshal(R"({"id":"m","received_at":"2026-01-01T00:00:00Z","expires_at":"x"})", &receipt).ok());
  EXPECT_EQ(receipt.ReceivedAt, "2026-01-01T00:00:00Z");
  AccountResponse account;
  ASSERT_TRUE(json::Unmarshal(R"({"account":"acc"})", &account).ok());
  EXPECT_EQ(account.Account, "acc");
}

}  // namespace
}  // namespace nevrik::protocol
