// The account and revocation groups: joining and leaving an account, and
// making, publishing, keeping and asking for revocations of addresses.
#include "cmd/nevrik/account.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/syserror.h"
#include "cli/line.h"
#include "cli/wake.h"
#include "client/account.h"
#include "client/lock.h"
#include "client/revocation.h"
#include "client/send.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "json/record.h"
#include "protocol/api.h"

namespace nevrik::cmd {

namespace {

// Reads fd into buf until its end or until buf is full: the count read.
// A pipe or a terminal is read as its bytes come, each read waiting beside
// the run's end, so that a signal ends the command there; a run that ended
// while the read did gives its cause, and nothing is done with the bytes.
Result<size_t> readUpTo(const Context& ctx, int fd, std::span<uint8_t> buf, std::string_view what,
                        std::string_view path = {}) {
  // The wake is set up only when fstat succeeds and shows something other than a regular file; a
  // regular file, or a descriptor whose fstat fails, is read with a null wake.
  struct stat st{};
  std::optional<cli::ContextWake> wake;
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) wake.emplace(ctx);
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = cli::ReadWaiting(ctx, wake ? &*wake : nullptr, fd, buf.subspan(got), what, path);
    if (!n.ok()) return n.error();
    // Zero is the end of the input. A short read only moves got on: a pipe that hands over 10
    // bytes and then 5 gives 15 in the end.
    if (*n == 0) break;
    got += *n;
  }
  if (ctx.Done()) return ctx.Cause();
  return got;
}

// Takes no argument, so nothing of what was read can get into the message.
Error notAdoptKey() {
  return Reworded("stdin does not hold an adopt key, one line of \"" + std::string(protocol::kAdoptKeyPrefix) +
                      "\" and base64url: nothing is sent, and what was read is not shown",
                  ErrNotAdoptKey);
}

// Shared by publishArgs and the command's own run, so that a bad address reads the same wherever
// it is caught.
constexpr std::string_view kPublishTakes =
    "nevrik revocation publish takes the 66-character address, in full: it is the confirmation, and a revocation "
    "cannot be undone";

// The first confirmation of revocation publish, before anything runs: one
// argument, and an address in full.
Error publishArgs(const Command& c, Args args) {
  if (args.size() == 1 && protocol::ParseAddress(args[0]).ok()) return {};
  return wrong(c, std::string(kPublishTakes));
}

// An ok cause means that no reader failed, as with a file over the size limit, and
// ErrNotRecordFile stands alone. Otherwise the cause is joined to it, and the words stay the same.
Error notRecord(const Error& cause) {
  constexpr std::string_view kWords =
      "the file is not a revocation record: one is a line of JSON with \"identity\" and \"revocation_signature\", "
      "as nevrik revocation make prints, or with a revocation of its certificates";
  return Reworded(kWords, cause.ok() ? Error(ErrNotRecordFile) : Join({Error(ErrNotRecordFile), cause}));
}

}  // namespace

Result<crypto::SecretBuffer> adoptKey(const Context& ctx, int fd) {
  // Three bytes over the longest key: its line end, and one more to tell
  // a longer text from a key.
  crypto::SecretBuffer buf(protocol::kMaxAdoptKey + 3);
  // With at most 1027 bytes read, the longest key is 1024, or 1026 with CR and LF. A full buffer
  // therefore still has at least 1025 bytes once the line end is off, and cannot be taken for a
  // key that was cut short.
  Result<size_t> got = readUpTo(ctx, fd, buf.mutable_span(), "read the adopt key from standard input");
  if (!got.ok()) return got.error();
  return adoptKeyOf(crypto::SecretBuffer(buf.span().first(*got)));
}

Result<crypto::SecretBuffer> adoptKeyOf(crypto::SecretBuffer read) {
  ByteSpan key = read.span();
  // The order matters: a key ending in CR LF loses the LF first and then the CR. At most one of
  // each goes, so a second LF stays and is left to the form check. key is only a view into read,
  // so read must stay alive until the result is built.
  if (!key.empty() && key.back() == '\n') key = key.first(key.size() - 1);
  if (!key.empty() && key.back() == '\r') key = key.first(key.size() - 1);
  if (!protocol::IsAdoptKey(AsText(key))) return notAdoptKey();
  return crypto::SecretBuffer(key);
}

Result<protocol::Revocations> readRecord(const Context& ctx, const std::string& path) {
  // A FIFO is opened without waiting for its writer; readUpTo waits.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return SysError("open the revocation record " + path, errno, path);
  // One byte over the limit, so that a longer file shows: 65537 bytes or more fill the buffer and
  // recordOf refuses them by size, where a buffer of 65536 would cut the file short unnoticed.
  std::string bytes(kMaxRecordFile + 1, '\0');
  Result<size_t> got = readUpTo(ctx, fd.get(), {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()},
                                "read the revocation record " + path, path);
  if (!got.ok()) return got.error();
  // Cuts off the unused zero bytes, which would otherwise reach the JSON reader as part of the
  // text.
  bytes.resize(*got);
  return recordOf(bytes);
}

Result<protocol::Revocations> recordOf(std::string_view bytes) {
  if (bytes.size() > kMaxRecordFile) return notRecord({});
  protocol::Revocations record;
  // Check runs only on a record that parsed. Either failure comes back through notRecord with its
  // cause, so a caller sees one kind of error for both.
  if (Error e = json::Unmarshal(bytes, &record); !e.ok()) return notRecord(e);
  if (Error e = record.Check(); !e.ok()) return notRecord(e);
  return record;
}

Error Cli::sayHeld(const client::Held& held, const protocol::Address& address) {
  const std::string text = address.String();
  // The address's own revocation is told first and alone: when both are held, the line about
  // certificates is not printed.
  if (held.Revoked) return out(cli::line({{"type", "revoked"}, {"address", text}}));
  if (held.Certificates) {
    return out(cli::line(
        {{"type", "certificates_revoked"}, {"address", text}, {"revocation_serial", held.Certificates->Through}}));
  }
  return out(cli::line({{"type", "not_revoked"},
                        {"address", text},
                        {"detail",
                         "no revocation shown. That is the server's word, and it can keep a record back: a record "
                         "from the mailbox's owner settles it (nevrik revocation keep <file>)."}}));
}

// Builds both groups for tree. The run functions capture this, so the Cli must outlive the
// commands; runWith declares it before the tree for that reason. A command added here that makes
// requests has to be passed to requests as well, as join, leave, publish and ask are.
std::vector<std::unique_ptr<Command>> Cli::accountGroups() {
  std::vector<std::unique_ptr<Command>> account;
  account.push_back(command(
      "join", "join the account an adopt key names: the key on stdin",
      "Join the account an adopt key names, which can lift this mailbox's limits. The\n"
      "key is read from stdin, never from the command line, where ps, a shell's\n"
      "history and an agent's transcript would keep it: nevrik account join < key.txt.\n"
      "What is read is held to an adopt key's form before anything is sent, so a\n"
      "wrong file goes nowhere, and no error prints the key.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        // The key is read and held to its form before the mailbox is opened, so a wrong file on
        // stdin ends the command well before client::Adopt.
        Result<crypto::SecretBuffer> key = adoptKey(ctx, stdin_fd);
        if (!key.ok()) return key.error();
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Result<std::string> name = client::Adopt(**m, ctx, *key);
        if (!name.ok()) return name.error();
        return out(cli::line({{"type", "account"}, {"account", *name}}));
      }));
  requests(*account.back());
  account.push_back(command("leave", "leave the mailbox's account", "Leave the mailbox's account.", nargs(0, 0),
                            [this](Command&, Args) -> Error {
                              Result<std::unique_ptr<client::Mailbox>> m = mailbox();
                              if (!m.ok()) return m.error();
                              NEVRIK_TRY(client::Leave(**m, ctx));
                              return out(cli::line(
                                  {{"type", "account"}, {"account", cli::null()}, {"detail", "in no account"}}));
                            }));
  requests(*account.back());

  std::vector<std::unique_ptr<Command>> revocation;
  revocation.push_back(command(
      "make", "print this mailbox's revocation, and publish nothing",
      "Print this mailbox's revocation record, one \"revocation_record\" line, and\n"
      "publish nothing. Whoever publishes that record ends this address for good, with\n"
      "no key: keep it where only you can read it, somewhere other than this mailbox,\n"
      "for the day the mailbox is lost (umask 077; nevrik revocation make > <file>).\n"
      "The line is the record as every server takes it: nevrik revocation publish\n"
      "--record publishes it, and so does a PUT of it to\n"
      "<server>/v1/<address>/revocation.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Result<protocol::Revocations> record = client::Revocation(**m, ctx);
        if (!record.ok()) return record.error();
        // The record's own JSON and not a cli::line, so that the output redirected to a file is
        // what readRecord takes back.
        return out(record->MarshalJSON() + "\n");
      }));
  // The flag writes through a raw pointer and the run function reads the string later. Both the
  // function and the command's keep list share it, so it lives as long as the command does.
  auto recordFile = std::make_shared<std::string>();
  auto publish = command(
      "publish [flags] <address>", "revoke this mailbox's address, FOR GOOD",
      "Revoke this mailbox's address, FOR GOOD: nothing undoes it. The address written\n"
      "out in full is the confirmation. --record <file> publishes a record made\n"
      "earlier by nevrik revocation make, and needs no mailbox here. It goes to the\n"
      "server, and the command fails unless the server took it: run it again.",
      publishArgs, [this, recordFile](Command& c, Args args) -> Error {
        Result<protocol::Address> named = protocol::ParseAddress(args[0]);
        if (!named.ok()) return Reworded(kPublishTakes, named.error());
        // Asks whether the flag was on the line, since the path's text alone cannot tell an empty
        // value from no flag.
        const cli::Flag* flag = c.flags().Find("record");
        const bool given = flag != nullptr && flag->given();
        // A mailbox that does not open is no error yet: with --record none is needed, and the
        // failure is returned only in the branch that has to sign with it. own is false in that
        // case.
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        const bool own = m.ok() && (*m)->Address() != nullptr && *(*m)->Address() == *named;
        protocol::Revocations record;
        if (given) {
          Result<protocol::Revocations> read = readRecord(ctx, *recordFile);
          if (!read.ok()) return read.error();
          // The address is worked out from the identity in the record and must be the one typed;
          // otherwise the user would confirm one address and revoke another.
          if (protocol::AddressOf(read->Identity.span()) != *named) {
            return Error::New("the record is a revocation of another address than the one named: nothing was published");
          }
          record = std::move(*read);
        } else {
          if (!m.ok()) return m.error();
          if (!own) {
            return Error::New(
                "that is not this mailbox's address: nothing was published. nevrik revocation publish takes this "
                "mailbox's own address, or a record of another with --record");
          }
          Result<protocol::Revocations> made = client::Revocation(**m, ctx);
          if (!made.ok()) return made.error();
          record = std::move(*made);
        }
        // An opened mailbox is used even for another address's record; without one, the other
        // overload works from the run's options. A failure returns before anything is kept here.
        const Error revoked =
            m.ok() ? client::Revoke(**m, ctx, record).error : client::Revoke(ctx, record, opt).error;
        if (!revoked.ok()) return revoked;
        // From now on the mailbox holds its own revocation, verified, and
        // signs nothing more.
        if (own) NEVRIK_TRY(client::KeepRevocation(**m, ctx, record).error);
        // Reached only when Revoke and, for the mailbox's own address, KeepRevocation have both
        // succeeded. An error from the keeping alone does not mean that nothing was published.
        return out(cli::line({{"type", "revoked"}, {"address", named->String()}, {"detail", "published to the server"}}));
      });
  publish->flags().Text("record", recordFile.get(), "",
                        "publish the record in this `file`, made earlier by nevrik revocation make, in place of "
                        "signing one with this mailbox's identity");
  publish->keep.push_back(recordFile);
  // Has to come before the move, which leaves publish null; the command itself stays at the same
  // address.
  requests(*publish);
  revocation.push_back(std::move(publish));
  revocation.push_back(command(
      "keep <file>", "keep a revocation someone handed you",
      "Take a revocation of another mailbox that someone handed you (a record as\n"
      "nevrik revocation make prints), check it, and keep it: this mailbox then sends\n"
      "that address nothing and takes nothing from it. A record may carry a\n"
      "revocation of the mailbox's certificates, which is kept the same way. Each part\n"
      "that verifies is kept: where another part does not verify, the command says\n"
      "what it keeps, names the part that failed, and ends with that failure.",
      nargs(1, 1), [this](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Result<protocol::Revocations> record = readRecord(ctx, args[0]);
        if (!record.ok()) return record.error();
        Partial<client::KeptRecord> kept = client::KeepRevocation(**m, ctx, *record);
        // Nothing was kept, so there is no line to print and only the error to return.
        if (!kept.value.held) return kept.error;
        // One part can be kept while another fails. The line about what is held goes out first,
        // and kept.error then wins over a failed write, so a partial failure does not end as a
        // success.
        Error wrote = sayHeld(*kept.value.held, kept.value.address);
        return kept.error.ok() ? wrote : kept.error;
      }));
  revocation.push_back(command(
      "ask <link, address or alias>", "ask the server what it holds about a mailbox, and keep what verifies",
      "Ask the server what it holds about a mailbox, and keep what verifies. send\n"
      "does that by itself, before it posts.",
      nargs(1, 1), [this](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        // Resolved through the mailbox, so a link or an alias works here, unlike in publish, which
        // takes only the full address.
        Result<protocol::Address> address = client::Destination(**m, args[0]);
        if (!address.ok()) return address.error();
        Result<client::Held> held = client::Ask(**m, ctx, *address);
        // A failed request must not reach sayHeld, whose not_revoked line would pass a missing
        // answer off as the server's word.
        if (!held.ok()) return held.error();
        return sayHeld(*held, *address);
      }));
  requests(*revocation.back());

  std::vector<std::unique_ptr<Command>> groups;
  groups.push_back(group("account", std::move(account)));
  groups.push_back(group("revocation", std::move(revocation)));
  return groups;
}

}  // namespace nevrik::cmd
