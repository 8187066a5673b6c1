/*
 * Reads the system's clock in nanoseconds and shares one instance, made on first use.
 */
#include "base/clock.h"

namespace nevrik {

Time SystemClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

std::shared_ptr<const Clock> SystemClock::Shared() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace nevrik
