#include "client/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/syserror.h"
#include "base/text.h"
#include "client/faults_internal.h"
#include "crypto/random.h"

namespace nevrik::client {
namespace {

constexpr int kTempTries = 10000;

Result<TempFile> makeTemp(const std::string& dir) {
  const std::string prefix = (dir.empty() ? std::string(".") : dir) + "/.tmp-";
  for (int i = 0; i < kTempTries; i++) {
    std::array<uint8_t, 8> r{};
    NEVRIK_TRY(crypto::RandomBytes(r));
    std::string path = prefix + HexEncode(r);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    if (errno == EINTR || errno == EEXIST) continue;
    return SysError("open " + path, errno, path);
  }
  return SysError("open " + prefix + "*", EEXIST, dir);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + path, errno, path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The names makeTemp gives.
bool isTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  if (name.size() != kPrefix.size() + 16 || !name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void sweepTemps(const std::string& dir) {
  Result<std::vector<std::string>> stale = staleTemps(dir);
  if (!stale.ok()) return;
  for (const std::string& path : *stale) (void)removeIfExists(path);
}

Result<TempFile> NewPrivateTemp(const std::string& dir) { return makeTemp(dir); }
Result<TempFile> newKeyTemp(const std::string& dir) { return makeTemp(dir); }

namespace {

// Whether cleanPath gives path back unchanged: no empty, "." or ".."
// element and no slash at the end, the root alone aside.  Most paths this
// program builds are, and a pass builds dozens.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  for (size_t i = path[0] == '/' ? 1 : 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which stay
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        dotdots++;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string cleanPath(std::string&& path) {
  if (alreadyClean(path)) return std::move(path);
  return cleanPath(std::string_view(path));
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? cleanPath(std::move(joined)) : std::string();
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Cut before the slash, the root's aside: a directory's path without its
  // final slash is most often clean already, and cleaned alike either way.
  return cleanPath(path.substr(0, slash == 0 ? 1 : slash));
}

Error syncDir(const std::string& dir) {
  NEVRIK_TRY(faults::Interrupt(faults::Step::kDirFsync, dir));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir, errno, dir);
  Error err;
  if (::fsync(fd) != 0) err = SysError("sync " + dir, errno, dir);
  if (::close(fd) != 0 && err.ok()) err = SysError("close " + dir, errno, dir);
  return err;
}

namespace {

// The atomic write's steps from the write on, into tmp (made in path's
// directory): the pieces written after what it holds, flushed, closed,
// renamed over path and (flushDir) the directory flushed.  tmp is closed
// and its name removed on every way out.
Error finishTemp(const std::string& path, TempFile tmp, std::span<const std::string_view> pieces, bool flushDir) {
  const std::string dir = dirOf(path);
  bool open = true, named = true;
  Error err = [&]() -> Error {
    NEVRIK_TRY(faults::Interrupt(faults::Step::kWrite, tmp.path));
    for (std::string_view piece : pieces) NEVRIK_TRY(writeAll(tmp.fd, piece, tmp.path));
    NEVRIK_TRY(faults::Interrupt(faults::Step::kFsync, tmp.path));
    // The data and the size it needs are all a reader needs of the file.
    if (::fdatasync(tmp.fd) != 0) return SysError("sync " + tmp.path, errno, tmp.path);
    open = false;
    if (::close(tmp.fd) != 0) return SysError("close " + tmp.path, errno, tmp.path);
    NEVRIK_TRY(faults::Interrupt(faults::Step::kRename, path));
    if (::rename(tmp.path.c_str(), path.c_str()) != 0)
      return SysError("rename " + tmp.path + " " + path, errno, path);
    named = false;
    return flushDir ? syncDir(dir) : Error();
  }();
  if (open) ::close(tmp.fd);
  if (named) ::unlink(tmp.path.c_str());
  return err;
}

Error writeTemp(const std::string& path, std::span<const std::string_view> pieces, TempMaker maker, bool flushDir) {
  Result<TempFile> made = maker(dirOf(path));
  if (!made.ok()) return made.error();
  return finishTemp(path, std::move(*made), pieces, flushDir);
}

}  // namespace

Ahead::Ahead(Ahead&& o) noexcept
    : tmp_(std::exchange(o.tmp_, TempFile{})), dir_(std::move(o.dir_)), size_(std::exchange(o.size_, 0)) {}

Ahead& Ahead::operator=(Ahead&& o) noexcept {
  if (this != &o) {
    Ahead gone(std::move(*this));
    tmp_ = std::exchange(o.tmp_, TempFile{});
    dir_ = std::move(o.dir_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Ahead::~Ahead() {
  if (tmp_.fd < 0) return;
  ::close(tmp_.fd);
  ::unlink(tmp_.path.c_str());
}

Result<Ahead> Ahead::Write(const std::string& dir, std::span<const std::string_view> pieces,
                           const std::function<void()>& written) {
  Result<TempFile> made = NewPrivateTemp(dir);
  if (!made.ok()) return made.error();
  Ahead a;
  a.tmp_ = std::move(*made);
  a.dir_ = dir;
  for (std::string_view piece : pieces) {
    NEVRIK_TRY(writeAll(a.tmp_.fd, piece, a.tmp_.path));
    a.size_ += piece.size();
  }
  if (written) written();
  if (::fdatasync(a.tmp_.fd) != 0) {
    return SysError("sync " + a.tmp_.path, errno, a.tmp_.path);
  }
  return a;
}

Error writeFile(const std::string& path, Ahead ahead, std::span<const std::string_view> rest) {
  if (ahead.empty() || dirOf(path) != ahead.dir_) return Error::New("the file written ahead is not in " + dirOf(path));
  return finishTemp(path, std::exchange(ahead.tmp_, TempFile{}), rest, true);
}

Error writeNoDirSync(const std::string& path, Ahead ahead) {
  if (ahead.empty() || dirOf(path) != ahead.dir_) return Error::New("the file written ahead is not in " + dirOf(path));
  return finishTemp(path, std::exchange(ahead.tmp_, TempFile{}), {}, false);
}

Error writeWith(const std::string& path, std::string_view data, TempMaker maker) {
  return writeTemp(path, {&data, 1}, maker, true);
}

Error writeNoDirSync(const std::string& path, std::string_view data, TempMaker maker) {
  return writeTemp(path, {&data, 1}, maker, false);
}

Error writeFile(const std::string& path, std::string_view data) { return writeWith(path, data, NewPrivateTemp); }
Error writeFile(const std::string& path, std::span<const std::string_view> pieces) {
  return writeTemp(path, pieces, NewPrivateTemp, true);
}
Error writeKey(const std::string& path, std::string_view data) { return writeWith(path, data, newKeyTemp); }

Error makeDir(const std::string& path) {
  // Walk up to the first place that exists, collecting what is missing.
  std::vector<std::string> missing;
  std::string p = cleanPath(path);
  for (;;) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (missing.empty() && !S_ISDIR(st.st_mode)) return SysError("mkdir " + p, ENOTDIR, p);
      break;
    }
    if (errno != ENOENT) return SysError("stat " + p, errno, p);
    // A link to nothing is there, and no mkdir makes it: say so, as the
    // bare "No such file" of the stat that follows it would not.
    if (struct stat l{}; ::lstat(p.c_str(), &l) == 0 && S_ISLNK(l.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
      return Reworded(p + " is a symbolic link to " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") +
                          ", which does not exist: make that directory, or point the link elsewhere",
                      SysError("stat " + p, ENOENT, p));
    }
    missing.push_back(p);
    std::string up = dirOf(p);
    if (up == p) break;  // the root, or "." itself, is missing
    p = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& d = *it;
    NEVRIK_TRY(faults::Interrupt(faults::Step::kMakeDir, d));
    int rc;
    do {
      rc = ::mkdir(d.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno != EEXIST) return SysError("mkdir " + d, errno, d);
      // Another process made it meanwhile; it is theirs to have made right.
      struct stat st{};
      if (::stat(d.c_str(), &st) != 0) return SysError("stat " + d, errno, d);
      if (!S_ISDIR(st.st_mode)) return SysError("mkdir " + d, ENOTDIR, d);
      continue;
    }
    // The umask may have taken bits away; 0700 is what is wanted, exactly.
    if (::chmod(d.c_str(), 0700) != 0) return Wrap(d + ", made its owner's alone", SysError("chmod " + d, errno, d));
    NEVRIK_TRY(syncDir(dirOf(d)));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

Result<bool> present(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("lstat " + path, errno, path);
}

Error removeIfExists(const std::string& path, Removals* pending) {
  NEVRIK_TRY(faults::Interrupt(faults::Step::kRemove, path));
  if (::unlink(path.c_str()) == 0) {
    if (pending != nullptr) {
      std::string dir = dirOf(path);
      auto& dirs = pending->dirs_;
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
    return {};
  }
  if (errno == ENOENT) return {};
  return SysError("remove " + path, errno, path);
}

Error Removals::flush() {
  Error first;
  for (const std::string& dir : dirs_) {
    Error e = syncDir(dir);
    if (first.ok()) first = std::move(e);
  }
  dirs_.clear();
  return first;
}

// The matcher.  A pattern is read into tokens once; matching is the
// classic single-star backtrack (only the last "*" is ever retried), which
// no pattern can drive past O(pattern x name).
namespace {

struct Range {
  char32_t lo, hi;
};
struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind;
  char32_t rune = 0;
  bool negated = false;
  std::vector<Range> ranges;
};

// One character of a class, with "\" escapes; "-" and "]" must be escaped
// where they are meant as characters.
bool takeChar(std::string_view* p, char32_t* out) {
  if (p->empty()) return false;
  if ((*p)[0] == '-' || (*p)[0] == ']') return false;
  if ((*p)[0] == '\\') {
    p->remove_prefix(1);
    if (p->empty()) return false;
  }
  DecodedRune r = DecodeRune(*p);
  *out = r.rune;
  p->remove_prefix(r.width);
  return true;
}

Result<std::vector<Token>> parsePattern(std::string_view p) {
  std::vector<Token> out;
  while (!p.empty()) {
    Token t{};
    char c = p[0];
    if (c == '*') {
      p.remove_prefix(1);
      // A run of stars is one star.
      if (out.empty() || out.back().kind != Token::kStar) out.push_back(Token{Token::kStar, 0, false, {}});
      continue;
    }
    if (c == '?') {
      p.remove_prefix(1);
      out.push_back(Token{Token::kAny, 0, false, {}});
      continue;
    }
    if (c == '[') {
      p.remove_prefix(1);
      t.kind = Token::kClass;
      if (!p.empty() && p[0] == '^') {
        t.negated = true;
        p.remove_prefix(1);
      }
      for (;;) {
        if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
          p.remove_prefix(1);
          break;
        }
        Range r{};
        if (!takeChar(&p, &r.lo)) return Error(ErrBadPattern);
        r.hi = r.lo;
        if (!p.empty() && p[0] == '-') {
          p.remove_prefix(1);
          if (!takeChar(&p, &r.hi)) return Error(ErrBadPattern);
        }
        t.ranges.push_back(r);
      }
      out.push_back(std::move(t));
      continue;
    }
    // A literal is one byte, compared as a byte: names need not be UTF-8.
    t.kind = Token::kLiteral;
    if (c == '\\') {
      p.remove_prefix(1);
      if (p.empty()) return Error(ErrBadPattern);
    }
    t.rune = static_cast<uint8_t>(p[0]);
    p.remove_prefix(1);
    out.push_back(std::move(t));
  }
  return out;
}

bool tokenMatches(const Token& t, char32_t r) {
  switch (t.kind) {
    case Token::kLiteral: return t.rune == r;
    case Token::kAny: return r != '/';
    case Token::kClass: {
      bool in = false;
      for (const Range& range : t.ranges) in = in || (range.lo <= r && r <= range.hi);
      return in != t.negated && r != '/';
    }
    case Token::kStar: return false;
  }
  return false;
}

// The character of name at j: an ASCII byte as itself, else decoded.
DecodedRune runeAt(std::string_view name, size_t j) {
  const auto c = static_cast<unsigned char>(name[j]);
  if (c < 0x80) return {c, 1};
  return DecodeRune(name.substr(j));
}

bool matchTokens(const std::vector<Token>& tokens, std::string_view name) {
  // "*" and then literals only ("*.json"), the folders' listings: the star
  // takes any run without "/", and a run of characters ends where the
  // literals begin when the first is ASCII, which no rune continues into.
  if (tokens.size() >= 2 && tokens[0].kind == Token::kStar && tokens[1].rune < 0x80 &&
      std::all_of(tokens.begin() + 1, tokens.end(), [](const Token& t) { return t.kind == Token::kLiteral; })) {
    const size_t n = tokens.size() - 1;
    if (name.size() < n) return false;
    const size_t from = name.size() - n;
    for (size_t k = 0; k < n; ++k) {
      if (static_cast<uint8_t>(name[from + k]) != tokens[k + 1].rune) return false;
    }
    return name.substr(0, from).find('/') == std::string_view::npos;
  }
  size_t i = 0, j = 0;
  size_t star = SIZE_MAX, star_j = 0;
  while (j < name.size()) {
    if (i < tokens.size() && tokens[i].kind == Token::kStar) {
      star = i++;
      star_j = j;
      continue;
    }
    if (i < tokens.size()) {
      const Token& t = tokens[i];
      DecodedRune r = t.kind == Token::kLiteral ? DecodedRune{static_cast<uint8_t>(name[j]), 1} : runeAt(name, j);
      if (tokenMatches(t, r.rune)) {
        i++;
        j += r.width;
        continue;
      }
    }
    // Let the last star take one more character, unless it would take a "/".
    if (star != SIZE_MAX) {
      DecodedRune s = runeAt(name, star_j);
      if (s.rune != '/') {
        star_j += s.width;
        j = star_j;
        i = star + 1;
        continue;
      }
    }
    return false;
  }
  while (i < tokens.size() && tokens[i].kind == Token::kStar) i++;
  return i == tokens.size();
}

}  // namespace

Error checkPattern(std::string_view pattern) {
  auto tokens = parsePattern(pattern);
  return tokens.ok() ? Error() : tokens.error();
}

Result<bool> matchName(std::string_view pattern, std::string_view name) {
  auto tokens = parsePattern(pattern);
  if (!tokens.ok()) return tokens.error();
  return matchTokens(*tokens, name);
}

namespace {

// Reads the pattern's directory once, calling each(name) for every name
// its last element matches and temp(name) for every name of a temporary
// file (when given), in the directory's order; a missing directory has
// none.  *dir_part is the pattern's directory as given, with its "/", or
// "".
template <class Each, class Temp>
Error scanMatching(std::string_view pattern, std::string* dir_part, Each each, Temp temp) {
  const size_t slash = pattern.rfind('/');
  *dir_part = slash == std::string_view::npos ? std::string() : std::string(pattern.substr(0, slash + 1));
  const std::string_view rest = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  auto tokens = parsePattern(rest);
  if (!tokens.ok()) return tokens.error();

  const std::string dir = dir_part->empty() ? "." : *dir_part;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return SysError("open " + dir, errno, dir);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return SysError("open " + dir, e, dir);
  }
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return SysError("readdir " + dir, e, dir);
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (matchTokens(*tokens, name)) each(name);
    if (isTempName(name)) temp(name);
  }
  ::closedir(d);
  return {};
}

// The paths of dir_part's temporary files among names (in name order)
// that are regular files last changed kStaleTemp or more ago.
std::vector<std::string> staleAmong(const std::string& dir_part, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  const time_t before = ::time(nullptr) - std::chrono::seconds(kStaleTemp).count();
  std::vector<std::string> stale;
  for (const std::string& n : names) {
    std::string path = dir_part.empty() ? n : joinPath({dir_part, n});
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime <= before) stale.push_back(std::move(path));
  }
  return stale;
}

}  // namespace

Result<std::vector<std::string>> matching(std::string_view pattern) {
  std::string dir_part;
  std::vector<std::string> names;
  NEVRIK_TRY(scanMatching(
      pattern, &dir_part, [&](std::string_view name) { names.emplace_back(name); }, [](std::string_view) {}));
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  // filepath.Join of the directory part and the name.
  for (const std::string& n : names) out.push_back(dir_part.empty() ? n : joinPath({dir_part, n}));
  return out;
}

Result<uint64_t> countMatching(std::string_view pattern) {
  std::string dir_part;
  uint64_t n = 0;
  NEVRIK_TRY(scanMatching(pattern, &dir_part, [&](std::string_view) { n++; }, [](std::string_view) {}));
  return n;
}

Result<uint64_t> countMatching(std::string_view pattern, std::vector<std::string>* stale) {
  std::string dir_part;
  uint64_t n = 0;
  std::vector<std::string> temps;
  NEVRIK_TRY(scanMatching(
      pattern, &dir_part, [&](std::string_view) { n++; }, [&](std::string_view name) { temps.emplace_back(name); }));
  *stale = staleAmong(dir_part, std::move(temps));
  return n;
}

Result<std::vector<std::string>> staleTemps(const std::string& dir) {
  std::string dir_part;
  std::vector<std::string> temps;
  NEVRIK_TRY(scanMatching(
      dir + "/", &dir_part, [](std::string_view) {}, [&](std::string_view name) { temps.emplace_back(name); }));
  return staleAmong(dir_part, std::move(temps));
}

}  // namespace nevrik::client
