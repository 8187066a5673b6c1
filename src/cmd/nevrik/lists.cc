// The commands over what the mailbox keeps and whom it hears from: inbox,
// refused, held, peer and alias.  All of them work on the local files;
// peer allow, peer block and alias add also bring the server's access
// list in step.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/line.h"
#include "client/acl.h"
#include "client/follow.h"
#include "client/kept.h"
#include "client/send.h"
#include "client/senders.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "json/record.h"

namespace nevrik::cmd {

namespace {

// A boolean flag of the command, kept alive by it.
std::shared_ptr<bool> boolFlag(Command& c, std::string name, std::string usage) {
  // The flag set gets a raw pointer to this bool, so the value must live as long as the command:
  // one reference goes into keep, and the lambda that reads the flag holds another. It is false
  // until the arguments are parsed, so a caller dereferences the pointer inside run and not while
  // the command is being built.
  auto value = std::make_shared<bool>(false);
  c.flags().Bool(std::move(name), value.get(), false, std::move(usage));
  c.keep.push_back(value);
  return value;
}

// A library record printed under a type: its own JSON (with "<", ">" and
// "&" escaped, as records are written) and "type" put first.
template <class T>
std::string recordLine(std::string_view type, const T& record) {
  std::string out = cli::typed(type, json::Marshal(record));
  // The newline is added here so that a caller hands out one whole line and adds nothing of its
  // own.
  out += '\n';
  return out;
}

// The first error of the two: the reading's over the printing's.
Error firstOf(Error read, Error wrote) { return !read.ok() ? read : wrote; }

}  // namespace

namespace {

// Whole lines gathered into writes of about this size: a list of many
// messages is not one system call a line.
constexpr size_t kBatch = 64 * 1024;

// append adds one item's text to the end of the batch, and write takes what has gathered once it
// reaches kBatch. Items are never split: with lines of 30 KiB, the third brings the batch to 90
// KiB, and all of it goes out in one write. An empty list writes nothing and returns no error.
template <class T, class Append>
Error batched(const std::vector<T>& items, Append append, const std::function<Error(std::string_view)>& write) {
  std::string batch;
  // A batch left waiting is under 64 KiB, so one more item of up to 64 KiB still fits in the 128
  // KiB reserved, without the string growing.
  batch.reserve(2 * kBatch);
  for (const T& item : items) {
    append(&batch, item);
    if (batch.size() >= kBatch) {
      // A failed write ends the list here, and the items after it are not formatted.
      NEVRIK_TRY(write(batch));
      batch.clear();
    }
  }
  // What is left after the last full batch goes out here. Without this a short list, which never
  // reaches kBatch, would print nothing.
  return batch.empty() ? Error() : write(batch);
}

}  // namespace

// The deliveries are borrowed and printed in the order given. The names are looked up once for the
// whole list, so each line of one run shows the same aliases.
Error Cli::messageLines(client::Mailbox& m, const std::vector<client::Delivery>& deliveries, bool headers) {
  const Names names = namesOf(ctx, m);
  auto write = [this](std::string_view b) { return out(b); };
  if (headers) {
    // The lambda may capture names by reference, because batched makes its last call to it before
    // it returns. A line of headers carries no body, so none needs the large-line path below.
    return batched(
        deliveries, [&](std::string* batch, const client::Delivery& d) { *batch += messageHeaders(names, d); },
        write);
  }
  // Gathered as batched gathers them, but a kept line of a batch's size or
  // more (a message may be 16 MiB) goes out from where it lies, between
  // the batch with its head and its tail, rather than copied into a line.
  std::string batch;
  for (const client::Delivery& d : deliveries) {
    batch += messageHead(names, d);
    // The test is on the message's own line, not on the batch. At this point the batch ends with
    // this message's head and may begin with earlier messages still waiting: with 10 KiB waiting
    // and a line of 1 MiB, a single call to out takes the 10 KiB and the head, then the line, then
    // the tail, so the order of the list holds.
    if (d.Line.size() >= kBatch) {
      const std::string_view pieces[] = {batch, d.Line, kMessageTail};
      NEVRIK_TRY(out(pieces));
      // The batch has just been written with the large line. Were it not cleared, the earlier
      // messages and this head would be printed again with the next write.
      batch.clear();
      continue;
    }
    // A line that gets here is under 64 KiB, so copying it is cheap, and the batch it joins was
    // itself under 64 KiB before the head was added.
    batch += d.Line;
    batch += kMessageTail;
    if (batch.size() >= kBatch) {
      NEVRIK_TRY(write(batch));
      batch.clear();
    }
  }
  return batch.empty() ? Error() : write(batch);
}

// This overload serves the inbox list, whose KeptList is read by index into one reused message;
// batched walks a vector, so the same gathering is written out here. The kept list must outlive
// the loop, because k's line points into it.
Error Cli::messageLines(client::Mailbox& m, const client::KeptList& kept, bool headers) {
  const Names names = namesOf(ctx, m);
  const protocol::Address* to = m.Address();
  std::string batch;
  batch.reserve(2 * kBatch);
  // One message reused over the list: its id and sender are assigned in
  // place, and its line stays where the list holds it.
  client::keptMessage k;
  for (size_t i = 0; i < kept.size(); i++) {
    // Each call overwrites k, so whatever is needed of a message must be in the batch before the
    // next turn.
    kept.at(i, &k);
    // A kept message is one to this mailbox, whose address is loaded.
    if (headers && to != nullptr) {
      appendMessageHeaders(&batch, names, k, *to);
    } else {
      appendMessage(&batch, names, k);
    }
    // As in batched, the size is looked at only after a whole message is added, so a write ends at
    // the end of a message.
    if (batch.size() >= kBatch) {
      NEVRIK_TRY(out(batch));
      batch.clear();
    }
  }
  return batch.empty() ? Error() : out(batch);
}

// Building the command opens no file: the mailbox is opened inside each run, so help and argument
// errors need none. The lambdas capture this, so the Cli must outlive the commands it builds.
std::unique_ptr<Command> Cli::inboxCmd() {
  std::vector<std::unique_ptr<Command>> commands;

  auto list = command("list [flags]", "list the messages inbox/ keeps, one line of JSON each",
                      "Print a \"message\" line for each message inbox/ keeps, oldest first by sent_at,\n"
                      "as recv printed it: the messages recv delivered and nobody has pruned since. A\n"
                      "file there that is not the line recv keeps is left out, and nevrik inbox\n"
                      "show names it.",
                      nargs(0, 0), {});
  auto listHeaders = boolFlag(*list, "headers",
                              "print each message's checked fields and its body's size, without its body or "
                              "subject, as recv --headers does");
  // The run is set after the command is made, since it captures the flag and boolFlag needs the
  // command to hang the flag on. The command is moved into the list only after that, when list
  // becomes null.
  list->run = [this, listHeaders](Command&, Args) -> Error {
    Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
    if (!opened.ok()) return opened.error();
    client::Mailbox& m = **opened;
    Partial<client::KeptList> kept = client::Inbox(ctx, m);
    // An error from the inbox ends the command before a line is printed. The refused and held
    // lists differ: they print what was read and report the error afterwards.
    if (!kept.error.ok()) return kept.error;
    return messageLines(m, kept.value, *listHeaders);
  };
  commands.push_back(std::move(list));

  auto show = command("show <id> [flags]", "print a message inbox/ keeps, as recv printed it",
                      "Print the \"message\" line of a message inbox/ keeps, by the id recv printed: what\n"
                      "recv prints without --headers. An id that is not 64 lowercase hex is refused\n"
                      "before any file is read.",
                      checked(nargs(1, 1),
                              [](const Command& c, Args args) -> Error {
                                // This reads args[0], so it relies on nargs(1, 1) having passed
                                // first.
                                if (client::IsID(args[0])) return {};
                                return wrong(c, c.Path() + " takes a message's id, 64 lowercase hex, as recv prints it");
                              }),
                      {});
  auto showHeaders = boolFlag(*show, "headers",
                              "print the message's checked fields and its body's size, without its body or "
                              "subject, as recv --headers does");
  show->run = [this, showHeaders](Command&, Args args) -> Error {
    Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
    if (!opened.ok()) return opened.error();
    client::Mailbox& m = **opened;
    Partial<client::Delivery> kept = client::InboxMessage(ctx, m, args[0]);
    if (!kept.error.ok()) return kept.error;
    std::vector<client::Delivery> one;
    one.push_back(std::move(kept.value));  // a list of one, not a copy of a line that may be 16 MiB
    // A list of one goes through the same code as a longer list of deliveries, so a message of 64
    // KiB or more is written from where it lies, and the line has the same form whichever way it
    // is reached.
    return messageLines(m, one, *showHeaders);
  };
  commands.push_back(std::move(show));

  commands.push_back(command(
      "clear-failed", "clear what status says of every callback that gave up",
      "Clear the record of every message in inbox/ whose recv --exec callback gave\n"
      "up, and print a \"failed_cleared\" line with their \"count\": nevrik status lists\n"
      "none of them from then on, and asks for no look for them, until a callback\n"
      "gives up again. It takes no id, and clears every one that gave up, and none\n"
      "whose callback still has tries left; with none, its count is 0. Each message\n"
      "stays in inbox/, and nothing runs its callback again: nevrik inbox show <id> |\n"
      "<program> hands one to a program by hand.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
        if (!opened.ok()) return opened.error();
        Result<int> cleared = client::ClearFailed(ctx, **opened);
        if (!cleared.ok()) return cleared.error();
        // The line is printed for a count of 0 as well, so a program reading the output finds one
        // line after each success.
        return out(cli::line({{"type", "failed_cleared"}, {"count", *cleared}}));
      }));

  return group("inbox", std::move(commands));
}

std::unique_ptr<Command> Cli::refusedCmd() {
  std::vector<std::unique_ptr<Command>> commands;

  commands.push_back(command(
      "list", "list the messages refused/ keeps, one line of JSON each",
      "List the messages refused/ keeps: a \"refused\" line for each message, with\n"
      "its id, the code it was refused for (the README's table has each), and the\n"
      "time the server gave, only when it has its form.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
        if (!opened.ok()) return opened.error();
        client::Mailbox& m = **opened;
        Partial<std::vector<client::RefusedMalformedMessage>> listed = client::RefusedMessages(ctx, m);
        // Printing goes on after a failed line, and wrote keeps the first failure only: if the
        // second and third of five lines fail, the second's error is kept and the last two are
        // still tried. An error from the listing itself does not stop what was listed from being
        // printed, and firstOf then returns that error ahead of wrote.
        Error wrote;
        for (const client::RefusedMalformedMessage& r : listed.value) {
          if (Error e = out(recordLine("refused", r)); !e.ok() && wrote.ok()) wrote = e;
        }
        return firstOf(listed.error, wrote);
      }));

  // boolFlag cannot be used here, because it needs a command that exists, and the argument check
  // passed to the command's making already captures the flag. The value is made first, and is
  // registered and kept once the command is there.
  auto all = std::make_shared<bool>(false);
  auto rm = command("rm [flags] [<id>...]", "delete refused messages from refused/",
                    "Delete each message named, by the id nevrik refused list prints, or with\n"
                    "--all every one, and print a \"removed\" line for each. Nothing is deleted when\n"
                    "an id is not one, or names no message refused/ keeps.",
                    [all](const Command& c, Args args) -> Error {
                      if (*all && !args.empty()) return wrong(c, c.Path() + " takes ids or --all, not both");
                      // The run depends on this refusal. It passes its arguments on as they are,
                      // and an empty list there deletes every refused message, so a bare rm must
                      // be stopped here and an empty list let through with --all alone.
                      if (!*all && args.empty()) return wrong(c, c.Path() + " takes the ids to delete, or --all");
                      // Every id is looked at before the check passes, so a bad third id refuses
                      // the whole command and the first two are not deleted.
                      for (const std::string& id : args) {
                        if (!client::IsID(id)) {
                          return wrong(c, c.Path() +
                                              " takes messages' ids, 64 lowercase hex, as nevrik refused list "
                                              "prints them");
                        }
                      }
                      return {};
                    },
                    [this](Command&, Args args) -> Error {
                      Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
                      if (!opened.ok()) return opened.error();
                      client::Mailbox& m = **opened;
                      // No ids means every message refused/ lists.
                      Partial<std::vector<std::string>> removed =
                          client::RemoveRefused(ctx, m, std::vector<std::string>(args.begin(), args.end()));
                      Error wrote;
                      // These messages are already gone, so their ids are printed even when the
                      // removal ended in an error. A failed print does not end the loop either, so
                      // that as many of the ids as possible are reported.
                      for (const std::string& id : removed.value) {
                        if (Error e = out(cli::line({{"type", "removed"}, {"id", id}})); !e.ok() && wrote.ok()) {
                          wrote = e;
                        }
                      }
                      return firstOf(removed.error, wrote);
                    });
  rm->flags().Bool("all", all.get(), false, "delete every message refused/ keeps");
  rm->keep.push_back(all);
  commands.push_back(std::move(rm));

  return group("refused", std::move(commands));
}

std::unique_ptr<Command> Cli::heldCmd() {
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(command(
      "list", "list the messages held/ keeps, one line of JSON for each sender",
      "List the messages held/ keeps, from senders this mailbox has not allowed: a\n"
      "\"unknown_sender\" line for each sender, with its address, the ids, and the first\n"
      "and last sent_at. held/<id>.json is the message recv's \"message\" line would have\n"
      "carried. nevrik peer allow delivers a sender's held messages to inbox/, and\n"
      "nevrik peer block deletes them.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
        if (!opened.ok()) return opened.error();
        client::Mailbox& m = **opened;
        Partial<std::vector<client::UnknownSender>> held = client::HeldMessages(ctx, m);
        // Errors are handled as in refused list: the senders that were read are printed, the first
        // failed print is kept, and an error from the reading wins over it.
        Error wrote;
        for (const client::UnknownSender& s : held.value) {
          if (Error e = out(recordLine("unknown_sender", s)); !e.ok() && wrote.ok()) wrote = e;
        }
        return firstOf(held.error, wrote);
      }));
  return group("held", std::move(commands));
}

std::unique_ptr<Command> Cli::peerCmd() {
  std::vector<std::unique_ptr<Command>> commands;

  // Made ahead of the command, as for refused rm, because both the argument check and the run
  // capture it.
  auto rebuild = std::make_shared<bool>(false);
  auto allow = command(
      "allow [flags] <link, address or alias>",
      "let a sender's messages land in inbox/, and deliver what held/ keeps from it",
      "Let a sender's messages land in inbox/. It moves what held/ keeps from that\n"
      "sender to inbox/, printing it as recv does, then an \"allowed\" line.\n"
      "--rebuild, with no sender, adds back every address an alias names or sent/\n"
      "shows, for an allowed file that was lost.",
      [rebuild](const Command& c, Args args) -> Error {
        // How many arguments are right depends on the flag, so a plain nargs will not do: none
        // with --rebuild, exactly one without. The run reads args[0] without looking at the count
        // and relies on this.
        if (*rebuild) {
          if (args.empty()) return {};
          return wrong(c,
                       "nevrik peer allow --rebuild takes no sender: it adds back every address an alias names or "
                       "sent/ shows");
        }
        if (args.size() == 1) return {};
        return wrong(c, c.Path() + " takes 1 argument, and was given " + std::to_string(args.size()));
      },
      [this, rebuild](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
        if (!opened.ok()) return opened.error();
        client::Mailbox& m = **opened;
        if (*rebuild) {
          Partial<int> added = client::RebuildAllowed(m, ctx);
          if (!added.error.ok()) return added.error;
          // The line goes out after the local file is rebuilt and before the server is told, so it
          // speaks for the local part alone: if the sync then fails, the command has printed
          // allowed_rebuilt and still ends in an error. If the print fails, the sync is not tried.
          NEVRIK_TRY(out(cli::line({{"type", "allowed_rebuilt"}, {"added", added.value}})));
          return client::SyncACL(m, ctx);
        }
        // The argument may be an alias or a link. What is stored and printed from here on is the
        // address it resolves to, not the word that was typed.
        Result<protocol::Address> to = client::Destination(m, args[0]);
        if (!to.ok()) return to.error();
        const protocol::Address& address = *to;
        Partial<std::vector<client::keptMessage>> moved = client::Allow(m, ctx, address);
        // What moved is printed even when the allow failed after it, so no
        // moved message goes unseen; the names are read after the allow.
        Error err = moved.error;
        if (!moved.value.empty()) {
          const Names names = namesOf(ctx, m);
          for (const client::keptMessage& k : moved.value) {
            std::string line;
            appendMessage(&line, names, k);
            if (Error e = out(line); !e.ok() && err.ok()) err = e;
          }
        }
        // The "allowed" line comes last and only if the allow and every print succeeded, so a
        // reader can take it as the sign that all the lines before it are complete.
        if (!err.ok()) return err;
        return out(cli::line({{"type", "allowed"}, {"address", address.String()}}));
      });
  allow->flags().Bool("rebuild", rebuild.get(), false,
                      "add back every address an alias names or sent/ shows, for an allowed file that was lost");
  allow->keep.push_back(rebuild);
  // This must come before the move on the next statement, which leaves allow null.
  requests(*allow);
  commands.push_back(std::move(allow));

  commands.push_back(command(
      "block <link, address or alias>", "drop a sender's messages, here and at the server",
      "Drop a sender's messages, here and at the server, and delete what held/ keeps\n"
      "from it, then print a \"blocked\" line. Blocking wins over allowing. The server\n"
      "then refuses that sender's next send as sender_not_allowed, which is final,\n"
      "so the sender learns that it is refused.",
      nargs(1, 1), [this](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
        if (!opened.ok()) return opened.error();
        client::Mailbox& m = **opened;
        Result<protocol::Address> to = client::Destination(m, args[0]);
        if (!to.ok()) return to.error();
        const protocol::Address& address = *to;
        Partial<int> deleted = client::Block(m, ctx, address);
        // A block can fail after it has deleted held messages, and those do not come back, so
        // their number is added to the error. If 3 were deleted the text ends in "(3 messages held
        // from it were deleted)"; if none were, the error is returned as it came.
        if (!deleted.error.ok()) {
          if (deleted.value == 0) return deleted.error;
          return Reworded(deleted.error.message() + " (" + std::to_string(deleted.value) +
                              " messages held from it were deleted)",
                          deleted.error);
        }
        return out(cli::line({{"type", "blocked"}, {"address", address.String()}, {"deleted", deleted.value}}));
      }));
  // back() is the block command only while nothing else has been pushed after it, so this line has
  // to stay directly below that push.
  requests(*commands.back());

  auto list = command("list [flags]", "list the senders allowed and blocked",
                      "List the senders this mailbox allows and blocks, an \"allowed\" or a \"blocked\"\n"
                      "line each, with its address. The allowed are those its allowed file lists\n"
                      "and those an alias names. Blocking wins over allowing, so an address can be\n"
                      "on both.",
                      nargs(0, 0), {});
  auto allowedOnly = boolFlag(*list, "allowed", "list the senders allowed only");
  auto blockedOnly = boolFlag(*list, "blocked", "list the senders blocked only");
  list->run = [this, allowedOnly, blockedOnly](Command&, Args) -> Error {
    Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
    if (!opened.ok()) return opened.error();
    client::Mailbox& m = **opened;
    // With neither flag both lists are printed. With both flags this is false, yet each condition
    // below holds through its own flag, so both lists are printed then too; one flag alone gives
    // its own list.
    const bool both = !*allowedOnly && !*blockedOnly;
    const Names names = namesOf(ctx, m);
    // The list comes in as a Result, so that a failed reading is returned here before any line of
    // that type is printed. Unlike the refused list, the first failed print ends the command.
    auto print = [&](std::string_view type, Result<std::vector<protocol::Address>> listed) -> Error {
      if (!listed.ok()) return listed.error();
      for (const protocol::Address& a : *listed) {
        // Names are keyed by address. A peer without an alias gets a null pointer as its "alias",
        // and otherwise the pointer is into names, which outlives the line made from it.
        auto name = names.find(a);
        NEVRIK_TRY(out(cli::line({{"type", type},
                                  {"address", a.String()},
                                  {"alias", name == names.end() ? nullptr : &name->second}})));
      }
      return {};
    };
    // The blocked list is not read until the allowed one has been printed, and an error in the
    // first ends the command before the second. An address on both lists gets a line from each.
    if (both || *allowedOnly) NEVRIK_TRY(print("allowed", client::Allowed(m, ctx)));
    if (both || *blockedOnly) NEVRIK_TRY(print("blocked", client::Blocked(m, ctx)));
    return {};
  };
  commands.push_back(std::move(list));

  return group("peer", std::move(commands));
}

std::unique_ptr<Command> Cli::aliasCmd() {
  std::vector<std::unique_ptr<Command>> commands;

  commands.push_back(command(
      "add <name> <link or address>", "name a peer, so send takes the name",
      "Name a peer for this mailbox only, so send takes the name. A name is up to 32\n"
      "lowercase letters, digits, '.', '_' and '-', starting with a letter or a\n"
      "digit. It allows its peer.",
      nargs(2, 2), [this](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
        if (!opened.ok()) return opened.error();
        client::Mailbox& m = **opened;
        // The name is checked before the destination is resolved and before anything is stored, so
        // a bad name changes nothing.
        NEVRIK_TRY(client::ValidAlias(args[0]));
        Result<protocol::Address> to = client::Destination(m, args[1]);
        if (!to.ok()) return to.error();
        const protocol::Address& address = *to;
        // Naming a peer allows it, so the server's list is synced only after the alias is stored.
        // The alias line is printed between the two: if the sync fails, the alias stays, its line
        // is already out, and the command returns the sync's error.
        NEVRIK_TRY(client::SetAlias(m, ctx, args[0], address));
        NEVRIK_TRY(out(cli::line({{"type", "alias"}, {"name", args[0]}, {"address", address.String()}})));
        return client::SyncACL(m, ctx);
      }));
  // This applies to alias add, the last command pushed so far, and must stay above the next push.
  requests(*commands.back());

  commands.push_back(command("rm <name>", "remove a name",
                             "Remove the alias of this name, and print an \"alias_removed\" line.", nargs(1, 1),
                             [this](Command&, Args args) -> Error {
                               Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
                               if (!opened.ok()) return opened.error();
                               client::Mailbox& m = **opened;
                               // The name is not checked for its form here as add does; it goes to
                               // RemoveAlias as typed, and any error from there ends the command
                               // before the line is printed.
                               NEVRIK_TRY(client::RemoveAlias(m, ctx, args[0]));
                               return out(cli::line({{"type", "alias_removed"}, {"name", args[0]}}));
                             }));

  commands.push_back(command("list", "list the names, an \"alias\" line each",
                             "List the names this mailbox has given its peers, an \"alias\" line each, with the\n"
                             "name and its address.",
                             nargs(0, 0), [this](Command&, Args) -> Error {
                               Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
                               if (!opened.ok()) return opened.error();
                               client::Mailbox& m = **opened;
                               // This is a Result and not a Partial, so a failed reading leaves no
                               // names to print, and the only error left to carry to the end is
                               // that of the printing.
                               Result<std::vector<client::Alias>> names = client::Aliases(m, ctx);
                               if (!names.ok()) return names.error();
                               Error wrote;
                               for (const client::Alias& a : *names) {
                                 Error e = out(cli::line(
                                     {{"type", "alias"}, {"name", a.Name}, {"address", a.Address.String()}}));
                                 // The first failed print is kept and the later names are still
                                 // tried, as in refused list.
                                 if (!e.ok() && wrote.ok()) wrote = e;
                               }
                               return wrote;
                             }));

  return group("alias", std::move(commands));
}

}  // namespace nevrik::cmd
