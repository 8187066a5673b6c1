// Bytes: a byte field of a record.  Written as a JSON string of standard
// base64 with "=" padding; read from null (absent) or from a string in that
// one encoding (the empty string is present and empty).
#ifndef NEVRIK_JSON_BYTES_H_
#define NEVRIK_JSON_BYTES_H_

#include <utility>

#include "base/bytes.h"

namespace nevrik::json {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(Buffer data) : data_(std::move(data)), present_(true) {}
  explicit Bytes(ByteSpan data) : data_(data.begin(), data.end()), present_(true) {}

  bool present() const { return present_; }
  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  const Buffer& data() const { return data_; }
  ByteSpan span() const { return data_; }
  Buffer Take() && { return std::move(data_); }

  friend bool operator==(const Bytes& a, const Bytes& b) = default;

 private:
  Buffer data_;
  bool present_ = false;
};

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_BYTES_H_
