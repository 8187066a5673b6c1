#include "client/version.h"

#include "protocol/version.h"

#ifndef NEVRIK_VERSION
#define NEVRIK_VERSION ""
#endif

namespace nevrik::client {

std::string asRequestVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  if (!protocol::ParseVersion(text).ok()) return "0.0.0-devel";
  return std::string(text);
}

std::string Version() { return asRequestVersion(NEVRIK_VERSION); }

std::string Versions::Own() const {
  std::lock_guard<std::mutex> lock(mu);
  return own;
}

std::optional<Time> Versions::Sunset() const {
  std::lock_guard<std::mutex> lock(mu);
  return sunset;
}

std::optional<Versions::DeprecationSeen> Versions::Deprecation() const {
  std::lock_guard<std::mutex> lock(mu);
  if (!deprecated) return std::nullopt;
  const Time t = now ? now->Now() : SystemClock::Shared()->Now();
  return DeprecationSeen{*deprecated, t >= *deprecated};
}

std::optional<std::string> Versions::Upgrade() const {
  std::lock_guard<std::mutex> lock(mu);
  if (upgrade.empty()) return std::nullopt;
  return upgrade;
}

void Versions::setOwn(std::string own_version, std::shared_ptr<const Clock> clock) {
  std::lock_guard<std::mutex> lock(mu);
  own = std::move(own_version);
  now = std::move(clock);
}

}  // namespace nevrik::client
