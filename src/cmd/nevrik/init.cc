// The init and addr commands: create, register or restore the mailbox, and
// print its link.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cli/line.h"
#include "client/restore.h"
#include "client/send.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/config.h"
#include "cmd/nevrik/settings.h"
#include "protocol/keytypes.h"

namespace nevrik::cmd {
namespace {

// The flags of init, and the revocation file as the argument check
// resolved it.
struct InitFlags {
  bool restore = false;
  bool offline = false;
  // The flag's text as typed, or empty. Only fileCheck reads it; the handler uses resolvedFile.
  std::string revocationFile;
  std::string identityType;
  std::string resolvedFile;  // absolute; "" none
};

// Empty parts are skipped and get no separator: "a", "" and "b" joined with "; " give "a; b".
// Callers can thus add a remark that may be empty without testing it first.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The named revocation file, from the flag or the environment, made
// absolute against the working directory.  Done before the config file is
// read, so that a name refused here leaves no profile file behind.
Result<std::string> revocationFileOf(std::string named, const Surroundings& s) {
  // The environment is looked at only when the flag is empty, so the flag wins. When both are
  // empty the result is an empty string and no error, which means that no record was asked for.
  if (named.empty()) named = s.env("NEVRIK_REVOCATION_FILE");
  if (named.empty()) return std::string();
  Error err;
  // Tested first because expand is given this directory to resolve the name against.
  if (s.cwd.empty()) {
    err = Error::New("the working directory is not known, so " + Quote(named) + " cannot be made absolute");
  } else if (Result<std::string> path = expand(named, s.cwd, s); path.ok()) {
    return std::move(*path);
  } else {
    err = path.error();
  }
  // Both failures above end here, so an unknown working directory and a name that cannot be
  // expanded are reported alike, as an error of the revocation-file setting.
  return configError("", "revocation-file", "revocation-file: " + err.message(), err);
}

// Shared by init and addr, so that both print the same address and link; addr passes an empty
// detail.
std::string mailboxLine(const client::Mailbox& m, const std::string& detail) {
  return cli::line({{"type", "mailbox"},
                    {"address", m.Address()->String()},
                    {"link", client::Link(m)},
                    {"detail", cli::omit(detail)}});
}

// Acknowledged() picks the wording. When it is false, --restore found a state that already
// matched, and the line says that nothing changed, so a start script can pass the flag each time.
// The count of adopted prekeys appears only in the other case.
std::string restoreLine(const client::Restored& r) {
  const std::string detail =
      r.Acknowledged()
          ? "acknowledged the restore: adopted " + std::to_string(r.Adopted) +
                " prekeys the state did not name, and init renews now. The lost state took its replay set with it, "
                "so a message this mailbox accepted before may be delivered again"
          : "this mailbox's state matches its prekeys: nothing to acknowledge, and nothing changed";
  return cli::line({{"type", "restore"}, {"acknowledged", r.Acknowledged()}, {"detail", detail}});
}

constexpr std::string_view kInitLong =
    "Create this mailbox and register it, and print its address and its link,\n"
    "<server>/to/<address>, as addr does. Its identity signs what it says. With\n"
    "--offline, its identity certifies a working key with each prekey, for as long\n"
    "as its server takes one, and the working key signs: for good, since its\n"
    "server and its correspondents then take no statement its identity signs. Run\n"
    "with an identity file and nothing else of the mailbox, init restores that\n"
    "mailbox, under a certificate where its server serves a statement under one or\n"
    "--offline asks. A sender that saw this address under a certificate refuses one\n"
    "its identity signs: where the server has forgotten a mailbox that was under\n"
    "certificates, run nevrik cert switch <address> next. A profile with no config\n"
    "file gets one, each path in full. With --revocation-file, init also writes the\n"
    "mailbox's revocation record, as nevrik revocation make prints it, to a new file\n"
    "outside every directory of the mailbox, for the day the mailbox is lost: keep\n"
    "it where only you can read it. On a mailbox already registered, init with\n"
    "--revocation-file writes the record and changes nothing else.\n"
    "\n"
    "A mailbox whose state does not match its prekeys/, as after state is lost or\n"
    "put back from an older copy with prekeys/ kept, is a failure: it receives,\n"
    "sends, delivers and renews nothing, init and peer allow among them, until\n"
    "init --restore acknowledges it. That adopts the prekeys the state does not\n"
    "name and renews. The lost state took its replay set with it, so a message\n"
    "the mailbox accepted before may be delivered again. On a mailbox whose state\n"
    "matches, init --restore changes nothing, so it may run at every start. A\n"
    "mailbox restored from its identity alone needs no --restore.";

constexpr std::string_view kNoListsWarning =
    "WARNING: this mailbox was restored without its allowed and blocked files, so the first renewal recv makes "
    "replaces the ACL its server holds with the open one they make, and a sender it blocked reaches held/ again. "
    "Put them back from the backup before the next recv.";

std::unique_ptr<Command> initCmd(Cli& cli) {
  auto f = std::make_shared<InitFlags>();
  // An empty type passes, as the flag was then not used. Testing here makes a misspelt type a
  // usage error that lists the accepted names, before client::Init is reached.
  Command::Validator typeCheck = [f](const Command& c, Args) -> Error {
    if (f->identityType.empty()) return {};
    for (const std::string& t : protocol::IdentityTypes()) {
      if (t == f->identityType) return {};
    }
    return wrong(c, c.Path() + " makes an identity of the key type " + joined(protocol::IdentityTypes(), " or ") +
                        ", and " + Quote(f->identityType) + " is not one");
  };
  Command::Validator fileCheck = [f](const Command&, Args) -> Error {
    // Keeps the resolved path in the shared flags, so that the name is resolved once, during the
    // argument check, and the handler does not look at the environment again.
    Result<std::string> file = revocationFileOf(f->revocationFile, Surroundings::Process());
    if (!file.ok()) return file.error();
    f->resolvedFile = std::move(*file);
    return {};
  };
  auto c = command(
      "init [flags]", "create this mailbox and register it; prints its link", std::string(kInitLong),
      checked(checked(nargs(0, 0), typeCheck), fileCheck), [&cli, f](Command&, Args) -> Error {
        // A copy, so the flags of this command change the options of this one call and leave
        // cli.opt as it was.
        client::Options o = cli.opt;
        o.WorkingKey = f->offline;
        o.Restore = f->restore;
        o.RevocationFile = f->resolvedFile;
        o.IdentityType = f->identityType;
        std::vector<std::string> detail;
        // The warning is gathered before client::Init runs but printed only in the mailbox line,
        // so a failed init does not show it. A type outside the optional list adds nothing.
        for (const std::string& t : protocol::OptionalTypes()) {
          if (t != o.IdentityType) continue;
          detail.push_back("WARNING: a mailbox whose identity is of the optional key type " + t +
                           " can neither write to nor hear from a mailbox whose client does not verify that type. "
                           "Every client verifies ssh-ed25519, which init makes without --identity-type.");
        }
        // Tested before client::Init, which is given this directory as the place of the mailbox.
        if (cli.dir.empty()) return Error::New("no mailbox: no config file names one");
        Partial<std::unique_ptr<client::Mailbox>> made = client::Init(cli.ctx, cli.dir, o);
        if (!made.ok()) {
          // Init can fail after it has acknowledged a restore. That line is still printed, because
          // the state has changed and a second run would no longer report it. A failure to print
          // is ignored so that Init's own error is the one returned.
          if (std::optional<client::Restored> r = client::RestoredBy(made.error); r) (void)cli.out(restoreLine(*r));
          return made.error;
        }
        const client::Mailbox& m = *made.value;
        // The restore gets a line of its own ahead of the mailbox line. If it cannot be written,
        // the command fails there and the mailbox line is not tried.
        if (m.Restored()) NEVRIK_TRY(cli.out(restoreLine(*m.Restored())));
        if (m.RestoredWithoutLists()) detail.emplace_back(kNoListsWarning);
        // Two separators are at work: "; " between the entries of KeysInGit, and a space between
        // the remarks. When KeysInGit has no entries this adds an empty string, which the outer
        // joined skips.
        detail.push_back(joined(m.KeysInGit(), "; "));
        return cli.out(mailboxLine(m, joined(detail, " ")));
      });
  c->flags().Bool("restore", &f->restore, false,
                  "acknowledge a state that does not match prekeys/, as after state is lost or put back from an "
                  "older copy, so the mailbox runs again: on one that matches, it changes nothing");
  c->flags().Bool("offline", &f->offline, false,
                  "register the mailbox under a certificate, whose working key signs in place of its identity: "
                  "for good");
  c->flags().Text("revocation-file", &f->revocationFile, "",
                  "write this mailbox's revocation record, as nevrik revocation make prints it, to this new `file`, "
                  "outside every directory of the mailbox: $NEVRIK_REVOCATION_FILE");
  c->flags().Text("identity-type", &f->identityType, "",
                  "make the identity a key of this `type`, not ssh-ed25519: ecdsa-sha2-nistp256, which every client "
                  "verifies too");
  // The flags above hold pointers into f, so the command keeps a share of it; otherwise its life
  // would hang on the lambdas alone.
  c->keep.push_back(f);
  cli.requests(*c);
  return c;
}

std::unique_ptr<Command> addrCmd(Cli& cli) {
  return command("addr", "print this mailbox's link, for whoever should write to it",
                 "Print this mailbox's address and its link, <server>/to/<address>: give the link\n"
                 "to whoever should write to this mailbox.",
                 nargs(0, 0), [&cli](Command&, Args) -> Error {
                   // Opens the mailbox through the Cli and does not call client::Init, so the
                   // registering and restoring that init does have no part here.
                   Result<std::unique_ptr<client::Mailbox>> m = cli.mailbox();
                   if (!m.ok()) return m.error();
                   return cli.out(mailboxLine(**m, ""));
                 });
}

}  // namespace

// Both commands hold a reference to cli in their handlers, so cli has to outlive the list they are
// added to.
void addInitCommands(Cli& cli, std::vector<std::unique_ptr<Command>>& top) {
  top.push_back(initCmd(cli));
  top.push_back(addrCmd(cli));
}

}  // namespace nevrik::cmd
