// Plain file work of the mailbox: private directories, atomic writes,
// directory flushes, the shell-style listing of a directory, and the small
// existence tests the other files share.  Nothing here is cached; every
// call works on the calling thread.  Failures of system calls are
// SysError values, so callers tell ENOENT from EACCES with IsErrno.
#ifndef NEVRIK_CLIENT_FILES_H_
#define NEVRIK_CLIENT_FILES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nevrik::client {

// A temporary file made for an atomic write: an open descriptor (read and
// write, O_CLOEXEC) and its path, to be closed and removed by the caller.
struct TempFile {
  int fd = -1;
  std::string path;
};

// Makes a temporary file in a directory.
using TempMaker = Result<TempFile> (*)(const std::string& dir);

// Each makes, exclusively, a new file in dir named ".tmp-" and a random
// suffix, mode 0600, open for reading and writing; a name that exists
// already is tried again with another suffix.  NewPrivateTemp is for
// private files that are not keys (the command line writes its config
// file with it), newKeyTemp for key files and the ticket file.
Result<TempFile> NewPrivateTemp(const std::string& dir);
Result<TempFile> newKeyTemp(const std::string& dir);

// A temporary file of the makers above ("." "tmp-" and 16 lowercase hex
// digits) untouched for this long was left by a write that was stopped: no
// write of this program takes so long, so none still running is taken.
inline constexpr std::chrono::minutes kStaleTemp{5};
// The regular files of dir with such a name, last changed kStaleTemp or
// more ago by the system's clock; a missing directory has none.
Result<std::vector<std::string>> staleTemps(const std::string& dir);
// Removes staleTemps(dir), each as far as it goes: what stays is for the
// status report to count, never a failure of the writer that swept.
void sweepTemps(const std::string& dir);

// The atomic write: a temporary file in path's directory, written whole,
// flushed, closed and renamed over path, then the directory flushed.  A
// reader sees either the old file or the whole new one; a failure leaves
// the old file and no temporary name behind.
Error writeWith(const std::string& path, std::string_view data, TempMaker maker);
// writeWith without the directory flush: the data is on the disk, the name
// not yet.  For a writer of many files in one directory, which flushes it
// once (syncDir) before anything relies on any of the names.
Error writeNoDirSync(const std::string& path, std::string_view data, TempMaker maker);
Error writeFile(const std::string& path, std::string_view data);  // with NewPrivateTemp
// writeFile of the pieces one after another, each from where it lies.
Error writeFile(const std::string& path, std::span<const std::string_view> pieces);
Error writeKey(const std::string& path, std::string_view data);   // with newKeyTemp

// The first bytes of a writeFile made ahead of it, while the rest is not
// yet known: written into its temporary file (NewPrivateTemp) and flushed
// there, on a thread that waits for something else meanwhile (a request),
// so that the write's own flush has only the rest left once it comes.  The
// disk's flush takes time in step with the bytes it carries, and only a
// flush made ahead hides it: a writeback merely begun saved nothing.  It
// is not a durable step of its own: nothing is named, and the seam's steps
// all come in the writeFile that finishes it, as they would without it.
// An interruption leaves the temporary name to the sweep; one never
// finished is closed and removed when it goes.  Made on any thread; it
// touches nothing else.
class Ahead {
 public:
  Ahead() = default;
  Ahead(Ahead&& o) noexcept;
  Ahead& operator=(Ahead&& o) noexcept;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead();

  // pieces, one after another, into a new temporary file in dir, then
  // flushed; written, when given, is called between the two, once the
  // pieces are read no more (on a failure to write, not at all).
  static Result<Ahead> Write(const std::string& dir, std::span<const std::string_view> pieces,
                             const std::function<void()>& written = {});

  bool empty() const { return tmp_.fd < 0; }
  // The directory it lies in and the number of bytes it holds.
  const std::string& dir() const { return dir_; }
  uint64_t size() const { return size_; }

 private:
  friend Error writeFile(const std::string& path, Ahead ahead, std::span<const std::string_view> rest);
  friend Error writeNoDirSync(const std::string& path, Ahead ahead);
  TempFile tmp_;
  std::string dir_;
  uint64_t size_ = 0;
};
// writeFile of ahead's bytes and then rest: ahead, made in path's
// directory, is finished with rest written after its bytes, flushed and
// renamed over path, the directory flushed, each step behind the seam's
// call as in writeFile.
Error writeFile(const std::string& path, Ahead ahead, std::span<const std::string_view> rest);
// The same with nothing more to write and no directory flush, as
// writeNoDirSync.
Error writeNoDirSync(const std::string& path, Ahead ahead);

// Opens the directory, flushes it to disk and closes it: makes a creation,
// rename or link in it durable.  The first error is returned.
Error syncDir(const std::string& dir);

// Makes path and its missing parents, each mode 0700 and its parent
// flushed.  Existing directories are never changed; a path that exists and
// is not a directory fails (ENOTDIR).
Error makeDir(const std::string& path);

// The pattern is split at its last "/": the directory part (with that
// "/") is read, and each entry whose name matches the rest gives the
// directory part joined with the name, in name order.  A missing directory
// gives no paths; a malformed pattern fails before anything is read.
Result<std::vector<std::string>> matching(std::string_view pattern);
// The number of names matching would give, without their paths or order.
Result<uint64_t> countMatching(std::string_view pattern);
// The same, and from the same read of the directory what staleTemps would
// give of it: a folder of many files is listed once, not twice.
Result<uint64_t> countMatching(std::string_view pattern, std::vector<std::string>* stale);

// Shell-style matching of one name: "*" any run, "?" one character,
// "[...]" a class ("^" first negates; "a-z" ranges), "\" escapes the next
// character.  "?" and classes take one UTF-8 code point (an invalid byte is
// one); other characters compare byte for byte.  Time is at most the
// product of the two lengths.
inline constexpr Sentinel ErrBadPattern{"syntax error in pattern"};
Error checkPattern(std::string_view pattern);
Result<bool> matchName(std::string_view pattern, std::string_view name);

// The path (links followed) can be examined and its size is above 0.
bool exists(const std::string& path);
// The path itself exists (a dangling link counts); missing is false.
Result<bool> present(const std::string& path);
// Directories in which a removal took place that is not yet on disk.  A
// removal is durable only once its directory is flushed; a caller whose
// later durable step relies on removals (a record that says a file is
// gone, say) collects them here and flushes each directory once, before
// that step.  A directory where nothing was removed costs no flush.
class Removals {
 public:
  Removals() = default;
  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;
  // Flushes each directory collected, once, and forgets them; the first
  // error is returned.
  Error flush();

 private:
  friend Error removeIfExists(const std::string& path, Removals* pending);
  std::vector<std::string> dirs_;
};

// Removes path; a missing file is no error.  A removal that took place adds
// path's directory to pending, when given.
Error removeIfExists(const std::string& path, Removals* pending = nullptr);

// The directory part of path as filepath.Dir gives it: "." when path has
// no "/", "/" for a file in the root.
std::string dirOf(std::string_view path);
// The platform's path join: the elements joined by "/" and cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);
// Lexical cleaning: repeated "/" and "." removed, ".." resolved textually.
std::string cleanPath(std::string_view path);
// The same for a path built just now: a clean one is given back without a copy.
std::string cleanPath(std::string&& path);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_FILES_H_
