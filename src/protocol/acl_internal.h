// The ACL's building blocks; not for other modules.
#ifndef NEVRIK_PROTOCOL_ACL_INTERNAL_H_
#define NEVRIK_PROTOCOL_ACL_INTERNAL_H_

#include "protocol/acl.h"
#include "protocol/address.h"

namespace nevrik::protocol {

// -1, 0 or 1 by the 48 bytes: the order of every sorted address list.
int compareAddresses(const Address& a, const Address& b);

// The open list: allow everyone, deny nobody.
ACL orOpen(const ACL* acl);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_ACL_INTERNAL_H_
