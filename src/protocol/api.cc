#include "protocol/api.h"

#include <limits>
#include <optional>

#include "base/decimal.h"

namespace nevrik::protocol {

namespace {
bool IsCursorByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

bool IsAdoptKey(std::string_view key) {
  if (key.size() > kMaxAdoptKey || !key.starts_with(kAdoptKeyPrefix)) return false;
  const std::string_view body = key.substr(kAdoptKeyPrefix.size());
  // Unpadded base64url: a last group of one character encodes nothing.
  if (body.size() < 2 || body.size() % 4 == 1) return false;
  // Every byte is looked at, whatever came before: the key is a secret.
  bool ok = true;
  for (char c : body) ok &= IsCursorByte(c);
  return ok;
}

Error CheckCursor(std::string_view cursor) {
  if (cursor.empty()) return ErrBadCursor;
  for (char c : cursor)
    if (!IsCursorByte(c)) return ErrBadCursor;
  return {};
}

Result<uint64_t> PollInterval(std::string_view retry_after) {
  // Leading zeros are taken, and a number too large for 64 bits means
  // "wait as long as can be said" rather than a malformed header.
  if (std::optional<uint64_t> n = ParseDigits(retry_after)) return *n;
  if (retry_after.empty() || retry_after.find_first_not_of("0123456789") != std::string_view::npos) {
    return ErrPollInterval;
  }
  return std::numeric_limits<uint64_t>::max();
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
