// The aliases file: names this mailbox gives its peers, one "name address"
// per line.  Each alias also counts as an allowed sender.
//
// Lines that are not aliases (comments, blank lines, broken lines) are
// ignored when read and survive every rewrite, so a hand-kept file keeps
// its notes.  The file is rewritten whole and atomically; every call runs
// inside the caller's mailbox lock, and nothing is cached.
#ifndef NEVRIK_CLIENT_ALIAS_H_
#define NEVRIK_CLIENT_ALIAS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "protocol/address.h"

namespace nevrik::client {

class Mailbox;

// The file's logical name (Mailbox::path).
inline constexpr std::string_view kAliases = "aliases";

struct Alias {
  std::string Name;
  protocol::Address Address;
};

// 1 to 32 of a-z, 0-9, ".", "_" and "-", the first a letter or a digit;
// else a refusal naming the name.
Error ValidAlias(std::string_view name);

// The file's lines, split after each LF (a last piece only when not
// empty), each without its trailing CR and LF characters.  A missing file
// has none.
Result<std::vector<std::string>> aliasLines(const Mailbox& m);

// A line that splits at runs of white space into exactly a valid name and
// an address text.
std::optional<Alias> parseAlias(std::string_view line);

// The aliases, stably sorted by name (bytewise).
Result<std::vector<Alias>> aliases(const Mailbox& m);

// The distinct addresses named by name, in that order.
Result<std::vector<protocol::Address>> aliased(const Mailbox& m, std::string_view name);

// The one address of an alias; none, or several, are refused.
Result<protocol::Address> alias(const Mailbox& m, std::string_view name);

// Adds a line "name address" and the address to the allowed file.  A name
// already naming exactly this address changes nothing; one naming any
// other is refused and nothing changes.  The name is checked by the caller.
Error setAlias(const Mailbox& m, std::string_view name, const protocol::Address& address);

// Deletes every alias line of this name; every other line stays.  No such
// line is refused.
Error removeAlias(const Mailbox& m, std::string_view name);

// Writes the lines, each with an LF, over the file.
Error writeAliases(const Mailbox& m, const std::vector<std::string>& lines);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_ALIAS_H_
