// The records that the server sends and receives (their JSON members, in
// the order in which they are written), the message list's Retry-After and
// the query of a posted message.  Problem answers are in errors.h, the
// server document in version.h, access lists in acl.h.
#ifndef NEVRIK_PROTOCOL_API_H_
#define NEVRIK_PROTOCOL_API_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "protocol/revocation.h"

namespace nevrik::protocol {

using json::Bytes;

// The largest ciphertext a listed message may have: 16 MiB.
inline constexpr uint64_t kMaxMessageSize = 16777216;

inline constexpr Sentinel ErrBadCursor{"the cursor is not one or more of A-Z, a-z, 0-9, - and _"};
inline constexpr Sentinel ErrPollInterval{"the list's Retry-After is not delay-seconds"};

// One or more of A-Z, a-z, 0-9, "-" and "_"; else ErrBadCursor.
Error CheckCursor(std::string_view cursor);

// The message list's Retry-After: one or more decimal digits and nothing
// else (pass "" when the header is absent); a number too large for 64 bits
// reads as the largest 64-bit value.  Else ErrPollInterval.
Result<uint64_t> PollInterval(std::string_view retry_after);

struct MessageInfo {
  std::string ID;
  uint64_t Size = 0;
  std::string ReceivedAt;
  std::string ExpiresAt;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("id", &MessageInfo::ID), json::Member("size", &MessageInfo::Size),
                        json::Member("received_at", &MessageInfo::ReceivedAt),
                        json::Member("expires_at", &MessageInfo::ExpiresAt));
  }
};

// A page of the message list.
struct MessageList {
  uint64_t TotalCount = 0;
  std::vector<MessageInfo> Messages;
  std::optional<std::string> NextCursor;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("total_count", &MessageList::TotalCount),
                        json::Member("messages", &MessageList::Messages),
                        json::Member("next_cursor", &MessageList::NextCursor));
  }
  // A present cursor must pass CheckCursor ("next_cursor"); every size must
  // be at most kMaxMessageSize ("size").
  Error TypeCheck() const;
};

// The answer to a posted message.
struct Receipt {
  std::string ID;
  std::string ReceivedAt;
  std::string ExpiresAt;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("id", &Receipt::ID), json::Member("received_at", &Receipt::ReceivedAt),
                        json::Member("expires_at", &Receipt::ExpiresAt));
  }
};

struct RegisterRequest {
  Bytes Identity;
  Bytes Prekey;  // the prekey statement
  Bytes PrekeySignature;
  std::vector<std::string> SenderKeyTypes;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("identity", &RegisterRequest::Identity),
                        json::Member("prekey", &RegisterRequest::Prekey),
                        json::Member("prekey_signature", &RegisterRequest::PrekeySignature),
                        json::Member("sender_key_types", &RegisterRequest::SenderKeyTypes, json::kOmitEmpty));
  }
};

struct PrekeyRequest {
  Bytes Prekey;
  Bytes PrekeySignature;
  std::vector<std::string> SenderKeyTypes;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("prekey", &PrekeyRequest::Prekey),
                        json::Member("prekey_signature", &PrekeyRequest::PrekeySignature),
                        json::Member("sender_key_types", &PrekeyRequest::SenderKeyTypes, json::kOmitEmpty));
  }
};

// A mailbox's public record.
struct MailboxResponse {
  Bytes Identity;
  Bytes Prekey;
  Bytes PrekeySignature;
  std::vector<std::string> SenderKeyTypes;
  Bytes RevokedCertificates;
  Bytes RevokedCertificatesSignature;

  static constexpr auto JSONFields() {
    return json::Fields(
        json::Member("identity", &MailboxResponse::Identity), json::Member("prekey", &MailboxResponse::Prekey),
        json::Member("prekey_signature", &MailboxResponse::PrekeySignature),
        json::Member("sender_key_types", &MailboxResponse::SenderKeyTypes, json::kOmitEmpty),
        json::Member("revoked_certificates", &MailboxResponse::RevokedCertificates, json::kOmitEmpty),
        json::Member("revoked_certificates_signature", &MailboxResponse::RevokedCertificatesSignature,
                     json::kOmitEmpty));
  }

  // Nothing when both revoked-certificate members are empty; else the
  // revocation record of the identity, its revoked certificates and their
  // signature.
  std::optional<Revocations> Record() const;
};

// Every adopt key of the service begins with this prefix; unpadded
// base64url follows (groups of four, the last of two to four), and the
// whole key is at most kMaxAdoptKey bytes.
inline constexpr std::string_view kAdoptKeyPrefix = "adk1_";
inline constexpr size_t kMaxAdoptKey = 1024;
// Whether key has that form.
bool IsAdoptKey(std::string_view key);

struct AdoptRequest {
  std::string Key;
  static constexpr auto JSONFields() { return json::Fields(json::Member("key", &AdoptRequest::Key)); }
};

struct AccountResponse {
  std::string Account;
  static constexpr auto JSONFields() { return json::Fields(json::Member("account", &AccountResponse::Account)); }
};

// The query of a posted message: which prekey statement it is sealed to.
struct SendQuery {
  std::string Statement;  // StatementHash of the statement: 64 lower-case hex digits
  // "prekey_sha256=" and the hash.
  std::string Encode() const;
};

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_API_H_
