/*
 * Splits identity text into lines, chooses a parser by each line's prefix and collects the results
 * in order. The first bad line ends the read, so a caller gets the whole list or an error, not a
 * partial list.
 */
#include "age/identityfile.h"

#include <string>

#include "base/text.h"

namespace nevrik::age {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Compared without regard to case: Bech32 text is all upper or all lower.
constexpr std::string_view kHybridPrefix = "AGE-SECRET-KEY-PQ-1";
// The closing 1 is Bech32's separator; it keeps this prefix from matching hybrid text, which has a
// P there.
constexpr std::string_view kX25519Prefix = "AGE-SECRET-KEY-1";

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<std::vector<FileIdentity>> ParseIdentities(std::string_view text) {
  std::vector<FileIdentity> out;
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines and comments are skipped, so errors give the line's real place in
    // the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::string where = "line " + std::to_string(number);
    if (startsWithFold(line, kHybridPrefix)) {
      Result<HybridIdentity> id = HybridIdentity::Parse(line);
      if (!id.ok()) return Wrap(where, id.error());
      out.emplace_back(std::move(*id));
    } else if (startsWithFold(line, kX25519Prefix)) {
      Result<X25519Identity> id = X25519Identity::Parse(line);
      if (!id.ok()) return Wrap(where, id.error());
      out.emplace_back(std::move(*id));
    } else {
      return WithWords(ErrBadIdentity, where + " is no identity of a known type");
    }
  }
  // Reached by empty text or by nothing but blanks and comments.
  if (out.empty()) return WithWords(ErrBadIdentity, "the file holds no identity");
  return out;
}

}  // namespace nevrik::age
