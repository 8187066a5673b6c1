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
//
// Rows measured apart drift with the machine's load by more than the
// margins in question, so BM_VsOpensslSpeed measures the goal's ratio in
// one row: `openssl speed` at 16 KiB, the library at 16 MiB, and the AEAD
// alone over the same 16 MiB into one reused 16 MiB output (what any
// implementation must read and write) alternate round by round, the one
// first in every other round.  Each side's rate is bytes per second of CPU
// time, as `openssl speed` counts its own; the figures are medians over
// the rounds:
//   ratio       = library / openssl speed     (the goal is at least 0.8)
//   ratio_floor = library / AEAD alone over 16 MiB
//   floor_speed = AEAD alone over 16 MiB / openssl speed
//   here_speed  = the loop `openssl speed` times, run in this process /
//                 openssl speed (the part of the distance that is the
//                 process, not the 16 MiB stream)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <map>
#include <sstream>
#include <string>

#include "age/age.h"
#include "age/hybrid.h"
#include "age/stream.h"
#include "crypto/aead.h"
#include "interop/node_peer.h"
#include "median.h"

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

// One run of `openssl speed -aead -evp chacha20-poly1305` for a second at
// one block size, sealing or opening: its bytes per second (of its own CPU
// time) from the machine-readable "+F:" line, or 0 when it gave none.
double RunOpensslSpeed(int64_t block, bool open) {
  interop::RunResult r = interop::RunCommand("openssl speed -mr -seconds 1 -aead " +
                                             std::string(open ? "-decrypt " : "") +
                                             "-evp chacha20-poly1305 -bytes " + std::to_string(block) + " 2>&1");
  double rate = 0;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // +F:<index>:ChaCha20-Poly1305:<bytes per second>
    if (!line.starts_with("+F:")) continue;
    rate = std::strtod(line.c_str() + line.rfind(':') + 1, nullptr);
  }
  return rate;
}

// The same, run once for each block size and direction.
double OpensslSpeed(int64_t block, bool open) {
  static std::map<std::pair<int64_t, bool>, double> seen;
  auto [it, fresh] = seen.emplace(std::pair(block, open), 0.0);
  if (fresh) it->second = RunOpensslSpeed(block, open);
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

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes per second of this thread's CPU time of fn, which handles `bytes`
// bytes a call, called until half a second of it has passed.
template <class Fn>
double RateOf(size_t bytes, Fn fn) {
  const double start = ThreadSeconds();
  double now = start;
  size_t calls = 0;
  do {
    fn();
    ++calls;
    now = ThreadSeconds();
  } while (now - start < 0.5);
  return static_cast<double>(calls * bytes) / (now - start);
}

using nevrik::bench::Median;

void VsOpensslSpeed(benchmark::State& state, bool open) {
  constexpr size_t kSize = 16 << 20;
  constexpr size_t kSpeedBlock = 16384;
  constexpr size_t kLoopBlocks = 64;
  constexpr int kRounds = 5;
  Buffer plain(kSize, 7);
  Buffer file = *Encrypt(TheIdentity().ToRecipient(), plain);
  HybridRecipient r = TheIdentity().ToRecipient();
  const Identity* ids[] = {&TheIdentity()};
  bool failed = false;
  auto library = [&] {
    Result<RawBuffer> out = open ? DecryptRaw(ids, file) : EncryptRaw(r, plain);
    failed |= !out.ok();
    benchmark::DoNotOptimize(out);
  };

  // The AEAD alone: the same chunks, each under one nonce, from the whole
  // input into one whole output made once.
  Buffer key(crypto::kChaChaKeySize, 3);
  crypto::ChaCha20Poly1305 aead(key);
  std::array<uint8_t, crypto::kChaChaNonceSize> nonce{};
  Buffer sealed(SealedPayloadSize(kSize));
  Buffer opened(kSize);
  auto sealAll = [&] {
    for (size_t at = 0, out = 0; at < kSize; at += kChunkSize, out += kSealedChunkSize)
      failed |= !aead.Seal(nonce, {}, ByteSpan(plain).subspan(at, kChunkSize),
                           std::span(sealed).subspan(out, kSealedChunkSize));
  };
  sealAll();
  auto floor = [&] {
    if (!open) return sealAll();
    for (size_t at = 0, in = 0; at < kSize; at += kChunkSize, in += kSealedChunkSize)
      failed |= !aead.Open(nonce, {}, ByteSpan(sealed).subspan(in, kSealedChunkSize),
                           std::span(opened).subspan(at, kChunkSize));
  };

  // The very loop `openssl speed -aead` times (each 16 KiB block sealed or
  // opened in place after a 13-byte AAD; opening, a fake tag whose failure
  // it ignores), run here: how much of the distance to its figure is this
  // process rather than the 16 MiB stream.
  Buffer block(kSpeedBlock + 64 + kTagSize);
  uint8_t* in_place = block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), EVP_CIPHER_free);
  if (!ctx || !cipher ||
      EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), nullptr, open ? 0 : 1) != 1) {
    state.SkipWithError("no ChaCha20-Poly1305 context");
    for (auto _ : state) {
    }
    return;
  }
  auto speedLoop = [&] {
    uint8_t aad[13] = {0xcc};
    uint8_t fake_tag[kTagSize] = {0xcc};
    int n = 0;
    for (size_t i = 0; i < kLoopBlocks; ++i) {
      (void)EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), open ? 0 : 1);
      if (open) (void)EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, fake_tag);
      (void)EVP_CipherUpdate(ctx.get(), nullptr, &n, aad, sizeof aad);
      (void)EVP_CipherUpdate(ctx.get(), in_place, &n, in_place, static_cast<int>(kSpeedBlock));
      (void)EVP_CipherFinal_ex(ctx.get(), in_place + kSpeedBlock, &n);
    }
  };

  // Each round runs the four in turn, starting one further on each time.
  std::vector<double> ours, floors, speeds, here;
  const std::function<void()> steps[] = {
      [&] { speeds.push_back(RunOpensslSpeed(static_cast<int64_t>(kSpeedBlock), open)); },
      [&] { ours.push_back(RateOf(kSize, library)); },
      [&] { floors.push_back(RateOf(kSize, floor)); },
      [&] { here.push_back(RateOf(kLoopBlocks * kSpeedBlock, speedLoop)); },
  };
  constexpr size_t kSteps = std::size(steps);
  for (auto _ : state) {
    for (size_t round = 0; round < kRounds; ++round)
      for (size_t i = 0; i < kSteps; ++i) steps[(round + i) % kSteps]();
  }
  if (failed) return state.SkipWithError("the library or the AEAD failed");
  const double o = Median(ours), f = Median(floors), s = Median(speeds), h = Median(here);
  if (s <= 0) return state.SkipWithError("no figure from openssl speed");
  state.counters["library_GBps"] = o / 1e9;
  state.counters["floor_GBps"] = f / 1e9;
  state.counters["speed_GBps"] = s / 1e9;
  state.counters["here_GBps"] = h / 1e9;
  state.counters["ratio"] = o / s;
  state.counters["ratio_floor"] = o / f;
  state.counters["floor_speed"] = f / s;
  state.counters["here_speed"] = h / s;
}

void BM_VsOpensslSpeedSeal(benchmark::State& state) { VsOpensslSpeed(state, false); }
void BM_VsOpensslSpeedOpen(benchmark::State& state) { VsOpensslSpeed(state, true); }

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
BENCHMARK(BM_VsOpensslSpeedSeal)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VsOpensslSpeedOpen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerEncrypt)->SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerDecrypt)->SIZES->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nevrik::age
