/*
 * Works out how many pad bytes bring an age file exactly onto a size bucket, and builds the padded
 * plaintext. Sizes go forward through SealedSize and BucketOf, then back through PlaintextSize,
 * and the difference is the padding.
 */
#include "protocol/pad.h"

#include "age/age.h"
#include "age/hybrid.h"
#include "protocol/pad_internal.h"

namespace nevrik::protocol {

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// What an age file holds besides its payload: the header with one
// "mlkem768x25519" stanza and the payload nonce.
uint64_t Overhead() {
  static const uint64_t overhead = age::HybridHeaderSize() + age::kPayloadNonceSize;
  return overhead;
}

}  // namespace

uint64_t SealedSize(uint64_t p) { return Overhead() + age::SealedPayloadSize(p); }

uint64_t BlockOf(uint64_t sealed) {
  uint64_t b = kMinBlock;
  while (16 * b < sealed) b *= 2;
  return b;
}

uint64_t BucketOf(uint64_t sealed) {
  uint64_t b = BlockOf(sealed);
  // For 20000 bytes the block is 2048, since 16 * 1024 falls short, and ten blocks give 20480.
  return CeilDiv(sealed, b) * b;
}

std::optional<uint64_t> PlaintextSize(uint64_t sealed) {
  // Below the overhead the unsigned subtraction would wrap.
  if (sealed < Overhead()) return std::nullopt;
  return age::OpenedPayloadSize(sealed - Overhead());
}

Padding padTo(uint64_t n) {
  uint64_t s = BucketOf(SealedSize(n));
  for (;;) {
    std::optional<uint64_t> p = PlaintextSize(s);
    if (p && *p >= n) return Padding{s, *p - n};
    // No plaintext size lands exactly on this bucket; one byte more rounds up to the next.
    s = BucketOf(s + 1);
  }
}

Padding PaddingOf(uint64_t n) { return padTo(n); }

SealedPlaintext Plaintext(std::string_view line, std::string_view signature, std::string_view /*kind*/) {
  uint64_t n = line.size() + signature.size();
  Padding pad = padTo(n);
  SealedPlaintext out;
  out.sealed = pad.sealed;
  out.plaintext.reserve(n + pad.pad);
  out.plaintext.append(line);
  out.plaintext.append(signature);
  out.plaintext.append(pad.pad, kPadByte);
  return out;
}

}  // namespace nevrik::protocol
