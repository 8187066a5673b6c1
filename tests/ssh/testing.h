// Helpers for the ssh tests: hex fixtures, a temporary directory, and
// running ssh-keygen there.
#ifndef NEVRIK_TESTS_SSH_TESTING_H_
#define NEVRIK_TESTS_SSH_TESTING_H_

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace nevrik::ssh::testing {

inline Buffer Hex(std::string_view hex) {
  Buffer out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  if (!HexDecode(digits, &out)) std::abort();
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nevrik-ssh-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(std::string_view name) const { return (path_ / name).string(); }

  // Runs a shell command inside the directory; its exit status, with
  // standard output and error in *output.
  int Run(const std::string& command, std::string* output = nullptr) const {
    std::string full = "cd '" + path_.string() + "' && TZ=UTC " + command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Read(std::string_view name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(std::string_view name, std::string_view data) const {
    std::ofstream out(File(name), std::ios::binary);
    out << data;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace nevrik::ssh::testing

#endif  // NEVRIK_TESTS_SSH_TESTING_H_
