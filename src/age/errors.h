// The failures of the age format, one sentinel per class, so that callers
// (and the test vectors' classes) tell them apart with Is().
#ifndef NEVRIK_AGE_ERRORS_H_
#define NEVRIK_AGE_ERRORS_H_

#include "base/error.h"

namespace nevrik::age {

// The header does not parse, or a stanza addressed to one of the given
// identities is malformed (a bad share, a wrong body length, ...).
inline constexpr Sentinel ErrHeader{"malformed age header"};
// The header parsed and a file key was found, but the header's MAC is wrong.
inline constexpr Sentinel ErrHeaderMac{"the age header's MAC does not verify"};
// A payload chunk failed to authenticate, or the payload is truncated or
// has trailing data.  Chunks before the failure may have been released.
inline constexpr Sentinel ErrPayload{"the age payload is corrupted or truncated"};
// The header parsed, but none of the given identities could open any stanza.
inline constexpr Sentinel ErrNoIdentityMatched{"no identity matched any of the file's recipients"};
// What Identity::Unwrap answers for stanzas that are not for it.
inline constexpr Sentinel ErrIncorrectIdentity{"the stanzas are not for this identity"};

inline constexpr Sentinel ErrBadRecipient{"not a valid age recipient"};
inline constexpr Sentinel ErrBadIdentity{"not a valid age identity"};
// Wrapping a file key to a recipient failed (its key yields a zero secret).
inline constexpr Sentinel ErrWrap{"the file key cannot be wrapped to the recipient"};

}  // namespace nevrik::age

#endif  // NEVRIK_AGE_ERRORS_H_
