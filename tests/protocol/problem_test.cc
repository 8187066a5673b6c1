/*
 * Checks the error bodies of the protocol: the tables of codes, quotas and subjects, and the JSON
 * form of Problem. ProblemText writes the basic members and a test appends others. Reading a body
 * is one step and believing its code another: CodeAt gives the code if it is a known one that
 * agrees with both the status and the type URI, and otherwise an empty one. The embedded
 * revocation record has its own rule about its type, tested last.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/errors.h"

namespace nevrik::protocol {
namespace {

TEST(CodeTable, ThirtySevenCodesWithTheirStatuses) {
  EXPECT_EQ(codeTable().size(), 37u);
  std::set<std::string_view> seen;
  // insert returns false in second for a code already in the set, so a repeated row fails under
  // its own name.
  for (const auto& c : codeTable()) EXPECT_TRUE(seen.insert(c.code).second) << c.code;
  const std::pair<const char*, int> cases[] = {
      {"invalid_request", 400}, {"invalid_revocation", 400}, {"pass_expired", 401},
      {"certificate_revoked", 401}, {"invalid_adopt_key", 403}, {"revocation_not_found", 404},
      {"request_timeout", 408}, {"prekey_expired", 409}, {"client_version_unsupported", 410},
      {"precondition_failed", 412}, {"content_too_large", 413}, {"mailbox_rate_limited", 429},
      {"unavailable", 503}, {"no_such_code", 0}, {"", 0},
  };
  // Status 0 stands for a code that the table lacks, the empty one included, and Known() must
  // agree with it.
  for (const auto& [code, status] : cases) {
    Code c{std::string(code)};
    EXPECT_EQ(c.Status(), status) << code;
    EXPECT_EQ(c.Known(), status != 0) << code;
  }
  EXPECT_EQ(Code("pass_expired").TypeURI(), "tag:nevrik.dev,2025-01-01:errors/pass_expired");
}

TEST(Quotas, SubjectsOfEachId) {
  EXPECT_EQ(quotaSubjects().size(), 15u);
  EXPECT_EQ(Quota("polls").Counts(), Subject("mailbox"));
  EXPECT_EQ(Quota("certificate_revocations").Counts(), Subject("mailbox"));
  EXPECT_EQ(Quota("sends_before_pass_range").Counts(), Subject("ip"));
  // The whole id must match: sends_before begins a listed id but is not listed itself. Subjects
  // are matched by case as well, so IP is not ip.
  EXPECT_FALSE(Quota("sends_before").Known());
  EXPECT_TRUE(Quota("requests_range").Known());
  EXPECT_TRUE(Subject("ip").Known());
  EXPECT_TRUE(Subject("mailbox").Known());
  EXPECT_FALSE(Subject("IP").Known());
}

// rest goes in just before the closing brace, so it must start with a comma unless it is empty.
// Nothing is escaped, so the arguments must need no JSON escapes.
std::string ProblemText(const std::string& code, int status, const std::string& type, const std::string& rest = "") {
  return R"({"type":")" + type + R"(","title":"t","status":)" + std::to_string(status) + R"(,"code":")" + code +
         "\"" + rest + "}";
}

TEST(Problem, CodeOnlyAtItsStatusAndType) {
  const std::string uri = Code("pass_expired").TypeURI();
  Problem p;
  ASSERT_TRUE(json::Unmarshal(ProblemText("pass_expired", 401, uri), &p).ok());
  EXPECT_EQ(p.CodeAt(401), Code("pass_expired"));
  // The body still says 401 and the type still fits; the status passed in is what differs, and
  // that is enough to drop the code.
  EXPECT_TRUE(p.CodeAt(400).empty());
  ASSERT_TRUE(json::Unmarshal(ProblemText("pass_expired", 401, "about:blank"), &p).ok());
  EXPECT_TRUE(p.CodeAt(401).empty());
  ASSERT_TRUE(json::Unmarshal(ProblemText("pass_expired", 401, Code("invalid_pass").TypeURI()), &p).ok());
  EXPECT_TRUE(p.CodeAt(401).empty());
  // Type and code agree here, but the code is not in the table, so CodeAt still gives nothing.
  ASSERT_TRUE(json::Unmarshal(ProblemText("made_up", 401, Code("made_up").TypeURI()), &p).ok());
  EXPECT_TRUE(p.CodeAt(401).empty());
}

TEST(Problem, AllMembers) {
  Problem p;
  ASSERT_TRUE(json::Unmarshal(
      ProblemText("rate_limited", 429, Code("rate_limited").TypeURI(),
                  R"(,"detail":"d","hint":"h","limit":10,"quota_id":"sends","subject":"mailbox","quota_value":0,)"
                  R"("prekey_serial":3,"certificate_serial":4,"max_certificate_lifetime_seconds":86400,)"
                  R"("revocation_serial":5,"key_types":["ssh-ed25519"],"key_type":"k","param":"to",)"
                  R"("min_version":"1.2","record":{"type":"revocation_record","identity":"aWQ="})"),
      &p).ok());
  EXPECT_EQ(p.Status, 429);
  EXPECT_EQ(p.Detail, "d");
  EXPECT_EQ(p.Limit, std::optional<uint64_t>(10));
  EXPECT_EQ(p.QuotaID, Quota("sends"));
  EXPECT_EQ(p.Subject, Subject("mailbox"));
  // A quota value of 0 is a real value and must stay apart from an absent one, hence the optional.
  EXPECT_EQ(p.QuotaValue, std::optional<uint64_t>(0));
  // Some fields are named differently from their JSON members: revocation_serial is read into
  // Through, and param into Member.
  EXPECT_EQ(p.Through, std::optional<uint64_t>(5));
  EXPECT_EQ(p.MaxCertificateLifetime, std::optional<uint64_t>(86400));
  EXPECT_EQ(p.KeyTypes, std::vector<std::string>{"ssh-ed25519"});
  EXPECT_EQ(p.Member, "to");
  EXPECT_EQ(p.MinVersion, "1.2");
  ASSERT_TRUE(p.Record);
  EXPECT_EQ(p.Record->Identity.data(), (Buffer{'i', 'd'}));
  EXPECT_FALSE(p.Record->RevocationSignature.present());
  // Written back in the table's order, absent members left out.
  Problem back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(p), &back).ok());
  EXPECT_EQ(json::Marshal(back), json::Marshal(p));
  Problem bare;
  bare.Type = "about:blank";
  bare.Code = Code("unavailable");
  bare.Status = 503;
  // An empty title is still written, while the optional members that were not set are left out.
  EXPECT_EQ(json::Marshal(bare), R"({"type":"about:blank","title":"","status":503,"code":"unavailable"})");
  // Absent and null optional integers are both absent.
  Problem nulls;
  ASSERT_TRUE(json::Unmarshal(ProblemText("x", 400, "t", R"(,"limit":null)"), &nulls).ok());
  EXPECT_FALSE(nulls.Limit);
  EXPECT_FALSE(nulls.QuotaValue);
}

TEST(Problem, RecordType) {
  struct Case {
    const char* record;
    bool ok;
    bool decoding;  // a decoding failure naming "record"; else a member error naming "type"
  };
  // The type may be missing or null, but a string there must be revocation_record, and an empty
  // one is refused. A value of the wrong JSON kind, or base64 without its padding such as aWQ, is
  // a decoding failure instead.
  const Case cases[] = {
      {R"({"identity":"aWQ="})", true, false},
      {R"({"type":null})", true, false},
      {R"({"type":"revocation_record"})", true, false},
      {R"(null)", true, false},
      {R"({"type":"revocation"})", false, false},
      {R"({"type":""})", false, false},
      {R"({"type":1})", false, true},
      {R"("revocation_record")", false, true},
      {R"({"identity":"aWQ"})", false, true},
  };
  for (const auto& c : cases) {
    Problem p;
    Error e = json::Unmarshal(ProblemText("x", 400, "t", std::string(R"(,"record":)") + c.record), &p);
    EXPECT_EQ(e.ok(), c.ok) << c.record;
    if (c.ok) continue;
    ASSERT_NE(As<json::MemberError>(e), nullptr) << c.record;
    EXPECT_EQ(As<json::MemberError>(e)->name(), c.decoding ? "record" : "type") << c.record;
    EXPECT_EQ(Is(e, json::ErrNotJSONText), c.decoding) << c.record;
  }
}

}  // namespace
}  // namespace nevrik::protocol
