// The records of callbacks owed by the follow loop.  With a callback
// program, every message landed in inbox/ is owed its callback until the
// handler has finished with it; the debt is written in the same update
// that records the message as seen, so a process killed between the
// landing and the callback still owes it.
//
//   owed   <8-byte big-endian sequence, from 1>   <message id>
#ifndef NEVRIK_CLIENT_FOLLOW_H_
#define NEVRIK_CLIENT_FOLLOW_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace nevrik::client {

class Store;

inline constexpr std::string_view kOwedBucket = "owed";

// Inside an open update: appends an owed record for the message id and
// returns its key, which the delivery keeps.
Result<std::string> owe(Store& s, std::string_view id);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_FOLLOW_H_
