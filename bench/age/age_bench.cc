// age encryption and decryption to one hybrid recipient, in bytes per
// second, beside the same operations of the npm package age-encryption
// timed in the same run (the Peer* rows; skipped without node), and beside
// two floors: OpenSSL's ChaCha20-Poly1305 over the same 64 KiB chunks into
// one reused output buffer (the Floor* rows), and what `openssl speed
// -aead` gives for the AEAD alone at 16 KiB and 64 KiB blocks, sealing and
// opening (the OpensslSpeed* rows, run once; skipped without openssl).
// BM_Encrypt and BM_Decrypt are the forms the program's messages take
// (EncryptRaw, DecryptRaw); the *Buffer rows are the whole-Buffer forms.
// The goal for the 16 MiB rows is at least 0.8x of OpensslSpeed both ways.
#include <benchmark/benchmark.h>

#include <cstdlib>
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

template <class Out, class Fn>
void Encrypting(benchmark::State& state, Fn encrypt) {
  HybridRecipient r = TheIdentity().ToRecipient();
  Buffer plain(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) {
    Result<Out> file = encrypt(r, plain);
    if (!file.ok()) state.SkipWithError(file.error().message().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <class Out, class Fn>
void Decrypting(benchmark::State& state, Fn decrypt) {
  Buffer plain(static_cast<size_t>(state.range(0)), 7);
  Buffer file = *Encrypt(TheIdentity().ToRecipient(), plain);
  const Identity* ids[] = {&TheIdentity()};
  for (auto _ : state) {
    Result<Out> back = decrypt(ids, file);
    if (!back.ok()) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encrypt(benchmark::State& state) {
  Encrypting<RawBuffer>(state, [](const Recipient& r, ByteSpan p) { return EncryptRaw(r, p); });
}
void BM_Decrypt(benchmark::State& state) {
  Decrypting<RawBuffer>(state, [](std::span<const Identity* const> ids, ByteSpan f) { return DecryptRaw(ids, f); });
}
void BM_EncryptBuffer(benchmark::State& state) {
  Encrypting<Buffer>(state, [](const Recipient& r, ByteSpan p) { return Encrypt(r, p); });
}
void BM_DecryptBuffer(benchmark::State& state) {
  Decrypting<Buffer>(state, [](std::span<const Identity* const> ids, ByteSpan f) { return Decrypt(ids, f); });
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

// `openssl speed -aead -evp chacha20-poly1305` at one block size, sealing
// or opening: its bytes per second from the machine-readable "+F:" line,
// or 0 when it gave none.
double OpensslSpeed(int64_t block, bool open) {
  static std::map<std::pair<int64_t, bool>, double> seen;
  auto [it, fresh] = seen.emplace(std::pair(block, open), 0.0);
  if (!fresh) return it->second;
  interop::RunResult r = interop::RunCommand("openssl speed -mr -seconds 1 -aead " +
                                             std::string(open ? "-decrypt " : "") +
                                             "-evp chacha20-poly1305 -bytes " + std::to_string(block) + " 2>&1");
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // +F:<index>:ChaCha20-Poly1305:<bytes per second>
    if (!line.starts_with("+F:")) continue;
    it->second = std::strtod(line.c_str() + line.rfind(':') + 1, nullptr);
  }
  return it->second;
}

void Speed(benchmark::State& state, bool open) {
  const double rate = OpensslSpeed(state.range(0), open);
  if (rate <= 0) {
    state.SkipWithError("no figure from openssl speed");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime(static_cast<double>(state.range(0)) / rate);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpensslSpeedSeal(benchmark::State& state) { Speed(state, false); }
void BM_OpensslSpeedOpen(benchmark::State& state) { Speed(state, true); }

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
BENCHMARK(BM_EncryptBuffer)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptBuffer)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSpeedSeal)->Arg(16384)->Arg(65536)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSpeedOpen)->Arg(16384)->Arg(65536)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSeal)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorOpen)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerEncrypt)->SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerDecrypt)->SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nevrik::age
