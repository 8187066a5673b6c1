// A fuzz target's mailbox directory: made once per process and removed
// when the process exits, so that runs leave nothing in /tmp or /dev/shm.
// A crash leaves it, beside its crash input.
#ifndef NEVRIK_FUZZ_CLIENT_SCRATCH_H_
#define NEVRIK_FUZZ_CLIENT_SCRATCH_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nevrik::fuzz {

// mkdtemp of "<prefix>XXXXXX" in /dev/shm when memory is asked for and it
// can be had (every input of such a target flushes), else in /tmp.
inline std::string ScratchDir(const std::string& name, bool memory = false) {
  static std::string made;
  if (!made.empty()) std::abort();  // one per process
  for (const char* at : {"/dev/shm/", "/tmp/"}) {
    if (!memory && std::string(at) == "/dev/shm/") continue;
    std::string tmpl = std::string(at) + "nevrik-" + name + "-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      made = tmpl;
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
      });
      return made;
    }
  }
  std::abort();
}

}  // namespace nevrik::fuzz

#endif  // NEVRIK_FUZZ_CLIENT_SCRATCH_H_
