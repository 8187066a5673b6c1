// The one-pass check of a kept line, for the kept folders' readers and
// their tests; not for other modules.
//
// A kept line is keptLineOf of an envelope, so it has exactly one form:
//
//   {"v":1,"from":"<address>","to":"<address>","sent_at":"<stamp>",
//    "msg_id":"<uuid>","body":<value>[,"subject":<text>]
//    [,"in_reply_to":<text>][,"supersedes":<text>]}
//
// with no white space outside the body, each optional member only when its
// text is not empty, and each text written as the envelope's writer and
// then escapeUnseen write it: " \ and the controls escaped (\b \t \n \f \r
// where they have a short form, else \u00xx), the unseen runes as \u and
// lowercase hex (a UTF-16 pair above U+FFFF), every other rune as itself.
// The body is kept as it came, so it is any value the strict reader takes
// (its own white space included, CR and LF not) that holds no unseen rune
// unescaped.  keptForm checks exactly that as it reads, and so takes
// exactly the lines that the strict reader opens as an envelope to the
// mailbox and that write back to the same bytes.
#ifndef NEVRIK_CLIENT_KEPT_INTERNAL_H_
#define NEVRIK_CLIENT_KEPT_INTERNAL_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/kept.h"
#include "protocol/address.h"

namespace nevrik::client {

// Where the members of data stand when it is a kept line of a message to
// the address whose text is `to`; none when it is not.  from is set to
// the line's sender and sent to its sent_at in Unix seconds.
std::optional<KeptSpans> keptForm(std::string_view data, std::string_view to, protocol::Address* from,
                                  int64_t* sent);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_KEPT_INTERNAL_H_
