// Any bytes on standard input as an adopt key: nothing may crash, a key is
// taken exactly when the bytes less one LF, then one CR, have the key's
// form, and a refusal's words hold nothing of what was read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "cmd/nevrik/account.h"
#include "protocol/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  // Through a descriptor, so that the read's bound is part of the run.
  static const int fd = memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  Result<crypto::SecretBuffer> key = cmd::adoptKey(fd);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const bool form = size <= protocol::kMaxAdoptKey + 3 && protocol::IsAdoptKey(text);
  if (key.ok() != form) std::abort();
  if (key.ok() && AsText(key->span()) != text) std::abort();
  if (!key.ok()) {
    if (!Is(key.error(), cmd::ErrNotAdoptKey)) std::abort();
    const std::string words = key.error().message();
    // The words are fixed: a read text is in them only when it is in the
    // fixed words themselves.
    if (text.size() > 8 && words.find(text) != std::string::npos) std::abort();
  }
  return 0;
}
