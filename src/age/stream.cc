#include "age/stream.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/result.h"
#include "crypto/aead.h"
#include "crypto/secure.h"

namespace nevrik::age {

namespace {

using Nonce = std::array<uint8_t, crypto::kChaChaNonceSize>;

void SetNonce(Nonce& nonce, size_t index, bool last) {
  nonce.fill(0);
  for (size_t i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(index >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

Error Bad(std::string_view words) { return WithWords(ErrPayload, words); }

// Opens the chunks in order.  dest(index, size) gives the span a chunk
// opens into; release(span) is called once that chunk has authenticated.
template <class Dest, class Release>
Error OpenChunks(ByteSpan key, ByteSpan sealed, Dest dest, Release release) {
  crypto::ChaCha20Poly1305 aead(key);
  Nonce nonce;
  size_t pos = 0;
  for (size_t index = 0;; ++index) {
    size_t left = sealed.size() - pos;
    if (left == 0) return Bad("the payload ends without a last chunk");
    // Only the last chunk may be short, and only the last may end the
    // payload: each chunk is opened first as what its place makes it, so a
    // valid payload opens every chunk once.
    bool last = left <= kSealedChunkSize;
    size_t n = last ? left : kSealedChunkSize;
    if (n < kTagSize) return Bad("the last chunk is shorter than its tag");
    if (last && index > 0 && n == kTagSize) return Bad("the last chunk is empty");
    ByteSpan in = sealed.subspan(pos, n);
    std::span<uint8_t> out = dest(index, n - kTagSize);
    if (out.size() != n - kTagSize) return Bad("the payload is longer than expected");
    SetNonce(nonce, index, last);
    bool ok = aead.Open(nonce, {}, in, out);
    if (!ok && n == kSealedChunkSize) {
      // A full chunk that fails is tried as the other kind, so that the
      // failure is named for what the payload is: a last chunk with data
      // after it, or a payload cut after a chunk that is not the last.
      last = !last;
      SetNonce(nonce, index, last);
      ok = aead.Open(nonce, {}, in, out);
    }
    if (!ok) return Bad("chunk " + std::to_string(index) + " does not authenticate");
    NEVRIK_TRY(release(std::span<const uint8_t>(out)));
    pos += n;
    if (last) {
      if (pos != sealed.size()) return Bad("data follows the last chunk");
      return {};
    }
  }
}

}  // namespace

size_t SealedPayloadSize(size_t n) {
  size_t chunks = std::max<size_t>(1, (n + kChunkSize - 1) / kChunkSize);
  return n + chunks * kTagSize;
}

std::optional<size_t> OpenedPayloadSize(size_t n) {
  size_t chunks = (n + kSealedChunkSize - 1) / kSealedChunkSize;
  if (chunks == 0) return std::nullopt;
  size_t p = n - chunks * kTagSize;
  if (n < chunks * kTagSize || SealedPayloadSize(p) != n) return std::nullopt;
  return p;
}

namespace {

// Seals the chunks of a plaintext of n bytes in order; source(index, size)
// gives chunk index's plaintext, dest(index, size) the span it seals into,
// done(span) is called once it is sealed there.
template <class Source, class Dest, class Done>
Error SealChunks(ByteSpan key, size_t n, Source source, Dest dest, Done done) {
  crypto::ChaCha20Poly1305 aead(key);
  Nonce nonce;
  size_t chunks = std::max<size_t>(1, (n + kChunkSize - 1) / kChunkSize);
  for (size_t i = 0; i < chunks; ++i) {
    ByteSpan in = source(i, std::min(kChunkSize, n - i * kChunkSize));
    SetNonce(nonce, i, i + 1 == chunks);
    std::span<uint8_t> sealed = dest(i, in.size() + kTagSize);
    if (!aead.Seal(nonce, {}, in, sealed)) return Bad("sealing a chunk failed");
    done(std::span<const uint8_t>(sealed));
  }
  return {};
}

}  // namespace

Error SealPayload(ByteSpan key, ByteSpan plaintext, std::span<uint8_t> out) {
  if (out.size() != SealedPayloadSize(plaintext.size())) return Bad("the output is the wrong size");
  return SealChunks(
      key, plaintext.size(),
      [plaintext](size_t index, size_t size) { return plaintext.subspan(index * kChunkSize, size); },
      [out](size_t index, size_t size) { return out.subspan(index * kSealedChunkSize, size); }, [](ByteSpan) {});
}

Error SealPayload(ByteSpan key, std::span<const ByteSpan> pieces, std::span<uint8_t> out) {
  size_t n = 0;
  for (ByteSpan p : pieces) n += p.size();
  if (out.size() != SealedPayloadSize(n)) return Bad("the output is the wrong size");
  // The chunks are asked for in order, so one cursor walks the pieces:
  // piece `at`, from its byte `off`.
  size_t at = 0, off = 0;
  crypto::SecretBuffer gathered;
  auto source = [&](size_t, size_t size) -> ByteSpan {
    while (at < pieces.size() && off == pieces[at].size()) {
      ++at;
      off = 0;
    }
    if (size == 0) return {};
    if (pieces[at].size() - off >= size) {
      ByteSpan in = pieces[at].subspan(off, size);
      off += size;
      return in;
    }
    if (gathered.size() == 0) gathered = crypto::SecretBuffer(kChunkSize);
    std::span<uint8_t> into = gathered.mutable_span().first(size);
    for (size_t got = 0; got < size;) {
      if (off == pieces[at].size()) {
        ++at;
        off = 0;
        continue;
      }
      const size_t take = std::min(size - got, pieces[at].size() - off);
      std::copy_n(pieces[at].begin() + static_cast<std::ptrdiff_t>(off), take, into.begin() + static_cast<std::ptrdiff_t>(got));
      got += take;
      off += take;
    }
    return into;
  };
  return SealChunks(
      key, n, source, [out](size_t index, size_t size) { return out.subspan(index * kSealedChunkSize, size); },
      [](ByteSpan) {});
}

Error AppendSealedPayload(ByteSpan key, ByteSpan plaintext, Buffer& out) {
  const size_t start = out.size();
  out.resize(start + SealedPayloadSize(plaintext.size()));
  return SealPayload(key, plaintext, std::span(out).subspan(start));
}

Error OpenPayload(ByteSpan key, ByteSpan sealed, std::span<uint8_t> out) {
  return OpenPayload(key, sealed, out, OpenedWatch());
}

Error OpenPayload(ByteSpan key, ByteSpan sealed, std::span<uint8_t> out, const OpenedWatch& watch) {
  Error err = OpenChunks(
      key, sealed,
      [out](size_t index, size_t size) -> std::span<uint8_t> {
        size_t offset = index * kChunkSize;
        if (offset > out.size() || size > out.size() - offset) return {};
        return out.subspan(offset, size);
      },
      [out, &watch](ByteSpan chunk) {
        // Chunks open in order into out, so what authenticated is out up
        // to this chunk's end.
        if (watch) watch(ByteSpan(out.data(), static_cast<size_t>(chunk.data() + chunk.size() - out.data())));
        return Error();
      });
  if (!err.ok()) {
    if (watch) watch({});
    crypto::Wipe(out.data(), out.size());
  }
  return err;
}

Error OpenPayload(ByteSpan key, ByteSpan sealed, const PlaintextSink& sink) {
  crypto::SecretBuffer chunk(kChunkSize);
  return OpenChunks(
      key, sealed, [&chunk](size_t, size_t size) { return chunk.mutable_span().first(size); },
      [&sink](ByteSpan plain) { return sink ? sink(plain) : Error(); });
}

}  // namespace nevrik::age
