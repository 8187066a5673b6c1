// Running the real OpenSSH tools from tests: a private temporary directory,
// files in it, and commands run with their output captured.
#ifndef NEVRIK_TESTS_PROTOCOL_PEER_H_
#define NEVRIK_TESTS_PROTOCOL_PEER_H_

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nevrik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;     // the exit status, -1 when it did not exit
  std::string output;  // standard output and standard error together
};
// Runs a shell command line (with TZ=UTC); arguments must be quoted by the caller.
RunResult RunCommand(const std::string& command);

// Single-quotes a word for the shell.
std::string ShellQuote(std::string_view word);



inline TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nevrik-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

inline TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

inline void TempDir::Write(std::string_view name, std::string_view content) const {
  std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string TempDir::Read(std::string_view name) const {
  std::ifstream f(File(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

inline RunResult RunCommand(const std::string& command) {
  RunResult result;
  std::string line = "TZ=UTC " + command + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  int status = pclose(p);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace nevrik::testing

#endif  // NEVRIK_TESTS_PROTOCOL_PEER_H_
