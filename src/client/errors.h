// The mailbox library's error kinds and its words for the server's answers.
//
// Callers test a failure by its kind through the chain, never by its text:
//
//   As<RefusedError>(err)      a refusal the client made itself
//   As<APIError>(err)          a server answer outside 200..299; code(err)
//   As<LookupError>(err)       a recipient's record could not be read
//   NotReady(err)              the mailbox is not ready yet; it passes with time
//   Is(err, ErrLockHeld())     one of the errors made once, below
//
// The server's free text (its title, detail and hint) never enters these
// words: an answer reads in the client's own sentence for its code.
#ifndef NEVRIK_CLIENT_ERRORS_H_
#define NEVRIK_CLIENT_ERRORS_H_

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "protocol/errors.h"

namespace re2 {
class RE2;
}

namespace nevrik::client {

// A refusal made by the client itself; its text is "REFUSED: " and Reason.
class RefusedError final : public ErrorValue {
 public:
  RefusedError(std::string code, std::string reason, bool not_ready, bool mended_by_renewal)
      : Code(std::move(code)), Reason(std::move(reason)), notReady(not_ready), renews(mended_by_renewal) {}

  std::string Message() const override;

  // A refusal code ("restore_required", "unsupported_prekey_type"), or empty.
  const std::string Code;
  const std::string Reason;
  // The mailbox is not ready (a folder missing, a certificate not begun by
  // this clock): it passes with time, and the follow loop pauses an hour.
  const bool notReady;
  // A renewal of the prekey mends it: a receive renews and drains again.
  const bool renews;
};

// Refusals without a code; Reason is the given text.
Error refuse(std::string reason);
Error refuseNotReady(std::string reason);
Error refuseRenews(std::string reason);
// A refusal that carries a code, for the few that callers tell apart.
Error refuseWithCode(std::string code, std::string reason);

// A server answer outside 200..299.  Its text is the status, the code and
// the client's sentence for it (see Message), never the server's own words.
class APIError final : public ErrorValue {
 public:
  std::string Message() const override;

  // The sentence for the problem's code; "an answer this client does not
  // know" for any code outside the code table.
  std::string words() const;
  // The note on clocks for pass_expired and invalid_validity_period when
  // both Dated and Read are set; else empty.
  std::string clock() const;

  int Status = 0;
  // Empty, with code "", unless the answer's problem passed its checks.
  protocol::Problem Problem;
  // Whole seconds, 0 to 86400; 0 when the answer asked for no wait.
  std::chrono::seconds RetryAfter{0};
  // The server's Date, kept only for a request that carried a pass.
  std::optional<Time> Dated;
  // This machine's clock (whole seconds) when the answer was read; set
  // exactly when Dated is.
  std::optional<Time> Read;
  // The client version that the request named.
  std::string Version;
};

// A failure to read a recipient's record from its server: reads as err and
// unwraps to it.
class LookupError final : public ErrorValue {
 public:
  explicit LookupError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.message(); }
  std::vector<Error> Causes() const override { return {err_}; }
  const Error& err() const { return err_; }

 private:
  Error err_;
};
Error lookupError(Error err);

// The mailbox is not ready, a state that passes with time: the first
// RefusedError in the chain decides by its notReady; without one, an
// APIError pass_expired answered to a pass whose server dates its answer
// after this machine's clock.
bool NotReady(const Error& err);

// The min_version of a client_version_unsupported problem when it is set
// and reads as a policy version; else nothing.
std::optional<std::string> MinVersion(const protocol::Problem& problem);

// The problem code of the first APIError in the chain; "" when none.
std::string code(const Error& err);

// ": its limit is N" when the problem has a limit; else "".
std::string limit(const protocol::Problem& problem);
// " (N a day)" when the problem has a quota value; else "".
std::string quotaValue(const protocol::Problem& problem);
// The identity key types this client knows among types, without repeats,
// in their order, joined by ", "; "" when there are none.
std::string knownTypes(std::span<const std::string> types);
// The words of a rate_limited answer: the quota's sentence, or one by the
// problem's subject when the quota id is not in the table.
std::string rateLimited(const protocol::Problem& problem);

struct QuotaWord {
  std::string_view quota;
  std::string_view sentence;
};
// The sentence of each quota id, in the order of the quota table.
std::span<const QuotaWord> quotaWords();

// Errors made once, tested by identity: Is(err, ErrLockHeld()).
//
// Refusals without a code.
const Error& ErrLockHeld();          // the mailbox lock not had within the lock wait
const Error& ErrFormatUnreadable();  // the state file's format record is no number we write
const Error& ErrStateEmpty();        // the state file exists and is empty
// Time-outs; each wraps ErrDeadlineExceeded, so every time-out test takes it.
const Error& ErrStalled();    // no byte of a transfer moved within the stall window
const Error& ErrNoAnswer();   // no answer within the stall window of the body's end
const Error& ErrHeldOut();    // a long poll's answer window passed
const Error& ErrDrainTime();  // the drain's time is up

// Patterns, compiled once; each is anchored at both ends, so RE2::PartialMatch
// and RE2::FullMatch agree.
const re2::RE2& AccountNamePattern();  // [a-z0-9-]{1,32}
const re2::RE2& AliasNamePattern();    // [a-z0-9][a-z0-9._-]{0,31}
const re2::RE2& RefusalCodePattern();  // [a-z0-9_]{1,40}
const re2::RE2& MessageIDPattern();    // 64 lower-case hex digits
// An entity tag: an optional "W/", then 0 to 128 characters of 0x21 and
// 0x23..0x7E in double quotes.
const re2::RE2& ListTagPattern();

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_ERRORS_H_
