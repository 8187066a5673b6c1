/*
 * Drains a pulled body into a buffer in pieces of up to 16 KiB, and serves a buffer already in
 * memory through the same Read call.
 */
#include "http/transport.h"

#include <algorithm>
#include <cstring>

namespace nevrik::http {

Error ReadAll(Body& body, Buffer* out, size_t limit) {
  size_t taken = 0;
  uint8_t chunk[16384];
  while (taken < limit) {
    size_t want = std::min(sizeof chunk, limit - taken);
    Result<size_t> n = body.Read(std::span<uint8_t>(chunk, want));
    // What was read before the error stays in *out.
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out->insert(out->end(), chunk, chunk + *n);
    taken += *n;
  }
  return {};
}

Result<size_t> MemoryBody::Read(std::span<uint8_t> into) {
  size_t n = std::min(into.size(), data_.size() - off_);
  if (n > 0) std::memcpy(into.data(), data_.data() + off_, n);
  off_ += n;
  return n;
}

}  // namespace nevrik::http
