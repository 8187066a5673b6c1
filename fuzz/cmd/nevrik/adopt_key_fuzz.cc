// Any bytes on standard input as an adopt key: nothing may crash, a key is
// taken exactly when the bytes less one LF, then one CR, have the key's
// form, and a refusal's words are the fixed ones, whatever was read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cmd/nevrik/account.h"
#include "protocol/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  // Through a descriptor, so that the read's bound is part of the run.
  static const int fd = memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  Result<crypto::SecretBuffer> key = cmd::adoptKey(Context::Background(), fd);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const bool form = size <= protocol::kMaxAdoptKey + 3 && protocol::IsAdoptKey(text);
  if (key.ok() != form) std::abort();
  if (key.ok() && AsText(key->span()) != text) std::abort();
  if (!key.ok()) {
    if (!Is(key.error(), cmd::ErrNotAdoptKey)) std::abort();
    // The words are fixed, so nothing read can be in them.
    static const std::string fixed = "stdin does not hold an adopt key, one line of \"" +
                                     std::string(protocol::kAdoptKeyPrefix) +
                                     "\" and base64url: nothing is sent, and what was read is not shown";
    if (key.error().message() != fixed) std::abort();
  }
  return 0;
}
