#include "client/version.h"

#include "base/timefmt.h"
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

std::string DeprecationWords(std::string_view version, Time t) {
  return "the server deems this client's version, " + std::string(version) + ", deprecated from " + FormatUTC(t) +
         ", by the Deprecation its last answer carried: it still takes it, and an upgrade of this client is due";
}

std::string SunsetWords(std::string_view version, Time t) {
  return "the server stops taking this client's version, " + std::string(version) + ", from " + FormatUTC(t) +
         ", by the Sunset its last answer carried: upgrade this client, whose calls it refuses as "
         "client_version_unsupported from then on";
}

std::string UpgradeWords(std::string_view latest, std::string_view own) {
  return "the server names " + std::string(latest) + " as the latest version of this client, above this one, " +
         std::string(own) + ": an upgrade is available";
}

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

void Versions::answer(const http::Headers& headers) {
  std::optional<Time> d, s;
  if (std::optional<std::string_view> v = headers.Get("Deprecation")) d = protocol::ParseDeprecation(*v);
  if (std::optional<std::string_view> v = headers.Get("Sunset")) s = protocol::ParseSunset(*v);
  std::lock_guard<std::mutex> lock(mu);
  answered = true;
  if (d && (!deprecated || *d < *deprecated)) deprecated = d;
  if (s && (!sunset || *s < *sunset)) sunset = s;
}

Versions::Heard Versions::heard() const {
  std::lock_guard<std::mutex> lock(mu);
  return Heard{answered, deprecated, sunset};
}

void Versions::setOwn(std::string own_version, std::shared_ptr<const Clock> clock) {
  std::lock_guard<std::mutex> lock(mu);
  own = std::move(own_version);
  now = std::move(clock);
}

}  // namespace nevrik::client
