#include "client/kept.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/timefmt.h"
#include "base/syserror.h"
#include "base/text.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/store.h"
#include "protocol/timestamp.h"
#include "client/mailbox.h"
#include "client/readfile_internal.h"
#include "json/record.h"

namespace nevrik::client {

namespace {

struct Range {
  char32_t first, last;
};

// The unseen runes apart from the three tested first, in code point order.
constexpr Range kUnseen[] = {
    {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
    {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},
    {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

void appendEscape(std::string* out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e[6] = {'\\', 'u', kHex[unit >> 12 & 0xF], kHex[unit >> 8 & 0xF], kHex[unit >> 4 & 0xF], kHex[unit & 0xF]};
  out->append(e, sizeof e);
}

}  // namespace

bool escaped(char32_t rune) {
  if (rune == 0x0085 || rune == 0x2028 || rune == 0x2029) return true;
  if (rune < 0x7F) return false;
  for (const Range& range : kUnseen) {
    if (rune < range.first) return false;
    if (rune <= range.last) return true;
  }
  return false;
}

std::string escapeUnseen(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t i = 0;
  while (i < text.size()) {
    // Runs below U+007F are copied whole: no unseen rune lies there.
    size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x7F) ++j;
    out.append(text.substr(i, j - i));
    if (j == text.size()) break;
    const DecodedRune d = DecodeRune(text.substr(j));
    const char32_t r = d.rune;
    const size_t len = d.width;
    if (escaped(r)) {
      if (r >= 0x10000) {
        const char32_t v = r - 0x10000;
        appendEscape(&out, 0xD800 + (v >> 10));
        appendEscape(&out, 0xDC00 + (v & 0x3FF));
      } else {
        appendEscape(&out, r);
      }
    } else if (r == kRuneError && len == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(j, len));
    }
    i = j + len;
  }
  return out;
}

std::string escapeUnseen(std::string&& text) {
  const bool seen = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x7F; });
  if (seen) return std::move(text);
  return escapeUnseen(std::string_view(text));
}

Result<std::string> keptLineOf(const protocol::Envelope& envelope) {
  Result<std::string> line = envelope.Identity.empty() ? envelope.Marshal() : [&envelope] {
    protocol::Envelope bare = envelope;
    bare.Identity.clear();
    return bare.Marshal();
  }();
  if (!line.ok()) return line.error();
  return escapeUnseen(std::move(*line));
}

bool IsID(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<KeptLine> keptLine(std::string_view data, const protocol::Address& to) {
  // Two scans by memchr: find_first_of tests every byte against the set
  // in a call of its own, the most of a listing's time.
  if (data.empty() || data.front() != '{' || data.find('\n') != std::string_view::npos ||
      data.find('\r') != std::string_view::npos)
    return std::nullopt;
  Result<protocol::Envelope> env = protocol::OpenKeptEnvelope(data, to);
  if (!env.ok()) return std::nullopt;
  // The line recv keeps has no identity, so one that has one is not it;
  // the rest must marshal back to the very bytes.
  if (!env->Identity.empty()) return std::nullopt;
  Result<std::string> again = env->Marshal();
  if (!again.ok() || escapeUnseen(*again) != data) return std::nullopt;
  protocol::Address from = env->From;
  return KeptLine{std::string(data), std::move(*env), std::move(from)};
}

std::optional<KeptLine> keptLine(const Mailbox& m, std::string_view data) {
  const protocol::Address* own = m.Address();
  if (own == nullptr) return std::nullopt;
  return keptLine(data, *own);
}

Result<std::vector<keptMessage>> keptMessages(const Mailbox& m, std::string_view folder) {
  std::string pattern = m.path({folder});
  pattern += "/*.json";
  Result<std::vector<std::string>> paths = matching(pattern);
  if (!paths.ok()) return paths.error();
  std::vector<keptMessage> out;
  out.reserve(paths->size());
  for (const std::string& path : *paths) {
    std::string_view name = path;
    name.remove_prefix(name.rfind('/') + 1);
    name.remove_suffix(5);  // ".json"
    if (!IsID(name)) continue;
    // The status judged is the one the read took of the very file read;
    // a file that does not read is judged by its name first, so that a
    // file of another user is refused in the judge's words.
    Result<FileBytes> file = readFile(path);
    if (!file.ok()) {
      if (Error e = m.judgeKept(path); !e.ok()) return e;
      return file.error();
    }
    if (Error e = m.judgeKept(path, file->owner, file->mode); !e.ok()) return e;
    std::optional<KeptLine> line = keptLine(m, file->data);
    if (!line) continue;
    out.push_back(keptMessage{std::string(name), line->From, FormatUTC(line->Env.SentAt), std::move(line->Env),
                              std::move(line->Line), file->modified});
  }
  std::stable_sort(out.begin(), out.end(), [](const keptMessage& a, const keptMessage& b) {
    if (a.SentAt != b.SentAt) return a.SentAt < b.SentAt;
    if (a.kept != b.kept) return a.kept < b.kept;
    return a.ID < b.ID;
  });
  return out;
}

Error inboxID(std::string_view id) {
  if (IsID(id)) return {};
  return refuse("not a message's id: 64 lowercase hex, as recv prints it");
}

Result<KeptLine> inboxMessage(const Mailbox& m, std::string_view id) {
  if (Error e = inboxID(id); !e.ok()) return e;
  const std::string name = std::string(id) + ".json";
  const std::string path = m.path({"inbox", name});
  // A file missing at either step is the same answer: no such message.
  Error e = m.judgeKept(path);
  Result<FileBytes> file = e.ok() ? readFile(path) : Result<FileBytes>(e);
  if (!file.ok()) {
    if (IsErrno(file.error(), ENOENT)) return refuse("inbox/ holds no message " + std::string(id));
    return file.error();
  }
  std::optional<KeptLine> line = keptLine(m, file->data);
  if (!line) {
    return refuse("inbox/" + name + " is not the line recv keeps: it was cut short, or written since by something else");
  }
  return std::move(*line);
}

Partial<std::vector<Delivery>> Inbox(const Context& ctx, Mailbox& m) {
  return reading(ctx, m, [&] {
    return there(m, [&]() -> Result<std::vector<Delivery>> {
      Result<std::vector<keptMessage>> kept = keptMessages(m, "inbox");
      if (!kept.ok()) return kept.error();
      std::vector<Delivery> out;
      out.reserve(kept->size());
      for (keptMessage& k : *kept) {
        Delivery d;
        d.ID = std::move(k.ID);
        d.Envelope = std::move(k.Env);
        d.Line = std::move(k.Line);
        out.push_back(std::move(d));
      }
      return out;
    });
  });
}

Partial<Delivery> InboxMessage(const Context& ctx, Mailbox& m, std::string_view id) {
  if (Error e = inboxID(id); !e.ok()) return {{}, e};
  return reading(ctx, m, [&] {
    return there(m, [&]() -> Result<Delivery> {
      Result<KeptLine> line = inboxMessage(m, id);
      if (!line.ok()) return line.error();
      Delivery d;
      d.ID = std::string(id);
      d.Envelope = std::move(line->Env);
      d.Line = std::move(line->Line);
      return d;
    });
  });
}

std::vector<UnknownSender> groupHeld(const std::vector<keptMessage>& held) {
  std::vector<UnknownSender> out;
  for (const keptMessage& k : held) {
    const std::string from = k.From.String();
    auto it = std::find_if(out.begin(), out.end(), [&](const UnknownSender& u) { return u.From == from; });
    if (it == out.end()) {
      out.push_back(UnknownSender{from, {}, k.SentAt, {}});
      it = out.end() - 1;
    }
    it->IDs.push_back(k.ID);
    it->LastSentAt = k.SentAt;
  }
  return out;
}

Partial<std::vector<UnknownSender>> HeldMessages(const Context& ctx, Mailbox& m) {
  return reading(ctx, m, [&] {
    return there(m, [&]() -> Result<std::vector<UnknownSender>> {
      Result<std::vector<keptMessage>> held = keptMessages(m, "held");
      if (!held.ok()) return held.error();
      return groupHeld(*held);
    });
  });
}

namespace {

constexpr std::string_view kRefused = "refused";

bool isTime(std::string_view text) { return protocol::ParseTime(text).ok(); }

// A listed value in its plain member when well formed, else as base64.
void servedValue(std::string_view value, bool well_formed, std::string* plain, json::Bytes* b64) {
  if (value.empty()) return;
  if (well_formed) {
    *plain = std::string(value);
  } else {
    *b64 = json::Bytes(AsBytes(value));
  }
}

std::string refusedName(std::string_view id) { return std::string(id) + ".json"; }

bool isCode(std::string_view code) {
  if (code.empty() || code.size() > 40) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The id of a refused/ path: the name without ".json", when it is an id.
std::optional<std::string_view> refusedID(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.size() < 5) return std::nullopt;
  name.remove_suffix(5);
  if (!IsID(name)) return std::nullopt;
  return name;
}

// The received_at member of a refused file, when the file reads and the
// member is a UTC timestamp (any other type fails the decoding, which only
// loses the member too).
struct servedTime {
  std::optional<std::string> ReceivedAt;
  static constexpr auto JSONFields() { return json::Fields(json::Member("received_at", &servedTime::ReceivedAt)); }
};

std::string receivedAtOf(const std::string& path) {
  Result<FileBytes> file = readFile(path, 64u << 20);
  if (!file.ok()) return {};
  servedTime t;
  if (!json::Unmarshal(file->data, &t).ok() || !t.ReceivedAt || !isTime(*t.ReceivedAt)) return {};
  return *t.ReceivedAt;
}

}  // namespace

keptRefusal servedRefusal(const protocol::MessageInfo& listed, ByteSpan ciphertext) {
  keptRefusal r;
  servedValue(listed.ID, IsID(listed.ID), &r.ID, &r.IDB64);
  servedValue(listed.ReceivedAt, isTime(listed.ReceivedAt), &r.ReceivedAt, &r.ReceivedAtB64);
  servedValue(listed.ExpiresAt, isTime(listed.ExpiresAt), &r.ExpiresAt, &r.ExpiresAtB64);
  r.Ciphertext = json::Bytes(ciphertext);
  return r;
}

std::optional<keptFindings> newKeptFindings(const protocol::Findings& f) {
  if (f.At == Time{}) return std::nullopt;
  keptFindings k;
  k.At = FormatUTC(f.At);
  if (!f.Identity) return k;
  if (f.Signed) {
    k.SignedBy = f.Identity->String();
    if (f.Rank != 0) {
      k.CertificateSerial = f.Rank;
      if (f.Began) k.CertificateBegan = FormatUTC(*f.Began);
      if (f.Ends) k.CertificateEnds = FormatUTC(*f.Ends);
    }
    if (f.SentAt) k.SentAt = FormatUTC(*f.SentAt);
    k.MsgID = f.MsgID;
  } else {
    k.ClaimsIdentity = f.Identity->String();
  }
  return k;
}

Error keepRefused(Mailbox& m, const protocol::MessageInfo& listed, ByteSpan ciphertext, const Refusal& refusal) {
  const std::string file = json::Marshal(servedRefusal(listed, ciphertext));
  m.sweepOnce("refused");
  NEVRIK_TRY(writeWith(m.path({"refused", refusedName(refusal.ID)}), file, NewPrivateTemp));
  refusedRecord rec{refusal.Code, refusal.Reason, newKeptFindings(refusal.Findings)};
  const std::string value = json::Marshal(rec);
  return m.update([&](Store& s) { return s.put(kRefused, refusal.ID, value); });
}

bool printableReason(std::string_view reason) {
  if (reason.size() > 500 || !ValidUTF8(reason)) return false;
  while (!reason.empty()) {
    DecodedRune r = DecodeRune(reason);
    if (r.rune < 0x20 || r.rune == 0x7f || escaped(r.rune)) return false;
    reason.remove_prefix(r.width);
  }
  return true;
}

refusedRecord refusedRecordOf(const Store& s, std::string_view id) {
  refusedRecord unknown{"unknown", {}, std::nullopt};
  std::optional<std::string> v = s.get(kRefused, id);
  if (!v) return unknown;
  refusedRecord rec;
  if (!json::Unmarshal(*v, &rec).ok() || !isCode(rec.Code)) return unknown;
  if (!printableReason(rec.Reason)) rec.Reason.clear();
  return rec;
}

Partial<std::vector<RefusedMalformedMessage>> refusedMessages(Mailbox& m) {
  std::vector<RefusedMalformedMessage> out;
  Result<std::vector<std::string>> paths = matching(m.path({"refused"}) + "/*.json");
  if (!paths.ok()) return {std::move(out), paths.error()};
  Error e = m.view([&](Store& s) -> Error {
    for (const std::string& path : *paths) {
      std::optional<std::string_view> id = refusedID(path);
      if (!id) continue;
      RefusedMalformedMessage entry;
      entry.ID = std::string(*id);
      entry.ReceivedAt = receivedAtOf(path);
      refusedRecord rec = refusedRecordOf(s, *id);
      entry.Code = std::move(rec.Code);
      entry.Detail = std::move(rec.Reason);
      if (rec.Judged) {
        const keptFindings& j = *rec.Judged;
        auto time = [](const std::string& t) { return isTime(t) ? t : std::string(); };
        auto address = [](const std::string& a) { return protocol::ParseAddress(a).ok() ? a : std::string(); };
        entry.JudgedAt = time(j.At);
        entry.SignedBy = address(j.SignedBy);
        entry.ClaimsIdentity = address(j.ClaimsIdentity);
        if (j.CertificateSerial >= 1 && j.CertificateSerial <= 9007199254740991u) {
          entry.CertificateSerial = j.CertificateSerial;
        }
        entry.CertificateNotBefore = time(j.CertificateBegan);
        entry.CertificateNotAfter = time(j.CertificateEnds);
        entry.SentAt = time(j.SentAt);
        if (protocol::IsMsgID(j.MsgID)) entry.MsgID = j.MsgID;
      }
      out.push_back(std::move(entry));
    }
    return {};
  });
  return {std::move(out), std::move(e)};
}

Partial<std::vector<RefusedMalformedMessage>> RefusedMessages(const Context& ctx, Mailbox& m) {
  return reading(ctx, m, [&] { return there(m, [&] { return refusedMessages(m); }); });
}

Partial<std::vector<std::string>> RemoveRefused(const Context& ctx, Mailbox& m, std::vector<std::string> ids) {
  return lockedFinished(ctx, m, [&]() -> Partial<std::vector<std::string>> {
    std::vector<std::string> done;
    if (ids.empty()) {
      Partial<std::vector<RefusedMalformedMessage>> all = refusedMessages(m);
      if (!all.ok()) return {std::move(done), all.error};
      for (RefusedMalformedMessage& r : all.value) ids.push_back(std::move(r.ID));
    }
    for (const std::string& id : ids) {
      if (!IsID(id)) return {std::move(done), refuse("not a message's id: 64 lowercase hex, as nevrik refused list prints it")};
      struct stat st{};
      if (::lstat(m.path({"refused", refusedName(id)}).c_str(), &st) != 0) {
        return {std::move(done), refuse("refused/ holds no message " + id + ": nothing is deleted")};
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The files go first, flushed once, then their records in one update:
    // a crash can leave a record without its file, which nothing lists,
    // but never bring back a file whose record is gone.
    Removals removed;
    Error err;
    std::vector<std::string> gone;
    for (const std::string& id : ids) {
      if (err = removeIfExists(m.path({"refused", refusedName(id)}), &removed); !err.ok()) break;
      gone.push_back(id);
    }
    if (Error e = removed.flush(); !e.ok()) return {std::move(done), err.ok() ? e : err};
    if (Error e = m.update([&](Store& s) -> Error {
          for (const std::string& id : gone) NEVRIK_TRY(s.del(kRefused, id));
          return {};
        });
        !e.ok())
      return {std::move(done), e};
    done = std::move(gone);
    return {std::move(done), err};
  });
}

}  // namespace nevrik::client
