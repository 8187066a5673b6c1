/*
 * Writes and checks the two header values of a resumed download. IsContentRange builds the
 * expected value with ContentRange and compares text, so it parses no number out of the answer.
 */
#include "protocol/ranges.h"

#include "base/text.h"

namespace nevrik::protocol {

namespace {

std::string_view AfterSpace(std::string_view s) {
  size_t sp = s.find(' ');
  return sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
}

}  // namespace

std::string RangeAsk(uint64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

std::string ContentRange(uint64_t offset, uint64_t total) {
  // A total of 0 has no last byte; the value then names none either.
  std::string last = total == 0 ? std::string() : std::to_string(total - 1);
  return "bytes " + std::to_string(offset) + "-" + last + "/" + std::to_string(total);
}

bool IsContentRange(std::span<const std::string> values, uint64_t offset, uint64_t total) {
  if (values.size() != 1) return false;
  std::string_view v = values[0];
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos || !EqualFoldAscii(v.substr(0, sp), "bytes")) return false;
  // ContentRange(0, 0) would give "bytes 0-/0", which names no last byte, so a total of 0 matches
  // nothing.
  if (total == 0) return false;
  std::string want = ContentRange(offset, total);
  return v.substr(sp + 1) == AfterSpace(want);
}

}  // namespace nevrik::protocol
