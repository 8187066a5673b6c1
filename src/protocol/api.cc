#include "protocol/api.h"

#include <limits>

namespace nevrik::protocol {

namespace {
bool IsCursorByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

Error CheckCursor(std::string_view cursor) {
  if (cursor.empty()) return ErrBadCursor;
  for (char c : cursor)
    if (!IsCursorByte(c)) return ErrBadCursor;
  return {};
}

Result<uint64_t> PollInterval(std::string_view retry_after) {
  if (retry_after.empty()) return ErrPollInterval;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : retry_after) {
    if (c < '0' || c > '9') return ErrPollInterval;
    auto d = static_cast<uint64_t>(c - '0');
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

Error MessageList::TypeCheck() const {
  if (NextCursor && !CheckCursor(*NextCursor).ok()) return json::memberError("next_cursor");
  for (const MessageInfo& m : Messages)
    if (m.Size > kMaxMessageSize) return json::memberError("size");
  return {};
}

std::optional<Revocations> MailboxResponse::Record() const {
  if (RevokedCertificates.empty() && RevokedCertificatesSignature.empty()) return std::nullopt;
  Revocations r;
  r.Identity = Identity;
  r.RevokedCertificates = RevokedCertificates;
  r.RevokedCertificatesSignature = RevokedCertificatesSignature;
  return r;
}

std::string SendQuery::Encode() const { return "prekey_sha256=" + Statement; }

}  // namespace nevrik::protocol
