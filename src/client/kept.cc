#include "client/kept.h"

#include <algorithm>
#include <cerrno>

#include "base/timefmt.h"
#include "base/syserror.h"
#include "base/text.h"
#include "client/errors.h"
#include "client/files.h"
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

// The members a kept line must have before it is opened as an envelope.
struct Sender {
  std::string From;
  static constexpr auto JSONFields() { return json::Fields(json::Member("from", &Sender::From)); }
};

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

Result<std::string> keptLineOf(const protocol::Envelope& envelope) {
  protocol::Envelope bare = envelope;
  bare.Identity.clear();
  Result<std::string> line = bare.Marshal();
  if (!line.ok()) return line.error();
  return escapeUnseen(*line);
}

bool IsID(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<KeptLine> keptLine(std::string_view data, const protocol::Address& to) {
  if (data.empty() || data.front() != '{' || data.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  Sender sender;
  if (!json::Unmarshal(data, &sender).ok()) return std::nullopt;
  Result<protocol::Address> from = protocol::ParseAddress(sender.From);
  if (!from.ok()) return std::nullopt;
  Result<protocol::Envelope> env = protocol::OpenEnvelopeRecord(data, *from, to);
  if (!env.ok()) return std::nullopt;
  Result<std::string> again = keptLineOf(*env);
  if (!again.ok() || *again != data) return std::nullopt;
  return KeptLine{std::string(data), std::move(*env), *from};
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
  for (const std::string& path : *paths) {
    std::string_view name = path;
    name.remove_prefix(name.rfind('/') + 1);
    name.remove_suffix(5);  // ".json"
    if (!IsID(name)) continue;
    if (Error e = m.judgeKept(path); !e.ok()) return e;
    Result<FileBytes> file = readFile(path);
    if (!file.ok()) return file.error();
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

}  // namespace nevrik::client
