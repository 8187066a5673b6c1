// The place comparisons of the layout check, shared with the revocation
// file's check, which must keep its file out of every place of a mailbox.
#ifndef NEVRIK_CLIENT_LAYOUT_INTERNAL_H_
#define NEVRIK_CLIENT_LAYOUT_INTERNAL_H_

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/files.h"

namespace nevrik::client {

// File information per path for one check; a failed lookup is remembered
// as one that gives none.  The paths compared are real paths already.
class Places {
 public:
  const struct stat* stat(const std::string& path) {
    auto it = cache_.find(path);
    if (it == cache_.end()) {
      struct stat st{};
      std::optional<struct stat> got;
      if (::stat(path.c_str(), &st) == 0) got = st;
      it = cache_.emplace(path, got).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // A path with its file information and that of every directory above it,
  // from its parent up to the root, taken once, so that comparing many
  // pairs of places walks no path again.
  struct Place {
    struct Dir {
      std::string path;
      const struct stat* st;
    };
    std::string path;
    const struct stat* st = nullptr;
    std::vector<Dir> above;
  };
  Place place(const std::string& path) {
    Place p{path, stat(path), {}};
    std::string d = path;
    for (;;) {
      std::string up = dirOf(d);
      if (up == d) break;
      d = std::move(up);
      p.above.push_back({d, stat(d)});
    }
    return p;
  }

  // The same text, or the same device and inode.
  static bool same(const std::string& a, const struct stat* x, const std::string& b, const struct stat* y) {
    if (a == b) return true;
    return x != nullptr && y != nullptr && x->st_dev == y->st_dev && x->st_ino == y->st_ino;
  }
  static bool same(const Place& a, const Place& b) { return same(a.path, a.st, b.path, b.st); }
  // Some directory above a is b.
  static bool inside(const Place& a, const Place& b) {
    for (const Place::Dir& d : a.above)
      if (same(d.path, d.st, b.path, b.st)) return true;
    return false;
  }

  bool same(const std::string& a, const std::string& b) { return same(a, stat(a), b, stat(b)); }
  bool inside(const std::string& a, const std::string& b) { return inside(place(a), place(b)); }

 private:
  // A map's nodes stay where they are, so the pointers handed out hold.
  std::map<std::string, std::optional<struct stat>> cache_;
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_LAYOUT_INTERNAL_H_
