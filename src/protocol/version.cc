/*
 * Parses product versions and the shorter versions used in policies, checks a server document's
 * members against their limits, and reads the dates of deprecation and sunset header values. The
 * version parsers share Cut and ParseNumber, and the document check reuses the policy parser and
 * ParseUnixTime, keeping only whether they succeeded except where two times are compared. The date
 * parsers walk a DateReader over the value and hand its fields to MakeTime, which checks their
 * ranges. Header parsers answer nullopt for a value they cannot read.
 */
#include "protocol/version.h"

#include <array>

#include "base/decimal.h"
#include "base/timefmt.h"
#include "json/errors.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {

namespace {

constexpr size_t kMaxScheduled = 64;
constexpr size_t kMaxCapabilities = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnumOrHyphen(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" or a number without leading zero that fits 64 bits.
bool ParseNumber(std::string_view s, uint64_t* out) {
  std::optional<uint64_t> n = ParseDecimal(s);
  if (!n) return false;
  *out = *n;
  return true;
}

// Splits s at the first '.'; false when there is none.
bool Cut(std::string_view s, std::string_view* before, std::string_view* after) {
  // On false neither output is touched; ParsePolicyVersion relies on this when there is no second
  // dot.
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  *before = s.substr(0, dot);
  *after = s.substr(dot + 1);
  return true;
}

// A pre-release: dot-separated identifiers, each "0", a number without
// leading zero, or digits, letters and "-" with at least one non-digit.
bool ValidPreRelease(std::string_view s) {
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // This also catches a dot at either end or two in a row: "rc." leaves an empty identifier for
    // the second round.
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!IsAlnumOrHyphen(c)) return false;
      numeric &= IsDigit(c);
    }
    // "0" and "01a" pass, "01" does not: the rule against a leading zero holds only for
    // identifiers made wholly of digits.
    if (numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool VisibleASCII(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (c < '!' || c > '~') return false;
  return true;
}

bool CapabilityName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '_')) return false;
  return true;
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  Version v;
  std::string_view core = text, pre;
  // The first hyphen ends the core, so later ones belong to the pre-release: "1.2.3-rc-1" gives
  // "1.2.3" and "rc-1". A bare "1.2.3-" is refused, its pre-release being empty.
  size_t hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    core = text.substr(0, hyphen);
    pre = text.substr(hyphen + 1);
    if (!ValidPreRelease(pre)) return ErrNotVersion;
  }
  std::string_view major, rest, minor, patch;
  if (!Cut(core, &major, &rest) || !Cut(rest, &minor, &patch)) return ErrNotVersion;
  if (!ParseNumber(major, &v.Major) || !ParseNumber(minor, &v.Minor) || !ParseNumber(patch, &v.Patch))
    return ErrNotVersion;
  v.PreRelease = std::string(pre);
  return v;
}

Result<PolicyVersion> ParsePolicyVersion(std::string_view text) {
  PolicyVersion p;
  std::string_view major, rest, minor, patch;
  if (!Cut(text, &major, &rest)) return ErrNotVersion;
  if (Cut(rest, &minor, &patch)) {
    if (!ParseNumber(patch, &p.Patch)) return ErrNotVersion;
    p.HasPatch = true;
  } else {
    // With one dot, as in "1.4", all that follows it is the minor number and HasPatch is not set.
    minor = rest;
  }
  if (!ParseNumber(major, &p.Major) || !ParseNumber(minor, &p.Minor)) return ErrNotVersion;
  return p;
}

// True when this policy version is above v. The first differing number decides, and without a
// patch an equal major and minor is no upgrade: "1.4" against 1.4.9 gives false, "1.4.2" against
// 1.4.1 gives true. The pre-release of v is not compared.
bool PolicyVersion::Upgrade(const Version& v) const {
  if (Major != v.Major) return Major > v.Major;
  if (Minor != v.Minor) return Minor > v.Minor;
  return HasPatch && Patch > v.Patch;
}

// Stops at the first member that breaks a rule and names it in the error, so the order of the
// tests decides which one is reported.
Error ServerDocument::Check() const {
  using json::memberError;
  if (!MinVersion.empty() && !ParsePolicyVersion(MinVersion).ok()) return memberError("min_version");
  if (!LatestVersion.empty() && !ParsePolicyVersion(LatestVersion).ok()) return memberError("latest_version");
  if (Deprecations.size() > kMaxScheduled) return memberError("deprecations");
  if (Sunsets.size() > kMaxScheduled) return memberError("sunsets");
  for (const auto* list : {&Deprecations, &Sunsets}) {
    for (const Scheduled& s : *list) {
      // Exactly one of Below and Version must be given; equal emptiness means both or neither.
      if (s.Below.empty() == s.Version.empty()) return memberError("below");
      if (!s.Below.empty() && !ParsePolicyVersion(s.Below).ok()) return memberError("below");
      if (!s.Version.empty() && !ParsePolicyVersion(s.Version).ok()) return memberError("version");
      if (!ParseUnixTime(s.EffectiveAt).ok()) return memberError("effective_at");
    }
  }
  for (const Scheduled& sunset : Sunsets) {
    for (const Scheduled& deprecation : Deprecations) {
      // Entries pair up by the text of their selectors, so "1.2" and "1.2.0" are not matched. For
      // a pair, the sunset may fall at the same second as the deprecation but not before it.
      if (sunset.Below != deprecation.Below || sunset.Version != deprecation.Version) continue;
      // Both parsed above; whole seconds, as years 0000 to 9999 lie beyond Time.
      if (*ParseUnixTime(sunset.EffectiveAt) < *ParseUnixTime(deprecation.EffectiveAt)) return memberError("sunsets");
    }
  }
  if (Capabilities.size() > kMaxCapabilities) return memberError("capabilities");
  // The range is 1 to 2^53-1, within which a double holds every integer exactly.
  if (MaxCertificateLifetime < 1 || MaxCertificateLifetime >= (uint64_t{1} << 53))
    return memberError("max_certificate_lifetime_seconds");
  for (const Capability& c : Capabilities)
    if (!CapabilityName(c.Name)) return memberError("name");
  if (Server) {
    if (!VisibleASCII(Server->Name)) return memberError("name");
    if (!VisibleASCII(Server->Version)) return memberError("version");
    if (!Server->Revision.empty() && !VisibleASCII(Server->Revision)) return memberError("revision");
  }
  return {};
}

namespace {

// A cursor over a header value for the date forms.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool Literal(std::string_view lit) {
    // i_ never passes the end, so substr cannot throw; near the end it gives a shorter piece,
    // which compares unequal. The cursor moves only on a match, which lets OneOf and ParseAsctime
    // try one text after another.
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  // Exactly n digits, leading zeros included (the fields are fixed-width).
  bool Digits(size_t n, unsigned* out) {
    if (s_.size() - i_ < n) return false;
    std::optional<uint64_t> v = ParseDigits(s_.substr(i_, n));
    if (!v) return false;
    i_ += n;
    *out = static_cast<unsigned>(*v);
    return true;
  }
  // One of the names; its index.
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, unsigned* index) {
    // No name in a table is the beginning of another in the same table, so the order of trying
    // does not matter.
    for (size_t k = 0; k < N; ++k) {
      if (Literal(names[k])) {
        *index = static_cast<unsigned>(k);
        return true;
      }
    }
    return false;
  }
  bool Time(unsigned* h, unsigned* m, unsigned* sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
  bool AtEnd() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<Time> MakeTime(int64_t year, unsigned month0, unsigned day, unsigned h, unsigned m, unsigned s) {
  static constexpr unsigned kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Months count from 0 here, as OneOf returns them, so 1 is February: 29 days in 2000, 28 in
  // 1900.
  unsigned days_in = kDaysIn[month0] + (month0 == 1 && LeapYear(year) ? 1 : 0);
  // A second of 60 is refused, so a leap second does not parse.
  if (day < 1 || day > days_in || h > 23 || m > 59 || s > 59) return std::nullopt;
  // DaysFromCivil is given the month counted from 1, hence the added one.
  int64_t days = DaysFromCivil(year, month0 + 1, day);
  return FromUnixSeconds(days * 86400 + int64_t{h} * 3600 + int64_t{m} * 60 + int64_t{s});
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<Time> ParseIMFFixdate(std::string_view v) {
  DateReader r(v);
  unsigned wd, day, month, year, h, m, s;
  // The chain stops at the first mismatch, so MakeTime is reached only once every field is set.
  // The weekday must be a known name but is not compared with the date.
  if (r.OneOf(kDays, &wd) && r.Literal(", ") && r.Digits(2, &day) && r.Literal(" ") && r.OneOf(kMonths, &month) &&
      r.Literal(" ") && r.Digits(4, &year) && r.Literal(" ") && r.Time(&h, &m, &s) && r.Literal(" GMT") && r.AtEnd())
    return MakeTime(year, month, day, h, m, s);
  return std::nullopt;
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 69 is
// of the 2000s, else of the 1900s.
std::optional<Time> ParseRFC850(std::string_view v) {
  DateReader r(v);
  unsigned wd, day, month, year, h, m, s;
  // The year is widened in the call below: 94 becomes 1994, 68 becomes 2068 and 69 becomes 1969.
  if (r.OneOf(kLongDays, &wd) && r.Literal(", ") && r.Digits(2, &day) && r.Literal("-") &&
      r.OneOf(kMonths, &month) && r.Literal("-") && r.Digits(2, &year) && r.Literal(" ") && r.Time(&h, &m, &s) &&
      r.Literal(" GMT") && r.AtEnd())
    return MakeTime(year < 69 ? 2000 + year : 1900 + year, month, day, h, m, s);
  return std::nullopt;
}

// asctime: "Sun Nov  6 08:49:37 1994" (the day as two digits or a space
// and one digit).
std::optional<Time> ParseAsctime(std::string_view v) {
  DateReader r(v);
  unsigned wd, day, month, year, h, m, s;
  if (!(r.OneOf(kDays, &wd) && r.Literal(" ") && r.OneOf(kMonths, &month) && r.Literal(" "))) return std::nullopt;
  // One space is already consumed, so a second one marks the padded form: "Nov  6" reads one
  // digit, "Nov 16" two.
  if (!(r.Literal(" ") ? r.Digits(1, &day) : r.Digits(2, &day))) return std::nullopt;
  if (r.Literal(" ") && r.Time(&h, &m, &s) && r.Literal(" ") && r.Digits(4, &year) && r.AtEnd())
    return MakeTime(year, month, day, h, m, s);
  return std::nullopt;
}

}  // namespace

std::optional<Time> ParseDeprecation(std::string_view value) {
  if (value.empty() || value[0] != '@') return std::nullopt;
  value.remove_prefix(1);
  // The sign is taken off by hand because ParseDigits reads digits alone; "@-1" is the second
  // before 1970.
  bool negative = !value.empty() && value[0] == '-';
  if (negative) value.remove_prefix(1);
  // At most 15 digits, leading zeros allowed: the value fits an int64_t.
  if (value.size() > 15) return std::nullopt;
  std::optional<uint64_t> digits = ParseDigits(value);
  if (!digits) return std::nullopt;
  auto n = static_cast<int64_t>(*digits);
  return FromUnixSeconds(negative ? -n : n);
}

std::optional<Time> ParseSunset(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // Each form starts again from the whole value. What follows the weekday name differs in all
  // three, so a value can match at most one.
  if (auto t = ParseIMFFixdate(value)) return t;
  if (auto t = ParseRFC850(value)) return t;
  return ParseAsctime(value);
}

}  // namespace nevrik::protocol
