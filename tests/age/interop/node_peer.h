// The npm package age-encryption as a peer: installed from the committed lock
// file into the build tree on first use, then run through age.mjs.
#ifndef NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_
#define NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace nevrik::age::interop {

struct RunResult {
  int status = -1;  // the exit status, or -1 when it did not exit
  std::string out;
};

inline RunResult Run(const std::string& command) {
  RunResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// Single-quoted for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class NodePeer {
 public:
  // The folder of the installed package; empty with *why set when node or
  // npm is missing or the install failed.
  static std::filesystem::path Install(std::string* why) {
    namespace fs = std::filesystem;
    if (Run("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1").status != 0) {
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
      RunResult r = Run("npm ci --prefix " + Quote(dir.string()) +
                        " --no-audit --no-fund --loglevel=error 2>&1");
      if (r.status != 0) {
        *why = "npm ci failed: " + r.out;
        return {};
      }
    }
    return dir;
  }

  explicit NodePeer(std::filesystem::path dir) : dir_(std::move(dir)) {}

  RunResult operator()(const std::string& args) const {
    return Run("node " + Quote((dir_ / "age.mjs").string()) + " " + args + " 2>&1");
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace nevrik::age::interop

#endif  // NEVRIK_TESTS_AGE_INTEROP_NODE_PEER_H_
