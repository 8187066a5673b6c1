// The prekey and cert groups: renewing the prekey now, its lifetime, the
// switch to certificates, revoking earlier certificates, and publishing a
// revocation of certificates again.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/duration.h"
#include "cli/line.h"
#include "client/known.h"
#include "client/rekey.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "protocol/address.h"
#include "protocol/prekey.h"

namespace nevrik::cmd {

namespace {

using std::chrono::hours;

// The lifetime from which one receive a day renews the prekey in time.
constexpr Duration kDailyLifetime = hours(50);
constexpr Duration kShortestLifetime = hours(6);

std::string prekeyGroupHelp() {
  return "A prekey is valid for " +
         std::to_string(std::chrono::duration_cast<hours>(client::kDefaultPrekeyLifetime).count() / 24) +
         " days, or the shorter lifetime this mailbox is set to,\n"
         "signed by its identity, or under a working key and a certificate made with it.\n"
         "nevrik recv renews it once it is a day old, so run recv at least every " +
         cli::formatTime(client::RecvWithin(client::kDefaultPrekeyLifetime)) +
         ",\n"
         "and the mailbox never lapses; nevrik prekey lifetime --help says how often for\n"
         "a shorter lifetime.";
}

std::string lifetimeHelp() {
  return "Print how long each new prekey of this mailbox is valid for, which the config\n"
         "file's prekey-lifetime sets, from " +
         cli::formatTime(kShortestLifetime) + " to " + cli::formatTime(client::kDefaultPrekeyLifetime) +
         ", the default. A time is written as sshd\n"
         "writes one: numbers, each with its unit, s, m, h, d or w, added together, as in\n"
         "2d2h or 90m; a number with no unit is seconds. recv renews the prekey once it is a\n"
         "day old, or sooner where the lifetime is too short for that. With a lifetime of\n" +
         cli::formatTime(kDailyLifetime) +
         " or more, a recv once a day renews it in time; under that, this command says how\n"
         "often recv must run, or the prekey runs out, or comes so near it that a sender\n"
         "whose clock is ahead refuses it, and senders are refused until the mailbox\n"
         "renews. A lifetime set lower holds from the next recv, which renews a prekey\n"
         "made for longer.";
}

// The confirmation by the address in full: a text that is no address is a
// usage error before anything runs.
Error fullAddress(const Command& c, Args args) {
  if (protocol::ParseAddress(args[0]).ok()) return {};
  return wrong(c, c.Path() + " takes this mailbox's address, written in full");
}

}  // namespace

std::vector<std::unique_ptr<Command>> Cli::prekeyGroups() {
  std::vector<std::unique_ptr<Command>> prekey;
  prekey.push_back(command(
      "renew", "publish a new prekey now",
      "Publish a new prekey now: signed by the identity, or under a new working key\n"
      "and certificate once the mailbox has published one under a certificate.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Partial<std::optional<protocol::Prekey>> renewed = client::Rekey(**m, ctx);
        Error err = renewed.error;
        if (renewed.value) {
          Error wrote = out(prekeyLine(*renewed.value));
          if (err.ok()) err = wrote;
        }
        if (!err.ok()) return err;
        // A statement served in this name that this mailbox did not make
        // stays a matter for its owner, however the renewal went.
        Partial<std::optional<client::NotMade>> record = client::readNotMade(**m, ctx);
        if (!record.error.ok()) return record.error;
        if (!record.value) return {};
        NEVRIK_TRY(out(prekeyNotMadeLine(*record.value)));
        return needsALook();
      }));
  prekey.push_back(command(
      "lifetime", "how long each new prekey is valid for: print it", lifetimeHelp(), nargs(0, 0),
      [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Partial<Duration> lifetime = client::PrekeyLifetime(**m, ctx);
        if (!lifetime.error.ok()) return lifetime.error;
        const Duration life = lifetime.value;
        std::string detail;
        if (life < kDailyLifetime) {
          detail = "WARNING: a lifetime under " + cli::formatTime(kDailyLifetime) +
                   " risks a single missed daily check-in leaving this mailbox unable to receive messages. At " +
                   cli::formatTime(life) + ", run nevrik recv at least every " +
                   cli::formatTime(client::RecvWithin(life)) + ".";
        }
        return out(cli::line({{"type", "prekey_lifetime"},
                              {"lifetime_seconds", std::chrono::duration_cast<std::chrono::seconds>(life).count()},
                              {"lifetime", cli::formatTime(life)},
                              {"detail", cli::omit(detail)}}));
      }));

  std::vector<std::unique_ptr<Command>> cert;
  cert.push_back(command(
      "switch <address>", "renew under a certificate, for good; the address in full confirms it",
      "Publish a new prekey now under a new working key and certificate, as nevrik\n"
      "init --offline registers one: from then on the mailbox signs under\n"
      "certificates, for good, since its server and its correspondents take no\n"
      "statement its identity signs below one. Messages its identity signed stay\n"
      "good. The mailbox's address, written in full, is the confirmation.",
      checked(nargs(1, 1), fullAddress), [this](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        const protocol::Address* own = (*m)->Address();
        Result<protocol::Address> named = protocol::ParseAddress(args[0]);
        if (own == nullptr || !named.ok() || *named != *own) {
          return Error::New(
              "that is not this mailbox's address: nothing was done. The switch takes this mailbox's own "
              "address, in full, as its confirmation");
        }
        Partial<std::optional<protocol::Prekey>> renewed = client::RenewUnderCertificate(**m, ctx);
        if (renewed.value) NEVRIK_TRY(out(prekeyLine(*renewed.value)));
        return renewed.error;
      }));

  std::vector<std::unique_ptr<Command>> groups;
  groups.push_back(group("prekey", "the key senders encrypt to: renew, lifetime", prekeyGroupHelp(),
                         std::move(prekey)));
  groups.push_back(group("cert", std::move(cert)));
  return groups;
}

}  // namespace nevrik::cmd
