/*
 * Words the errors a command shows: refusals the client makes itself, and answers in which the
 * server reports a problem. For an answer, Message puts the status, the code, the code's sentence,
 * the wait asked for and a comparison of clocks into one line. The sentence comes from a fixed
 * table when nothing in it depends on the answer, and otherwise is built from the problem's
 * optional fields, each left out when absent. Errors and patterns that other code shares are built
 * once, on first use, and handed out by reference.
 */
#include "client/errors.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/context.h"
#include "base/timefmt.h"
#include "protocol/keytypes.h"
#include "protocol/version.h"

namespace nevrik::client {

namespace {

// Serials and the numbers the server names beside them are integers below
// 2^53; a number at or above it is no serial and is not printed.
constexpr uint64_t kSerialBound = uint64_t{1} << 53;

// Stands in for a code that is not known; the code's own text is then left out of the message.
constexpr std::string_view kUnknownAnswer = "an answer this client does not know";

// Rows are found by their first member, the quota's id. The sentences end without punctuation
// because rateLimited may append to them. The array's size must follow the rows: one row too many
// does not compile, but a size too large leaves blank rows at the end.
constexpr std::array<QuotaWord, 15> kQuotaWords{{
    {"polls", "the mailbox has polled as often as the server takes for now"},
    {"pages", "the mailbox has listed as many pages after the first as the server takes for now"},
    {"calls", "the mailbox has made as many calls as the server takes for now"},
    {"sends", "the mailbox has sent as many messages as the server takes for now"},
    {"renewals", "the mailbox has renewed its prekey as many times as the server takes for now"},
    {"certificates", "the mailbox's identity has certified as many new working keys as the server takes for now"},
    {"certificate_revocations",
     "the mailbox's identity has raised its revocation of certificates as many times as the server takes for now"},
    {"registrations",
     "as many mailboxes have been registered from this machine's IP address as the server takes for now"},
    {"registrations_range",
     "as many mailboxes have been registered from this machine's IPv6 /48 as the server takes for now"},
    {"misses",
     "this machine's IP address has made as many calls that named no mailbox or carried nothing that verified as "
     "the server takes for now"},
    {"misses_range",
     "this machine's IPv6 /48 has made as many calls that named no mailbox or carried nothing that verified as the "
     "server takes for now"},
    {"sends_before_pass", "this machine's IP address has made as many sends as the server takes for now"},
    {"sends_before_pass_range", "this machine's IPv6 /48 has made as many sends as the server takes for now"},
    {"requests", "this machine's IP address has made as many requests as the server takes for now"},
    {"requests_range", "this machine's IPv6 /48 has made as many requests as the server takes for now"},
}};

// The codes whose sentence has no part that depends on the answer.
struct FixedWords {
  std::string_view code;
  std::string_view words;
};
// words looks here first, so a code listed here never reaches the branches there. A code whose
// sentence needs a number or name from the answer belongs in those branches instead.
constexpr std::array<FixedWords, 30> kFixedWords{{
    {"certificate_revoked",
     "the server holds the certificate this mailbox signs under as one its identity revoked, at or below its "
     "revocation of certificates: nevrik prekey renew certifies a new working key above it"},
    {"concurrent_modification",
     "the mailbox changed on the server while the request was handled: send it again as it is"},
    {"fetch_rate_limited",
     "the server paces the messages the mailbox fetches, new ones and ones fetched before: the rest wait on the "
     "server"},
    {"identity_mismatch",
     "the server finds that the identity document does not hash to the address, or is not in its one form"},
    {"invalid_address",
     "the server does not take that as an address, which is \"n_\" and 64 characters of base64url"},
    {"invalid_adopt_key",
     "the server refused the adopt key as spent, expired, revoked or not its own: ask the account for a new one"},
    {"invalid_key",
     "the server refused a key, certificate or prekey statement this mailbox sent, as malformed or not verifying: "
     "nevrik prekey renew signs a new statement, and a mailbox that cannot register needs a new identity (nevrik "
     "init)"},
    {"invalid_pass",
     "the server refused this mailbox's pass, and a new one: check that the server's URL names the mailbox's own "
     "server"},
    {"invalid_recipients",
     "the server finds the ciphertext not encrypted to one recipient of the type of the mailbox's prekey: a prekey "
     "is post-quantum, which needs age 1.3 or later"},
    {"invalid_request",
     "the server could not read the request: a bug in this client, or a server that reads the protocol otherwise"},
    {"invalid_revocation", "the server does not take that record as a revocation its address's own identity signed"},
    {"invalid_validity_period",
     "the server finds the prekey statement, or the certificate it is under, not valid at its clock: not begun, or "
     "ended"},
    {"mailbox_already_exists",
     "the server holds this address registered with another prekey: nevrik prekey renew replaces a registered "
     "mailbox's prekey"},
    {"mailbox_full", "the recipient's mailbox is full"},
    {"mailbox_not_found", "the server holds no mailbox at that address: never registered, or forgotten"},
    {"mailbox_rate_limited",
     "the recipient's mailbox has taken all the new messages it takes for now: nevrik outbox flush posts it again"},
    {"mailbox_revoked",
     "the server answers that that mailbox is revoked: this client takes that only from a revocation that verifies"},
    {"message_not_found", "the server holds no message with that id: acked or expired"},
    {"pass_expired", "the server refused this mailbox's pass, and a new one, as not valid at its clock"},
    {"precondition_failed", "what the server holds no longer has the tag the request's If-Match named"},
    {"prekey_already_used",
     "the server has seen that prekey before, and every prekey is a new key: nevrik prekey renew makes one"},
    {"prekey_expired",
     "the mailbox's prekey has expired at the server, so it takes no messages until its owner renews it"},
    {"prekey_superseded", "the mailbox has a newer prekey than the one the message was encrypted to"},
    {"request_timeout",
     "the server stopped waiting for the request's body, which arrived too slowly for it: send it again"},
    {"revocation_not_found", "the server holds no revocation of that address"},
    {"sender_not_allowed",
     "the recipient's ACL does not let this mailbox write to it: only the recipient can change that"},
    {"sender_not_registered",
     "the server does not know this mailbox: it is not registered there, or was forgotten there (nevrik init "
     "registers a mailbox, and nevrik prekey renew registers one again)"},
    {"sender_revoked",
     "the server answers that this mailbox is revoked: this client takes that only from a revocation that verifies"},
    {"unavailable", "the server is not ready to answer"},
    {"unsupported_sender_key_type",
     "the recipient's client does not verify identities of this mailbox's key type: a mailbox with an ssh-ed25519 "
     "identity can write to any mailbox"},
}};

// An empty view means the table has no such code, so no row may have empty words.
std::string_view FixedWordsOf(std::string_view code) {
  for (const FixedWords& w : kFixedWords)
    if (w.code == code) return w.words;
  return {};
}

std::string Decimal(uint64_t n) { return std::to_string(n); }

// Whole seconds as hours, minutes and seconds, the largest unit first and
// every unit below it present: 42s, 5m0s, 26h3m4s.
std::string HoursMinutesSeconds(uint64_t seconds) {
  // 93784 seconds give h = 26, m = 1563 % 60 = 3 and s = 4, so "26h3m4s". Hours are not folded
  // into days.
  uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += Decimal(h) + "h";
  // Testing h as well keeps a zero minute in place: 3600 seconds read "1h0m0s", not "1h0s".
  if (h > 0 || m > 0) out += Decimal(m) + "m";
  out += Decimal(s) + "s";
  return out;
}

// The absolute value, negated as unsigned because the lowest int64_t has no positive counterpart
// and negating it as signed would overflow.
uint64_t Magnitude(int64_t d) {
  return d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
}

// The refusals that turn on a comparison with the server's clock; only these get the clock
// sentence.
bool ClockCode(const protocol::Code& c) { return c.str() == "pass_expired" || c.str() == "invalid_validity_period"; }

// The refusals below are all made here. The two flags are adjacent bools, so a swapped pair would
// compile: not_ready comes first, then renews.
Error Refusal(std::string code, std::string reason, bool not_ready, bool renews) {
  return MakeError<RefusedError>(std::move(code), std::move(reason), not_ready, renews);
}

// Builds on ErrDeadlineExceeded, so the waits that ran out share one cause while each has its own
// words.
Error TimeOut(std::string_view words) { return Wrap(words, Error(ErrDeadlineExceeded)); }

}  // namespace

// Only the reason is printed; the code and the flags are for callers that decide what to do next.
std::string RefusedError::Message() const { return "REFUSED: " + Reason; }

Error refuse(std::string reason) { return Refusal({}, std::move(reason), false, false); }
Error refuseNotReady(std::string reason) { return Refusal({}, std::move(reason), true, false); }
Error refuseRenews(std::string reason) { return Refusal({}, std::move(reason), false, true); }
Error refuseWithCode(std::string code, std::string reason) {
  return Refusal(std::move(code), std::move(reason), false, false);
}

Error lookupError(Error err) { return MakeError<LookupError>(std::move(err)); }

// The span views a constant table with static storage, so it stays valid for the whole run.
std::span<const QuotaWord> quotaWords() { return kQuotaWords; }

// Starts with its own separator and is empty without a limit, so a caller can append it untested.
// A limit of 1048576 makes "too large for the server: its limit is 1048576".
std::string limit(const protocol::Problem& problem) {
  if (!problem.Limit) return {};
  return ": its limit is " + Decimal(*problem.Limit);
}

// Follows the same pattern with a leading blank: a value of 500 gives " (500 a day)".
std::string quotaValue(const protocol::Problem& problem) {
  if (!problem.QuotaValue) return {};
  return " (" + Decimal(*problem.QuotaValue) + " a day)";
}

// Keeps the server's order, names each type once and drops those this client does not know, so no
// unknown text from the answer is printed. With A and B known, the list B, X, A, B gives "B, A".
std::string knownTypes(std::span<const std::string> types) {
  static const std::vector<std::string> known = protocol::IdentityTypes();
  // Views into the caller's strings, used only during this call.
  std::vector<std::string_view> seen;
  std::string out;
  for (const std::string& t : types) {
    if (std::find(known.begin(), known.end(), t) == known.end()) continue;
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// The quota's id picks the sentence. Without a matching row the subject picks a more general one,
// and the unmatched id is not shown. For "sends" with a value of 500, the row's sentence is
// followed by " (500 a day)" and the hint about accounts.
std::string rateLimited(const protocol::Problem& problem) {
  const std::string& id = problem.QuotaID.str();
  for (const QuotaWord& row : kQuotaWords) {
    if (row.quota != id) continue;
    std::string out(row.sentence);
    if (id == "sends") {
      out += quotaValue(problem);
      out += ": an account can lift a mailbox's limits (nevrik account join)";
    } else if (id == "renewals" || id == "certificates" || id == "certificate_revocations") {
      out += quotaValue(problem);
    }
    return out;
  }
  // A quota id this client has no row for, or none at all, ends here; the last sentence serves a
  // subject that is neither of the two.
  const std::string& subject = problem.Subject.str();
  if (subject == "ip") return "the server takes no more calls of this kind from this machine's IP address for now";
  if (subject == "mailbox") return "the server takes no more calls of this kind from this mailbox for now";
  return "the server takes no more calls of this kind for now";
}

// Gives the server's text back only if the code is the one about versions and the text parses as a
// policy version. What Message prints as the oldest version has thus passed the parser.
std::optional<std::string> MinVersion(const protocol::Problem& problem) {
  if (problem.Code.str() != "client_version_unsupported" || problem.MinVersion.empty()) return std::nullopt;
  if (!protocol::ParsePolicyVersion(problem.MinVersion).ok()) return std::nullopt;
  return problem.MinVersion;
}

// Goes from the general to the particular: an unknown code, then the fixed table, then the
// branches that read fields of the problem. Those fields are optional, so each branch must read as
// a whole sentence without them.
std::string APIError::words() const {
  const protocol::Problem& p = Problem;
  if (!p.Code.Known()) return std::string(kUnknownAnswer);
  const std::string& c = p.Code.str();
  if (std::string_view fixed = FixedWordsOf(c); !fixed.empty()) return std::string(fixed);

  std::string out;
  if (c == "certificate_lifetime_too_long") {
    out = "the server takes no certificate that runs longer than its maximum";
    // A maximum of 7776000 adds ", 7776000 seconds"; an absent one, or one at the bound or above,
    // leaves the sentence without a number.
    if (p.MaxCertificateLifetime && *p.MaxCertificateLifetime < kSerialBound)
      out += ", " + Decimal(*p.MaxCertificateLifetime) + " seconds";
    out +=
        ": a certificate this client makes runs for the maximum the server's document names, which may have changed "
        "since, so nevrik prekey renew makes one again";
  } else if (c == "certificate_superseded") {
    out = "the server takes this mailbox's pass by another signer than the one it signs with";
    // Zero is left out too, so the sentence names a certificate only by a serial from 1 to 2^53 -
    // 1.
    if (p.CertificateSerial && *p.CertificateSerial > 0 && *p.CertificateSerial < kSerialBound)
      out += ", certificate " + Decimal(*p.CertificateSerial);
    out += ", as after a restore or a renewal on another machine: nevrik prekey renew publishes a statement above it";
  } else if (c == "client_version_unsupported") {
    out = "this server no longer takes this client's version";
    if (!Version.empty()) out += ", " + Version;
    out += ": upgrade this client";
    if (std::optional<std::string> min = MinVersion(p)) out += "; the oldest it takes is " + *min;
  } else if (c == "content_too_large") {
    out = "too large for the server" + limit(p);
  } else if (c == "rate_limited") {
    out = rateLimited(p);
  } else if (c == "serial_too_low") {
    out = "the server holds a higher serial than the one sent";
    // The two causes exclude each other in the text: when the answer carries both numbers, only
    // the revocation's is named.
    if (p.Through) {
      out += ": a revocation of certificates through serial " + Decimal(*p.Through);
    } else if (p.PrekeySerial) {
      out += ": prekey serial " + Decimal(*p.PrekeySerial) + ", which a new prekey statement must exceed";
    }
  } else if (c == "unsupported_key_type") {
    out = "the server does not register identities of this mailbox's key type";
    // The list is added only if a type this client knows is left in it, so the sentence never ends
    // in "it registers" with nothing after.
    if (std::string known = knownTypes(p.KeyTypes); !known.empty()) out += "; it registers " + known;
    out += ". nevrik init makes an ssh-ed25519 identity unless told otherwise";
  } else {
    // A code of the table without a sentence here is a fault of this file;
    // the test of every code keeps it from happening.
    out = std::string(kUnknownAnswer);
  }
  return out;
}

// Empty unless the code concerns clocks and both times are there: the date of the answer and this
// machine's time when it was read. It opens with "; " because Message appends it to a finished
// sentence.
std::string APIError::clock() const {
  if (!ClockCode(Problem.Code) || !Dated || !Read) return {};
  // Both times are cut to whole seconds before subtracting, and a negative result means this
  // machine is behind. An answer dated 12:00:00 and read at 11:48:30 gives -690, worded "11m30s
  // behind that".
  int64_t d = UnixSeconds(*Read) - UnixSeconds(*Dated);
  std::string comparison;
  if (d < 0) {
    comparison = HoursMinutesSeconds(Magnitude(d)) + " behind that";
  } else if (d == 0) {
    comparison = "the same";
  } else {
    comparison = HoursMinutesSeconds(Magnitude(d)) + " ahead of that";
  }
  return "; the server dates its answer " + FormatUTC(*Dated) + ", and this machine's clock reads " +
         FormatUTC(*Read) + ", " + comparison +
         ". A server refuses a pass from a clock 10 minutes or more behind its own, or more than 50 ahead, a "
         "certificate that has not begun or has ended at its clock, and a prekey statement dated more than an hour "
         "ahead of it. Check this machine's clock against a time source you trust, not against the server";
}

// A rate_limited answer with status 429, no known quota, the subject "ip" and a wait of 30 reads
// "ERROR 429 rate_limited: the server takes no more calls of this kind from this machine's IP
// address for now; the server asks to wait 30 seconds".
std::string APIError::Message() const {
  std::string out = "ERROR " + std::to_string(Status);
  if (Problem.Code.Known()) {
    out += " " + Problem.Code.str() + ": " + words();
  } else if (Status >= 300 && Status <= 399) {
    // Only an answer without a known code is worded as a redirect; a 3xx that carries one was
    // worded by its code above.
    out += ": a redirect, which this client never follows: the API answers where it is called";
  } else {
    out += ": ";
    out += kUnknownAnswer;
  }
  // A wait of zero or less adds nothing.
  int64_t wait = RetryAfter.count();
  if (wait == 1) {
    out += "; the server asks to wait 1 second";
  } else if (wait > 1) {
    out += "; the server asks to wait " + std::to_string(wait) + " seconds";
  }
  out += clock();
  return out;
}

// A refusal of the client's own answers by its flag alone. Among the server's answers only
// pass_expired can count, and only if this machine's clock was behind the server's date.
bool NotReady(const Error& err) {
  if (const auto* refused = As<RefusedError>(err)) return refused->notReady;
  const auto* api = As<APIError>(err);
  if (api == nullptr || api->Problem.Code.str() != "pass_expired" || !api->Dated || !api->Read) return false;
  // The comparison is strict and in whole seconds: equal clocks, or a clock that is ahead, give
  // false, as does a missing time above.
  return UnixSeconds(*api->Read) < UnixSeconds(*api->Dated);
}

// The server's code, or an empty string for any error without an APIError. The code a RefusedError
// may carry is not looked at, so callers cannot tell such a refusal by this.
std::string code(const Error& err) {
  const auto* api = As<APIError>(err);
  return api == nullptr ? std::string() : api->Problem.Code.str();
}

// The local static is built on the first call, which C++ makes sound across threads, and does not
// depend on the order in which other files' globals are set up. Each later call returns the same
// object. The functions below work alike.
const Error& ErrLockHeld() {
  static const Error e = refuse(
      "another command of this mailbox held its lock, its state file, for as long as a command waits for it: a "
      "mailbox's commands write its files one at a time");
  return e;
}

const Error& ErrFormatUnreadable() {
  static const Error e = refuse(
      "the mailbox's state file records a format that is no decimal number this client writes: something else "
      "wrote it, and nothing of the mailbox is read");
  return e;
}

const Error& ErrStateEmpty() {
  static const Error e = refuse(
      "the mailbox's state file is empty, which this client never leaves: something else made it, and it holds "
      "none of the mailbox's records; delete it, and the next command makes it again");
  return e;
}

// From here on the shared errors are timeouts rather than refusals: they carry ErrDeadlineExceeded
// and their text has no "REFUSED: " in front.
const Error& ErrStalled() {
  static const Error e = TimeOut("no byte moved for as long as a call waits");
  return e;
}

const Error& ErrNoAnswer() {
  static const Error e = TimeOut("no answer in as long as a call waits");
  return e;
}

const Error& ErrHeldOut() {
  static const Error e = TimeOut("no answer within the wait");
  return e;
}

const Error& ErrDrainTime() {
  static const Error e = TimeOut("the drain ran as long as one drain runs");
  return e;
}

namespace {
// Returns the reference it was given, so it must be passed an object that outlives the call, as
// the statics below do.
const RE2& Pattern(const RE2& re) {
  // A pattern that does not compile is a fault of this file, found by the
  // first test that matches it.
  if (!re.ok()) std::abort();
  return re;
}
}  // namespace

// The anchors \A and \z make even a partial match cover the whole text, here and in the patterns
// below. A name has 1 to 32 characters and may begin with a hyphen.
const RE2& AccountNamePattern() {
  static const RE2 re(R"(\A[a-z0-9-]{1,32}\z)");
  return Pattern(re);
}

// The first character must be a letter or digit and up to 31 follow, 32 in all: "a.b" matches,
// while "-a" and ".a" do not.
const RE2& AliasNamePattern() {
  static const RE2 re(R"(\A[a-z0-9][a-z0-9._-]{0,31}\z)");
  return Pattern(re);
}

// Lower case, digits and underscores only, from 1 to 40 characters, so a matching code holds no
// blank, line break or punctuation.
const RE2& RefusalCodePattern() {
  static const RE2 re(R"(\A[a-z0-9_]{1,40}\z)");
  return Pattern(re);
}

// Exactly 64 hex digits, the text of 32 bytes. Upper case does not match, which leaves each id a
// single spelling.
const RE2& MessageIDPattern() {
  static const RE2 re(R"(\A[0-9a-f]{64}\z)");
  return Pattern(re);
}

// An entity tag, weak with W/ or strong. Between the quotes stand 0 to 128 visible ASCII
// characters other than the quote itself, \x22, which the two ranges leave out. The empty tag ""
// matches, and the longest match is 132 characters: 2 + 1 + 128 + 1.
const RE2& ListTagPattern() {
  static const RE2 re(R"(\A(?:W/)?"[\x21\x23-\x7e]{0,128}"\z)");
  return Pattern(re);
}

}  // namespace nevrik::client
