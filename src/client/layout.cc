/*
 * Settles where each part of a mailbox lies and checks that those places can live together. Empty
 * settings are first filled in below the base directory, then the result is spread into a list of
 * named parts, each with the parts it may lie inside. CheckLayout turns each part's path into a
 * real one, tests its kind, compares the parts pairwise and ends with the base directory's
 * filesystem, stopping at the first fault. The order of the part list matters, since the path
 * cache and the last step both rely on it. Nothing here creates or changes a file.
 */
#include "client/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/syserror.h"
#include "client/files.h"
#include "client/layout_internal.h"
#include "client/mailbox.h"
#include "client/netfs.h"

namespace nevrik::client {
namespace {

std::atomic<RealpathFunction> realpathFn{::realpath};

bool allowedInside(const layoutPart& part, std::string_view other) {
  for (std::string_view n : part.inside)
    if (n == other) return true;
  return false;
}

}  // namespace

// Null stores ::realpath itself, so the pointer is never null and realOfAbsolute calls it
// untested.
void setRealpathForTest(RealpathFunction fn) { realpathFn.store(fn != nullptr ? fn : ::realpath); }

std::string LayoutFault::Message() const { return Part + ", " + Path + ": " + Err.message(); }

Layout resolved(std::string_view base, const Layout& layout) {
  Layout r = layout;
  if (r.Mail.empty()) r.Mail = joinPath({base, "mail"});
  if (r.IdentityFile.empty()) r.IdentityFile = joinPath({base, "identity"});
  if (r.RotatingKeys.empty()) r.RotatingKeys = joinPath({base, "keys"});
  // Built from r.Mail, so it must follow the line that fills it: with base /b and Mail set to /m,
  // the inbox becomes /m/inbox, not /b/mail/inbox.
  if (r.Inbox.empty()) r.Inbox = joinPath({r.Mail, "inbox"});
  return r;
}

// base-dir must stay first, because CheckLayout takes parts[0] for it. A directory comes before
// the parts below it, so that RealPaths already knows its real path when they are looked up. The
// inside lists are not followed from part to part, which is why prekeys/ names base-dir as well as
// rotating-keys-dir.
std::vector<layoutPart> layoutParts(const std::string& base, const Layout& l) {
  std::vector<layoutPart> parts = {
      {"base-dir", base, false, {}},
      {"mail-dir", l.Mail, false, {"base-dir"}},
      {"identity-file", l.IdentityFile, true, {"base-dir"}},
      {"rotating-keys-dir", l.RotatingKeys, false, {"base-dir"}},
      {"prekeys/", joinPath({l.RotatingKeys, "prekeys"}), false, {"base-dir", "rotating-keys-dir"}},
      {"work/", joinPath({l.RotatingKeys, "work"}), false, {"base-dir", "rotating-keys-dir"}},
      {"inbox-dir", l.Inbox, false, {"base-dir", "mail-dir"}},
      {"held/", joinPath({l.Mail, "held"}), false, {"base-dir", "mail-dir"}},
      {"refused/", joinPath({l.Mail, "refused"}), false, {"base-dir", "mail-dir"}},
      {"sent/", joinPath({l.Mail, "sent"}), false, {"base-dir", "mail-dir"}},
      {"identity-file's .pub", l.IdentityFile + ".pub", true, {"base-dir"}},
      {"outbox/", joinPath({base, "outbox"}), false, {"base-dir"}},
  };
  for (std::string_view name : privateFiles)
    parts.push_back({std::string(name), joinPath({base, name}), true, {"base-dir"}});
  return parts;
}

// The first element picks the root. It stays in the path for a folder below that root, and is
// dropped where the setting is the place itself: with Mail /m and Inbox /in, {"held", "a"} gives
// /m/held/a and {"inbox", "a"} gives /in/a. Empty elements are skipped.
std::string layoutPath(const std::string& base, const Layout& l, std::initializer_list<std::string_view> elements) {
  if (elements.size() == 0) return cleanPath(base);
  const std::string_view first = *elements.begin();
  auto joinedTo = [&](std::string_view root, bool drop_first) {
    size_t size = root.size();
    for (std::string_view e : elements) size += e.size() + 1;
    std::string out;
    out.reserve(size);
    out = root;
    bool skip = drop_first;
    for (std::string_view e : elements) {
      if (skip) {
        skip = false;
        continue;
      }
      if (e.empty()) continue;
      out += '/';
      out += e;
    }
    return out.empty() ? std::string() : cleanPath(std::move(out));
  };
  if (first == "held" || first == "sent" || first == "refused") return joinedTo(l.Mail, false);
  if (first == "work" || first == "prekeys" || first == "tls-ticket") return joinedTo(l.RotatingKeys, false);
  if (first == "inbox") return joinedTo(l.Inbox, true);
  if (first == "identity") return joinedTo(l.IdentityFile, true);
  if (first == "identity.pub") return l.IdentityFile + ".pub";
  return joinedTo(base, false);
}

// Decides which kind of error CheckLayout returns: EACCES gives a plain wrapped error, while EIO
// gives a LayoutFault.
bool pathIsWrong(const Error& err) {
  const SystemError* s = As<SystemError>(err);
  if (s == nullptr) return true;
  switch (s->errnum) {
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

namespace {

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return SysError("getwd", errno);
  return joinPath({cwd, path});
}

Result<std::string> realOfAbsolute(const std::string& abs) {
  // From the whole path upward: the longest prefix that exists decides.
  std::string prefix = abs;
  // These are views into abs, which stays unchanged while prefix is cut shorter.
  std::vector<std::string_view> tail;  // the missing elements, innermost first
  const RealpathFunction resolve = realpathFn.load();
  // If /a/b is a link to /x and holds no c, then /a/b/c/d fails twice, tail becomes d, c, and the
  // reverse walk over it builds /x/c/d.
  for (;;) {
    char buf[PATH_MAX];
    if (resolve(prefix.c_str(), buf) != nullptr) {
      std::string out = buf;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        // Only the root ends in a slash, and it must not get a second one.
        if (out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    if (errno != ENOENT) return SysError("realpath " + prefix, errno, prefix);
    if (prefix == "/") return abs;
    const size_t slash = prefix.rfind('/');
    tail.push_back(std::string_view(abs).substr(slash + 1, prefix.size() - slash - 1));
    // Cutting /a leaves "/" rather than an empty string, so the loop can reach its end at the
    // root.
    prefix.resize(slash == 0 ? 1 : slash);
  }
}

// The real paths of one check's places.  Most places are a name in the
// directory of another (base/state, mail/held, ...): the real path of
// such a one is its directory's real path and the name, unless the name
// is a symbolic link, and one lstat tells that where realpath(3) would
// read every element of the path again.  Anything else the lstat says
// (a link, ENOTDIR, EACCES...) takes the whole resolution, which gives
// the same answer or the same error as it would have alone.
class RealPaths {
 public:
  // Only successes are remembered; a path that failed is resolved afresh if asked for again.
  Result<std::string> of(const std::string& path) {
    Result<std::string> abs = absolutePath(path);
    if (!abs.ok()) return abs.error();
    if (auto known = real_.find(*abs); known != real_.end()) return known->second;
    std::optional<std::string> near = beside(*abs);
    Result<std::string> real = near ? Result<std::string>(std::move(*near)) : realOfAbsolute(*abs);
    if (real.ok()) real_.emplace(std::move(*abs), *real);
    return real;
  }

 private:
  // The shortcut, when it holds.
  std::optional<std::string> beside(const std::string& abs) {
    const size_t slash = abs.rfind('/');
    if (slash == std::string::npos || slash + 1 == abs.size()) return std::nullopt;
    // The shortcut works only if the directory was looked up earlier through the same object,
    // under the same absolute spelling.
    auto dir = real_.find(abs.substr(0, slash == 0 ? 1 : slash));
    if (dir == real_.end()) return std::nullopt;
    std::string out = dir->second;
    if (out.back() != '/') out += '/';
    out.append(abs, slash + 1);
    struct stat st{};
    // A name that is missing, or exists and is no link, can be joined as it stands. Any other
    // outcome gives up the shortcut.
    if (::lstat(out.c_str(), &st) == 0 ? S_ISLNK(st.st_mode) : errno != ENOENT) return std::nullopt;
    return out;
  }

  std::map<std::string, std::string> real_;  // absolute path -> real path
};

}  // namespace

Result<std::string> realPath(const std::string& path) {
  Result<std::string> abs = absolutePath(path);
  if (!abs.ok()) return abs.error();
  return realOfAbsolute(*abs);
}

// A base directory not made yet is judged by its nearest existing ancestor, since it would be
// created on that filesystem.
Error checkBaseLocal(const std::string& base) {
  std::string p = base.empty() ? "." : base;
  for (;;) {
    uint64_t type = 0;
    if (callStatfs(p.c_str(), &type) == 0) {
      std::string_view name = networkFilesystemName(type);
      if (name.empty()) return {};
      return Error::New("base-dir, " + base + ", is on a network filesystem (" + std::string(name) +
                        "): the mailbox's lock is a flock there, which is not one to rely on, and mail-dir may be on "
                        "one where base-dir is not");
    }
    if (errno != ENOENT) return {};  // any other answer: local
    std::string up = dirOf(p);
    if (up == p) return {};
    p = std::move(up);
  }
}

Error CheckLayout(const std::string& base, const Layout& layout) {
  std::vector<layoutPart> parts = layoutParts(base, resolved(base, layout));
  RealPaths reals;
  for (layoutPart& part : parts) {
    Result<std::string> real = reals.of(part.path);
    if (!real.ok()) {
      // Callers can tell a path that needs changing from a passing trouble of the system by the
      // error's type.
      if (pathIsWrong(real.error())) return Wrap(part.name + ", " + part.path, real.error());
      return MakeError<LayoutFault>(part.name, part.path, real.error());
    }
    part.path = std::move(*real);
    struct stat st{};
    // A part that does not exist yet passes, as stat fails. For a file part, anything but a
    // directory will do.
    if (::stat(part.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) == part.file)
      return Error::New(part.name + ", " + part.path + ", is to be " + (part.file ? "a file" : "a directory") +
                        ", and it is not");
  }
  // Each part's directories above it once; then every pair compares them.
  Places places;
  // at[i] belongs to parts[i]. The entries point into the cache of places, which must therefore
  // outlive them.
  std::vector<Places::Place> at;
  at.reserve(parts.size());
  for (const layoutPart& part : parts) at.push_back(places.place(part.path));
  for (size_t i = 0; i < parts.size(); i++) {
    for (size_t j = i + 1; j < parts.size(); j++) {
      const layoutPart& a = parts[i];
      const layoutPart& b = parts[j];
      // Device and inode are compared too, so two names hard-linked to one file are caught
      // although their real paths differ.
      if (Places::same(at[i], at[j]))
        return Error::New(a.name + " and " + b.name + " are one place, " + a.path +
                          ": each part of a mailbox has its own");
      if (Places::inside(at[i], at[j]) && !allowedInside(a, b.name))
        return Error::New(a.name + ", " + a.path + ", is inside " + b.name + ", " + b.path + ", and it may not be");
      // Either part of a pair may be the inner one, so both directions are tested. With
      // RotatingKeys at /b/mail/keys, this one fires: rotating-keys-dir lies inside mail-dir but
      // allows only base-dir.
      if (Places::inside(at[j], at[i]) && !allowedInside(b, a.name))
        return Error::New(b.name + ", " + b.path + ", is inside " + a.name + ", " + a.path + ", and it may not be");
    }
  }
  // The path is the real one by now, so a base directory reached through a link is judged where it
  // really lies.
  return checkBaseLocal(parts[0].path);
}

std::vector<std::string> Mailbox::KeysInGit() const {
  std::vector<std::string> warnings;
  const std::pair<std::string_view, const std::string*> settings[] = {
      {"identity-file", &layout.IdentityFile}, {"rotating-keys-dir", &layout.RotatingKeys}};
  for (const auto& [setting, place] : settings) {
    Result<std::string> real = realPath(*place);
    // A place that cannot be resolved gives no warning, so an empty result does not prove that no
    // key is in a work tree.
    if (!real.ok()) continue;
    std::string d = *real;
    for (;;) {
      struct stat st{};
      // Any kind of entry counts, because .git is a plain file in linked work trees and
      // submodules. The climb stops at the nearest one, giving at most one warning per setting.
      if (::lstat((d == "/" ? "/.git" : d + "/.git").c_str(), &st) == 0) {
        warnings.push_back(std::string(setting) + ", " + *place + ", is inside the git work tree " + d +
                           ": a private key must never be committed, and this client writes no .gitignore, so make "
                           "sure git ignores it");
        break;
      }
      std::string up = dirOf(d);
      if (up == d) break;
      d = std::move(up);
    }
  }
  return warnings;
}

}  // namespace nevrik::client
