// The server's problem answers: the closed table of problem codes with the
// HTTP status of each, the quota ids with what each counts, and the
// problem document (RFC 9457 problem details with this service's members).
#ifndef NEVRIK_PROTOCOL_ERRORS_H_
#define NEVRIK_PROTOCOL_ERRORS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "protocol/revocation.h"

namespace nevrik::protocol {

// The problem type URI of a code is "tag:" kProblemAuthority "," kProblemDate
// ":errors/" and the code (RFC 4151); server and client share both parts.
inline constexpr std::string_view kProblemAuthority = "nevrik.dev";
inline constexpr std::string_view kProblemDate = "2025-01-01";

// A problem code.
class Code {
 public:
  Code() = default;
  explicit Code(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The code is in the code table.
  bool Known() const;
  // Its HTTP status; 0 for a code outside the table.
  int Status() const;
  // "tag:<authority>,<date>:errors/<code>".
  std::string TypeURI() const;

  friend bool operator==(const Code&, const Code&) = default;

 private:
  std::string text_;
};

struct CodeStatus {
  std::string_view code;
  int status;
};
// The code table, in order of status.
std::span<const CodeStatus> codeTable();

// What a quota counts.
class Subject {
 public:
  Subject() = default;
  explicit Subject(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }
  // "mailbox" or "ip".
  bool Known() const;
  friend bool operator==(const Subject&, const Subject&) = default;

 private:
  std::string text_;
};

// A quota id.
class Quota {
 public:
  Quota() = default;
  explicit Quota(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }
  // The id is in the quota table.
  bool Known() const;
  // What it counts; empty for an unknown id.
  Subject Counts() const;
  friend bool operator==(const Quota&, const Quota&) = default;

 private:
  std::string text_;
};

struct QuotaSubject {
  std::string_view quota;
  std::string_view subject;
};
std::span<const QuotaSubject> quotaSubjects();

}  // namespace nevrik::protocol

template <>
struct nevrik::json::Codec<nevrik::protocol::Code> : nevrik::json::StringCodec<nevrik::protocol::Code> {};
template <>
struct nevrik::json::Codec<nevrik::protocol::Quota> : nevrik::json::StringCodec<nevrik::protocol::Quota> {};
template <>
struct nevrik::json::Codec<nevrik::protocol::Subject> : nevrik::json::StringCodec<nevrik::protocol::Subject> {};

namespace nevrik::protocol {

// A problem answer.
struct Problem {
  std::string Type;
  std::string Title;
  int64_t Status = 0;
  std::string Detail;
  protocol::Code Code;
  std::string Hint;
  std::optional<uint64_t> Limit;
  Quota QuotaID;
  protocol::Subject Subject;
  std::optional<uint64_t> QuotaValue;
  std::optional<uint64_t> PrekeySerial;
  std::optional<uint64_t> CertificateSerial;
  std::optional<uint64_t> MaxCertificateLifetime;  // seconds
  std::optional<uint64_t> Through;                 // "revocation_serial"
  std::vector<std::string> KeyTypes;
  std::string KeyType;
  std::string Member;  // "param"
  std::string MinVersion;
  std::optional<Revocations> Record;

  static constexpr auto JSONFields() {
    using json::kOmitEmpty;
    using P = Problem;
    return json::Fields(
        json::Member("type", &P::Type), json::Member("title", &P::Title), json::Member("status", &P::Status),
        json::Member("detail", &P::Detail, kOmitEmpty), json::Member("code", &P::Code),
        json::Member("hint", &P::Hint, kOmitEmpty), json::Member("limit", &P::Limit),
        json::Member("quota_id", &P::QuotaID, kOmitEmpty), json::Member("subject", &P::Subject, kOmitEmpty),
        json::Member("quota_value", &P::QuotaValue), json::Member("prekey_serial", &P::PrekeySerial),
        json::Member("certificate_serial", &P::CertificateSerial),
        json::Member("max_certificate_lifetime_seconds", &P::MaxCertificateLifetime),
        json::Member("revocation_serial", &P::Through), json::Member("key_types", &P::KeyTypes, kOmitEmpty),
        json::Member("key_type", &P::KeyType, kOmitEmpty), json::Member("param", &P::Member, kOmitEmpty),
        json::Member("min_version", &P::MinVersion, kOmitEmpty), json::Member("record", &P::Record));
  }

  // A present "record" whose "type" is present and not "revocation_record"
  // is a member error naming "type".
  Error TypeCheck() const;

  // The code when it is known, its table status is status (the answer's
  // HTTP status) and Type is its TypeURI(); else the empty code.
  protocol::Code CodeAt(int status) const;
};

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_ERRORS_H_
