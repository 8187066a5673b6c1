/*
 * The worker hashes room in bounded steps, each begun only once Await reports the bytes are in,
 * while Finish joins it before reading whole_ or h_.
 */
#include "crypto/chased.h"

#include <algorithm>
#include <utility>

namespace nevrik::crypto {

ChasedHash::ChasedHash(Hasher h, ByteSpan room, size_t from) : h_(std::move(h)), room_(room), in_(from) {
  arrivals_.Grew(from);
  thread_ = std::thread([this, from] {
    size_t done = from;
    while (done < room_.size()) {
      // The last step is cut at room's end: 600 KiB from 0 hashes up to 256, 512, then 600 KiB.
      const size_t n = std::min(room_.size(), done + kStep);
      if (!arrivals_.Await(n)) break;
      h_.Update(room_.subspan(done, n - done));
      done = n;
    }
    whole_ = done == room_.size();
    arrivals_.Done();
  });
}

void ChasedHash::Grew(size_t in) {
  in_ = in;
  arrivals_.Grew(in);
}

bool ChasedHash::Finish(std::span<uint8_t> digest) {
  if (in_ != room_.size()) {
    Stop();
    return false;
  }
  if (thread_.joinable()) thread_.join();
  if (!whole_) return false;
  h_.Final(digest);
  return true;
}

void ChasedHash::Stop() {
  arrivals_.Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace nevrik::crypto
