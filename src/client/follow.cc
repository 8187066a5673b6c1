#include "client/follow.h"

#include "client/store.h"

namespace nevrik::client {

Result<std::string> owe(Store& s, std::string_view id) {
  Result<uint64_t> n = s.next(kOwedBucket);
  if (!n.ok()) return n.error();
  std::string key = serialKey(*n);
  if (Error e = s.put(kOwedBucket, key, id); !e.ok()) return e;
  return key;
}

}  // namespace nevrik::client
