#include "crypto/hash.h"

#include <openssl/evp.h>

#include <array>
#include <cassert>
#include <cstdlib>

#include "base/check.h"

namespace nevrik::crypto {

namespace {

const EVP_MD* Legacy(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::kSha256: return EVP_sha256();
    case HashAlgorithm::kSha384: return EVP_sha384();
    case HashAlgorithm::kSha512: return EVP_sha512();
    case HashAlgorithm::kSha3_256: return EVP_sha3_256();
    case HashAlgorithm::kSha3_512: return EVP_sha3_512();
    case HashAlgorithm::kShake128: return EVP_shake128();
    case HashAlgorithm::kShake256: return EVP_shake256();
  }
  return nullptr;
}

constexpr size_t kAlgorithms = static_cast<size_t>(HashAlgorithm::kShake256) + 1;

// Each algorithm fetched from the default provider once: handed a built-in
// EVP_MD, every EVP_DigestInit_ex looks its implementation up again (a
// locked search of the provider store), which costs about as much as hashing
// a few hundred bytes.  The fetched objects live as long as the program;
// should a fetch fail, the built-in object does the same work.
const EVP_MD* Md(HashAlgorithm a) {
  static const auto* fetched = [] {
    auto* table = new std::array<const EVP_MD*, kAlgorithms>{};
    for (size_t i = 0; i < kAlgorithms; ++i) {
      const EVP_MD* legacy = Legacy(static_cast<HashAlgorithm>(i));
      const EVP_MD* md = EVP_MD_fetch(nullptr, EVP_MD_get0_name(legacy), nullptr);
      (*table)[i] = md ? md : legacy;
    }
    return table;
  }();
  return (*fetched)[static_cast<size_t>(a)];
}

// The EVP calls below cannot fail for these built-in algorithms short of
// memory exhaustion, where continuing with a wrong digest would be worse.
void Check(int ok) {
  if (ok != 1) std::abort();
}

template <size_t N>
std::array<uint8_t, N> OneShot(HashAlgorithm a, ByteSpan data) {
  std::array<uint8_t, N> out;
  unsigned int n = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &n, Md(a), nullptr));
  NEVRIK_CHECK(n == N);
  return out;
}

}  // namespace

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  HashAlgorithm algorithm;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->algorithm = algorithm;
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx) std::abort();
  Check(EVP_DigestInit_ex(impl_->ctx, Md(algorithm), nullptr));
}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Hasher& Hasher::Update(ByteSpan data) {
  if (!data.empty()) Check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()));
  return *this;
}

size_t Hasher::size() const { return static_cast<size_t>(EVP_MD_get_size(Md(impl_->algorithm))); }

void Hasher::Final(std::span<uint8_t> out) {
  NEVRIK_CHECK(out.size() == size());  // OpenSSL writes size() bytes
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &n));
}

void Hasher::FinalXof(std::span<uint8_t> out) {
  assert(impl_->algorithm == HashAlgorithm::kShake128 || impl_->algorithm == HashAlgorithm::kShake256);
  if (out.empty()) return;
  Check(EVP_DigestFinalXOF(impl_->ctx, out.data(), out.size()));
}

Digest256 Sha256(ByteSpan data) { return OneShot<32>(HashAlgorithm::kSha256, data); }
Digest384 Sha384(ByteSpan data) { return OneShot<48>(HashAlgorithm::kSha384, data); }
Digest512 Sha512(ByteSpan data) { return OneShot<64>(HashAlgorithm::kSha512, data); }
Digest256 Sha3_256(ByteSpan data) { return OneShot<32>(HashAlgorithm::kSha3_256, data); }
Digest512 Sha3_512(ByteSpan data) { return OneShot<64>(HashAlgorithm::kSha3_512, data); }

void Shake128(ByteSpan data, std::span<uint8_t> out) {
  Hasher h(HashAlgorithm::kShake128);
  h.Update(data);
  h.FinalXof(out);
}

void Shake256(ByteSpan data, std::span<uint8_t> out) {
  Hasher h(HashAlgorithm::kShake256);
  h.Update(data);
  h.FinalXof(out);
}

}  // namespace nevrik::crypto
