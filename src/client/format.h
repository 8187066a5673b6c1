// The mailbox format: the number in meta/"format" that says how the state's
// records are laid out, the steps that bring an older state forward, and
// the refusal of a format this client does not read.
#ifndef NEVRIK_CLIENT_FORMAT_H_
#define NEVRIK_CLIENT_FORMAT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "client/store.h"

namespace nevrik::client {

// One step from a format to the next: its writes run in one update with
// the new format, so that an interruption leaves the step done or undone.
using FormatStep = std::function<Error(Store&)>;

// The steps, in order; none yet, so the client writes format 1.
const std::vector<FormatStep>& formatSteps();
// Tests install steps of their own (an empty list restores the client's).
void setFormatStepsForTest(std::vector<FormatStep> steps);
// One more than the number of steps.
int64_t clientFormat();

// The format a state records, and whether it records one.
struct RecordedFormat {
  int64_t format = 1;
  bool present = false;
};
// Absent: format 1, not present.  Present: the canonical decimal text of a
// number above 0 that fits in 63 bits; anything else ErrFormatUnreadable().
Result<RecordedFormat> formatOf(const Store& s);
// formatOf, and a FormatError for a format above the client's or, with
// exact, for any other than the client's.
Result<RecordedFormat> formatIn(const Store& s, bool exact);

// A format this client does not read.
class FormatError final : public ErrorValue {
 public:
  FormatError(int64_t format, int64_t client) : Format(format), Client(client) {}
  std::string Message() const override;
  // "mailbox_upgrade_required" when the client's format is at least the
  // state's, else "unsupported_mailbox_format".
  std::string Code() const;

  const int64_t Format;
  const int64_t Client;
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_FORMAT_H_
