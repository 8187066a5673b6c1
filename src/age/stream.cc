#include "age/stream.h"

#include <algorithm>
#include <array>
#include <future>
#include <string>
#include <vector>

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

Error StoppedArriving() { return Bad("the file stopped arriving"); }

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

// A payload of this many chunks or more (4 MiB) is sealed on kSealRuns
// threads, each a run of consecutive chunks with a cipher context of its
// own: a chunk's nonce is its index and its last flag, so the bytes are
// those of sealing the chunks in order, and a 16 MiB message seals in a
// quarter of the time.
constexpr size_t kParallelChunks = 64;
constexpr size_t kSealRuns = 4;

// Seals chunks [first, end) of a plaintext of n bytes in `chunks` chunks
// into out; in(index, size, scratch) gives chunk index's plaintext, using
// scratch (a chunk's room, made when first needed) for one it gathers.
template <class In>
Error SealRun(ByteSpan key, size_t n, size_t chunks, size_t first, size_t end, const In& in,
              std::span<uint8_t> out) {
  crypto::ChaCha20Poly1305 aead(key);
  crypto::SecretBuffer scratch;
  Nonce nonce;
  for (size_t i = first; i < end; ++i) {
    ByteSpan plain = in(i, std::min(kChunkSize, n - i * kChunkSize), scratch);
    SetNonce(nonce, i, i + 1 == chunks);
    if (!aead.Seal(nonce, {}, plain, out.subspan(i * kSealedChunkSize, plain.size() + kTagSize))) {
      return Bad("sealing a chunk failed");
    }
  }
  return {};
}

// Seals every chunk of a plaintext of n bytes into out (its sealed size);
// in may be called for any chunks at once from several threads.
template <class In>
Error SealChunks(ByteSpan key, size_t n, const In& in, std::span<uint8_t> out) {
  const size_t chunks = std::max<size_t>(1, (n + kChunkSize - 1) / kChunkSize);
  const size_t runs = chunks < kParallelChunks ? 1 : kSealRuns;
  const size_t per = (chunks + runs - 1) / runs;
  // Every run is waited for on every way out (the futures' ends); each
  // writes only its own chunks of out.
  std::vector<std::future<Error>> others;
  for (size_t first = per; first < chunks; first += per) {
    const size_t end = std::min(chunks, first + per);
    others.push_back(std::async(std::launch::async | std::launch::deferred,
                                [&, first, end] { return SealRun(key, n, chunks, first, end, in, out); }));
  }
  Error err = SealRun(key, n, chunks, 0, std::min(chunks, per), in, out);
  for (std::future<Error>& f : others) {
    Error e = f.get();
    if (err.ok()) err = std::move(e);
  }
  return err;
}

}  // namespace

Error SealPayload(ByteSpan key, ByteSpan plaintext, std::span<uint8_t> out) {
  if (out.size() != SealedPayloadSize(plaintext.size())) return Bad("the output is the wrong size");
  return SealChunks(
      key, plaintext.size(),
      [plaintext](size_t index, size_t size, crypto::SecretBuffer&) {
        return plaintext.subspan(index * kChunkSize, size);
      },
      out);
}

Error SealPayload(ByteSpan key, std::span<const ByteSpan> pieces, std::span<uint8_t> out) {
  size_t n = 0;
  for (ByteSpan p : pieces) n += p.size();
  if (out.size() != SealedPayloadSize(n)) return Bad("the output is the wrong size");
  // A chunk inside one piece is sealed from where it lies; one across
  // pieces is gathered into its run's scratch, wiped when the run ends.
  auto in = [pieces](size_t index, size_t size, crypto::SecretBuffer& scratch) -> ByteSpan {
    if (size == 0) return {};
    size_t at = 0, off = index * kChunkSize;
    while (at < pieces.size() && off >= pieces[at].size()) off -= pieces[at++].size();
    if (pieces[at].size() - off >= size) return pieces[at].subspan(off, size);
    if (scratch.size() == 0) scratch = crypto::SecretBuffer(kChunkSize);
    std::span<uint8_t> into = scratch.mutable_span().first(size);
    for (size_t got = 0; got < size; ++at, off = 0) {
      const size_t take = std::min(size - got, pieces[at].size() - off);
      std::copy_n(pieces[at].begin() + static_cast<std::ptrdiff_t>(off), take,
                  into.begin() + static_cast<std::ptrdiff_t>(got));
      got += take;
    }
    return into;
  };
  return SealChunks(key, n, in, out);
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
  return OpenPayload(key, sealed, out, watch, Arriving());
}

Error OpenPayload(ByteSpan key, ByteSpan sealed, std::span<uint8_t> out, const OpenedWatch& watch,
                  const Arriving& arrived) {
  bool cut = false;
  Error err = OpenChunks(
      key, sealed,
      [out, &arrived, &cut](size_t index, size_t size) -> std::span<uint8_t> {
        size_t offset = index * kChunkSize;
        if (offset > out.size() || size > out.size() - offset) return {};
        // Asked for just before the chunk is read: its sealed bytes end
        // one tag per chunk past its plaintext's.
        if (arrived && !arrived(offset + size + (index + 1) * kTagSize)) {
          cut = true;
          return {};
        }
        return out.subspan(offset, size);
      },
      [out, &watch](ByteSpan chunk) {
        // Chunks open in order into out, so what authenticated is out up
        // to this chunk's end.
        if (watch) watch(ByteSpan(out.data(), static_cast<size_t>(chunk.data() + chunk.size() - out.data())));
        return Error();
      });
  if (cut) err = StoppedArriving();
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
