#include "client/hold.h"

#include <utility>

#include "client/errors.h"
#include "http/errors.h"

namespace nevrik::client {

namespace {
constexpr ContextKey kHeldFor{"held call window"};
}  // namespace

Context withHeldFor(const Context& ctx, Duration d) {
  return WithValue(ctx, kHeldFor, std::make_shared<const Duration>(d));
}

std::optional<Duration> heldFor(const Context& ctx) {
  std::shared_ptr<const Duration> d = ctx.Value<Duration>(kHeldFor);
  if (!d) return std::nullopt;
  return *d;
}

std::shared_ptr<http::Window> heldBound(const Context& ctx, std::shared_ptr<http::Timers> timers, Duration d) {
  if (!timers) timers = http::RealTimers();
  return http::Window::Start(ctx, std::move(timers), d, ErrHeldOut());
}

bool timedOut(const Error& err) {
  if (Is(err, ErrDeadlineExceeded)) return true;
  const auto* t = As<http::TransferError>(err);
  return t != nullptr && t->kind() == http::Failure::kTimedOut;
}

}  // namespace nevrik::client
