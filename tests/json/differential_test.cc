// The reader against a second parser (nlohmann-json) on texts that both
// apply to: where both accept, the values and decoded strings must agree;
// where ours refuses the syntax, the other must refuse too.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"

namespace nevrik::json {
namespace {

// Rebuilds our value tree as the other parser's type, recursing into elements and members, so that
// one == in Compare checks the whole text. Numbers all become doubles; nlohmann-json compares an
// integer with a double by value, so its integer 1 still equals our 1.0.
nlohmann::json ToNlohmann(Value v) {
  switch (v.kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kTrue: return true;
    case Kind::kFalse: return false;
    case Kind::kString: return v.text();
    case Kind::kNumber: {
      // Has to start at 0: from_chars leaves it untouched when the result is out of range, so
      // 1e-400 stays 0.
      double d = 0;
      std::from_chars(v.raw().data(), v.raw().data() + v.raw().size(), d);
      return d;
    }
    case Kind::kArray: {
      auto a = nlohmann::json::array();
      for (Value e : v.elements()) a.push_back(ToNlohmann(e));
      return a;
    }
    case Kind::kObject: {
      auto o = nlohmann::json::object();
      for (const auto& m : v.members()) o[m.name.text()] = ToNlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

// Whether the text holds a \u escape of a surrogate that is not part of a
// pair: RFC 8259 allows it, nlohmann-json refuses it.
bool HasLoneSurrogateEscape(const std::string& s) {
  // Reads four hex digits at i, or gives -1 if they run past the end or one isn't a hex digit. As
  // -1 lies outside both surrogate ranges, a malformed escape is never reported as a surrogate.
  auto hex = [&](size_t i) -> int {
    if (i + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      char c = s[k];
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (s[i + 1] != 'u') {
      ++i;
      continue;
    }
    int u = hex(i + 2);
    // The low half of a proper pair is skipped together with its high half below, so one met here
    // stands alone.
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      int lo = i + 8 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? hex(i + 8) : -1;
      if (lo < 0xDC00 || lo > 0xDFFF) return true;
      i += 11;
      continue;
    }
    i += 5;
  }
  return false;
}

// Writes random JSON by recursive descent: Value picks a kind and appends to one shared string,
// calling itself for elements and members. The texts follow the grammar, but our reader may still
// refuse some for a repeated name or a number too large. All choices come from rng_ through Pick,
// so adding, dropping or reordering a call changes every text after it for a given seed.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Text() {
    std::string s;
    Value(&s, 0);
    return s;
  }

  // A valid text with a few random byte edits.
  std::string Mutated() {
    std::string s = Text();
    int edits = Pick(3) + 1;
    // An erase can leave the string empty, and Pick(0) would ask for a range that ends before it
    // starts.
    for (int i = 0; i < edits && !s.empty(); ++i) {
      size_t at = static_cast<size_t>(Pick(static_cast<int>(s.size())));
      static const char kBytes[] = "{}[],:\"\\u0aeE.-+ \t\x01\xff\xc3\xa9";
      // The minus one keeps the terminating zero byte out of the choice.
      char b = kBytes[Pick(sizeof kBytes - 1)];
      switch (Pick(3)) {
        case 0: s[at] = b; break;
        case 1: s.insert(s.begin() + static_cast<ptrdiff_t>(at), b); break;
        default: s.erase(at, 1); break;
      }
    }
    return s;
  }

 private:
  // Gives 0 to n - 1, as the distribution includes both its ends; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void Space(std::string* s) {
    static const char* kSpace[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    *s += kSpace[Pick(7)];
  }

  void String(std::string* s) {
    static const char* kPieces[] = {"a", "Z", "0", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                    "\\u0041", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\u0000", "\\u001f",
                                    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "<&>", "\\ud800",
                                    "\\udc00", "\\uDBFF\\uDFFD", "\xef\xbf\xbd", "\x7f"};
    *s += '"';
    int n = Pick(6);
    for (int i = 0; i < n; ++i) *s += kPieces[Pick(sizeof kPieces / sizeof *kPieces)];
    *s += '"';
  }

  void Number(std::string* s) {
    if (Pick(2)) *s += '-';
    if (Pick(4) == 0) {
      *s += '0';
    } else {
      *s += static_cast<char>('1' + Pick(9));
      // Further digits come only after a first digit from 1 to 9, so a leading zero, which JSON
      // forbids, is never written. The fraction below likewise gets at least one digit. Exponents
      // reach 329, so some numbers are beyond what a double holds.
      for (int i = Pick(25); i > 0; --i) *s += static_cast<char>('0' + Pick(10));
    }
    if (Pick(3) == 0) {
      *s += '.';
      for (int i = Pick(20) + 1; i > 0; --i) *s += static_cast<char>('0' + Pick(10));
    }
    if (Pick(3) == 0) {
      *s += "eE"[Pick(2)];
      if (Pick(2)) *s += "+-"[Pick(2)];
      *s += std::to_string(Pick(330));
    }
  }

  void Value(std::string* s, int depth) {
    Space(s);
    // Below depth 7 only scalars are picked, which ends the recursion. At most 7 containers are
    // open at once, well under the limit of 64 that Compare sets.
    int kind = depth > 6 ? Pick(5) : Pick(7);
    switch (kind) {
      case 0: *s += "null"; break;
      case 1: *s += Pick(2) ? "true" : "false"; break;
      case 2: String(s); break;
      case 3:
      case 4: Number(s); break;
      case 5: {
        *s += '[';
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) *s += ',';
          Value(s, depth + 1);
        }
        Space(s);
        *s += ']';
        break;
      }
      default: {
        *s += '{';
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) *s += ',';
          Space(s);
          // Names from a small set, so that some repeat.
          *s += "\"" + std::string(1, static_cast<char>('a' + Pick(8))) + "\"";
          Space(s);
          *s += ':';
          Value(s, depth + 1);
        }
        Space(s);
        *s += '}';
        break;
      }
    }
    Space(s);
  }

  std::mt19937 rng_;
};

// Counts the agreements, so that a test can't pass merely because its texts missed the
// comparisons.
struct Tally {
  int both = 0, refused_by_both = 0;
};

// Gives one text to both parsers and sorts the outcome. When both accept, the values must be
// equal; when ours finds a syntax fault, the other must refuse as well. The remaining outcomes
// aren't counted.
void Compare(const std::string& text, Tally* tally) {
  Document doc;
  TextFault f = Document::Parse(text, false, 64, &doc);
  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  bool they_accept = !theirs.is_discarded();
  if (!f) {
    if (!they_accept) {
      // The one difference allowed in this direction; there is then no second value to compare
      // with.
      EXPECT_TRUE(HasLoneSurrogateEscape(text)) << "only we accept: " << text;
      return;
    }
    ++tally->both;
    EXPECT_EQ(ToNlohmann(doc.root()), theirs) << text;
    return;
  }
  // The other rules turn down texts that may be good JSON, such as {"a":1,"a":2}, so nothing can
  // be asked of the other parser there.
  if (f.rule == TextRule::kNotJSON || f.rule == TextRule::kTrailing) {
    EXPECT_FALSE(they_accept) << "only they accept: " << text;
    ++tally->refused_by_both;
  }
}

TEST(Differential, HandPicked) {
  const char* texts[] = {
      R"({"a":"\u00e9\ud83d\ude00","b":[1,-0,0.5e-3,1E+2,123456789012345678901234567890],"c":{"d":null}})",
      R"(["\"\\\/\b\f\n\r\t", "\u0000", "<&>"])",
      "\"\xf4\x8f\xbf\xbd\"",
      "  [ 1 , [ ] , { } ]  ",
      "-123.456e-7",
      "1.7976931348623157e308",
      "[1e-400]",
      "[01]",
      "[1.]",
      "[.5]",
      "[\"\xc3\"]",
      "[\"\xed\xbf\xbf\"]",
      "{\"a\" 1}",
      "[1,,2]",
      "[1] [2]",
      "nul",
      "\"\\u00G0\"",
  };
  Tally tally;
  for (const char* t : texts) Compare(t, &tally);
  // Seven of the texts are well formed and ten are not, so both bounds leave a little room.
  EXPECT_GT(tally.both, 5);
  EXPECT_GT(tally.refused_by_both, 5);
}

TEST(Differential, Generated) {
  Generator gen(20261216);
  Tally tally;
  // Setting the variable to anything, even to nothing, selects the long run. Each round compares
  // two texts, so the short run makes 8000 comparisons.
  const int rounds = std::getenv("NEVRIK_TEST_LONG") ? 200000 : 4000;
  for (int i = 0; i < rounds; ++i) {
    Compare(gen.Text(), &tally);
    Compare(gen.Mutated(), &tally);
  }
  // Both kinds of agreement were met often enough to mean something.
  EXPECT_GT(tally.both, rounds / 2);
  EXPECT_GT(tally.refused_by_both, rounds / 4);
}

}  // namespace
}  // namespace nevrik::json
