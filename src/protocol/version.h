// Versions: the client's own semantic version, the server's shorter policy
// version and their comparison; the server document with its checks; the
// readers of the Deprecation and Sunset headers.
#ifndef NEVRIK_PROTOCOL_VERSION_H_
#define NEVRIK_PROTOCOL_VERSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "json/record.h"

namespace nevrik::protocol {

inline constexpr Sentinel ErrNotVersion{"not a version of its form"};

// A semantic version without build metadata: major.minor.patch and an
// optional "-" pre-release.
struct Version {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string PreRelease;
};
Result<Version> ParseVersion(std::string_view text);

// major.minor, optionally .patch.
struct PolicyVersion {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  bool HasPatch = false;

  // The policy version is above the client version v (whose pre-release
  // plays no part); without a patch it is never above a client of the same
  // major and minor.
  bool Upgrade(const Version& v) const;
};
Result<PolicyVersion> ParsePolicyVersion(std::string_view text);

// From EffectiveAt on, versions below Below, or the one version Version,
// are deprecated (or no longer served).
struct Scheduled {
  std::string Below;
  std::string Version;
  std::string EffectiveAt;  // a time stamp

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("below", &Scheduled::Below, json::kOmitEmpty),
                        json::Member("version", &Scheduled::Version, json::kOmitEmpty),
                        json::Member("effective_at", &Scheduled::EffectiveAt));
  }
};

struct Capability {
  std::string Name;
  static constexpr auto JSONFields() { return json::Fields(json::Member("name", &Capability::Name)); }
};

struct Implementation {
  std::string Name;
  std::string Version;
  std::string Revision;
  static constexpr auto JSONFields() {
    return json::Fields(json::Member("name", &Implementation::Name),
                        json::Member("version", &Implementation::Version),
                        json::Member("revision", &Implementation::Revision, json::kOmitEmpty));
  }
};

// The answer to the service root.
struct ServerDocument {
  std::string MinVersion;
  std::string LatestVersion;
  std::vector<Scheduled> Deprecations;
  std::vector<Scheduled> Sunsets;
  std::vector<Capability> Capabilities;
  uint64_t MaxCertificateLifetime = 0;  // seconds
  std::optional<Implementation> Server;

  static constexpr auto JSONFields() {
    using D = ServerDocument;
    return json::Fields(json::Member("min_version", &D::MinVersion, json::kOmitEmpty),
                        json::Member("latest_version", &D::LatestVersion, json::kOmitEmpty),
                        json::Member("deprecations", &D::Deprecations), json::Member("sunsets", &D::Sunsets),
                        json::Member("capabilities", &D::Capabilities),
                        json::Member("max_certificate_lifetime_seconds", &D::MaxCertificateLifetime),
                        json::Member("server", &D::Server));
  }

  // The document's rules, first failure first, each a member error.
  Error Check() const;
  Error TypeCheck() const { return Check(); }
};

// A Deprecation header: "@", an optional "-" and 1 to 15 digits of seconds
// from the Unix epoch.  Times beyond Time's range (about the years 1678 to
// 2261) are held at its ends.
std::optional<Time> ParseDeprecation(std::string_view value);

// A Sunset header: an HTTP-date in IMF-fixdate, the obsolete RFC 850 form
// or the asctime form, tried in that order.
std::optional<Time> ParseSunset(std::string_view value);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_VERSION_H_
