// Network filesystems: the base directory must not lie on one, because the
// mailbox's lock is a flock(2), which such filesystems do not keep between
// machines.
#ifndef NEVRIK_CLIENT_NETFS_H_
#define NEVRIK_CLIENT_NETFS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nevrik::client {

struct NetworkFilesystem {
  uint32_t type;  // the low 32 bits of statfs(2)'s f_type
  std::string_view name;
};

// The 15 filesystem types that count as network filesystems.
std::span<const NetworkFilesystem> networkFilesystems();

// The name of a network filesystem type, empty for any other.  Only the low
// 32 bits count: f_type is a signed word, and a type such as cifs's
// 0xFF534D42 comes back sign-extended on 64-bit systems.
std::string_view networkFilesystemName(uint64_t f_type);

// statfs(2) as the network check calls it: 0 and the type, or -1 and errno.
using StatfsFunction = int (*)(const char* path, uint64_t* f_type);
// Tests replace the call (nullptr restores statfs(2)).
void setStatfsForTest(StatfsFunction fn);
int callStatfs(const char* path, uint64_t* f_type);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_NETFS_H_
