// The error kinds that decide a run's exit status, the members that
// describe any error, and `report`, which turns the error of a run into the
// exit status and the one line on standard error that says why.
//
//   int status = report(runWith(...), STDERR_FILENO);
//
//   status  line (standard error)
//   0       none: the command did its work
//   1       "error": the command failed
//   2       "usage_error" or "config_error": nothing ran
//   3       none: the command did its work and the mailbox needs a look
//   4       "error" with "fatal": true: a refusal no wait mends, or a
//           restore still to be acknowledged
//
// Each kind is found anywhere in the error's chain of causes.
#ifndef NEVRIK_CMD_NEVRIK_OUTPUT_H_
#define NEVRIK_CMD_NEVRIK_OUTPUT_H_

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/line.h"
#include "protocol/address.h"

namespace nevrik::client {
class Mailbox;
struct NotMade;
struct Delivery;
struct keptMessage;
}

namespace nevrik::protocol {
struct Prekey;
}

namespace nevrik::cmd {

// ConfigError and configError (a configuration failure, exit status 2)
// are config.h's.

// A wrong command line: the words, the command's use line (may be empty)
// and the command that prints the help that applies ("nevrik inbox --help").
class UsageError final : public ErrorValue {
 public:
  UsageError(std::string msg_, std::string usage_, std::string help_)
      : msg(std::move(msg_)), usage(std::move(usage_)), help(std::move(help_)) {}
  std::string Message() const override { return msg; }

  const std::string msg;
  const std::string usage;
  const std::string help;
};
Error usageError(std::string msg, std::string usage, std::string help);

// The command did its work, and the mailbox needs its owner's attention;
// the lines the command printed say why.
inline constexpr Sentinel ErrNeedsALook{"the mailbox needs a look"};
inline Error needsALook() { return ErrNeedsALook; }

// An end that no wait mends: it reads as err and unwraps to it.
class FatalEnd final : public ErrorValue {
 public:
  explicit FatalEnd(Error err_) : err(std::move(err_)) {}
  std::string Message() const override { return err.message(); }
  std::vector<Error> Causes() const override { return {err}; }

  const Error err;
};
Error fatalEnd(Error err);

// One member of a line: its key and its value's JSON bytes.
struct Field {
  std::string key;
  std::string json;
};

// The members that describe err, in order: a server answer's status and
// the fields of its problem that this client knows; else the first of a
// locked identity (its key file and agent), a format this client does not
// read, a refusal's code; last always "detail", the whole message.
std::vector<Field> failure(const Error& err);

// One line: the members given, then failure(err)'s, and a line feed.
std::string failureLine(std::initializer_list<cli::Member> head, const Error& err);

// What report writes and returns.
struct Outcome {
  int status = 0;
  std::string line;  // with its line feed; empty for none
};
Outcome outcome(const Error& err);

// This mailbox's names for its peers, for the lines that show a sender's
// name: read under the mailbox's shared lock, each address under the first
// of its names by sort order.  Empty when the aliases cannot be read: a
// name is a courtesy, never a reason to fail.
using Names = std::map<protocol::Address, std::string>;
Names namesOf(const Context& ctx, client::Mailbox& m);

// The "message" line of a delivery, with its line feed: its id, the
// sender's name when names has one, and the kept line spliced as it is.
std::string message(const Names& names, const client::Delivery& d);
// The same line is messageHead, then the kept line, then kMessageTail: for
// a writer that gathers them where they lie rather than copying a line
// that may be 16 MiB.
std::string messageHead(const Names& names, const client::Delivery& d);
inline constexpr std::string_view kMessageTail = "}\n";
// The "message_headers" line: the id, the name, and the envelope's checked
// fields (v, from, to, sent_at, msg_id, and in_reply_to and supersedes only
// in a message id's form) with the byte length of its body's JSON text;
// neither the body nor the subject.
std::string messageHeaders(const Names& names, const client::Delivery& d);
// The same two lines of a kept message to the mailbox at `to`, appended to
// *out: a listing of many gathers them with no text of their own.
void appendMessage(std::string* out, const Names& names, const client::keptMessage& k);
void appendMessageHeaders(std::string* out, const Names& names, const client::keptMessage& k,
                          const protocol::Address& to);

// The lines of a prekey: "prekey" for one this mailbox published (its
// serial and end), "prekey_not_made" for a statement served in its name
// that it did not make.  Each with its line feed.
std::string prekeyLine(const protocol::Prekey& prekey);
std::string prekeyNotMadeLine(const client::NotMade& record);

// Writes outcome(err).line to fd (a failed write is ignored) and returns
// the exit status.
int report(const Error& err, int fd);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_OUTPUT_H_
