#include "protocol/envelope.h"

#include <array>
#include <chrono>

#include "base/base64.h"
#include "base/text.h"
#include "crypto/random.h"
#include "json/bytes.h"
#include "json/record.h"
#include "json/writer.h"
#include "protocol/envelope_internal.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {

namespace {

constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

Error Invalid(std::string why) { return envelopeError(kInvalidEnvelope, std::move(why)); }

Error Malformed(std::string_view member) {
  return Invalid("the envelope is malformed: its " + std::string(member) + " is not what that field holds");
}

// A JSON text with the whitespace between its tokens removed.  The text has
// passed the strict rules, so every quote outside a string opens one.
std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// The body as the line carries it: U+2028 and U+2029, which can stand only
// inside its strings, escaped.
// Both begin with the byte 0xE2, found by memchr: a body of megabytes is
// then scanned at memory speed, not a three-byte compare per byte.
void AppendBody(std::string* out, std::string_view body) {
  size_t start = 0;
  for (size_t i = body.find('\xE2'); i != std::string_view::npos && i + 3 <= body.size();
       i = body.find('\xE2', i + 1)) {
    std::string_view three = body.substr(i, 3);
    if (three != kLineSeparator && three != kParagraphSeparator) continue;
    out->append(body.substr(start, i - start));
    out->append(three == kLineSeparator ? "\\u2028" : "\\u2029");
    start = i + 3;
    i += 2;
  }
  out->append(body.substr(start));
}

// What AppendBody appends, exactly: each separator grows from three bytes
// to six.
size_t BodySize(std::string_view body) {
  size_t n = body.size();
  for (size_t i = body.find('\xE2'); i != std::string_view::npos && i + 3 <= body.size();
       i = body.find('\xE2', i + 1)) {
    std::string_view three = body.substr(i, 3);
    if (three != kLineSeparator && three != kParagraphSeparator) continue;
    n += 3;
    i += 2;
  }
  return n;
}

// At least what marshalCompact appends: a byte becomes at most six
// ("\u00XX"), and the quotes.
size_t StringBound(std::string_view s) { return 6 * s.size() + 2; }

// At least the marshalled object's size and its LF, so that a line of a
// 16 MiB body is made in one allocation, never grown (which would copy the
// body once more into room twice its size).  Exact for the body, which is
// all that is large.
size_t MarshalBound(const Envelope& e) {
  // Every literal of MarshalTo (70 bytes), the optional members' names
  // with their punctuation (40) and the LF, with room to spare.
  constexpr size_t kLiterals = 160;
  constexpr size_t kSentAt = 20;  // YYYY-MM-DDTHH:MM:SSZ
  size_t n = kLiterals + kSentAt + 2 * Address::kTextSize + StringBound(e.MsgID) + (e.Identity.size() + 2) / 3 * 4 +
             BodySize(e.Body);
  for (const std::string* s : {&e.Subject, &e.InReplyTo, &e.Supersedes}) n += StringBound(*s);
  return n;
}

Envelope Fresh(std::string body, Time now, const Address& from, const Address& to, std::string msg_id) {
  Envelope e;
  e.From = from;
  e.To = to;
  e.SentAt = std::chrono::floor<std::chrono::seconds>(now);
  e.MsgID = std::move(msg_id);
  e.Body = std::move(body);
  return e;
}

// Reads a member that names an address; null leaves it the zero address.
bool ReadAddress(const json::Value& v, Address* out) {
  if (v.is_null()) return true;
  if (v.kind() != json::Kind::kString) return false;
  Result<Address> a = ParseAddress(v.text());
  if (!a.ok()) return false;
  *out = *a;
  return true;
}

}  // namespace

Error envelopeError(std::string_view code, std::string why) { return MakeError<EnvelopeError>(code, std::move(why)); }

void marshalCompact(std::string* out, std::string_view s) { json::AppendString(out, s, json::Style::kPlain); }

Result<std::string> Envelope::Marshal() const {
  std::string out;
  out.reserve(MarshalBound(*this));
  if (Error e = MarshalTo(&out); !e.ok()) return e;
  return out;
}

Error Envelope::MarshalTo(std::string* into) const {
  if (Body.empty()) return ErrNoBody;
  std::string& out = *into;
  out += R"({"v":1,"from":")";
  out += From.String();
  out += R"(","to":")";
  out += To.String();
  out += R"(","sent_at":")";
  out += FormatTime(SentAt);
  out += R"(","msg_id":)";
  marshalCompact(&out, MsgID);
  if (!Identity.empty()) {
    out += R"(,"identity":")";
    out += Base64Encode(AsBytes(Identity), Base64::kStd);
    out += '"';
  }
  out += R"(,"body":)";
  AppendBody(&out, Body);
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"subject", &Subject}, {"in_reply_to", &InReplyTo}, {"supersedes", &Supersedes}};
  for (const auto& [name, value] : optional) {
    if (value->empty()) continue;
    out += ",\"";
    out += name;
    out += "\":";
    marshalCompact(&out, *value);
  }
  out += '}';
  return {};
}

Result<std::string> Envelope::Line() const {
  if (Identity.empty()) return ErrNoSenderIdentity;
  Result<std::string> line = Marshal();
  if (line.ok()) line->push_back('\n');
  return line;
}

Result<Envelope> NewEnvelope(std::string_view text, Time now, const Address& from, const Address& to) {
  if (!ValidUTF8(text)) return ErrBodyNotUTF8;
  Result<std::string> id = NewMsgID();
  if (!id.ok()) return id.error();
  std::string body;
  marshalCompact(&body, text);
  return Fresh(std::move(body), now, from, to, std::move(*id));
}

Result<Envelope> NewJSONEnvelope(std::string_view body, Time now, const Address& from, const Address& to) {
  if (json::TextFault f = json::checkText(body, false, kMaxBodyDepth)) return WithWords(ErrBodyNotJSON, f.Words());
  Result<std::string> id = NewMsgID();
  if (!id.ok()) return id.error();
  return Fresh(Compact(body), now, from, to, std::move(*id));
}

Result<std::string> NewMsgID() {
  std::array<uint8_t, 16> b{};
  NEVRIK_TRY(crypto::RandomBytes(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool IsMsgID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<EnvelopeFields> objectFields(std::string_view line) {
  EnvelopeFields fields;
  fields.doc_ = std::make_unique<json::Document>();
  if (json::TextFault f = json::Document::Parse(line, true, json::kMaxDepth, fields.doc_.get())) {
    if (f.rule == json::TextRule::kNamedTwice) return Invalid("the envelope has a key twice");
    return Invalid("the envelope is not one JSON object as the protocol reads one: " + f.Words());
  }
  return fields;
}

namespace {

// The envelope's members, read from a line already checked and parsed;
// the body moved from *held where that is the line's, and only when the
// envelope opens.
Result<Envelope> EnvelopeOf(const EnvelopeFields& fields, const Address& from, const Address& to,
                            std::string* held = nullptr, bool copyBody = true) {
  std::optional<json::Value> body = fields.Find("body");
  if (!body) return Invalid("the envelope has no body");

  Envelope e;
  for (std::string_view name : {"from", "to"}) {
    std::optional<json::Value> v = fields.Find(name);
    if (v && !ReadAddress(*v, name == "from" ? &e.From : &e.To)) return Malformed(name);
  }
  std::string sent_at;
  const std::pair<std::string_view, std::string*> texts[] = {{"sent_at", &sent_at},
                                                             {"msg_id", &e.MsgID},
                                                             {"subject", &e.Subject},
                                                             {"in_reply_to", &e.InReplyTo},
                                                             {"supersedes", &e.Supersedes}};
  for (const auto& [name, out] : texts) {
    std::optional<json::Value> v = fields.Find(name);
    if (v && !json::Codec<std::string>::Read(*v, out).ok()) return Malformed(name);
  }
  if (std::optional<json::Value> v = fields.Find("identity")) {
    json::Bytes identity;
    if (!json::Codec<json::Bytes>::Read(*v, &identity).ok()) return Malformed("identity");
    e.Identity = ToString(identity.span());
  }

  uint64_t version = 0;
  std::optional<json::Value> v = fields.Find("v");
  if (!v || !json::integer(*v, &version) || version != 1) {
    return Invalid("unknown envelope version: v is the JSON number 1");
  }
  if (e.From != from) {
    return envelopeError(kSenderMismatch, "the envelope's from is not the address of the identity that signed it");
  }
  if (e.To != to) return envelopeError(kRecipientMismatch, "the envelope's to is not this mailbox");
  if (!IsMsgID(e.MsgID)) return Invalid("the envelope has no valid msg_id");
  Result<Time> t = ParseTime(sent_at);
  if (!t.ok()) return Invalid("the envelope's sent_at is not a UTC timestamp to the second, YYYY-MM-DDTHH:MM:SSZ");
  e.SentAt = *t;
  // Last, so that *held is taken only from an envelope that opened.
  if (!copyBody) {
    // Left in the line for the caller.
  } else if (held != nullptr && *held == body->raw()) {
    e.Body = std::move(*held);
    held->clear();
  } else {
    e.Body = std::string(body->raw());
  }
  return e;
}

// The send time of an envelope against now.
Error CheckSentAt(const Envelope& e, Time now) {
  if (e.SentAt < now - std::chrono::days(kMaxMessageAgeDays)) {
    return envelopeError(kMessageExpired, "sent_at is older than " + std::to_string(kMaxMessageAgeDays) + " days");
  }
  if (e.SentAt > now + std::chrono::minutes(kMaxMessageAheadMinutes)) {
    return envelopeError(kMessageNotYetValid, "sent_at is more than " + std::to_string(kMaxMessageAheadMinutes) +
                                                  " minutes ahead of this machine's clock");
  }
  return {};
}

}  // namespace

Result<Envelope> OpenEnvelopeRecord(std::string_view line, const Address& from, const Address& to) {
  return OpenEnvelopeRecord(line, from, to, nullptr);
}

Result<Envelope> OpenEnvelopeRecord(std::string_view line, const Address& from, const Address& to,
                                    std::string* body) {
  if (!ValidUTF8(line)) return Invalid("the envelope is not UTF-8");
  Result<EnvelopeFields> fields = objectFields(line);
  if (!fields.ok()) return fields.error();
  return EnvelopeOf(*fields, from, to, body);
}

Result<Envelope> OpenKeptEnvelope(std::string_view line, const Address& to) {
  if (!ValidUTF8(line)) return Invalid("the envelope is not UTF-8");
  Result<EnvelopeFields> fields = objectFields(line);
  if (!fields.ok()) return fields.error();
  Address from;
  std::optional<json::Value> v = fields->Find("from");
  if (!v || v->kind() != json::Kind::kString || !ReadAddress(*v, &from)) return Malformed("from");
  return EnvelopeOf(*fields, from, to);
}

Result<Envelope> openEnvelopeFields(const EnvelopeFields& fields, Time now, const Address& from, const Address& to,
                                    bool copyBody) {
  Result<Envelope> e = EnvelopeOf(fields, from, to, nullptr, copyBody);
  if (!e.ok()) return e;
  NEVRIK_TRY(CheckSentAt(*e, now));
  return e;
}

Result<Envelope> OpenEnvelope(std::string_view line, Time now, const Address& from, const Address& to) {
  Result<Envelope> e = OpenEnvelopeRecord(line, from, to);
  if (!e.ok()) return e;
  NEVRIK_TRY(CheckSentAt(*e, now));
  return e;
}

}  // namespace nevrik::protocol
