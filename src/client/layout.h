// The mailbox's places on disk: the four a user may set, their resolution
// against the base directory, the twenty parts a layout check examines,
// and the check itself.
#ifndef NEVRIK_CLIENT_LAYOUT_H_
#define NEVRIK_CLIENT_LAYOUT_H_

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nevrik::client {

// The four places a user may set; "" takes the default.
struct Layout {
  std::string Mail;
  std::string IdentityFile;
  std::string RotatingKeys;
  std::string Inbox;

  bool empty() const { return Mail.empty() && IdentityFile.empty() && RotatingKeys.empty() && Inbox.empty(); }
  bool operator==(const Layout&) const = default;
};

// Every field filled: an empty one takes its default below base (mail,
// identity, keys; the inbox below the resolved mail directory), a set one
// is kept exactly as given.
Layout resolved(std::string_view base, const Layout& layout);

// The base directory's files that must be private (and the reserved gate).
inline constexpr std::array<std::string_view, 8> privateFiles{
    "identity.doc", "address", "state", "gate", "partial", "allowed", "blocked", "aliases"};
// The folders the first write lock makes.
inline constexpr std::array<std::string_view, 6> mailFolders{"work", "prekeys", "inbox", "held", "refused", "sent"};

struct layoutPart {
  std::string name;
  std::string path;
  bool file = false;                     // a file, else a directory
  std::vector<std::string_view> inside;  // the parts it may lie inside
};
// The twenty parts of a resolved layout, in the order they are checked.
std::vector<layoutPart> layoutParts(const std::string& base, const Layout& layout);

// The path of a logical file name (the mapping of Mailbox::Path).
std::string layoutPath(const std::string& base, const Layout& layout, std::initializer_list<std::string_view> elements);

// A place whose examination failed for a reason of the environment (an I/O
// error, say) rather than of the path: "<part>, <path>: <cause>".
class LayoutFault final : public ErrorValue {
 public:
  LayoutFault(std::string part, std::string path, Error err)
      : Part(std::move(part)), Path(std::move(path)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {Err}; }

  const std::string Part, Path;
  const Error Err;
};

// The whole check: every part resolvable and of its kind, no two the same
// place, none inside another unless allowed, the base directory local.
// The first fault found is returned.
Error CheckLayout(const std::string& base, const Layout& layout);
// Only the network-filesystem check of the base directory.
Error checkBaseLocal(const std::string& base);

// The absolute path with the symbolic links of its longest existing prefix
// resolved and the missing rest joined back.  A failure other than a
// missing path (ENOTDIR, ELOOP, ENAMETOOLONG, EACCES...) is returned.
Result<std::string> realPath(const std::string& path);
// Whether a failure of realPath is the path's own fault (no errno, a
// permission error, ENOTDIR, ELOOP, ENAMETOOLONG, EINVAL).
bool pathIsWrong(const Error& err);

// realpath(3) as realPath calls it; tests replace it (nullptr restores it).
using RealpathFunction = char* (*)(const char* path, char* resolved);
void setRealpathForTest(RealpathFunction fn);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_LAYOUT_H_
