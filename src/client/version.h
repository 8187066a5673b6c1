// The client's own version as requests name it, and the process's notebook
// of what the server said about versions.
#ifndef NEVRIK_CLIENT_VERSION_H_
#define NEVRIK_CLIENT_VERSION_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "http/headers.h"

namespace nevrik::client {

// The release version stamped into the build, through asRequestVersion;
// "0.0.0-devel" when the build stamped none.
std::string Version();

// One leading "v" removed and everything from the first "+" cut; the rest
// must read as MAJOR.MINOR.PATCH with an optional pre-release, else
// "0.0.0-devel".
std::string asRequestVersion(std::string_view text);

// The words of the version notices and of the status report's attention,
// each time written as a UTC time stamp.
std::string DeprecationWords(std::string_view version, Time t);
std::string SunsetWords(std::string_view version, Time t);
std::string UpgradeWords(std::string_view latest, std::string_view own);

// The process's version notebook, shared by every mailbox of the process.
// Every field is read and written under mu.
class Versions {
 public:
  std::string Own() const;
  // The earliest Sunset heard, when one was.
  std::optional<Time> Sunset() const;
  struct DeprecationSeen {
    Time at;
    bool due;  // the clock reads at or later
  };
  // The earliest Deprecation heard, when one was.
  std::optional<DeprecationSeen> Deprecation() const;
  // The latest version the server document names, when above Own().
  std::optional<std::string> Upgrade() const;

  // Set by newMailbox: the mailbox's version and clock.
  void setOwn(std::string own, std::shared_ptr<const Clock> now);

  // Every answer of the server, whatever its status: marks the process as
  // having heard the server, and keeps the earliest Deprecation and Sunset
  // that read.
  void answer(const http::Headers& headers);

  // What recordVersions takes, read at once.
  struct Heard {
    bool answered = false;
    std::optional<Time> deprecated;
    std::optional<Time> sunset;
  };
  Heard heard() const;

 private:
  mutable std::mutex mu;
  std::string own;
  std::shared_ptr<const Clock> now;
  bool answered = false;  // some answer of the server was seen in this process
  std::optional<Time> deprecated;
  std::optional<Time> sunset;
  std::string upgrade;
  bool read = false;  // the server document was tried in this process
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_VERSION_H_
