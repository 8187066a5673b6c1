// The place comparisons of the layout check, shared with the revocation
// file's check, which must keep its file out of every place of a mailbox.
#ifndef NEVRIK_CLIENT_LAYOUT_INTERNAL_H_
#define NEVRIK_CLIENT_LAYOUT_INTERNAL_H_

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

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

  // The same text, or the same device and inode.
  bool same(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const struct stat* x = stat(a);
    const struct stat* y = stat(b);
    return x != nullptr && y != nullptr && x->st_dev == y->st_dev && x->st_ino == y->st_ino;
  }

  // Some directory above a, from its parent up to the root, is b.
  bool inside(const std::string& a, const std::string& b) {
    std::string d = a;
    for (;;) {
      std::string up = dirOf(d);
      if (up == d) return false;
      d = std::move(up);
      if (same(d, b)) return true;
    }
  }

 private:
  std::map<std::string, std::optional<struct stat>> cache_;
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_LAYOUT_INTERNAL_H_
