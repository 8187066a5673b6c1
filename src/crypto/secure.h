// Handling of secrets: wiping, constant-time comparison, and a buffer that
// wipes itself.
#ifndef NEVRIK_CRYPTO_SECURE_H_
#define NEVRIK_CRYPTO_SECURE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace nevrik::crypto {

// Zeroes memory in a way the compiler cannot drop.
void Wipe(void* p, size_t n);
template <class T, size_t N>
void Wipe(std::array<T, N>& a) {
  Wipe(a.data(), sizeof(T) * N);
}

// Equal length and contents, in time that depends only on the length.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b);

// A byte buffer for key material: wiped on destruction and before reuse.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t n) : bytes_(n) {}
  explicit SecretBuffer(ByteSpan b) : bytes_(b.begin(), b.end()) {}
  SecretBuffer(const SecretBuffer&) = default;
  SecretBuffer& operator=(const SecretBuffer& o) {
    if (this != &o) {
      clear();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      clear();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBuffer() { clear(); }

  void clear() {
    Wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteSpan span() const { return bytes_; }
  std::span<uint8_t> mutable_span() { return bytes_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

 private:
  std::vector<uint8_t> bytes_;
};

// A fixed-size secret that wipes itself.
template <size_t N>
struct SecretArray {
  std::array<uint8_t, N> bytes{};
  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { Wipe(bytes); }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return N; }
  ByteSpan span() const { return bytes; }
};

// A value of a plain type (a polynomial, a hash state, an array) that is
// wiped when it goes out of scope.  Not copyable, so no copy outlives it
// unwiped.
template <class T>
class Wiped {
 public:
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { Wipe(&value, sizeof(value)); }
  T value{};
};

}  // namespace nevrik::crypto

#endif  // NEVRIK_CRYPTO_SECURE_H_
