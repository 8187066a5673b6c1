/*
 * Holds header fields in order and parses an answer's header block one line at a time.
 * HeaderCollector::Line strips the line ending, passes status lines to StatusLine, which resets
 * the block, and adds other lines to headers_. An empty line closes the block; a final status then
 * sets complete_, after which further lines change nothing.
 */
#include "http/headers.h"

#include <cstring>

#include "base/text.h"

namespace nevrik::http {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The length 3 is given because a plain C string would end at the NUL and leave it out of the set.
bool HasForbidden(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return EqualFoldAscii(a, b);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // strchr also matches the terminating NUL of its string, so '\0' has to be excluded before the
    // call.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
              (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

void Headers::Set(std::string_view name, std::string value) {
  // The new field goes to the end, not to the place of the one it replaces.
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::ExtendLast(std::string_view more) {
  if (fields_.empty() || more.empty()) return;
  std::string& last = fields_.back().second;
  if (!last.empty()) last += ' ';
  last += more;
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

Error HeaderCollector::StatusLine(std::string_view line) {
  // HTTP/1.x SP 3DIGIT [SP reason], or HTTP/2 and HTTP/3 with no minor.
  std::string_view s = line.substr(5);
  if (s.empty() || !IsDigit(s[0])) return WithWords(ErrBadHeader, "the status line names no version");
  int major = s[0] - '0';
  int minor = 0;
  s.remove_prefix(1);
  if (!s.empty() && s[0] == '.') {
    if (s.size() < 2 || !IsDigit(s[1])) return WithWords(ErrBadHeader, "the status line names no version");
    minor = s[1] - '0';
    s.remove_prefix(2);
  }
  // For "HTTP/1.1 200 OK" s is now " 200 OK": a blank, three digits, then a blank or the end.
  // "HTTP/2 200" passes with exactly four characters; " 2000" is refused.
  if (s.size() < 4 || s[0] != ' ' || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) ||
      (s.size() > 4 && s[4] != ' '))
    return WithWords(ErrBadHeader, "the status line has no three-digit status");
  int status = (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (status < 100) return WithWords(ErrBadHeader, "the status is below 100");
  if (HasForbidden(s)) return WithWords(ErrBadHeader, "the status line holds CR, LF or NUL");
  // Members change only after every check has passed, so a refused status line leaves the earlier
  // block's values as they were.
  status_ = status;
  major_ = major;
  minor_ = minor;
  headers_ = Headers();
  block_bytes_ = line.size();
  in_block_ = true;
  return {};
}

Error HeaderCollector::Line(std::string_view line) {
  if (complete_) return {};
  // One line ending: LF, or CR LF.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // At most one CR goes; a second one stays in the line and is refused below as forbidden.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  if (line.starts_with("HTTP/")) return StatusLine(line);
  if (!in_block_) return WithWords(ErrBadHeader, "a field came before the status line");
  if (line.empty()) {
    in_block_ = false;
    // After a 103 complete_ stays false and the next status line starts over; after a 200 the
    // block is the answer.
    if (status_ >= 200) complete_ = true;
    return {};
  }
  block_bytes_ += line.size();
  if (block_bytes_ > kMaxBlockBytes) return WithWords(ErrBadHeader, "the header block is larger than 256 KiB");
  if (HasForbidden(line)) return WithWords(ErrBadHeader, "a field holds CR, LF or NUL");

  // Tested before the colon search, since a continuation may hold a colon itself. Its bytes count
  // towards kMaxBlockBytes, but it adds no field.
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation: joined to the field before it by one blank.
    if (headers_.empty()) return WithWords(ErrBadHeader, "a continuation line has no field before it");
    headers_.ExtendLast(TrimBlanks(line));
    return {};
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return WithWords(ErrBadHeader, "a field line has no colon");
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return WithWords(ErrBadHeader, "a field name is not a token");
  if (headers_.size() >= kMaxFields) return WithWords(ErrBadHeader, "the answer has more than 1000 fields");
  // Only the first colon splits, so "a: b:c" gives the value "b:c".
  headers_.Add(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  return {};
}

}  // namespace nevrik::http
