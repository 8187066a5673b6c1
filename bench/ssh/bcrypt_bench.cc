// The cost of opening a passphrase-protected key file: bcrypt_pbkdf alone,
// then the whole read here beside `ssh-keygen -y -P` reading the same file
// (whose time includes its start-up), at 16 rounds (ssh-keygen's default)
// and 64.  The goal: the read here is no slower than the peer's.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "ssh/bcrypt_pbkdf.h"
#include "ssh/private_key.h"
#include "support/testing.h"

namespace nevrik::ssh {
namespace {

void BM_BcryptPbkdf(benchmark::State& state) {
  const auto rounds = static_cast<uint32_t>(state.range(0));
  Buffer salt(16, 7);
  uint8_t out[48];  // aes256-ctr's key and IV
  for (auto _ : state) benchmark::DoNotOptimize(BcryptPbkdf(AsBytes("passphrase"), salt, rounds, out));
}
BENCHMARK(BM_BcryptPbkdf)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// One ed25519 key file per round count, made by ssh-keygen once.
const std::string& KeyFile(const testing::TempDir& dir, int64_t rounds) {
  static std::map<int64_t, std::string> files;
  auto it = files.find(rounds);
  if (it != files.end()) return it->second;
  std::string name = "k" + std::to_string(rounds);
  if (dir.Run("ssh-keygen -q -t ed25519 -N pw -a " + std::to_string(rounds) + " -f " + name) != 0) std::abort();
  return files[rounds] = dir.File(name);
}

testing::TempDir& Dir() {
  static testing::TempDir dir;
  return dir;
}

void BM_ReadKeyFile(benchmark::State& state) {
  const std::string& path = KeyFile(Dir(), state.range(0));
  std::string data = Dir().Read(path.substr(path.rfind('/') + 1));
  crypto::SecretBuffer pass(AsBytes("pw"));
  for (auto _ : state) {
    auto key = ParsePrivateKeyWithPassphrase(AsBytes(data), pass);
    if (!key.ok()) state.SkipWithError("the key did not read");
  }
}
BENCHMARK(BM_ReadKeyFile)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerReadKeyFile(benchmark::State& state) {
  const std::string& path = KeyFile(Dir(), state.range(0));
  std::string command = "ssh-keygen -y -P pw -f " + testing::ShellQuote(path) + " >/dev/null";
  for (auto _ : state) {
    if (testing::RunCommand(command).status != 0) state.SkipWithError("ssh-keygen failed");
  }
}
BENCHMARK(BM_PeerReadKeyFile)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nevrik::ssh
