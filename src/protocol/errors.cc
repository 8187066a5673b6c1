/*
 * Answers questions about problem codes and quota ids by scanning two constant tables, so what
 * counts as known is settled at compile time. Code and Quota hold only text and look it up anew on
 * each call. Problem::CodeAt builds on those lookups to decide whether an answer's code can be
 * relied on.
 */
#include "protocol/errors.h"

#include <array>

namespace nevrik::protocol {

namespace {

// The array size must equal the number of rows: a larger one would add rows with empty text and
// status 0, and an empty Code would then count as known.
constexpr std::array<CodeStatus, 37> kCodes{{
    {"invalid_request", 400},
    {"invalid_address", 400},
    {"identity_mismatch", 400},
    {"invalid_key", 400},
    {"prekey_already_used", 400},
    {"invalid_validity_period", 400},
    {"certificate_lifetime_too_long", 400},
    {"unsupported_key_type", 400},
    {"invalid_recipients", 400},
    {"invalid_revocation", 400},
    {"invalid_pass", 401},
    {"pass_expired", 401},
    {"certificate_superseded", 401},
    {"certificate_revoked", 401},
    {"sender_not_registered", 403},
    {"sender_revoked", 403},
    {"sender_not_allowed", 403},
    {"unsupported_sender_key_type", 403},
    {"invalid_adopt_key", 403},
    {"mailbox_not_found", 404},
    {"message_not_found", 404},
    {"revocation_not_found", 404},
    {"request_timeout", 408},
    {"mailbox_already_exists", 409},
    {"serial_too_low", 409},
    {"concurrent_modification", 409},
    {"prekey_superseded", 409},
    {"prekey_expired", 409},
    {"mailbox_revoked", 410},
    {"client_version_unsupported", 410},
    {"precondition_failed", 412},
    {"content_too_large", 413},
    {"rate_limited", 429},
    {"fetch_rate_limited", 429},
    {"mailbox_full", 429},
    {"mailbox_rate_limited", 429},
    {"unavailable", 503},
}};

constexpr std::array<QuotaSubject, 15> kQuotas{{
    {"polls", "mailbox"},
    {"pages", "mailbox"},
    {"calls", "mailbox"},
    {"sends", "mailbox"},
    {"renewals", "mailbox"},
    {"certificates", "mailbox"},
    {"certificate_revocations", "mailbox"},
    {"registrations", "ip"},
    {"registrations_range", "ip"},
    {"misses", "ip"},
    {"misses_range", "ip"},
    {"sends_before_pass", "ip"},
    {"sends_before_pass_range", "ip"},
    {"requests", "ip"},
    {"requests_range", "ip"},
}};

// Matches the exact text, case included. The pointer leads into the constant table, so it stays
// valid; null means no such code.
const CodeStatus* FindCode(std::string_view code) {
  for (const CodeStatus& c : kCodes)
    if (c.code == code) return &c;
  return nullptr;
}

const QuotaSubject* FindQuota(std::string_view quota) {
  for (const QuotaSubject& q : kQuotas)
    if (q.quota == quota) return &q;
  return nullptr;
}

}  // namespace

std::span<const CodeStatus> codeTable() { return kCodes; }
std::span<const QuotaSubject> quotaSubjects() { return kQuotas; }

bool Code::Known() const { return FindCode(text_) != nullptr; }

int Code::Status() const {
  const CodeStatus* c = FindCode(text_);
  return c ? c->status : 0;
}

// Works for unknown codes too. CodeAt compares this text byte for byte, so changing any part makes
// it refuse answers built the old way.
std::string Code::TypeURI() const {
  std::string uri = "tag:";
  uri += kProblemAuthority;
  uri += ',';
  uri += kProblemDate;
  uri += ":errors/";
  uri += text_;
  return uri;
}

bool Subject::Known() const { return text_ == "mailbox" || text_ == "ip"; }

bool Quota::Known() const { return FindQuota(text_) != nullptr; }

// An unknown id gives an empty Subject, whose own Known() is false.
Subject Quota::Counts() const {
  const QuotaSubject* q = FindQuota(text_);
  return q ? Subject(std::string(q->subject)) : Subject();
}

// A problem without a record passes.
Error Problem::TypeCheck() const { return Record ? Record->TypeCheck() : Error(); }

protocol::Code Problem::CodeAt(int status) const {
  // The Status member is not consulted. A "rate_limited" answer with its matching Type passes at
  // 429 but yields the empty code at 503. Known() comes first because an unknown code has status 0
  // and would match a status of 0.
  if (!Code.Known() || Code.Status() != status || Type != Code.TypeURI()) return {};
  return Code;
}

}  // namespace nevrik::protocol
