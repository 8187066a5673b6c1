// Outside text as a duration in both syntaxes: nothing may crash, what reads
// is in range, and what is written back reads as the same duration.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/timefmt.h"
#include "cli/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using nevrik::Duration;
  if (auto d = nevrik::cli::parseTime(text); d.ok()) {
    if (*d < Duration::zero() || *d > std::chrono::seconds(nevrik::cli::kMaxTimeSeconds)) std::abort();
    if (*d % std::chrono::seconds(1) != Duration::zero()) std::abort();
    auto back = nevrik::cli::parseTime(nevrik::cli::formatTime(*d));
    if (!back.ok() || *back != *d) std::abort();
  } else if (!nevrik::Is(d.error(), nevrik::cli::ErrNoTime) && !nevrik::Is(d.error(), nevrik::cli::ErrTimeTooLong)) {
    std::abort();
  }
  if (auto d = nevrik::ParseDuration(text); d.ok()) {
    auto back = nevrik::ParseDuration(nevrik::FormatDuration(*d));
    if (!back.ok() || *back != *d) std::abort();
  } else if (!nevrik::Is(d.error(), nevrik::ErrBadDuration)) {
    std::abort();
  }
  return 0;
}
