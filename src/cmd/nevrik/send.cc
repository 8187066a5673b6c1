// The sending commands: send, status and outbox flush, with the "sent"
// line and the access-list notice that send and flush share.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/syserror.h"
#include "cli/line.h"
#include "cli/wake.h"
#include "client/send.h"
#include "client/status.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "json/record.h"
#include "protocol/api.h"

namespace nevrik::cmd {
namespace {

// The longest body a message may have: no recipient fetches a ciphertext
// above 16 MiB, so a longer body could never arrive.
constexpr size_t kMaxBody = protocol::kMaxMessageSize;

Error tooLong() {
  return Error::New("the message body is longer than " + std::to_string(kMaxBody) +
                    " bytes (16 MiB), the most a message may hold: nothing was sent");
}

// Reads fd to its end, at most kMaxBody + 1 bytes, so that a body over the
// limit is told apart without reading an endless stream.  A pipe or a
// terminal is read as its bytes come, each read waiting beside the run's
// end: a signal ends the command while its body is still being typed or
// piped, where a read(2) the signal interrupts would only start again.
Result<RawBuffer> readBody(const Context& ctx, int fd, const std::string& what) {
  // A regular file's size is known: the body is read straight into room
  // made once for it (and the one byte that shows it grew).  Other input
  // grows by doubling, never past that one byte.  No byte is zeroed first
  // or passed through a chunk on its way.
  size_t room = 65536;
  struct stat st{};
  std::optional<cli::ContextWake> wake;
  if (::fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      wake.emplace(ctx);
    } else if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxBody) {
      room = static_cast<size_t>(st.st_size) + 1;
    }
  }
  RawBuffer body(room);
  size_t got = 0;
  for (;;) {
    if (got == body.size()) {
      if (got > kMaxBody) return tooLong();
      RawBuffer bigger(std::min(2 * got, kMaxBody + 1));
      std::copy_n(body.data(), got, bigger.data());
      body = std::move(bigger);
    }
    Result<size_t> n = cli::ReadWaiting(ctx, wake ? &*wake : nullptr, fd,
                                        {body.data() + got, body.size() - got}, "read " + what);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      body.shrink(got);
      return body;
    }
    got += *n;
  }
}

// Opened without waiting for a FIFO's writer, which readBody waits for
// beside the run's end instead: a signal ends the command there too.
Result<RawBuffer> readFileBody(const Context& ctx, const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return SysError("open " + path, errno, path);
  return readBody(ctx, fd.get(), path);
}

std::string sentLine(const client::Sent& s, const Names& names) {
  auto name = names.find(s.To);
  return cli::line({{"type", "sent"},
                    {"id", s.Receipt.ID},
                    {"msg_id", s.MsgID},
                    {"to", s.To.String()},
                    {"alias", name == names.end() ? cli::Value() : cli::Value(name->second)}});
}

}  // namespace

// A failed access-list sync of a send: the message went, and the server
// may still hold the list it took before.
Error Cli::aclNotSent(const Error& acl) {
  if (acl.ok()) return {};
  Error err = Wrap(
      "the mailbox's server takes the reply under the ACL it last took: the next send or recv sends this "
      "mailbox's, and nevrik status says whether it went through",
      acl);
  NEVRIK_TRY(out(failureLine({{"type", "acl_sync_failed"}}, err)));
  return needsALook();
}

std::unique_ptr<Command> Cli::sendCmd() {
  struct Flags {
    bool json = false;
    client::Fields fields;
  };
  auto f = std::make_shared<Flags>();
  auto c = command(
      "send [flags] <link, address or alias> [file]", "send a message: the body from a file, or stdin",
      "Send one message to a link, a bare address or an alias, with the body\n"
      "from the file, or from stdin, and print the server's id for it and its msg_id.\n"
      "It waits in outbox/ until a server takes it (nevrik outbox flush posts it\n"
      "again), and is then kept in sent/ with the server's receipt. Sending to a mailbox\n"
      "allows it, so a message that talks you into a send also lets that address's\n"
      "messages past held/: decide a send as you would nevrik peer allow.\n"
      "\n"
      "The body is text, unless --json says it is one JSON value: then an object\n"
      "arrives as that object, not as a string. One its reader would refuse, a name\n"
      "twice in an object among them, is refused, and nothing is sent.",
      nargs(1, 2), [this, f](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Result<protocol::Address> to = client::Destination(**m, args[0]);
        if (!to.ok()) return to.error();
        Result<RawBuffer> body =
            args.size() == 2 ? readFileBody(ctx, args[1]) : readBody(ctx, stdin_fd, "standard input");
        if (!body.ok()) return body.error();
        // A signal while the body came: nothing is written, not even the
        // outbox entry that a later flush would post.
        if (ctx.Done()) return ctx.Cause();
        const std::string_view text = AsText(body->span());
        Partial<std::optional<client::Sent>> sent =
            f->json ? client::SendJSON(**m, ctx, text, *to, f->fields)
                    : client::SendWith(**m, ctx, text, *to, f->fields);
        if (!sent.ok()) return sent.error;
        if (!sent.value) return Error::New("send: no message was posted");
        NEVRIK_TRY(out(sentLine(*sent.value, namesOf(ctx, **m))));
        return aclNotSent(sent.value->ACLErr);
      });
  c->flags().Bool("json", &f->json, false, "the body is one JSON value, sent as that value and not as text");
  c->flags().Text("subject", &f->fields.Subject, "", "the message's subject: any `text`");
  c->flags().Text("in-reply-to", &f->fields.InReplyTo, "",
                  "the `msg_id` of the message this answers, as recv printed it");
  c->flags().Text("supersedes", &f->fields.Supersedes, "",
                  "the `msg_id` of an earlier message of yours that this replaces, as sent/ names it");
  c->keep.push_back(f);
  requests(*c);
  return c;
}

std::unique_ptr<Command> Cli::statusCmd() {
  return command(
      "status", "say what this mailbox holds and what needs a look, as one line of JSON",
      "Say what this mailbox holds and what needs a look, as one \"status\" line, from its\n"
      "own files and with no call to the server: its format and where it keeps each of\n"
      "its files, its prekey, a renewal that has not gone through, refused messages in\n"
      "refused/, held messages, messages not yet delivered. A mailbox in another\n"
      "format than this client's is refused, its \"error\" line naming both.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Result<client::Status> st = client::ReadStatus(ctx, **m);
        if (!st.ok()) return st.error();
        NEVRIK_TRY(out(cli::typed("status", json::Marshal(*st)) + "\n"));
        return st->Attention.empty() ? Error() : needsALook();
      });
}

std::unique_ptr<Command> Cli::flushCmd() {
  return command("flush", "post again what is still in the outbox",
                 "Post again every message still in the outbox, each sealed afresh to what the\n"
                 "mailbox holds now, and print a \"sent\" line for each the server takes, as send\n"
                 "does. One that can never be delivered moves to outbox/failed/.",
                 nargs(0, 0), [this](Command&, Args) -> Error {
                   Result<std::unique_ptr<client::Mailbox>> m = mailbox();
                   if (!m.ok()) return m.error();
                   Partial<std::vector<client::Sent>> sent = client::Flush(**m, ctx);
                   Error err = sent.error;
                   Error acl;
                   if (!sent.value.empty()) {
                     const Names names = namesOf(ctx, **m);
                     for (const client::Sent& s : sent.value) {
                       // Every line is printed; the first write error counts
                       // only when the flush itself did not fail.
                       if (Error e = out(sentLine(s, names)); !e.ok() && err.ok()) err = e;
                     }
                     // The flush syncs once: every Sent carries that one error.
                     acl = sent.value.back().ACLErr;
                   }
                   if (!err.ok()) return err;
                   return aclNotSent(acl);
                 });
}

std::vector<std::unique_ptr<Command>> Cli::sendGroups() {
  std::vector<std::unique_ptr<Command>> flush;
  flush.push_back(flushCmd());
  std::vector<std::unique_ptr<Command>> out;
  out.push_back(group("outbox", std::move(flush)));
  return out;
}

}  // namespace nevrik::cmd
