// Opening one received message: prekeyIdentities and decrypt of a 1 KiB
// message, with 1 and 10 key files in prekeys/, against the floor of age
// decryption with the same identities parsed beforehand, in the same run.
// The message is sealed to the last key file, so every identity is tried.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "age/age.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/prekeys.h"
#include "client/store.h"
#include "protocol/identity.h"
#include "ssh/signer.h"

namespace nevrik::client {
namespace {

struct Fixture {
  explicit Fixture(int keys) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "prekeys-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto made = newMailbox(dir, {});
    if (!made.ok()) std::abort();
    m = std::move(*made);
    auto signer = ssh::GenerateEd25519Signer();
    if (!signer.ok()) std::abort();
    auto id = protocol::IdentityOf((*signer)->public_key());
    if (!id.ok()) std::abort();
    m->setIdentityForTest(*id);
    if (!makeDir(m->path({"prekeys"})).ok()) std::abort();
    Error e = m->lockedDo(Context::Background(), [&]() -> Error {
      for (int i = 1; i <= keys; ++i) {
        const uint64_t serial = static_cast<uint64_t>(i);
        NEVRIK_TRY(newAgeKey(prekeyFile(*m, serial), Time{}));
        NEVRIK_TRY(m->update([&](Store& s) { return s.put("adopted", serialKey(serial), ""); }));
      }
      return {};
    });
    if (!e.ok()) std::abort();
    Result<std::string> r = ageRecipient(prekeyFile(*m, static_cast<uint64_t>(keys)));
    Result<age::HybridRecipient> rec = age::HybridRecipient::Parse(*r);
    Result<Buffer> c = age::Encrypt(*rec, Buffer(1024, 7));
    if (!c.ok()) std::abort();
    ciphertext = std::move(*c);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::unique_ptr<Mailbox> m;
  Buffer ciphertext;
};

void BM_PrekeyIdentitiesAndDecrypt(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  Error e = f.m->lockedDo(Context::Background(), [&]() -> Error {
    for (auto _ : state) {
      Result<PrekeyIdentities> ids = prekeyIdentities(*f.m);
      if (!ids.ok()) return ids.error();
      Result<RawBuffer> plain = decrypt(f.ciphertext, *ids);
      if (!plain.ok()) return plain.error();
      benchmark::DoNotOptimize(plain->data());
    }
    return {};
  });
  if (!e.ok()) state.SkipWithError(e.message().c_str());
}
BENCHMARK(BM_PrekeyIdentitiesAndDecrypt)->Arg(1)->Arg(10);

// The floor: age decryption alone, the identities parsed before.
void BM_AgeDecryptFloor(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  Result<PrekeyIdentities> ids = Error::New("not read");
  Error e = f.m->lockedDo(Context::Background(), [&]() -> Error {
    ids = prekeyIdentities(*f.m);
    return ids.error();
  });
  if (!e.ok()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<Buffer> plain = age::Decrypt(ids->span(), f.ciphertext);
    if (!plain.ok()) state.SkipWithError(plain.error().message().c_str());
    benchmark::DoNotOptimize(plain->data());
  }
}
BENCHMARK(BM_AgeDecryptFloor)->Arg(1)->Arg(10);

}  // namespace
}  // namespace nevrik::client
