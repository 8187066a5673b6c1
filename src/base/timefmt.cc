/*
 * Turns Unix seconds and durations into text and back. A stamp is split into a day number and a
 * second of the day, and CivilFromDays makes the date; ParseUTC checks each field and goes the
 * other way through DaysFromCivil. FormatDuration fills its buffer from the end towards the front,
 * smallest unit first, so its helpers share a write position that moves down. ParseDuration adds
 * up number and unit pairs as an unsigned magnitude and applies the sign last.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <optional>

#include "base/decimal.h"

#include "base/text.h"

namespace nevrik {

// Howard Hinnant's days-from-civil algorithms (public domain).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day at the end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. Year -1
  // gives era -1 and yoe 399, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 399 with it and would give 400 without it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For doy 306, mp is 10, d is 1 and m is 1, so 1 January; the
  // return line then adds the year that January and February lack.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

namespace {
// Rounds down where plain division would round toward zero. Second -1 must fall on day -1 with
// 86399 seconds left, which prints as 1969-12-31T23:59:59Z; day 0 would leave a negative time of
// day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

std::string FormatUnixUTC(int64_t s) {
  int64_t days = FloorDiv(s, 86400);
  int64_t secs = s - days * 86400;
  CivilDate c = CivilFromDays(days);
  if (c.year >= 0 && c.year <= 9999) {
    // The common form written digit by digit: snprintf's parse of the
    // format was most of a listing's time spent on its sort keys.
    char out[20];
    auto two = [&](size_t at, unsigned v) {
      out[at] = static_cast<char>('0' + v / 10);
      out[at + 1] = static_cast<char>('0' + v % 10);
    };
    const auto year = static_cast<unsigned>(c.year);
    two(0, year / 100);
    two(2, year % 100);
    out[4] = '-';
    two(5, c.month);
    out[7] = '-';
    two(8, c.day);
    out[10] = 'T';
    two(11, static_cast<unsigned>(secs / 3600));
    out[13] = ':';
    two(14, static_cast<unsigned>(secs / 60 % 60));
    out[16] = ':';
    two(17, static_cast<unsigned>(secs % 60));
    out[19] = 'Z';
    // The length is passed because out is filled completely and has no terminating zero.
    return std::string(out, sizeof out);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.year), c.month, c.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::string FormatUTC(Time t) { return FormatUnixUTC(UnixSeconds(t)); }

std::optional<int64_t> ParseUTC(std::string_view t) {
  // The checks below index up to t[19], so the length has to be settled first.
  if (t.size() != 20) return std::nullopt;
  // Fixed-width fields, so leading zeros are part of the form.
  auto num = [&](size_t pos, size_t len, int64_t* out) {
    std::optional<uint64_t> v = ParseDigits(t.substr(pos, len));
    if (!v) return false;
    *out = static_cast<int64_t>(*v);
    return true;
  };
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') return std::nullopt;
  int64_t y, mo, d, h, mi, s;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is known to be 1..12 by now, as the index needs. February has 29 days in 2000 and
  // 2024 but 28 in 1900.
  int64_t max_day = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > max_day) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

namespace {

// Writes the fraction v / 10^prec (".12345", trailing zeros and a zero
// fraction left out) before *w and returns v / 10^prec.
uint64_t PutFraction(char* buf, size_t* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Digits come out lowest first, so zeros are skipped until the first other digit and kept
    // after it. With v 1500000000 and prec 9, eight zeros are skipped, "5" and then the point are
    // written, and 1 is returned.
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void PutInt(char* buf, size_t* w, uint64_t v) {
  // The loop below writes nothing for 0, so 0 needs its own digit, as in "0m".
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned because the smallest int64_t has no positive counterpart; its magnitude of
  // 2^63 fits in u.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character is stored first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFraction(buf, &w, u, prec);
    PutInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = PutFraction(buf, &w, u, 9);
    PutInt(buf, &w, u % 60);
    u /= 60;
    // A larger unit appears only when something is left for it, but the smaller ones stay even at
    // zero: 3600 seconds give "1h0m0s" and 90 give "1m30s".
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;  // one past the largest Duration

Error BadDuration(std::string_view text) {
  return Reworded(QuotePrefix(text, 40) +
                      " is no duration: one is numbers, each with its unit (ns, us, ms, s, m or h), as in 1h30m",
                  Error(ErrBadDuration));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of *s as a number; false once it passes 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  // With no digit at all this still succeeds with *x at 0; ParseDuration tells that case by the
  // unchanged length.
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Tested before the multiplication so that it cannot wrap. The largest value let through gives
    // at most 9223372036854775809, one above 2^63, which the second test refuses.
    if (*x > kDurationLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (*x > kDurationLimit) return false;
  }
  s->remove_prefix(i);
  return true;
}

// The leading digits of *s after a point: their value as an integer and the
// power of ten that divides it.  Digits past what 63 bits hold are read and
// dropped, as they fall below a nanosecond of any unit.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Digits that no longer count are still consumed, so that *s ends up at the unit.
    if (overflow) continue;
    if (*x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

// Nanoseconds in one unit; 0 stands for an unknown or missing unit.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // U+00B5, U+03BC
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Compared after the sign is gone, so "-0" and "+0" are accepted too.
  if (s == "0") return Duration(0);
  if (s.empty()) return BadDuration(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return BadDuration(text);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(&s, &v)) return BadDuration(text);
    bool pre = s.size() != before;
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = s.size() != at;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return BadDuration(text);
    // The unit reaches to the next digit or point. "1h30m" yields "h", then "m"; in "1h 30m" the
    // unit would be "h " with its blank, which UnitOf does not know.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    uint64_t unit = UnitOf(s.substr(0, i));
    if (unit == 0) return BadDuration(text);
    s.remove_prefix(i);
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (v > kDurationLimit / unit) return BadDuration(text);
    v *= unit;
    if (f > 0) {
      // At most an hour's worth of nanoseconds (3.6e12) is added, which a
      // double holds exactly enough for nanosecond accuracy.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return BadDuration(text);
    }
    total += v;
    if (total > kDurationLimit) return BadDuration(text);
  }
  // A negative total may be exactly 2^63, the magnitude of the smallest Duration. A positive one
  // may not, hence the further test below.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kDurationLimit - 1) return BadDuration(text);
  return Duration(static_cast<int64_t>(total));
}

}  // namespace nevrik
