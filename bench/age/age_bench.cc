// age encryption and decryption to one hybrid recipient, in bytes per
// second, beside the same operations of the npm package age-encryption
// timed in the same run (the Peer* rows; skipped without node), and beside
// the floor: OpenSSL's ChaCha20-Poly1305 over the same 64 KiB chunks into
// one reused output buffer (the Floor* rows).
#include <benchmark/benchmark.h>

#include <map>
#include <sstream>
#include <string>

#include "age/age.h"
#include "age/hybrid.h"
#include "age/stream.h"
#include "crypto/aead.h"
#include "interop/node_peer.h"

namespace nevrik::age {
namespace {

const HybridIdentity& TheIdentity() {
  static const HybridIdentity* id = new HybridIdentity(*HybridIdentity::Generate());
  return *id;
}

void BM_Encrypt(benchmark::State& state) {
  HybridRecipient r = TheIdentity().ToRecipient();
  Buffer plain(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) {
    Result<Buffer> file = Encrypt(r, plain);
    if (!file.ok()) state.SkipWithError(file.error().message().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt(benchmark::State& state) {
  Buffer plain(static_cast<size_t>(state.range(0)), 7);
  Buffer file = *Encrypt(TheIdentity().ToRecipient(), plain);
  for (auto _ : state) {
    Result<Buffer> back = Decrypt(TheIdentity(), file);
    if (!back.ok()) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The AEAD calls of the payload alone, chunk by chunk, without the header
// or the allocation of the output.
void Floor(benchmark::State& state, bool seal) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffer key(crypto::kChaChaKeySize, 3);
  crypto::ChaCha20Poly1305 aead(key);
  Buffer plain(n, 7);
  Buffer sealed(SealedPayloadSize(n));
  std::array<uint8_t, crypto::kChaChaNonceSize> nonce{};
  for (size_t at = 0, out = 0; at < n; at += kChunkSize, out += kSealedChunkSize) {
    const size_t len = std::min(kChunkSize, n - at);
    aead.Seal(nonce, {}, ByteSpan(plain).subspan(at, len), std::span(sealed).subspan(out, len + kTagSize));
  }
  Buffer chunk(kSealedChunkSize);
  for (auto _ : state) {
    for (size_t at = 0, in = 0; at < n; at += kChunkSize, in += kSealedChunkSize) {
      const size_t len = std::min(kChunkSize, n - at);
      bool ok = seal ? aead.Seal(nonce, {}, ByteSpan(plain).subspan(at, len), std::span(chunk).first(len + kTagSize))
                     : aead.Open(nonce, {}, ByteSpan(sealed).subspan(in, len + kTagSize), std::span(chunk).first(len));
      if (!ok) state.SkipWithError("the AEAD failed");
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FloorSeal(benchmark::State& state) { Floor(state, true); }
void BM_FloorOpen(benchmark::State& state) { Floor(state, false); }

struct PeerTimes {
  double encrypt = 0, decrypt = 0;  // seconds per operation
};

// The peer's own timing loop, run once for every size.
const std::map<int64_t, PeerTimes>* PeerRun(std::string* why) {
  static std::string error;
  static const std::map<int64_t, PeerTimes>* times = [] {
    auto* m = new std::map<int64_t, PeerTimes>;
    std::filesystem::path dir = interop::NodePeer::Install(&error);
    if (dir.empty()) return m;
    interop::NodePeer node(dir);
    std::string identity(AsText(TheIdentity().String().span()));
    interop::RunResult r = node("bench " + interop::ShellQuote(TheIdentity().ToRecipient().String()) + " " +
                                interop::ShellQuote(identity) + " 1024 65536 16777216");
    if (r.status != 0) {
      error = "the peer failed: " + r.output;
      return m;
    }
    std::istringstream in(r.output);
    int64_t size;
    PeerTimes t;
    while (in >> size >> t.encrypt >> t.decrypt) (*m)[size] = t;
    return m;
  }();
  *why = error;
  return times;
}

void Peer(benchmark::State& state, bool encrypt) {
  std::string why;
  const auto* times = PeerRun(&why);
  auto it = times->find(state.range(0));
  if (it == times->end()) {
    state.SkipWithError(why.empty() ? "no peer figure" : why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime(encrypt ? it->second.encrypt : it->second.decrypt);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PeerEncrypt(benchmark::State& state) { Peer(state, true); }
void BM_PeerDecrypt(benchmark::State& state) { Peer(state, false); }

#define SIZES Arg(1024)->Arg(65536)->Arg(16 << 20)
BENCHMARK(BM_Encrypt)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decrypt)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSeal)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorOpen)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerEncrypt)->SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerDecrypt)->SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nevrik::age
