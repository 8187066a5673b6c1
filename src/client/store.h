// The state file's records as the library's code sees them: one
// transaction of the state store, or none (the empty state, in which every
// read finds nothing).  Every bucket is at the top level; keys and values
// are bytes.
//
//   Error e = m.update([&](Store& s) -> Error {
//     return s.put("box", "serial", serialKey(n));
//   });
//
// Mailbox::view and Mailbox::update (store.cc) decide which transaction a
// function runs in: inside a lock wrapper they reuse its open store and any
// transaction in progress.
#ifndef NEVRIK_CLIENT_STORE_H_
#define NEVRIK_CLIENT_STORE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "store/store.h"

namespace nevrik::client {

class Store {
 public:
  Store() = default;  // the empty state
  explicit Store(store::Tx* tx) : tx_(tx) {}

  // A copy of the value; none when there is no transaction, bucket or key.
  // A key stored with an empty value gives an empty value, present.
  std::optional<std::string> get(std::string_view bucket, std::string_view key) const;
  // Creates the bucket when missing.  Only inside update.
  Error put(std::string_view bucket, std::string_view key, std::string_view value);
  // A missing bucket or key is no error.  Only inside update.
  Error del(std::string_view bucket, std::string_view key);
  // Copies every pair first, then calls f in key order, stopping at its
  // first error, so that f may change the bucket.  A nested bucket's value
  // is none.  A missing bucket, or no transaction, calls nothing.
  Error each(std::string_view bucket,
             const std::function<Error(std::string_view key, std::optional<std::string_view> value)>& f) const;
  // The bucket's sequence, incremented and stored, the bucket made when
  // missing; the first is 1.  Only inside update.
  Result<uint64_t> next(std::string_view bucket);

  bool writable() const { return tx_ != nullptr && tx_->writable(); }

 private:
  store::Tx* tx_ = nullptr;
};

// A serial or sequence number as a key: 8 bytes, big-endian.
std::string serialKey(uint64_t n);
// The number of an 8-byte key; any other length is refused.
Result<uint64_t> keySerial(std::string_view key);

// Written outside a write lock.
const Error& ErrUnlockedWrite();

// The state file's opening function: the store's flags less O_CREAT, so a
// missing file stays missing (ENOENT); an empty file is ErrStateEmpty(),
// and anything but a regular file (a FIFO, which would stall a reader's
// open) fails with EINVAL.
Result<int> openWhole(const std::string& name, int flags, mode_t mode);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_STORE_H_
