/*
 * Converts bytes to Bech32 text and back: a prefix, the separator '1', the data in 5-bit groups,
 * and six checksum characters. Both directions start the checksum with HrpPolymod and carry it on
 * with PolymodStep, and kRev inverts the alphabet Bech32Encode writes with. A bad prefix makes
 * Bech32Encode return an empty string, while Bech32Decode reports ErrBech32 with the reason.
 */
#include "age/bech32.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace nevrik::age {

namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kChecksumSize = 6;

// Characters outside the alphabet map to -1. 128 entries are enough because Bech32Decode refuses
// anything above 126 before it looks here.
constexpr std::array<int8_t, 128> MakeRev() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<uint8_t>(kCharset[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kRev = MakeRev();

// The state is 30 bits wide: the five bits shifted out at the top choose which constants are
// folded back in.
uint32_t PolymodStep(uint32_t chk, uint8_t value) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// The checksum state after the expanded human-readable part (lower case).
uint32_t HrpPolymod(std::string_view hrp) {
  uint32_t chk = 1;
  // Each character enters twice, high bits first and low five bits after a zero: 'a' (0x61) gives
  // 3, later 1.
  for (char c : hrp) chk = PolymodStep(chk, static_cast<uint8_t>(AsciiLower(c)) >> 5);
  chk = PolymodStep(chk, 0);
  for (char c : hrp) chk = PolymodStep(chk, static_cast<uint8_t>(AsciiLower(c)) & 31);
  return chk;
}

}  // namespace

std::string Bech32Encode(std::string_view hrp, ByteSpan data, bool upper) {
  if (hrp.empty()) return {};
  for (char c : hrp) {
    if (c < 33 || c > 126 || IsAsciiUpper(c)) return {};
  }
  // Rounds up to whole groups: 32 bytes are 256 bits, so 52 groups.
  size_t groups = (data.size() * 8 + 4) / 5;
  std::string out;
  // Sized once so that a secret never leaves a stale copy behind in a regrown buffer.
  out.reserve(hrp.size() + 1 + groups + kChecksumSize);
  out.append(hrp);
  out.push_back('1');
  uint32_t chk = HrpPolymod(hrp);
  auto put = [&](uint8_t v) {
    chk = PolymodStep(chk, v);
    out.push_back(kCharset[v]);
  };
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits wait from the previous byte, so 12 bits hold all that is pending.
    acc = (acc << 8 | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      put(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // Pads the last group with zero bits on the right: the single byte 0xff gives 31, then 28.
  if (bits > 0) put(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  for (size_t i = 0; i < kChecksumSize; ++i) chk = PolymodStep(chk, 0);
  // Makes the state come out as exactly 1 when Bech32Decode runs over the whole text.
  chk ^= 1;
  for (size_t i = 0; i < kChecksumSize; ++i) {
    out.push_back(kCharset[(chk >> (5 * (kChecksumSize - 1 - i))) & 31]);
  }
  if (upper) {
    for (char& c : out) c = AsciiUpper(c);
  }
  return out;
}

Result<Bech32Data> Bech32Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return WithWords(ErrBech32, "a character is not printable ASCII");
    lower |= IsAsciiLower(c);
    upper |= IsAsciiUpper(c);
  }
  if (lower && upper) return WithWords(ErrBech32, "mixed case");
  // The last '1' separates, since the data alphabet has none; a prefix may contain others.
  size_t pos = text.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || text.size() - pos < 1 + kChecksumSize) {
    return WithWords(ErrBech32, "the separator is missing or misplaced");
  }
  std::string_view hrp = text.substr(0, pos);
  std::string_view rest = text.substr(pos + 1);

  uint32_t chk = HrpPolymod(hrp);
  size_t payload_chars = rest.size() - kChecksumSize;
  Bech32Data out;
  // Rounds down, leaving out the padding: 52 characters carry 260 bits, so 32 bytes.
  out.data = crypto::SecretBuffer(payload_chars * 5 / 8);
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    int8_t v = kRev[static_cast<uint8_t>(AsciiLower(rest[i]))];
    if (v < 0) return WithWords(ErrBech32, "a character is not in the data alphabet");
    chk = PolymodStep(chk, static_cast<uint8_t>(v));
    // The checksum characters feed the checksum but add no data.
    if (i >= payload_chars) continue;
    acc = (acc << 5 | static_cast<uint32_t>(v)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // Leftover bits must be fewer than a full group and all zero, so the same bytes cannot be
  // spelled with other padding.
  bool padding_ok = bits < 5 && (acc & ((1u << bits) - 1)) == 0;
  if (chk != 1) return WithWords(ErrBech32, "the checksum does not match");
  if (!padding_ok) return WithWords(ErrBech32, "the data does not end on a whole byte");
  out.hrp.reserve(hrp.size());
  for (char c : hrp) out.hrp.push_back(AsciiLower(c));
  return out;
}

}  // namespace nevrik::age
