/*
 * Makes passes and reads them back. NewPass signs the four-line statement and writes the result as
 * an Authorization value; ParsePass cuts such a value into its three parameters with a small
 * scanner and decodes each, leaving the signature unverified. The statement itself is not carried,
 * so a verifier has to rebuild it from the address, its own server name and the time, byte for
 * byte.
 */
#include "protocol/pass.h"

#include <array>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "protocol/namespaces.h"
#include "protocol/servername.h"
#include "protocol/signature.h"
#include "protocol/timestamp.h"
#include "ssh/signature.h"
#include "ssh/wire.h"

namespace nevrik::protocol {

namespace {

constexpr std::string_view kPassHeader = "nevrik-pass-v1";

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A cursor over the value; every read checks the bound first.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos >= s.size(); }
  char peek() const { return s[pos]; }
  void SkipSpaceTab() {
    while (!done() && IsSpaceOrTab(peek())) ++pos;
  }
  std::string_view Token() {
    size_t start = pos;
    while (!done() && IsTokenChar(peek())) ++pos;
    return s.substr(start, pos - start);
  }
};

// One auth-param: the name and its value, or the words of its failure.
struct Param {
  std::string_view name, value;
};
// Returns nothing on success and the words of the failure otherwise. The name and value are views
// into the scanned text, and the cursor is left just past the value.
std::optional<std::string_view> ReadParam(Scanner& sc, Param* out) {
  out->name = sc.Token();
  if (out->name.empty()) return "a parameter's name is not a token";
  sc.SkipSpaceTab();
  if (sc.done() || sc.peek() != '=') return "a parameter has no value";
  ++sc.pos;
  sc.SkipSpaceTab();
  if (!sc.done() && sc.peek() == '"') {
    size_t start = ++sc.pos;
    while (true) {
      if (sc.done()) return "a quoted value is not closed";
      // As a signed char, a byte of 0x80 or more would be negative and pass for a control
      // character below.
      auto c = static_cast<unsigned char>(sc.peek());
      if (c == '"') break;
      if ((c < 0x20 && c != '\t') || c == 0x7f) return "a quoted value holds a control character";
      // Values are handed out as raw slices with no unescaping, so an escape cannot be represented
      // and is refused.
      if (c == '\\') return "a quoted value holds a backslash";
      ++sc.pos;
    }
    out->value = sc.s.substr(start, sc.pos - start);
    ++sc.pos;  // the closing quote
    return std::nullopt;
  }
  out->value = sc.Token();
  if (out->value.empty()) return "a value is neither a token nor a quoted-string";
  return std::nullopt;
}

// Indexes into both values and seen; kParamCount stays last because it sizes them.
enum { kAddress, kNotAfter, kSignature, kParamCount };

std::optional<std::string_view> ReadParams(std::string_view text, std::array<std::string_view, kParamCount>* values) {
  size_t space = text.find(' ');
  if (AsciiLowered(text.substr(0, space)) != kPassScheme) return "its scheme is not nevrik-pass";
  if (space == std::string_view::npos) return "it has no parameters";
  Scanner sc{text, space};
  while (!sc.done() && sc.peek() == ' ') ++sc.pos;
  {
    // Only spaces may stand between the scheme and the first parameter, but a tab is allowed
    // before a leading comma. Looking ahead on a copy keeps the two apart: with no comma found,
    // the tab stays unread and ReadParam refuses it as a name.
    Scanner ahead = sc;
    ahead.SkipSpaceTab();
    if (!ahead.done() && ahead.peek() == ',') sc = ahead;
  }
  std::array<bool, kParamCount> seen{};
  while (true) {
    // At a comma there is no parameter to read, so empty list elements such as ", ," are passed
    // over.
    if (!sc.done() && sc.peek() != ',') {
      Param p;
      if (auto words = ReadParam(sc, &p)) return words;
      std::string name = AsciiLowered(p.name);
      int which = name == "address" ? kAddress : name == "not_after" ? kNotAfter : name == "signature" ? kSignature : -1;
      if (which < 0) return "it has a parameter a pass has not";
      auto i = static_cast<size_t>(which);
      if (seen[i]) return "it names a parameter twice";
      seen[i] = true;
      (*values)[i] = p.value;
    }
    sc.SkipSpaceTab();
    if (sc.done()) break;
    // Two parameters with only blanks between them end here.
    if (sc.peek() != ',') return "its parameters are not a list";
    ++sc.pos;
    sc.SkipSpaceTab();
  }
  for (bool b : seen) {
    if (!b) return "it lacks a parameter";
  }
  return std::nullopt;
}

Error Bad(std::string_view words) { return WithWords(ErrBadPass, words); }

// The signature with its ECDSA s in the low form; any signature that does
// not read as a blob in its one form is used as it is.
std::string LowSArmored(std::string_view armored) {
  Result<Buffer> blob = Dearmor(armored);
  if (!blob.ok()) return std::string(armored);
  ssh::Reader r(*blob);
  ByteSpan head, fields[5];
  // An SSHSIG blob opens with 6 bytes of magic and a 4-byte version. Five strings follow: public
  // key, namespace, reserved, hash algorithm and signature. Only the last is rewritten below.
  if (!r.ReadBytes(10, &head).ok()) return std::string(armored);
  for (ByteSpan& f : fields) {
    if (!r.ReadString(&f).ok()) return std::string(armored);
  }
  Result<ssh::Signature> sig = ssh::ParseSignature(fields[4]);
  if (!sig.ok()) return std::string(armored);
  Buffer record = ssh::MarshalSignature(LowS(*sig));
  Buffer out;
  out.reserve(blob->size());
  ssh::Writer w(&out);
  w.PutBytes(head);
  for (size_t i = 0; i < 4; ++i) w.PutString(fields[i]);
  w.PutString(record);
  return Armor(out);
}

}  // namespace

std::string PassStatement(const Address& address, std::string_view server, Time not_after) {
  std::string s(kPassHeader);
  s += '\n';
  s += address.String();
  s += '\n';
  s += server;
  s += '\n';
  s += FormatTime(not_after);
  s += '\n';
  return s;
}

Time Pass::not_after() const { return FromUnixSeconds(not_after_); }

std::string Pass::Authorization() const {
  std::string armored = LowSArmored(signature_);
  std::string out(kPassScheme);
  out += " address=\"";
  out += address_.String();
  out += "\", not_after=\"";
  out += FormatUnixUTC(not_after_);
  out += "\", signature=\"";
  // The armor spans several lines, so it is encoded once more to fit in a header. The quotes are
  // needed too, as "/", "=" and the time's ":" are not token characters.
  out += Base64Encode(AsBytes(armored), Base64::kStd);
  out += '"';
  return out;
}

Result<NewPassResult> NewPass(ssh::Signer& signer, std::string_view server, Time now, const Address& address) {
  // A bad server name is refused before the signer is asked for anything.
  NEVRIK_TRY(CheckServerName(server));
  // Both the statement and the header carry whole seconds, so the fraction is dropped before
  // signing. A now of 12:00:00.7 gives 12:10:00 in both.
  Time not_after = std::chrono::floor<std::chrono::seconds>(now) + kPassLifetime;
  Result<std::string> armored = Sign(signer, AsBytes(PassStatement(address, server, not_after)), PassNamespace(address));
  if (!armored.ok()) return armored.error();
  return NewPassResult{Pass(address, not_after, std::move(*armored)).Authorization(), not_after};
}

Result<Pass> ParsePass(std::string_view authorization) {
  // Measured before trimming, so blanks around the value count towards the limit.
  if (authorization.size() > kMaxPassSize) return Bad("it is longer than a pass can be");
  std::string_view text = authorization;
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  std::array<std::string_view, kParamCount> values;
  if (auto words = ReadParams(text, &values)) {
    std::string w(*words);
    w += "; a pass is ";
    w += kPassScheme;
    w += " address=\"\u2026\", not_after=\"\u2026\", signature=\"\u2026\"";
    return Bad(w);
  }
  Result<Address> address = ParseAddress(values[kAddress]);
  if (!address.ok()) return Bad("its address is not an address");
  Result<int64_t> not_after = ParseUnixTime(values[kNotAfter]);
  if (!not_after.ok()) return Bad("its not_after is not a time");
  std::optional<Buffer> signature;
  if (IsStdBase64Syntax(values[kSignature])) signature = Base64Decode(values[kSignature], Base64::kStd);
  if (!signature) return Bad("its signature is not base64");
  // The armor is not read here. Authorization later copies one it cannot read unchanged, so a
  // malformed signature survives a round trip.
  return Pass(*address, *not_after, ToString(*signature));
}

}  // namespace nevrik::protocol
