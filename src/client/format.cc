/*
 * Checks the format recorded in the state against the client's own, and carries an older state
 * forward one step per update. formatIn judges the Store it is given and writes nothing;
 * bringForward reads through the memo, applies the same check, then writes. The address record
 * follows the same split: stateIsOurs only compares, while bindState also records the address when
 * none is kept.
 */
#include "client/format.h"

#include <cstdint>
#include <mutex>

#include "base/decimal.h"
#include "client/errors.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"

namespace nevrik::client {
namespace {

std::vector<FormatStep>& steps() {
  static std::vector<FormatStep> s;
  return s;
}

}  // namespace

const std::vector<FormatStep>& formatSteps() { return steps(); }
void setFormatStepsForTest(std::vector<FormatStep> s) { steps() = std::move(s); }
int64_t clientFormat() { return 1 + static_cast<int64_t>(formatSteps().size()); }

namespace {

// The format a meta/format value records.
Result<RecordedFormat> formatOfValue(const std::optional<std::string>& v) {
  if (!v) return RecordedFormat{1, false};
  std::optional<uint64_t> n = ParseDecimal(*v, INT64_MAX);
  // Zero is refused because bringForward indexes the steps by format - 1; the INT64_MAX bound
  // keeps the cast below lossless.
  if (!n || *n == 0) return ErrFormatUnreadable();
  return RecordedFormat{static_cast<int64_t>(*n), true};
}

Result<RecordedFormat> readable(Result<RecordedFormat> f, bool exact) {
  if (!f.ok()) return f;
  // With one step the client's format is 2: a state at 3 is refused either way, a state at 1 only
  // when exact is set.
  if (f->format > clientFormat() || (exact && f->format != clientFormat()))
    return MakeError<FormatError>(f->format, clientFormat());
  return f;
}

}  // namespace

Result<RecordedFormat> formatOf(const Store& s) { return formatOfValue(s.get("meta", "format")); }

Result<RecordedFormat> formatIn(const Store& s, bool exact) { return readable(formatOf(s), exact); }

std::string FormatError::Message() const {
  if (Format > Client)
    return "REFUSED: the mailbox is in format " + std::to_string(Format) + ", which a newer client wrote; this client "
           "reads format " + std::to_string(Client) + ": run a newer nevrik";
  return "REFUSED: the mailbox is in format " + std::to_string(Format) + ", older than this client's " +
         std::to_string(Client) + ": nevrik recv, or any command that writes the mailbox, brings it forward";
}

std::string FormatError::Code() const {
  return Client >= Format ? "mailbox_upgrade_required" : "unsupported_mailbox_format";
}

Error Mailbox::bringForward() {
  // Every write lock asks: the record comes through the memo.
  Result<std::optional<std::string>> value = stateGet(*this, "meta", "format");
  if (!value.ok()) return value.error();
  // Not exact: an older state must pass to reach the loop, while a newer one returns before
  // anything is written.
  Result<RecordedFormat> f = readable(formatOfValue(*value), false);
  if (!f.ok()) return f.error();
  RecordedFormat recorded = *f;
  int64_t reached = recorded.format;
  const std::vector<FormatStep>& all = formatSteps();
  const int64_t target = clientFormat();
  // Each step commits together with the format it reaches: an interruption
  // leaves the state at one format with exactly that format's writes.
  for (; reached < target; reached++) {
    // With two steps and a state at 1, all[0] reaches format 2 and all[1] reaches 3.
    const FormatStep& step = all[static_cast<size_t>(reached - 1)];
    Error err = update([&](Store& s) -> Error {
      NEVRIK_TRY(step(s));
      return s.put("meta", "format", std::to_string(reached + 1));
    });
    if (!err.ok()) {
      // Earlier steps have already committed, so the member takes the last format whose update
      // succeeded.
      format = reached;
      return Wrap("bringing the mailbox from format " + std::to_string(reached) + " to " + std::to_string(reached + 1),
                  err);
    }
    recorded.present = true;
  }
  // Still false only when no step ran on a state without a record: the client's format is then 1,
  // and "1" is written.
  if (!recorded.present) {
    NEVRIK_TRY(update([&](Store& s) -> Error { return s.put("meta", "format", std::to_string(reached)); }));
  }
  format = reached;
  return {};
}

namespace {

// The refusal of a state recorded for another address than m's identity.
Error ownedBy(const Mailbox& m, const std::optional<std::string>& recorded) {
  // Without an identity, or below without a recorded address, there is nothing to compare and the
  // state is accepted.
  if (!m.id) return {};
  const std::string own = m.id->Address().String();
  if (!recorded || *recorded == own) return {};
  return Error::New("the state file in " + m.dir + " belongs to the address " + *recorded +
                    ", and this mailbox's identity, " + m.layout.IdentityFile + ", is that of " + own +
                    ": base-dir and identity-file name two mailboxes");
}

}  // namespace

Error Mailbox::stateIsOurs(const Store& s) const { return ownedBy(*this, s.get("meta", "address")); }

Error Mailbox::bindState() {
  if (!id) return {};
  // Every write lock asks: the record comes through the memo.
  Result<std::optional<std::string>> recorded = stateGet(*this, "meta", "address");
  if (!recorded.ok()) return recorded.error();
  NEVRIK_TRY(ownedBy(*this, *recorded));
  // A recorded address that matches is left alone, so only an unbound state costs an update.
  if (*recorded) return {};
  return update([&](Store& s) -> Error { return s.put("meta", "address", id->Address().String()); });
}

}  // namespace nevrik::client
