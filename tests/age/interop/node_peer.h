// The npm package age-encryption as a peer: installed from the committed lock
// file into the build tree on first use, then run through age.mjs.  Test
// programs that ctest runs side by side may each be the first: the install
// is made under an exclusive lock on a file beside it, and counts only
// once its marker is written after npm ci succeeded, so that no program
// runs the peer from a tree another is still making (or one an install cut
// short left).
#ifndef NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_
#define NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fd.h"
#include "support/testing.h"

namespace nevrik::age::interop {

using nevrik::testing::RunCommand;
using nevrik::testing::RunResult;
using nevrik::testing::ShellQuote;

class NodePeer {
 public:
  // The folder of the installed package; empty with *why set when node or
  // npm is missing or the install failed.
  static std::filesystem::path Install(std::string* why) {
    namespace fs = std::filesystem;
    if (RunCommand("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1").status != 0) {
      *why = "node and npm are not installed (scripts/setup.sh installs them)";
      return {};
    }
    fs::path src = fs::path(NEVRIK_SOURCE_DIR) / "tests/age/interop";
    fs::path dir = fs::path(NEVRIK_BINARY_DIR) / "age-interop";
    fs::create_directories(dir);
    const Fd lock(::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
      *why = "the install's lock file could not be taken";
      return {};
    }
    // Each file replaced whole, by a rename: another program may be reading
    // age.mjs as it starts the peer.
    for (const char* f : {"package.json", "package-lock.json", "age.mjs"}) {
      const fs::path made = dir / (std::string(f) + ".new");
      fs::copy_file(src / f, made, fs::copy_options::overwrite_existing);
      fs::rename(made, dir / f);
    }
    const fs::path marker = dir / "node_modules/.nevrik-installed";
    if (fs::exists(marker)) return dir;
    RunResult r =
        RunCommand("npm ci --prefix " + ShellQuote(dir.string()) + " --no-audit --no-fund --loglevel=error 2>&1");
    if (r.status != 0) {
      *why = "npm ci failed: " + r.output;
      return {};
    }
    if (FILE* f = std::fopen(marker.c_str(), "w"); f == nullptr || std::fclose(f) != 0) {
      *why = "the install's marker could not be written";
      return {};
    }
    return dir;
  }

  explicit NodePeer(std::filesystem::path dir) : dir_(std::move(dir)) {}

  RunResult operator()(const std::string& args) const {
    return RunCommand("node " + ShellQuote((dir_ / "age.mjs").string()) + " " + args + " 2>&1");
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace nevrik::age::interop

#endif  // NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_
