// The store's failures, tested with Is.  Apart from store.h so that the
// store's own lower files name them without including its public face.
#ifndef NEVRIK_STORE_ERRORS_H_
#define NEVRIK_STORE_ERRORS_H_

#include "base/error.h"

namespace nevrik::store {

// The file lock was not had within the time-out.
inline constexpr Sentinel ErrTimeout{"timed out waiting for the file lock"};
// Neither meta page is valid: the file is no store, or both copies are lost.
inline constexpr Sentinel ErrInvalid{"the state file has no valid meta page"};
// A page or element points outside the file or its page, or is of the wrong kind.
inline constexpr Sentinel ErrCorrupt{"the state file is damaged"};
inline constexpr Sentinel ErrReadOnly{"the store is open read-only"};
inline constexpr Sentinel ErrTxNotWritable{"the transaction is read-only"};
// Closed, or closed itself after a failed write or flush.
inline constexpr Sentinel ErrClosed{"the store is closed"};
inline constexpr Sentinel ErrBucketNotFound{"no such bucket"};
inline constexpr Sentinel ErrBucketExists{"the bucket already exists"};
inline constexpr Sentinel ErrBucketNameRequired{"a bucket needs a name"};
inline constexpr Sentinel ErrKeyRequired{"a key must not be empty"};
inline constexpr Sentinel ErrKeyTooLarge{"the key is too large"};
inline constexpr Sentinel ErrValueTooLarge{"the value is too large"};
// A plain value where a bucket is asked for, or a nested bucket where a value is.
inline constexpr Sentinel ErrIncompatibleValue{"the key holds another kind of value"};
inline constexpr Sentinel ErrSequenceOverflow{"the bucket's sequence is at its end"};

}  // namespace nevrik::store

#endif  // NEVRIK_STORE_ERRORS_H_
