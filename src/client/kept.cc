#include "client/kept.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/runs.h"
#include "base/timefmt.h"
#include "base/syserror.h"
#include "base/text.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/store.h"
#include "client/mailbox.h"
#include "protocol/timestamp.h"
#include "client/kept_internal.h"
#include "client/readfile_internal.h"
#include "json/reader.h"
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

namespace {

// The length of text's first run of bytes below 0x7F, sixty-four at a
// time while it lasts.
size_t seenRun(std::string_view text) {
  size_t i = PlainRunWide(text, [](Bytes16 b) { return b >= 0x7F; });
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x7F) ++i;
  return i;
}

}  // namespace

std::string escapeUnseen(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t i = 0;
  while (i < text.size()) {
    // Runs below U+007F are copied whole: no unseen rune lies there.
    const size_t j = i + seenRun(text.substr(i));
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

bool allSeen(std::string_view text) { return seenRun(text) == text.size(); }

std::string escapeUnseen(std::string&& text) {
  if (allSeen(text)) return std::move(text);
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

namespace {

// Nothing before the body (addresses, a stamp, a msg_id) holds this text,
// and no text member can (its quotes would be escaped), so its first place
// in a line of a bodyStandIn envelope is the body's.
constexpr std::string_view kStandIn = ",\"body\":0";

}  // namespace

protocol::Envelope bodyStandIn(const protocol::Envelope& envelope) {
  protocol::Envelope e;
  e.From = envelope.From;
  e.To = envelope.To;
  e.SentAt = envelope.SentAt;
  e.MsgID = envelope.MsgID;
  e.Subject = envelope.Subject;
  e.InReplyTo = envelope.InReplyTo;
  e.Supersedes = envelope.Supersedes;
  e.Body = std::string(kStandIn.substr(kStandIn.size() - 1));
  return e;
}

Result<aroundBody> splitAtStandIn(std::string made) {
  aroundBody a;
  const size_t at = made.find(kStandIn);
  if (at == std::string::npos) return Error::New("the line holds no body");
  a.made = std::move(made);
  a.tailStart = at + kStandIn.size();
  a.headEnd = a.tailStart - 1;
  return a;
}

Result<aroundBody> keptAround(const protocol::Envelope& envelope) {
  Result<std::string> line = keptLineOf(bodyStandIn(envelope));
  if (!line.ok()) return line.error();
  return splitAtStandIn(std::move(*line));
}

bool IsID(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The kept line's head, whose members have fixed sizes and so fixed places.
constexpr std::string_view kOpenFrom = R"({"v":1,"from":")";
constexpr std::string_view kThenTo = R"(","to":")";
constexpr std::string_view kThenSentAt = R"(","sent_at":")";
constexpr std::string_view kThenMsgID = R"(","msg_id":")";
constexpr std::string_view kThenBody = R"(","body":)";
constexpr size_t kStampSize = 20;  // YYYY-MM-DDTHH:MM:SSZ
constexpr size_t kMsgIDSize = 36;
constexpr size_t kFromAt = kOpenFrom.size();
constexpr size_t kToAt = kFromAt + protocol::Address::kTextSize + kThenTo.size();
constexpr size_t kSentAtAt = kToAt + protocol::Address::kTextSize + kThenSentAt.size();
constexpr size_t kMsgIDAt = kSentAtAt + kStampSize + kThenMsgID.size();
constexpr size_t kBodyAt = kMsgIDAt + kMsgIDSize + kThenBody.size();

bool at(std::string_view data, size_t pos, std::string_view piece) { return data.substr(pos, piece.size()) == piece; }

bool lowerHex4(std::string_view s, size_t i, char32_t* out) {
  if (s.size() - i < 4) return false;
  char32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int h = s[k] >= 'A' && s[k] <= 'F' ? -1 : HexDigitValue(s[k]);
    if (h < 0) return false;
    v = v << 4 | static_cast<char32_t>(h);
  }
  *out = v;
  return true;
}

// The length of the text literal that s begins with, quotes included, when
// it is written exactly as the kept line writes the text it holds; else 0.
size_t canonicalText(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  size_t i = 1;
  for (;;) {
    // Sixteen at a time while none is special inside a canonical text: a
    // quotation mark, a backslash, a control, DEL or a byte of a longer rune.
    i += PlainRun(s.substr(i), [](Bytes16 b) { return (b == '"') | (b == '\\') | (b < 0x20) | (b >= 0x7F); });
    if (i == s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c == '"') return i + 1;
    if (c < 0x20 || c == 0x7F) return 0;  // a control stands escaped; DEL is unseen
    if (c >= 0x80) {
      // A rune as itself: valid UTF-8, one the strict reader takes, and
      // not one escapeUnseen writes as an escape.
      const DecodedRune r = DecodeRune(s.substr(i));
      if ((r.rune == kRuneError && r.width == 1) || escaped(r.rune) || json::IsNoncharacter(r.rune)) return 0;
      i += r.width;
      continue;
    }
    // An escape: only the one the writer gives its character.
    if (s.size() - i < 2) return 0;
    switch (s[i + 1]) {
      case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r':
        i += 2;
        continue;
      case 'u':
        break;
      default:
        return 0;  // "\/" among them: "/" is written as itself
    }
    char32_t u;
    if (!lowerHex4(s, i + 2, &u)) return 0;
    i += 6;
    if (u < 0x20) {
      if (u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r') return 0;  // these have short forms
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Above U+FFFF only an unseen rune is escaped, as its pair.
      char32_t lo;
      if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u' || !lowerHex4(s, i + 2, &lo) || lo < 0xDC00 ||
          lo > 0xDFFF)
        return 0;
      if (!escaped(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00))) return 0;
      i += 6;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return 0;  // a lone low surrogate reads as U+FFFD, written as itself
    if (!escaped(u)) return 0;  // below U+007F, or a seen rune: written as itself
  }
}

// Whether the body holds no unseen rune as itself (escapeUnseen would
// rewrite it) and no CR or LF (white space the line may not hold).
bool keptBody(std::string_view body) {
  size_t i = 0;
  while (i < body.size()) {
    // Sixteen bytes at a time while none is at or above 0x7F, LF or CR.
    i += PlainRun(body.substr(i), [](Bytes16 b) { return (b >= 0x7F) | (b == '\n') | (b == '\r'); });
    if (i == body.size()) break;
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x7F) {
      if (c == '\n' || c == '\r') return false;
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(body.substr(i));
    if (escaped(r.rune)) return false;
    i += r.width;
  }
  return true;
}

// The sent_at text of a kept line: a stamp that reads as the envelope's
// time and writes back the same.
bool keptStamp(std::string_view text, int64_t* sent) {
  Result<int64_t> seconds = protocol::ParseUnixTime(text);
  if (!seconds.ok()) return false;
  *sent = *seconds;
  // Within the clock's range the time is exact; beyond it, it reads as the
  // range's end, which writes back otherwise.
  constexpr int64_t kExact = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (*seconds >= -kExact && *seconds <= kExact) return true;
  return protocol::FormatTime(FromUnixSeconds(*seconds)) == text;
}

}  // namespace

std::optional<KeptSpans> keptForm(std::string_view data, std::string_view to, protocol::Address* from,
                                  int64_t* sent) {
  // No CR or LF: the head's pieces and the texts' form hold none, and the
  // body is looked at for them below.
  if (data.size() <= kBodyAt) return std::nullopt;
  if (!at(data, 0, kOpenFrom) || !at(data, kToAt - kThenTo.size(), kThenTo) || !at(data, kToAt, to) ||
      !at(data, kSentAtAt - kThenSentAt.size(), kThenSentAt) || !at(data, kMsgIDAt - kThenMsgID.size(), kThenMsgID) ||
      !at(data, kBodyAt - kThenBody.size(), kThenBody))
    return std::nullopt;
  if (to.size() != protocol::Address::kTextSize) return std::nullopt;
  // An address text has no padding bits, so the one that parses is the
  // one its address writes.
  Result<protocol::Address> sender = protocol::ParseAddress(data.substr(kFromAt, protocol::Address::kTextSize));
  if (!sender.ok()) return std::nullopt;
  int64_t seconds = 0;
  if (!keptStamp(data.substr(kSentAtAt, kStampSize), &seconds) ||
      !protocol::IsMsgID(data.substr(kMsgIDAt, kMsgIDSize)))
    return std::nullopt;

  // The envelope object is one level, so its body may open one fewer.
  size_t body_size = 0;
  if (json::checkValue(data.substr(kBodyAt), json::kMaxDepth - 1, &body_size)) return std::nullopt;
  KeptSpans spans;
  spans.body = {static_cast<uint32_t>(kBodyAt), static_cast<uint32_t>(body_size)};
  if (!keptBody(data.substr(kBodyAt, body_size))) return std::nullopt;

  size_t pos = kBodyAt + body_size;
  const std::pair<std::string_view, KeptSpans::Span*> optional[] = {{R"(,"subject":)", &spans.subject},
                                                                    {R"(,"in_reply_to":)", &spans.in_reply_to},
                                                                    {R"(,"supersedes":)", &spans.supersedes}};
  for (const auto& [name, span] : optional) {
    if (!at(data, pos, name)) continue;
    pos += name.size();
    const size_t n = canonicalText(data.substr(pos));
    if (n <= 2) return std::nullopt;  // not the text's form, or empty (left out)
    *span = {static_cast<uint32_t>(pos + 1), static_cast<uint32_t>(n - 2)};
    pos += n;
  }
  if (pos + 1 != data.size() || data[pos] != '}') return std::nullopt;
  *from = *sender;
  *sent = seconds;
  return spans;
}

std::string_view keptMessage::SentAt() const { return Line.substr(kSentAtAt, kStampSize); }
std::string_view keptMessage::MsgID() const { return Line.substr(kMsgIDAt, kMsgIDSize); }

std::optional<KeptLine> keptLine(std::string_view data, const protocol::Address& to) {
  protocol::Address from;
  int64_t sent = 0;
  if (!keptForm(data, to.String(), &from, &sent)) return std::nullopt;
  // The form is checked; the envelope is read from it only for the callers
  // that take it whole.
  Result<protocol::Envelope> env = protocol::OpenKeptEnvelope(data, to);
  if (!env.ok()) return std::nullopt;
  return KeptLine{std::string(data), std::move(*env), from};
}

std::optional<KeptLine> keptLine(const Mailbox& m, std::string_view data) {
  const protocol::Address* own = m.Address();
  if (own == nullptr) return std::nullopt;
  return keptLine(data, *own);
}

// The memory of one listing: blocks of whole huge pages, so that the lines
// of ten thousand messages, their names and what the order needs of each
// are a handful of allocations and page faults, not tens of thousands.
// The room at the end of the last block is where the next file is read;
// only what is kept is taken, so a file that is no kept line costs none.
struct KeptList::Memory final : ReadRoom {
  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory() {
    for (const HugeRoom& b : blocks) std::free(b.base);
  }

  // At least want bytes at the end of the last block, the kept bytes
  // before them carried over to a new block when the last has too little.
  char* at(size_t want, size_t kept) override {
    if (blocks.empty() || size - used < want) {
      const HugeRoom room = AllocateHuge(std::max(kBlock, want));
      if (room.at == nullptr) throw std::bad_alloc();
      if (kept > 0) std::memcpy(room.at, last() + used, kept);
      blocks.push_back(room);
      size = room.size;
      used = 0;
    }
    return last() + used;
  }
  // Takes the first n bytes of the room, which at gave, for good.
  void take(size_t n) { used += n; }
  // Room for n values of T, aligned, taken for good.
  template <class T>
  T* array(size_t n) {
    const size_t pad = (alignof(T) - used % alignof(T)) % alignof(T);
    char* p = at(pad + n * sizeof(T), 0) + pad;
    take(pad + n * sizeof(T));
    return reinterpret_cast<T*>(p);
  }

  char* last() { return reinterpret_cast<char*>(blocks.back().at); }

  static constexpr size_t kBlock = 2 * kHugePage;
  std::vector<HugeRoom> blocks;
  size_t size = 0, used = 0;
};

// One kept message of the list: where its line lies and what its check
// found; its name is the id's 64 bytes in the list's names.
struct KeptList::Entry {
  int64_t sent;  // sent_at, whose text orders as its time, as seconds
  Time kept;
  const char* line;
  const char* id;
  uint32_t size;
  KeptSpans spans;
  protocol::Address from;
};

void KeptList::at(size_t i, keptMessage* k) const {
  const Entry& e = *order_[i];
  k->ID.assign(e.id, 64);
  k->From = e.from;
  k->Line = std::string_view(e.line, e.size);
  k->kept = e.kept;
  k->spans = e.spans;
  k->block.reset();
}

namespace {

// A directory's stream, closed when it goes.
struct DirStream {
  DIR* d = nullptr;
  DirStream() = default;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (d != nullptr) ::closedir(d);
  }
};

}  // namespace

Result<KeptList> keptList(const Mailbox& m, std::string_view folder) {
  KeptList list;
  list.memory_ = std::make_shared<KeptList::Memory>();
  KeptList::Memory& memory = *list.memory_;
  const protocol::Address* own = m.Address();
  const std::string dir = m.path({folder});
  DirStream stream;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return list;
    return SysError("open " + dir, errno, dir);
  }
  stream.d = ::fdopendir(fd);
  if (stream.d == nullptr) {
    const int e = errno;
    ::close(fd);
    return SysError("open " + dir, e, dir);
  }
  // The names first, in name order, so that the file whose trouble ends
  // the listing is the same whatever order the directory keeps; each is
  // an id and ".json", kept as the id's 64 bytes, one after another in the
  // list's memory.
  using Name = std::array<char, 64>;
  size_t count = 0;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(stream.d);
    if (ent == nullptr) {
      if (errno != 0) return SysError("readdir " + dir, errno, dir);
      break;
    }
    std::string_view name = ent->d_name;
    if (name.size() != 69 || !name.ends_with(".json") || !IsID(name.substr(0, 64))) continue;
    const size_t have = count * sizeof(Name);
    // Room for twice as many, so that a growing run moves O(log n) times.
    char* room = memory.at(std::max(2 * have, 1024 * sizeof(Name)), have);
    std::memcpy(room + have, name.data(), sizeof(Name));
    count++;
  }
  if (count == 0) return list;
  Name* names = reinterpret_cast<Name*>(memory.at(count * sizeof(Name), count * sizeof(Name)));
  memory.take(count * sizeof(Name));
  // Bytes compared as memcmp does: std::array<char>'s own order goes byte
  // by byte, a fifth of a listing's instructions at ten thousand names.
  std::sort(names, names + count,
            [](const Name& a, const Name& b) { return std::memcmp(a.data(), b.data(), a.size()) < 0; });
  const std::string to = own != nullptr ? own->String() : std::string();

  static_assert(std::is_trivially_destructible_v<KeptList::Entry>);
  KeptList::Entry* entries = memory.array<KeptList::Entry>(count);
  size_t kept = 0;
  std::string path = dir + "/";
  const size_t base = path.size();
  char file_name[70];
  for (size_t i = 0; i < count; i++) {
    const Name& id = names[i];
    std::memcpy(file_name, id.data(), id.size());
    std::memcpy(file_name + id.size(), ".json", 6);
    path.resize(base);
    path.append(file_name, 69);
    // The status judged is the one the read took of the very file read;
    // a file that does not read is judged by its name first, so that a
    // file of another user is refused in the judge's words.
    Result<FileRead> file = readFileAt(::dirfd(stream.d), file_name, path, kMaxKeptLine, &memory);
    if (!file.ok()) {
      if (Error e = m.judgeKept(path); !e.ok()) return e;
      if (Is(file.error(), ErrFileTooLarge)) continue;  // no kept line is so long
      return file.error();
    }
    if (Error e = m.judgeKept(path, file->owner, file->mode); !e.ok()) return e;
    if (own == nullptr) continue;  // no kept line before an identity
    // The bytes lie at the start of the room; taken only when kept.
    const std::string_view data(memory.at(file->size, file->size), file->size);
    protocol::Address from;
    int64_t sent = 0;
    std::optional<KeptSpans> spans = keptForm(data, to, &from, &sent);
    if (!spans) continue;
    memory.take(data.size());
    new (&entries[kept++]) KeptList::Entry{sent, file->modified, data.data(), id.data(),
                                           static_cast<uint32_t>(data.size()), *spans, from};
  }
  // Sorted as pointers, so that no entry moves; the key is whole (ids
  // differ), so no two compare equal.
  list.order_.resize(kept);
  for (size_t i = 0; i < kept; i++) list.order_[i] = &entries[i];
  std::sort(list.order_.begin(), list.order_.end(), [](const KeptList::Entry* a, const KeptList::Entry* b) {
    if (a->sent != b->sent) return a->sent < b->sent;
    if (a->kept != b->kept) return a->kept < b->kept;
    return std::memcmp(a->id, b->id, 64) < 0;
  });
  return list;
}

Result<std::vector<keptMessage>> keptMessages(const Mailbox& m, std::string_view folder) {
  Result<KeptList> list = keptList(m, folder);
  if (!list.ok()) return list.error();
  std::vector<keptMessage> out(list->size());
  for (size_t i = 0; i < out.size(); i++) {
    list->at(i, &out[i]);
    // Each message holds the list's memory, where its line lies.
    out[i].block = std::shared_ptr<const char>(list->memory_, out[i].Line.data());
  }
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
  Result<FileBytes> file = e.ok() ? readFile(path, kMaxKeptLine) : Result<FileBytes>(e);
  if (!file.ok() && IsErrno(file.error(), ENOENT)) return refuse("inbox/ holds no message " + std::string(id));
  if (!file.ok() && !Is(file.error(), ErrFileTooLarge)) return file.error();
  if (file.ok()) NEVRIK_TRY(m.judgeKept(path, file->owner, file->mode));
  std::optional<KeptLine> line = file.ok() ? keptLine(m, file->data) : std::nullopt;
  if (!line) {
    return refuse("inbox/" + name + " is not the line recv keeps: it was cut short, or written since by something else");
  }
  return std::move(*line);
}

Partial<KeptList> Inbox(const Context& ctx, Mailbox& m) {
  return reading(ctx, m, [&] { return there(m, [&] { return keptList(m, "inbox"); }); });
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
  // Each sender's place in out, so that held mail from many senders (what
  // spam looks like) is grouped in one pass.
  std::unordered_map<std::string, size_t> at;
  for (const keptMessage& k : held) {
    auto [it, added] = at.try_emplace(k.From.String(), out.size());
    if (added) out.push_back(UnknownSender{it->first, {}, std::string(k.SentAt()), {}});
    UnknownSender& u = out[it->second];
    u.IDs.push_back(k.ID);
    u.LastSentAt = k.SentAt();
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

Partial<std::vector<RefusedMalformedMessage>> refusedMessages(Mailbox& m, bool receivedAt) {
  std::vector<RefusedMalformedMessage> out;
  Result<std::vector<std::string>> paths = matching(m.path({"refused"}) + "/*.json");
  if (!paths.ok()) return {std::move(out), paths.error()};
  Error e = m.view([&](Store& s) -> Error {
    for (const std::string& path : *paths) {
      std::optional<std::string_view> id = refusedID(path);
      if (!id) continue;
      RefusedMalformedMessage entry;
      entry.ID = std::string(*id);
      if (receivedAt) entry.ReceivedAt = receivedAtOf(path);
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
      Partial<std::vector<RefusedMalformedMessage>> all = refusedMessages(m, false);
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
    // Each id whose file was unlinked is one deleted, whatever fails after.
    if (Error e = removed.flush(); !e.ok()) return {std::move(gone), err.ok() ? e : err};
    if (Error e = m.update([&](Store& s) -> Error {
          for (const std::string& id : gone) NEVRIK_TRY(s.del(kRefused, id));
          return {};
        });
        !e.ok())
      return {std::move(gone), e};
    return {std::move(gone), err};
  });
}

}  // namespace nevrik::client
