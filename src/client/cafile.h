// The CA file: PEM certificates whose pool replaces the trusted roots.
//
//   Result<CAFile> ca = ReadCAFile(path);
//   settings.ca_pem = ca->pem;  // the only roots; no system bundle loads
#ifndef NEVRIK_CLIENT_CAFILE_H_
#define NEVRIK_CLIENT_CAFILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace nevrik::client {

// A PEM block that is not a certificate alone (another type, or headers),
// and a certificate block whose contents do not parse.
inline constexpr Sentinel ErrCAFileBlock{"a CA file holds certificates alone"};
inline constexpr Sentinel ErrCANotCertificate{"not an X.509 certificate"};
// A CA file with no PEM certificate in it.
inline constexpr Sentinel ErrCAFileEmpty{"no PEM certificate"};

// The roots a CA file names.
struct CAFile {
  // Every certificate, re-encoded as PEM in the file's order: nothing of
  // the file's text outside the certificates is kept.
  std::string pem;
  size_t count = 0;
};

// A CA file larger than this is refused unread.
inline constexpr size_t kMaxCAFileSize = 8 << 20;

// Refuses a file that others may write or another user owns
// (CheckConfigFile), reads it, and takes its PEM blocks one after another,
// counted from 1; text between blocks is skipped.  Every block must be a
// "CERTIFICATE" without headers whose contents are one DER certificate
// with nothing after it.
Result<CAFile> ReadCAFile(const std::string& path);

// The same reading of a file's text, named by path in the errors.
Result<CAFile> ParseCAFile(const std::string& path, std::string_view text);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_CAFILE_H_
