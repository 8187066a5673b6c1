// The kept line and the kept message folders.
//
// Every file inbox/<id>.json and held/<id>.json holds exactly one kept
// line: the received envelope without its identity document, written by
// the envelope writer and then passed through escapeUnseen, with no LF.
// The form is canonical, so a reader takes a file as a kept message only
// when the envelope it opens writes back to the very same bytes; anything
// else in these folders (a cut file, a hand edit, another program's file)
// is skipped by the listings.
//
//   Result<std::vector<keptMessage>> held = keptMessages(m, "held");
//   for (const keptMessage& k : *held) show(k.ID, k.From, k.SentAt);
#ifndef NEVRIK_CLIENT_KEPT_H_
#define NEVRIK_CLIENT_KEPT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "protocol/address.h"
#include "protocol/envelope.h"

namespace nevrik::client {

class Mailbox;

// The unseen runes: controls from U+007F, format characters, invisible
// fillers, separators and tags, which a terminal would hide or act on.
// U+0000..U+001F are not among them: the JSON writer escapes those already.
bool escaped(char32_t rune);

// Rewrites UTF-8 text rune by rune: each unseen rune becomes "\u" and four
// lowercase hex digits (one above U+FFFF its UTF-16 surrogate pair, each
// half so written); every other rune is copied.  A byte that is not valid
// UTF-8 comes out as U+FFFD.  Applied to compact JSON it gives the same
// JSON value, since these runes occur only inside strings.
std::string escapeUnseen(std::string_view text);

// The kept line of a received envelope: its identity document cleared,
// the compact envelope object, escapeUnseen.  Fails only without a body.
Result<std::string> keptLineOf(const protocol::Envelope& envelope);

// 64 lowercase hex digits: a message id as the receive pass names it.
bool IsID(std::string_view text);

// A kept line as read back.
struct KeptLine {
  std::string Line;
  protocol::Envelope Env;
  protocol::Address From;
};

// Whether data is a kept line of a message to `to`: not empty, a "{"
// first and no CR or LF; a strict JSON object whose "from" is an address
// text; an envelope from that sender to `to` (no clock checks); and
// keptLineOf of that envelope gives back the same bytes.  Anything else is
// no kept line, which is no error.
std::optional<KeptLine> keptLine(std::string_view data, const protocol::Address& to);

// keptLine against the mailbox's own address; none before an identity is
// loaded.
std::optional<KeptLine> keptLine(const Mailbox& m, std::string_view data);

// One kept message as read back from its folder.
struct keptMessage {
  std::string ID;  // the file name without ".json"
  protocol::Address From;
  std::string SentAt;  // the envelope's sent_at as YYYY-MM-DDTHH:MM:SSZ
  protocol::Envelope Env;
  std::string Line;  // the file's content, the kept line
  Time kept{};       // the file's modification time
};

// The kept messages of "inbox" or "held", under the caller's lock: each
// file <id>.json whose name is an id is checked as a kept file and read;
// those holding a kept line are listed, stably sorted by SentAt, then
// kept, then ID.  Names that are not ids and files that are not kept lines
// are skipped without a word; the permission check, a failed read and the
// folder's listing end the whole listing with their error.
Result<std::vector<keptMessage>> keptMessages(const Mailbox& m, std::string_view folder);

// The refusal of a text that is not a message id, for the inbox's one
// message; no error for an id.
Error inboxID(std::string_view id);

// The kept line of inbox/<id>.json, under the caller's lock: the id
// checked (inboxID) before any file is touched, the file checked as a kept
// file and read.  A missing file, and a file that is not the kept line,
// are refusals naming the id; other failures are returned as they are.
Result<KeptLine> inboxMessage(const Mailbox& m, std::string_view id);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_KEPT_H_
