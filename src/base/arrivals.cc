#include "base/arrivals.h"

namespace nevrik {

void Arrivals::Grew(uint64_t held) {
  std::lock_guard<std::mutex> l(mu_);
  held_ = held;
  // Woken only when what it waits for is in: a download takes its bytes
  // in many small reads.
  if (wanted_ != 0 && held_ >= wanted_) cv_.notify_all();
}

void Arrivals::Stop() {
  std::unique_lock<std::mutex> l(mu_);
  stopped_ = true;
  cv_.notify_all();
  cv_.wait(l, [this] { return !reading_; });
}

bool Arrivals::stopped() {
  std::lock_guard<std::mutex> l(mu_);
  return stopped_;
}

bool Arrivals::Await(uint64_t n) {
  std::unique_lock<std::mutex> l(mu_);
  reading_ = false;
  cv_.notify_all();
  wanted_ = n;
  cv_.wait(l, [&] { return stopped_ || held_ >= n; });
  wanted_ = 0;
  reading_ = !stopped_;
  return reading_;
}

void Arrivals::Done() {
  std::lock_guard<std::mutex> l(mu_);
  reading_ = false;
  cv_.notify_all();
}

}  // namespace nevrik
