#include "cli/duration.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/text.h"

namespace nevrik::cli {

namespace {

Error NoTime(std::string_view text) {
  return Reworded(QuotePrefix(text, 40) + " is no time: one is numbers, each with its unit (s, m, h, d or w), as in 2d1h",
                  Error(ErrNoTime));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The seconds of a unit letter other than the second; 0 for any other character.
double UnitSeconds(char c) {
  switch (c) {
    case 'm':
    case 'M':
      return 60;
    case 'h':
    case 'H':
      return 3600;
    case 'd':
    case 'D':
      return 86400;
    case 'w':
    case 'W':
      return 604800;
    default:
      return 0;
  }
}

}  // namespace

Result<Duration> parseTime(std::string_view text) {
  if (text.empty()) return NoTime(text);
  double total = 0;
  bool seconds_seen = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    bool point = false;
    if (i < text.size() && text[i] == '.') {
      point = true;
      ++i;
      while (i < text.size() && IsDigit(text[i])) ++i;
    }
    std::string_view number = text.substr(start, i - start);
    // At least one digit: "." alone, or no number at all, is no term.
    if (number.size() == (point ? 1u : 0u)) return NoTime(text);

    const bool second = i == text.size() || text[i] == 's' || text[i] == 'S';
    double unit = 1;
    if (!second) {
      unit = UnitSeconds(text[i]);
      if (unit == 0) return NoTime(text);
    }
    if (second) {
      if (seconds_seen) return NoTime(text);
      seconds_seen = true;
    } else if (point) {
      return NoTime(text);
    }
    if (point && number.back() == '.') return NoTime(text);
    if (i < text.size()) ++i;  // the unit's letter

    double value = 0;
    // The shape was checked above; a run of digits too long for a double
    // reads as infinity, which the bound below refuses.
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
      value = HUGE_VAL;
    } else if (ec != std::errc() || end != number.data() + number.size()) {
      return NoTime(text);
    }
    total += value * unit;
  }
  if (!(total <= static_cast<double>(kMaxTimeSeconds))) {
    return Reworded(QuotePrefix(text, 40) + " is longer than any prekey lifetime", Error(ErrTimeTooLong));
  }
  return Duration(std::chrono::seconds(static_cast<int64_t>(total)));
}

std::string formatTime(Duration d) {
  static constexpr struct {
    int64_t seconds;
    char letter;
  } kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  int64_t left = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  for (const auto& u : kUnits) {
    if (left <= 0) break;
    int64_t q = left / u.seconds;
    if (q > 0) {
      out += std::to_string(q);
      out += u.letter;
      left -= q * u.seconds;
    }
  }
  return out.empty() ? "0s" : out;
}

}  // namespace nevrik::cli
