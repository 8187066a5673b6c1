/*
 * Parses and writes age v1 headers byte for byte. Reading moves one line cursor through the
 * version line and the stanzas, each of which takes its own body lines, up to the MAC line. It
 * records the MAC without checking it, since that needs a file key from the stanzas; HeaderMac
 * then takes that key and the first mac_input_size bytes. Writing produces the same layout and
 * computes the MAC over the bytes it has just appended.
 */
#include "age/format.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/base64.h"
#include "crypto/mac.h"

namespace nevrik::age {

namespace {

constexpr size_t kColumns = 64;       // base64 characters per full body line
// 48 bytes are 16 groups of 3, so they fill 64 columns with no bits left over and each line
// encodes and decodes on its own.
constexpr size_t kBytesPerLine = 48;  // the bytes a full line holds
constexpr std::string_view kStanzaPrefix = "-> ";
constexpr std::string_view kMacPrefix = "---";

Error Bad(std::string_view words) { return WithWords(ErrHeader, words); }

// Splits a buffer into LF-terminated lines; a line without its LF is not one.
class LineReader {
 public:
  explicit LineReader(ByteSpan data) : data_(data) {}

  bool Next(std::string_view* line) {
    size_t left = data_.size() - pos_;
    const uint8_t* start = data_.data() + pos_;
    // An empty rest may have a null data pointer, which memchr must not be given even for length
    // zero.
    const void* lf = left ? std::memchr(start, '\n', left) : nullptr;
    if (lf == nullptr) return false;
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(lf) - start);
    *line = AsText(data_.subspan(pos_, n));
    pos_ += n + 1;
    return true;
  }
  size_t offset() const { return pos_; }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

bool IsArgument(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, the second catches them.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Error ReadStanza(std::string_view arg_line, LineReader& lines, Stanza& stanza) {
  std::string_view rest = arg_line.substr(kStanzaPrefix.size());
  bool first = true;
  for (;;) {
    size_t sp = rest.find(' ');
    // With no space left, sp is npos and this takes the whole rest. A doubled or trailing space
    // gives an empty argument, which is refused.
    std::string_view arg = rest.substr(0, sp);
    if (!IsArgument(arg)) return Bad("a stanza argument is empty or has a character outside 0x21-0x7E");
    if (first) {
      stanza.type.assign(arg);
      first = false;
    } else {
      stanza.args.emplace_back(arg);
    }
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  std::string_view line;
  for (;;) {
    if (!lines.Next(&line)) return Bad("a stanza body has no final short line");
    if (line.size() > kColumns) return Bad("a stanza body line is longer than 64 columns");
    std::optional<Buffer> bytes = Base64Decode(line, Base64::kStdRaw);
    if (!bytes) return Bad("a stanza body line is not canonical unpadded base64");
    stanza.body.insert(stanza.body.end(), bytes->begin(), bytes->end());
    // Only a short line ends a body, and an empty line counts: 32 bytes are one line of 43
    // columns, 48 bytes are a full line and then an empty one.
    if (line.size() < kColumns) return {};
  }
}

}  // namespace

Result<Header> ReadHeader(ByteSpan file) {
  LineReader lines(file);
  std::string_view line;
  if (!lines.Next(&line)) return Bad("no version line");
  if (line != kVersionLine) return Bad("not an age v1 file");
  Header h;
  for (;;) {
    // Taken before the line is read, so that for the MAC line it is the offset of its first dash.
    size_t start = lines.offset();
    if (!lines.Next(&line)) return Bad("the header ends before its MAC line");
    if (line.starts_with(kMacPrefix)) {
      if (line.size() < 4 || line[3] != ' ') return Bad("the MAC line does not begin with \"--- \"");
      std::optional<Buffer> mac = Base64Decode(line.substr(4), Base64::kStdRaw);
      if (!mac || mac->size() != kMacSize) return Bad("the MAC is not canonical base64 of 32 bytes");
      if (h.stanzas.empty()) return Bad("the header has no recipient stanza");
      std::memcpy(h.mac.data(), mac->data(), kMacSize);
      // The MAC covers the three dashes but not the space after them.
      h.mac_input_size = start + kMacPrefix.size();
      h.size = lines.offset();
      return h;
    }
    if (!line.starts_with(kStanzaPrefix)) return Bad("a stanza does not begin with \"-> \"");
    Stanza& stanza = h.stanzas.emplace_back();
    NEVRIK_TRY(ReadStanza(line, lines, stanza));
  }
}

size_t HeaderSize(std::span<const Stanza> stanzas) {
  size_t n = kVersionLine.size() + 1;
  for (const Stanza& s : stanzas) {
    n += kStanzaPrefix.size() + s.type.size() + 1;
    for (const std::string& a : s.args) n += 1 + a.size();
    size_t full = s.body.size() / kBytesPerLine;
    // A 48-byte body counts 65 here for its full line and LF, then 0 + 1 below for the empty
    // closing line.
    n += full * (kColumns + 1);
    n += Base64EncodedSize(s.body.size() - full * kBytesPerLine, Base64::kStdRaw) + 1;
  }
  return n + kMacPrefix.size() + 1 + Base64EncodedSize(kMacSize, Base64::kStdRaw) + 1;
}

Result<std::array<uint8_t, kMacSize>> HeaderMac(const FileKey& file_key, ByteSpan header) {
  crypto::SecretArray<32> key;
  NEVRIK_TRY(crypto::HkdfSha256(file_key.span(), {}, AsBytes("header"), key.bytes));
  return crypto::HmacSha256(key.span(), header);
}

Error AppendHeader(std::span<const Stanza> stanzas, const FileKey& file_key, Buffer& out) {
  size_t start = out.size();
  out.reserve(start + HeaderSize(stanzas));
  auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  put(kVersionLine);
  out.push_back('\n');
  for (const Stanza& s : stanzas) {
    put(kStanzaPrefix);
    put(s.type);
    for (const std::string& a : s.args) {
      out.push_back(' ');
      put(a);
    }
    out.push_back('\n');
    ByteSpan body = s.body;
    for (;;) {
      size_t n = std::min(body.size(), kBytesPerLine);
      put(Base64Encode(body.first(n), Base64::kStdRaw));
      out.push_back('\n');
      body = body.subspan(n);
      // Tested after writing, so an empty body or one of whole lines still gets the empty line
      // that ReadStanza waits for.
      if (n < kBytesPerLine) break;
    }
  }
  put(kMacPrefix);
  // Computed before the space goes in, as the input ends at the dashes, and from start, as out may
  // already hold other bytes.
  Result<std::array<uint8_t, kMacSize>> mac = HeaderMac(file_key, ByteSpan(out).subspan(start));
  if (!mac.ok()) {
    // A failure leaves out with the contents it came with.
    out.resize(start);
    return mac.error();
  }
  out.push_back(' ');
  put(Base64Encode(*mac, Base64::kStdRaw));
  out.push_back('\n');
  return {};
}

}  // namespace nevrik::age
