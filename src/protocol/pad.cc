#include "protocol/pad.h"

#include <algorithm>

namespace nevrik::protocol {

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The tags of a payload of p bytes: one per started chunk, at least one.
uint64_t TagBytes(uint64_t p) { return kAgeTagSize * std::max<uint64_t>(1, CeilDiv(p, kAgeChunkSize)); }

}  // namespace

uint64_t SealedSize(uint64_t p) { return p + kSealedOverhead + TagBytes(p); }

uint64_t BlockOf(uint64_t sealed) {
  uint64_t b = kMinBlock;
  while (16 * b < sealed) b *= 2;
  return b;
}

uint64_t BucketOf(uint64_t sealed) {
  uint64_t b = BlockOf(sealed);
  return CeilDiv(sealed, b) * b;
}

std::optional<uint64_t> PlaintextSize(uint64_t sealed) {
  if (sealed < kSealedOverhead) return std::nullopt;
  uint64_t t = kAgeTagSize * std::max<uint64_t>(1, CeilDiv(sealed - kSealedOverhead, kAgeChunkSize + kAgeTagSize));
  if (sealed - kSealedOverhead < t) return std::nullopt;
  uint64_t p = sealed - kSealedOverhead - t;
  if (TagBytes(p) != t) return std::nullopt;
  return p;
}

Padding padTo(uint64_t n, std::string_view /*kind*/) {
  uint64_t s = BucketOf(SealedSize(n));
  for (;;) {
    std::optional<uint64_t> p = PlaintextSize(s);
    if (p && *p >= n) return Padding{s, *p - n};
    s = BucketOf(s + 1);
  }
}

SealedPlaintext Plaintext(std::string_view line, std::string_view signature, std::string_view kind) {
  uint64_t n = line.size() + signature.size();
  Padding pad = padTo(n, kind);
  SealedPlaintext out;
  out.sealed = pad.sealed;
  out.plaintext.reserve(n + pad.pad);
  out.plaintext.append(line);
  out.plaintext.append(signature);
  out.plaintext.append(pad.pad, kPadByte);
  return out;
}

}  // namespace nevrik::protocol
