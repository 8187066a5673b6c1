// The npm package age-encryption as a peer: installed from the committed lock
// file into the build tree on first use, then run through age.mjs.
#ifndef NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_
#define NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
    for (const char* f : {"package.json", "package-lock.json", "age.mjs"}) {
      fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing);
    }
    if (!fs::exists(dir / "node_modules/age-encryption/package.json")) {
      RunResult r = RunCommand("npm ci --prefix " + ShellQuote(dir.string()) +
                        " --no-audit --no-fund --loglevel=error 2>&1");
      if (r.status != 0) {
        *why = "npm ci failed: " + r.output;
        return {};
      }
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
