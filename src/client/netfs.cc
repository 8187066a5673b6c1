/*
 * Recognises network filesystems by a linear search of a fixed table, and makes the statfs call
 * through a replaceable pointer, so that tests can supply a type without such a mount.
 */
#include "client/netfs.h"

#include <sys/vfs.h>

#include <array>
#include <atomic>

namespace nevrik::client {
namespace {

// A row fewer than the count would leave an entry of type 0 with an empty name.
constexpr std::array<NetworkFilesystem, 15> kNetworkFilesystems{{
    {0x6969, "nfs"},
    {0x517B, "smb"},
    {0xFE534D42, "smb2"},
    {0xFF534D42, "cifs"},
    {0x5346414F, "afs"},
    {0x6B414653, "kafs"},
    {0x01021997, "9p"},
    {0x73757245, "coda"},
    {0x564C, "ncp"},
    {0x19830326, "beegfs"},
    {0xAAD7AAEA, "panfs"},
    {0xBEEFDEAD, "snfs"},
    {0x00C36400, "ceph"},
    {0x47504653, "gpfs"},
    {0x0BD00BD0, "lustre"},
}};

// On failure *f_type is left unwritten.
int systemStatfs(const char* path, uint64_t* f_type) {
  struct statfs st{};
  if (::statfs(path, &st) != 0) return -1;
  // f_type is a signed word: keep its bits as they are.
  *f_type = static_cast<uint64_t>(st.f_type);
  return 0;
}

std::atomic<StatfsFunction> statfsFn{systemStatfs};

}  // namespace

std::span<const NetworkFilesystem> networkFilesystems() { return kNetworkFilesystems; }

std::string_view networkFilesystemName(uint64_t f_type) {
  // 0xFFFFFFFFFF534D42 becomes 0xFF534D42 and matches cifs; compared uncut, it would match no row.
  const auto low = static_cast<uint32_t>(f_type & 0xFFFFFFFFu);
  for (const NetworkFilesystem& fs : kNetworkFilesystems)
    if (fs.type == low) return fs.name;
  return {};
}

// Null is never stored, because callStatfs calls the pointer unchecked.
void setStatfsForTest(StatfsFunction fn) { statfsFn.store(fn != nullptr ? fn : systemStatfs); }

int callStatfs(const char* path, uint64_t* f_type) { return statfsFn.load()(path, f_type); }

}  // namespace nevrik::client
