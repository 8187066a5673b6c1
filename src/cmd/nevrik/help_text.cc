/*
 * Holds the fixed help wording and answers a lookup by group name with a pointer to that group's
 * text. Ten groups sit in a constant table of views over string literals. The prekey group alone
 * is assembled at run time, because its wording contains two figures worked out from the default
 * prekey lifetime. The lookup tries that group first and then walks the table, so a caller sees no
 * difference between the two kinds. All the texts have static storage, so a returned pointer, and
 * the views inside it, can be kept without copying while the program runs. The root's closing text
 * stands apart from the lookup and is read directly.
 */
#include "cmd/nevrik/help_internal.h"

#include <chrono>
#include <string>

#include "cli/duration.h"
#include "client/rekey.h"

namespace nevrik::cmd {

// Kept hard-wrapped within 80 columns; one empty line between paragraphs.
const char kRootClosing[] =
    "A config file says where the mailbox's files are: <profile>.toml in\n"
    "${XDG_CONFIG_HOME:-~/.config}/nevrik, where --profile or $NEVRIK_PROFILE names the\n"
    "profile and default is the one with neither, or the file --config or\n"
    "$NEVRIK_CONFIG names. nevrik init writes a profile's file when it has none. A\n"
    "flag beats its variable, and a variable the file; nevrik config prints every\n"
    "setting and where it came from.\n"
    "\n"
    "inbox/ and sent/ are yours to prune: nevrik never deletes what they keep.\n"
    "\n"
    "The server's URL is https, or http only to a server on this machine, and a\n"
    "redirect is never followed.\n"
    "\n"
    "The file's [policy] says where a message from a sender the mailbox has not allowed\n"
    "lands, unknown = \"held\" (the default) or \"inbox\", and whom its server takes\n"
    "messages from, admit = \"all\" (the default: everyone it has not blocked) or\n"
    "\"allowed\" (only those it allowed, which tells the server who they are).\n"
    "\n"
    "nevrik help <command> and nevrik <command> --help print a command's help,\n"
    "and nevrik <group> help a group's. --help after a command prints its help\n"
    "and runs nothing, read as any flag is: after a flag that takes a value, it is\n"
    "that value.\n"
    "\n"
    "Every command prints JSON lines, one object each, whose \"type\" says what the\n"
    "line is. Results and notices go to standard output; \"error\", \"usage_error\",\n"
    "\"config_error\" and \"waiting\" lines go to standard error. A \"detail\" is this\n"
    "client's own words, never a sender's or a server's. Help is the one thing\n"
    "printed as text.\n"
    "\n"
    "Exit statuses:\n"
    "  0  the command did its work.\n"
    "  1  the command failed: an \"error\" line says why.\n"
    "  2  the command line or the config was wrong (\"usage_error\", \"config_error\"),\n"
    "     and nothing ran.\n"
    "  3  the command did its work, and the mailbox needs a look; the lines that say\n"
    "     why: \"renewal_failed\", \"prekey_not_made\", \"acl_sync_failed\",\n"
    "     \"acl_replaced\" and \"exec_failed\" from recv; \"acl_sync_failed\" from send\n"
    "     and outbox flush; \"prekey_not_made\" from prekey renew; \"sunset\" and a\n"
    "     passed \"deprecated\" from any command that called a server; a non-empty\n"
    "     \"attention\" list from status.\n"
    "  4  recv met a refusal that no wait mends: its \"error\" line says \"fatal\".\n"
    "\n"
    "Once a day a command that calls the server reads its document, and says so\n"
    "with an \"upgrade_available\" line when it names a later version of this\n"
    "client; that needs no look.\n"
    "\n"
    "recv's \"refused\", \"held\" and \"dropped\" lines never change its exit status,\n"
    "since any sender can cause them: a refusal's code is from a closed list, and\n"
    "its words are this client's own.\n";

// In the order of the root's listing; the prekey group's is prekeyText's.
const GroupText kGroups[] = {
    {"inbox", "messages recv delivered: list, show, clear-failed",
        "recv keeps each message it delivers in inbox/, as the \"message\" line it\n"
        "printed, until its file is deleted: deleting it forgets the message. These\n"
        "commands print those lines again, or clear what nevrik status says of\n"
        "callbacks that gave up, and read no server."},
    {"held", "messages from unknown senders, waiting for allow or block: list",
        "A message that passed every check, from an unknown sender (one this mailbox has not\n"
        "written to, named or allowed), is kept in held/, and recv does not print it.\n"
        "nevrik peer allow delivers a sender's held messages to inbox/, and nevrik peer\n"
        "block deletes them. A message that failed a check is refused/'s, never held."},
    {"peer", "who may write to this mailbox: allow, block, list",
        "A message from a sender this mailbox has not allowed is held in held/ (nevrik held\n"
        "list lists it), and one from a sender it blocked is dropped. Sending to a mailbox, or\n"
        "naming it with nevrik alias add, allows it too. The config file's [policy] says\n"
        "where a message from a sender not allowed lands, and whom its server takes\n"
        "messages from: nevrik help has it."},
    {"alias", "names for peers, which send takes in place of a link: add, rm, list",
        "An alias is this mailbox's own name for a peer, kept in its aliases file as\n"
        "\"<name> <address>\" lines, which a person may write too. A name\n"
        "allows its peer, as nevrik peer allow does, and is never moved: to change\n"
        "one, remove it and add it again."},
    {"outbox", "messages not yet delivered: flush",
        "A message is kept in outbox/ until a server takes it. One that can never be\n"
        "delivered moves to outbox/failed/: delete it there to drop it."},
    {"refused", "messages refused for a failed check: list, rm",
        "A message that failed a check is never delivered: recv acks it and keeps it\n"
        "in refused/, as evidence of who sent what. Read it through these commands,\n"
        "which print this client's words only: the files keep what the server served,\n"
        "with each of its strings in base64 that is not of its form."},
    {"cert", "this mailbox's certificates: switch, revoke-earlier, publish-revoked",
        "A mailbox's identity signs what it says, unless it was made with nevrik init\n"
        "--offline or switched: then its identity certifies a working key with each\n"
        "prekey, and the working key signs. A mailbox whose working key may have been\n"
        "taken revokes every certificate before a new one: the address goes on. A copy\n"
        "of the whole mailbox directory holds the identity too: revoke the address."},
    {"account", "the account that can lift this mailbox's limits: join, leave",
        "An account can lift the limits of the mailboxes in it. An adopt key, from the\n"
        "account's holder, puts a mailbox in it."},
    {"revocation", "ending an address for good: make, publish, keep, ask",
        "A revocation ends an address for good, and only its identity's own signature\n"
        "makes one. A mailbox keeps every revocation that verifies, of an address and of an\n"
        "address's certificates, and checks what it sends and receives against them."},
    {"agent", "the mailbox's own ssh-agent, which holds its identity's key: start, add",
        "The identity's key may be kept in an ssh-agent of the mailbox's own, at the\n"
        "socket --agent names, apart from the shell's agent, which ssh forwards. The key\n"
        "file can then keep a passphrase. After a reboot the agent holds no key, so the\n"
        "mailbox is locked until its owner runs nevrik agent add again, or runs a\n"
        "command with --askpass or at a terminal. A command that needs the key and has\n"
        "it from none of these fails as \"identity_locked\". The agent's key is taken only\n"
        "where it matches the identity's public key: the key file's where the file\n"
        "carries one, and identity.pub's otherwise. A key the agent lists is the key\n"
        "used, and the key file is not tried after it. The agent is stock ssh-agent, and nevrik\n"
        "agent start and nevrik agent add each print the command they run."},
};

namespace {

// The prekey group's text names the longest gap between receives that
// keeps an 8-day prekey from lapsing; it is made the first time it is
// asked for, never at start-up.
const GroupText& prekeyText() {
  // Both figures come from the same constant, so the stated validity and the stated receive
  // interval change together. The day count is a whole-number division that drops any remainder: 8
  // days are 192 hours, and 192 / 24 gives 8, while 180 hours would print as 7. The interval is
  // what RecvWithin returns for that lifetime, worded by formatTime. Each + needs a std::string on
  // one side, which to_string supplies for the first, since two literals cannot be added. The line
  // breaks are fixed, so a longer figure widens its line and the wrapping has to be looked at
  // again.
  static const std::string long_help =
      "A prekey is valid for " +
      std::to_string(std::chrono::duration_cast<std::chrono::hours>(client::kDefaultPrekeyLifetime).count() / 24) +
      " days, or the shorter lifetime this mailbox is set to,\n"
      "signed by its identity, or under a working key and a certificate made with it.\n"
      "nevrik recv renews it once it is a day old, so run recv at least every " +
      cli::formatTime(client::RecvWithin(client::kDefaultPrekeyLifetime)) +
      ",\n"
      "and the mailbox never lapses; nevrik prekey lifetime --help says how often for\n"
      "a shorter lifetime.";
  // GroupText holds views and owns no characters, so long_help has to be static as well: as an
  // ordinary local it would be destroyed on return and leave this view dangling. It must also be
  // declared first, and being const it cannot later reallocate beneath the view. The language runs
  // each of these initialisations once, even when several threads make the first call together. If
  // building the string throws, nothing is kept and the next call tries again.
  static const GroupText text{"prekey", "the key senders encrypt to: renew, lifetime", long_help};
  // Returned by reference to the one static object, so groupText can take its address; a copy
  // returned by value would be a temporary with no lasting address.
  return text;
}

}  // namespace

// The match is on the whole name and is case-sensitive: "held" finds its group, while "Held",
// "hel" and an empty name give null. A caller must test the result before reading through it. The
// name is only compared, never stored, so it need not outlive the call.
const GroupText* groupText(std::string_view name) {
  // This group has no entry in kGroups, so without this test its name would fall through to null.
  // Code that walks kGroups does not meet it either and has to ask for it by name. Testing here
  // also means that a lookup of another name never builds the prekey text.
  if (name == "prekey") return &prekeyText();
  // The loop variable must stay a reference, since its address is what gets returned; a copy would
  // be gone once the loop ended. The first match wins, so a second entry with the same name could
  // never be reached. For "held", the entry "inbox" differs and the next one matches, which
  // returns the address of kGroups[1].
  for (const GroupText& g : kGroups) {
    if (g.name == name) return &g;
  }
  // Reached when all ten entries differ, as for "recv", which is a command and has no group entry
  // here.
  return nullptr;
}

}  // namespace nevrik::cmd
