/*
 * Checks a JSON text against the strict rules and can record its values as a flat list of nodes.
 * The tokenizer is a state machine that yields one token per Next call, keeps its nesting on
 * explicit stacks, and refuses bad syntax, bad UTF-8 and repeated names itself. Run adds the rules
 * on depth, noncharacters and number size to each token; checkValue does the same but stops after
 * one value. Document::Parse appends nodes through Run's callback, and Value with its iterators
 * then moves over those nodes by index, slicing the caller's text.
 */
#include "json/reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/bytes.h"
#include "base/runs.h"
#include "base/text.h"
#include "json/reader_internal.h"

namespace nevrik::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits at s (which has at least four bytes), or -1.
int32_t Hex4(const char* s) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHighSurrogate(int32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(int32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Checks one UTF-8 sequence of at least two bytes at s[i] (s[i] >= 0x80);
// gives its width and code point, or 0 when it is not UTF-8.
size_t Utf8At(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  // The lead byte fixes the width. 80 to BF are continuation bytes, C0 and C1 could only start
  // overlong forms of ASCII, and F5 upwards would pass U+10FFFF, so all of these fall through to
  // the final return 0. Example: E2 80 A8 gives 0x2000 | 0 | 0x28 = U+2028, width 3.
  uint8_t c = b(0);
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *cp = (char32_t{c} & 0x1F) << 6 | (char32_t{b(1)} & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    uint8_t c1 = b(1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;  // overlong, surrogate
    *cp = (char32_t{c} & 0x0F) << 12 | (char32_t{c1} & 0x3F) << 6 | (char32_t{b(2)} & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    uint8_t c1 = b(1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;  // overlong, above U+10FFFF
    *cp = (char32_t{c} & 0x07) << 18 | (char32_t{c1} & 0x3F) << 12 | (char32_t{b(2)} & 0x3F) << 6 |
          (char32_t{b(3)} & 0x3F);
    return 4;
  }
  return 0;
}

// Bytes that stand for themselves inside a string.
constexpr auto kPlainStringByte = [] {
  // Quotation mark, backslash, control bytes and everything from 0x80 up stay false, so
  // ReadString's byte loop halts on each byte that needs a decision. 0x7F counts as plain.
  std::array<bool, 256> t{};
  for (size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

}  // namespace

std::string TextFault::Words() const {
  switch (rule) {
    case TextRule::kNone:
      return {};
    case TextRule::kNamedTwice:
      return "an object in it has a member named twice";
    case TextRule::kNotJSON:
    case TextRule::kTrailing:
      return "it is not one JSON text in UTF-8";
    case TextRule::kNotObject:
      return "it is not a JSON object";
    case TextRule::kTooDeep:
      return "it nests more than " + std::to_string(max_depth) + " deep";
    case TextRule::kNoncharacter:
      return "a string in it holds a Unicode noncharacter";
    case TextRule::kNumberTooLarge:
      return "a number in it is larger than binary64 holds";
  }
  return {};
}

bool NumberOverflows(std::string_view number) {
  // The decimal exponent of the leading significant digit decides all but
  // the numbers next to the largest binary64 (about 1.8e308).
  size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  size_t int_start = i;
  while (i < number.size() && IsDigit(number[i])) ++i;
  size_t int_len = i - int_start;
  int64_t lead;  // exponent of the first non-zero digit, before the exponent part
  bool zero = true;
  // The grammar forbids leading zeros, so an integer part other than a lone 0 starts with a
  // significant digit: 125 has three digits and lead 2.
  if (!(int_len == 1 && number[int_start] == '0')) {
    lead = static_cast<int64_t>(int_len) - 1;
    zero = false;
  } else {
    lead = 0;
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    int64_t k = 0;
    while (i < number.size() && IsDigit(number[i])) {
      ++k;
      if (zero && number[i] != '0') {
        // The first non-zero digit at place k after the point has exponent -k: for 0.00125 that is
        // k = 3, so lead is -3. Later digits cannot change it, because zero is now false.
        lead = -k;
        zero = false;
      }
      ++i;
    }
  }
  // Zero stays zero under any exponent, so 0.0e999 passes. lead means nothing in this case and
  // must not reach the sum below.
  if (zero) return false;
  int64_t exp = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    constexpr int64_t kCap = int64_t{1} << 40;  // far beyond any binary64 exponent
    while (i < number.size() && IsDigit(number[i])) {
      // Once exp reaches the cap it stops growing, which keeps a very long run of exponent digits
      // from overflowing int64_t; the remaining digits are still stepped over.
      if (exp < kCap) exp = exp * 10 + (number[i] - '0');
      ++i;
    }
    if (negative) exp = -exp;
  }
  int64_t e = lead + exp;
  // Below 308 the value is under 1e308 and fits; above 308 it is at least 1e309 and does not. Only
  // 308 itself needs a real conversion: 0.00125e311 has lead -3 and e = 308, and converts to
  // 1.25e308, which fits, while 2e308 is out of range.
  if (e < 308) return false;
  if (e > 308) return true;
  double v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  return r.ec == std::errc::result_out_of_range || v == std::numeric_limits<double>::infinity() ||
         v == -std::numeric_limits<double>::infinity();
}

void AppendUnescaped(std::string_view s, std::string* out) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = s.find('\\', i);
    if (run == std::string_view::npos) run = s.size();
    out->append(s.data() + i, run - i);
    i = run;
    // Ends the loop when no backslash is left, and also guards the read of s[i + 1] should one
    // stand last.
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        if (i + 4 > s.size()) return;
        int32_t c = Hex4(s.data() + i);
        i += 4;
        // The replacement character stands unless a whole pair or an ordinary code point is found,
        // so a lone surrogate half of either sort decodes to it.
        char32_t cp = kRuneError;
        if (IsHighSurrogate(c)) {
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            int32_t lo = Hex4(s.data() + i + 2);
            if (IsLowSurrogate(lo)) {
              cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              i += 6;
            }
          }
        } else if (c >= 0 && !IsLowSurrogate(c)) {
          cp = static_cast<char32_t>(c);
        }
        AppendRune(*out, cp);
        break;
      }
      default: out->push_back(e); break;  // " \ /
    }
  }
}

// ---- Tokenizer ----

bool Tokenizer::Names::Insert(std::string_view name) {
  // A short list is searched as it stands; a long one through a hash set,
  // so that an object with very many members stays linear.
  constexpr size_t kIndexFrom = 16;
  if (list.size() < kIndexFrom) {
    for (std::string_view n : list)
      if (n == name) return false;
    list.push_back(name);
    return true;
  }
  // Runs for the 17th name of an object, when the 16 listed so far are copied in. From then on the
  // set is never empty until Close clears it, so the copy happens once per object.
  if (index.empty()) index.insert(list.begin(), list.end());
  if (!index.insert(name).second) return false;
  list.push_back(name);
  return true;
}

Tokenizer::Tokenizer(std::string_view text) : text_(text) {}

// Returns false so that callers can record the fault and leave in one statement. The kFailed state
// makes each later Next return false without touching the fault.
bool Tokenizer::Fail(TextRule rule, size_t at) {
  fault_.rule = rule;
  fault_.offset = at;
  state_ = State::kFailed;
  return false;
}

void Tokenizer::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// Must run after open_ has its final shape for the token: an empty stack means that the text's one
// value is complete and only white space may follow.
void Tokenizer::AfterValue() { state_ = open_.empty() ? State::kDone : State::kAfterValue; }

bool Tokenizer::Open(TokenKind kind, Token* token) {
  token->kind = kind;
  token->offset = pos_;
  token->raw = text_.substr(pos_, 1);
  ++pos_;
  bool object = kind == TokenKind::kBeginObject;
  open_.push_back(object);
  if (object) {
    // Entries of names_ outlive their objects and are reused by later ones at the same object
    // depth, so the vector grows only when objects nest deeper than before. Arrays take no entry,
    // which is why objects_ is counted apart from open_.
    if (objects_ == names_.size()) names_.emplace_back();
    names_[objects_++].mark = unescaped_.size();
    state_ = State::kNameOrEnd;
  } else {
    state_ = State::kValueOrEnd;
  }
  return true;
}

bool Tokenizer::Close(TokenKind kind, Token* token) {
  token->kind = kind;
  token->offset = pos_;
  token->raw = text_.substr(pos_, 1);
  ++pos_;
  if (open_.back()) {
    Names& names = names_[--objects_];
    names.list.clear();
    names.index.clear();
    // Drops this object's decoded names and keeps those of the enclosing ones. If the outer object
    // had decoded one name, mark is 1 here, and two more added inside shrink from size 3 back to
    // 1. The list and index go first, since their views may point into these strings.
    unescaped_.resize(names.mark);
  }
  open_.pop_back();
  AfterValue();
  return true;
}

bool Tokenizer::Next(Token* token) {
  *token = Token{};
  for (;;) {
    if (state_ == State::kFailed) return false;
    SkipSpace();
    // Running out of text is a clean end only after a complete value. Empty or blank text is still
    // in kValue and therefore fails as kNotJSON.
    if (pos_ == text_.size()) {
      if (state_ == State::kDone) return false;
      return Fail(TextRule::kNotJSON, pos_);  // cut short
    }
    char c = text_[pos_];
    switch (state_) {
      case State::kFailed:
        return false;
      case State::kDone:
        return Fail(TextRule::kTrailing, pos_);
      case State::kAfterValue:
        if (c == ',') {
          ++pos_;
          // After a comma the state is kName or kValue, not the OrEnd form, so a closing bracket
          // is refused there: {"a":1,} fails at the brace, while {} is accepted through
          // kNameOrEnd.
          state_ = open_.back() ? State::kName : State::kValue;
          continue;
        }
        if (c == '}' && open_.back()) return Close(TokenKind::kEndObject, token);
        if (c == ']' && !open_.back()) return Close(TokenKind::kEndArray, token);
        return Fail(TextRule::kNotJSON, pos_);
      case State::kNameOrEnd:
        if (c == '}') return Close(TokenKind::kEndObject, token);
        [[fallthrough]];
      case State::kName: {
        if (c != '"') return Fail(TextRule::kNotJSON, pos_);
        if (!ReadString(token)) return false;
        token->name = true;
        Names& names = names_[objects_ - 1];
        std::string_view name = token->raw.substr(1, token->raw.size() - 2);
        if (token->escaped) {
          // The list keeps a view of this string until the object closes. Growing a deque at its
          // end leaves existing elements in place; in a vector a short string's inline bytes would
          // move and the view would dangle.
          std::string& u = unescaped_.emplace_back();
          AppendUnescaped(name, &u);
          name = u;
        }
        if (!names.Insert(name)) return Fail(TextRule::kNamedTwice, token->offset);
        // The colon is consumed together with the name, so it never appears as a token and the
        // next call starts at the value. Callers recognise a name by token->name.
        SkipSpace();
        if (pos_ == text_.size() || text_[pos_] != ':') return Fail(TextRule::kNotJSON, pos_);
        ++pos_;
        state_ = State::kValue;
        return true;
      }
      case State::kValueOrEnd:
        if (c == ']') return Close(TokenKind::kEndArray, token);
        [[fallthrough]];
      case State::kValue:
        switch (c) {
          case '{':
            return Open(TokenKind::kBeginObject, token);
          case '[':
            return Open(TokenKind::kBeginArray, token);
          case '"':
            if (!ReadString(token)) return false;
            // ReadString leaves the state alone because names pass through it too; only a string
            // used as a value ends one here.
            AfterValue();
            return true;
          case 't':
            return ReadLiteral("true", TokenKind::kTrue, token);
          case 'f':
            return ReadLiteral("false", TokenKind::kFalse, token);
          case 'n':
            return ReadLiteral("null", TokenKind::kNull, token);
          default:
            if (c == '-' || IsDigit(c)) return ReadNumber(token);
            return Fail(TextRule::kNotJSON, pos_);
        }
    }
  }
}

bool Tokenizer::ReadLiteral(std::string_view word, TokenKind kind, Token* token) {
  // substr stops at the end of the text, so a cut-off word such as tr compares unequal. Letters
  // straight after the word, as in truex, are caught by the next call to Next.
  if (text_.substr(pos_, word.size()) != word) return Fail(TextRule::kNotJSON, pos_);
  token->kind = kind;
  token->offset = pos_;
  token->raw = text_.substr(pos_, word.size());
  pos_ += word.size();
  AfterValue();
  return true;
}

bool Tokenizer::ReadNumber(Token* token) {
  const size_t start = pos_, n = text_.size();
  size_t i = pos_;
  if (text_[i] == '-') ++i;
  if (i == n || !IsDigit(text_[i])) return Fail(TextRule::kNotJSON, i);
  // A leading 0 is the whole integer part. In 01 the token is 0, and the 1 is refused by the next
  // call: as kTrailing at top level, as kNotJSON inside a container.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text_[i])) ++i;
  }
  if (i < n && text_[i] == '.') {
    ++i;
    if (i == n || !IsDigit(text_[i])) return Fail(TextRule::kNotJSON, i);
    while (i < n && IsDigit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i == n || !IsDigit(text_[i])) return Fail(TextRule::kNotJSON, i);
    while (i < n && IsDigit(text_[i])) ++i;
  }
  token->kind = TokenKind::kNumber;
  token->offset = start;
  token->raw = text_.substr(start, i - start);
  pos_ = i;
  AfterValue();
  return true;
}

bool Tokenizer::ReadString(Token* token) {
  const size_t start = pos_, n = text_.size();
  size_t i = pos_ + 1;
  bool escaped = false, nonchar = false;
  for (;;) {
    // The common bytes sixteen at a time, then one by one: a block is
    // plain when it holds no quotation mark, backslash, control or
    // non-ASCII byte.
    i += PlainRun(text_.substr(i), [](Bytes16 b) { return (b == '"') | (b == '\\') | (b < 0x20) | (b >= 0x80); });
    while (i < n && kPlainStringByte[static_cast<uint8_t>(text_[i])]) ++i;
    // The text ended before the closing quotation mark. This check must come before text_[i] is
    // read.
    if (i == n) return Fail(TextRule::kNotJSON, i);
    auto c = static_cast<uint8_t>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) return Fail(TextRule::kNotJSON, i);
    if (c >= 0x80) {
      char32_t cp = 0;
      size_t w = Utf8At(text_, i, &cp);
      if (w == 0) return Fail(TextRule::kNotJSON, i);
      // The flag is only recorded, not failed on: the string is still valid JSON, and Run or
      // checkValue turns the flag into kNoncharacter.
      nonchar |= IsNoncharacter(cp);
      i += w;
      continue;
    }
    // A backslash escape.
    escaped = true;
    if (i + 1 == n) return Fail(TextRule::kNotJSON, n);
    char e = text_[i + 1];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        continue;
      case 'u':
        break;
      default:
        return Fail(TextRule::kNotJSON, i);
    }
    // The whole escape takes six bytes, and Hex4 reads its four digits without a bounds check of
    // its own.
    if (n - i < 6) return Fail(TextRule::kNotJSON, i);
    int32_t u = Hex4(text_.data() + i + 2);
    if (u < 0) return Fail(TextRule::kNotJSON, i);
    i += 6;
    if (IsHighSurrogate(u) && n - i >= 6 && text_[i] == '\\' && text_[i + 1] == 'u') {
      int32_t lo = Hex4(text_.data() + i + 2);
      if (IsLowSurrogate(lo)) {
        char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        nonchar |= IsNoncharacter(cp);
        i += 6;
      }
      // Anything else after a high surrogate is read on its own.
    } else if (!IsHighSurrogate(u) && !IsLowSurrogate(u)) {
      nonchar |= IsNoncharacter(static_cast<char32_t>(u));
    }
  }
  token->kind = TokenKind::kString;
  token->offset = start;
  // raw includes both quotation marks; i is still at the closing one.
  token->raw = text_.substr(start, i + 1 - start);
  token->escaped = escaped;
  token->noncharacter = nonchar;
  pos_ = i + 1;
  return true;
}

// ---- the rules and the document ----

namespace {

// One pass of the rules; calls add for each token that passed.
template <class Add>
TextFault Run(std::string_view text, bool need_object, int max_depth, Add add) {
  Tokenizer tokenizer(text);
  Token token;
  bool first = true;
  auto fault = [&](TextRule rule, size_t at) {
    TextFault f;
    f.rule = rule;
    f.offset = at;
    f.max_depth = max_depth;
    return f;
  };
  while (tokenizer.Next(&token)) {
    // Tested on the first token alone and before the rest of the text is read, so [1 with an
    // object needed reports kNotObject at offset 0, not the missing bracket.
    if (first && need_object && token.kind != TokenKind::kBeginObject) return fault(TextRule::kNotObject, token.offset);
    first = false;
    // The depth already counts the bracket just read: with max_depth 2, [[[ fails at offset 2, the
    // third bracket.
    if (tokenizer.depth() > max_depth) return fault(TextRule::kTooDeep, token.offset);
    if (token.kind == TokenKind::kString && token.noncharacter) return fault(TextRule::kNoncharacter, token.offset);
    if (token.kind == TokenKind::kNumber && NumberOverflows(token.raw)) return fault(TextRule::kNumberTooLarge, token.offset);
    add(token);
  }
  // Next returned false, so this is either the tokenizer's own failure or, with rule kNone, the
  // sign that the whole text passed.
  TextFault f = tokenizer.fault();
  f.max_depth = max_depth;
  return f;
}

}  // namespace

TextFault checkText(std::string_view text, bool need_object, int max_depth) {
  return Run(text, need_object, max_depth, [](const Token&) {});
}

TextFault checkValue(std::string_view text, int max_depth, size_t* end) {
  TextFault f;
  f.max_depth = max_depth;
  // The tokenizer would skip leading white space, so it has to be refused before the loop. The
  // fault keeps offset 0.
  if (!text.empty() && IsSpace(text[0])) {
    f.rule = TextRule::kNotJSON;
    return f;
  }
  // The rules as Run applies them, stopping when the first value is whole:
  // a token that leaves nothing open ends it.
  Tokenizer tokenizer(text);
  Token token;
  while (tokenizer.Next(&token)) {
    f.offset = token.offset;
    if (tokenizer.depth() > max_depth) {
      f.rule = TextRule::kTooDeep;
      return f;
    }
    if (token.kind == TokenKind::kString && token.noncharacter) {
      f.rule = TextRule::kNoncharacter;
      return f;
    }
    if (token.kind == TokenKind::kNumber && NumberOverflows(token.raw)) {
      f.rule = TextRule::kNumberTooLarge;
      return f;
    }
    // A scalar at top level gets here on its first token, a container on its closing bracket. A
    // member name cannot, since its object is still open. For 12 ] the value ends at 2 and the
    // bracket is not looked at. *end is written on this path only.
    if (tokenizer.depth() == 0) {
      *end = tokenizer.offset();
      f.offset = 0;
      return f;
    }
  }
  f = tokenizer.fault();
  f.max_depth = max_depth;
  if (!f) f.rule = TextRule::kNotJSON;  // empty: no value at all
  return f;
}

TextFault Document::Parse(std::string_view text, bool need_object, int max_depth, Document* doc) {
  doc->text_ = text;
  doc->nodes_.clear();
  std::vector<size_t> open;
  auto& nodes = doc->nodes_;
  TextFault f = Run(text, need_object, max_depth, [&](const Token& t) {
    auto scalar = [&](Kind k) {
      size_t idx = nodes.size();
      // A scalar holds nothing, so its next is simply the following index. Member names are stored
      // this way too, as string nodes directly before their values.
      nodes.push_back(Node{t.offset, t.offset + t.raw.size(), idx + 1, k, t.escaped});
    };
    switch (t.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        open.push_back(nodes.size());
        // end and next are unknown until the closing bracket; open remembers the index, not a
        // pointer, because nodes may reallocate meanwhile.
        nodes.push_back(Node{t.offset, 0, 0, t.kind == TokenKind::kBeginObject ? Kind::kObject : Kind::kArray, false});
        break;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray: {
        Node& n = nodes[open.back()];
        open.pop_back();
        n.end = t.offset + 1;
        // Every node added since the opening lies inside this container, so the current size is
        // the first index after it. {"a":[1,2],"b":3} gives 0 object, 1 "a", 2 array, 3 and 4 its
        // elements, 5 "b", 6 the 3; the array's next is 5 and the object's is 7.
        n.next = nodes.size();
        break;
      }
      case TokenKind::kString: scalar(Kind::kString); break;
      case TokenKind::kNumber: scalar(Kind::kNumber); break;
      case TokenKind::kTrue: scalar(Kind::kTrue); break;
      case TokenKind::kFalse: scalar(Kind::kFalse); break;
      case TokenKind::kNull: scalar(Kind::kNull); break;
    }
  });
  // Tokens before the fault have already added nodes, some perhaps still without an end, so the
  // partial list is thrown away.
  if (f) {
    doc->nodes_.clear();
    doc->text_ = {};
  }
  return f;
}

// ---- Value ----

Kind Value::kind() const { return doc_->nodes_[index_].kind; }

std::string_view Value::raw() const {
  const auto& n = doc_->nodes_[index_];
  return doc_->text_.substr(n.begin, n.end - n.begin);
}

size_t Value::offset() const { return doc_->nodes_[index_].begin; }

std::string_view Value::text(std::string* scratch) const {
  const auto& n = doc_->nodes_[index_];
  if (n.kind != Kind::kString) return {};
  // Leaves out the two quotation marks, which belong to the node's range.
  std::string_view content = doc_->text_.substr(n.begin + 1, n.end - n.begin - 2);
  if (!n.escaped) return content;
  scratch->clear();
  AppendUnescaped(content, scratch);
  return *scratch;
}

std::string Value::text() const {
  std::string scratch;
  std::string_view v = text(&scratch);
  // Equal pointers mean that the content was decoded into scratch, which can be returned directly.
  // Otherwise the view lies in the document's text, or is empty for a value that is no string, and
  // is copied.
  if (v.data() == scratch.data()) return scratch;
  return std::string(v);
}

Value::Range<Value::MemberIterator> Value::members() const {
  const auto& n = doc_->nodes_[index_];
  // Two equal iterators make an empty range, so a loop over a value of another kind never touches
  // a node.
  if (n.kind != Kind::kObject) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, n.next}};
}

Value::Range<Value::ElementIterator> Value::elements() const {
  const auto& n = doc_->nodes_[index_];
  if (n.kind != Kind::kArray) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, n.next}};
}

// A linear scan that compares decoded names, so the cost grows with the number of members. At most
// one can match, because a repeated name fails the parse. On a value that is no object the result
// is nullopt.
std::optional<Value> Value::Find(std::string_view name) const {
  std::string scratch;
  for (const Member& m : members())
    if (m.name.text(&scratch) == name) return m.value;
  return std::nullopt;
}

Value::Member Value::MemberIterator::operator*() const { return {Value(doc_, index_), Value(doc_, index_ + 1)}; }

Value::MemberIterator& Value::MemberIterator::operator++() {
  // index_ is at a name and index_ + 1 at its value; the value's next skips all it holds. In
  // {"a":[1,2],"b":3} this goes from 1 through node 2 to 5, the name "b".
  index_ = doc_->nodes_[index_ + 1].next;
  return *this;
}

Value::ElementIterator& Value::ElementIterator::operator++() {
  // Elements have no name node, so the element's own next leads to its sibling, or to the array's
  // next after the last one, which is where elements() ends.
  index_ = doc_->nodes_[index_].next;
  return *this;
}

}  // namespace nevrik::json
