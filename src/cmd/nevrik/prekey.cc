// The prekey and cert groups: renewing the prekey now, its lifetime, the
// switch to certificates, revoking earlier certificates, and publishing a
// revocation of certificates again.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/duration.h"
#include "cli/line.h"
#include "client/known.h"
#include "client/lock.h"
#include "client/rekey.h"
#include "client/remedy.h"
#include "client/revocation.h"
#include "cmd/nevrik/account.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "protocol/address.h"
#include "protocol/prekey.h"
#include "protocol/revokedcerts.h"

namespace nevrik::cmd {

namespace {

using std::chrono::hours;

// The lifetime from which one receive a day renews the prekey in time.
constexpr Duration kDailyLifetime = hours(50);
// Used here only for the help text; the lifetime command prints whatever lifetime it is given and
// does not test it against this bound.
constexpr Duration kShortestLifetime = hours(6);

// The figures come from the client's constants, so the text follows when they change. The division
// is in whole hours and drops any part of a day.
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

// Words broken into lines of at most 80 columns, at blanks.
std::string lines(std::string_view words) {
  // Fills each line greedily, counting bytes. At column 75 a word of 4 still fits, since 75 + 1 +
  // 4 is 80, while one of 5 starts a new line. A word longer than 80 is never cut, because at
  // column 0 no break is made and it simply takes a line of its own.
  std::string out;
  size_t column = 0;
  while (!words.empty()) {
    const size_t end = std::min(words.find(' '), words.size());
    const std::string_view word = words.substr(0, end);
    // Steps over the word and the blank after it. The last word has no blank, so the count is
    // capped at what is left.
    words.remove_prefix(std::min(end + 1, words.size()));
    if (column > 0 && column + 1 + word.size() > 80) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      column++;
    }
    out += word;
    column += word.size();
  }
  return out;
}

std::string lifetimeHelp() {
  return lines("Print how long each new prekey of this mailbox is valid for, which the config file's "
               "prekey-lifetime sets, from " +
               cli::formatTime(kShortestLifetime) + " to " + cli::formatTime(client::kDefaultPrekeyLifetime) +
               ", the default. A time is written as sshd writes one: numbers, each with its unit, s, m, h, d or w, "
               "added together, as in 2d2h or 90m; a number with no unit is seconds. recv renews the prekey once it "
               "is a day old, or sooner where the lifetime is too short for that. With a lifetime of " +
               cli::formatTime(kDailyLifetime) +
               " or more, a recv once a day renews it in time; under that, this command says how often recv must "
               "run, or the prekey runs out, or comes so near it that a sender whose clock is ahead refuses it, and "
               "senders are refused until the mailbox renews. A lifetime set lower holds from the next recv, which "
               "renews a prekey made for longer.");
}

// The confirmation by the address in full: a text that is no address is a
// usage error before anything runs.
Error fullAddress(const Command& c, Args args) {
  // Reads args[0] without a test, so it has to run behind nargs(1, 1), as in cert switch. It
  // checks the form only; whether the address is this mailbox's is tested by the command once the
  // mailbox is open.
  if (protocol::ParseAddress(args[0]).ok()) return {};
  return wrong(c, c.Path() + " takes this mailbox's address, written in full");
}

// The revocation of certificates a record carries, parsed.
Result<protocol::RevokedCertificates> certificatesOf(const protocol::Revocations& record) {
  return protocol::ParseRevokedCertificates(AsText(record.RevokedCertificates.span()));
}

}  // namespace

// Reports the end of a renew-and-revoke, which can succeed in one half and fail in the other. What
// was done is printed as lines first; what was not done is then put into words and returned as the
// error. A line that cannot be written ends the report at once.
Error Cli::remedied(const protocol::Address& address, const client::Remedy* remedy, const Error& err) {
  if (remedy == nullptr) {
    // A RevokedError goes back in its own words; any other error gets a prefix saying that neither
    // half was done.
    if (As<client::RevokedError>(err) != nullptr) return err;
    return Wrap("no new prekey, and nothing is revoked", err);
  }
  const client::Remedy& r = *remedy;
  // When the renewal failed because this mailbox's own address is revoked, that is the whole
  // answer, and it returns before any line is printed.
  if (const auto* revoked = As<client::RevokedError>(r.NotRenewed); revoked != nullptr && revoked->Own) {
    return r.NotRenewed;
  }
  // Not a failure of the command: the work went on without the server's answer, so this is printed
  // as a line and the report continues. Built by failureLine, it carries the same members an error
  // line would, such as the server's status.
  if (!r.Unread.ok()) {
    NEVRIK_TRY(out(failureLine(
        {{"type", "lookup_failed"}}, Wrap("this mailbox's server could not be read, or served what this mailbox does not take, "
                              "so the new certificate was numbered from what this mailbox knows",
                              r.Unread))));
  }
  if (r.Prekey) NEVRIK_TRY(out(prekeyLine(*r.Prekey)));
  // The serial shown is the last one the revocation covers, not the first one still good.
  if (r.Revoked) {
    NEVRIK_TRY(out(cli::line({{"type", "certificates_revoked"},
                              {"address", address.String()},
                              {"revocation_serial", r.Revoked->Through},
                              {"detail",
                               "A message this mailbox sent before now, and that its reader has not read yet, was "
                               "signed under a certificate just revoked and will be refused: send it again."}})));
  }
  // Stays ok unless a half failed. The branches below cover both halves failed, only the renewal,
  // only the revocation, and neither.
  Error own;
  const bool notRenewed = !r.NotRenewed.ok(), notRevoked = !r.NotRevoked.ok();
  if (notRenewed && notRevoked) {
    // The wording names both failures, but only the renewal's error is passed on as the cause, so
    // that one supplies the kind and members report shows.
    own = Reworded("the new prekey is NOT published: " + r.NotRenewed.message() + ", and nothing is revoked: " +
                       r.NotRevoked.message() + ". nevrik cert revoke-earlier tries both again",
                   r.NotRenewed);
  } else if (notRenewed) {
    // Reached only when the revocation did not fail, which is why the text can say the earlier
    // certificates are revoked. Below is the first serial that the revocation spares.
    own = Reworded("the new prekey is NOT published: " + r.NotRenewed.message() + ". Every certificate before " +
                       std::to_string(r.Below) +
                       " is revoked, the one this mailbox was using among them, so it sends no messages, and its "
                       "server takes none for it, until the new prekey is taken: nevrik prekey renew sends it "
                       "again, and so does nevrik recv, or, where the server took it after all, they renew above "
                       "it",
                   r.NotRenewed);
  } else if (notRevoked) {
    own = Reworded("the new prekey is published, and the earlier certificates are NOT revoked: " +
                       r.NotRevoked.message() + ". nevrik cert revoke-earlier revokes them",
                   r.NotRevoked);
  } else if (!r.Revoked && err.ok()) {
    // Neither half failed and there was nothing to revoke, which counts as success. If err is set
    // this is skipped, and err is returned below instead.
    return out(cli::line({{"type", "no_earlier_certificate"}, {"detail", "no earlier certificate to revoke"}}));
  }
  if (own.ok()) return err;
  if (err.ok()) return own;
  // Both errors are joined as causes, so a kind found in either can still decide the exit status,
  // while the message reads as two sentences, this one's first.
  return Reworded(own.message() + ". " + err.message(), Join({own, err}));
}

// Builds the commands without running any. Their bodies capture this, so the Cli has to outlive
// the commands it returns.
std::vector<std::unique_ptr<Command>> Cli::prekeyGroups() {
  std::vector<std::unique_ptr<Command>> prekey;
  prekey.push_back(command(
      "renew", "publish a new prekey now",
      "Publish a new prekey now: signed by the identity, or under a new working key\n"
      "and certificate once the mailbox has published one under a certificate.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        // A Partial can hold a value and an error together: a prekey may be published and a later
        // step still fail. So the prekey's line is printed before the error is looked at.
        Partial<std::optional<protocol::Prekey>> renewed = client::Rekey(**m, ctx);
        Error err = renewed.error;
        if (renewed.value) {
          Error wrote = out(prekeyLine(*renewed.value));
          // A failed write counts only when the renewal itself was fine; otherwise the renewal's
          // error is the one kept.
          if (err.ok()) err = wrote;
        }
        if (!err.ok()) return err;
        // A statement served in this name that this mailbox did not make
        // stays a matter for its owner, however the renewal went.
        Partial<std::optional<client::NotMade>> record = client::readNotMade(**m, ctx);
        if (!record.error.ok()) return record.error;
        if (!record.value) return {};
        NEVRIK_TRY(out(prekeyNotMadeLine(*record.value)));
        // Gives exit status 3, for which report writes nothing, so the line just printed is what
        // tells the owner why.
        return needsALook();
      }));
  // Acts on the command added last, so it has to come before the next push_back. The lifetime
  // command goes without it.
  requests(*prekey.back());
  prekey.push_back(command(
      "lifetime", "how long each new prekey is valid for: print it", lifetimeHelp(), nargs(0, 0),
      [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        Partial<Duration> lifetime = client::PrekeyLifetime(**m, ctx);
        if (!lifetime.error.ok()) return lifetime.error;
        const Duration life = lifetime.value;
        std::string detail;
        // The bound itself is good enough: 50 hours gives no warning and 49 hours does. Without a
        // warning the text stays empty and the line has no "detail".
        if (life < kDailyLifetime) {
          detail = "WARNING: a lifetime under " + cli::formatTime(kDailyLifetime) +
                   " risks a single missed daily check-in leaving this mailbox unable to receive messages. At " +
                   cli::formatTime(life) + ", run nevrik recv at least every " +
                   cli::formatTime(client::RecvWithin(life)) + ".";
        }
        // The lifetime is given twice, in whole seconds for programs, 180000 for 50 hours, and in
        // the written form for people.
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
        // The null test stands first because the comparison reads through own, which is null when
        // no identity is loaded. This has to come before the renewal, since the switch cannot be
        // taken back. A mismatch is an ordinary failure with status 1, whereas a text that is no
        // address already ended as a usage error.
        if (own == nullptr || !named.ok() || *named != *own) {
          return Error::New(
              "that is not this mailbox's address: nothing was done. The switch takes this mailbox's own "
              "address, in full, as its confirmation");
        }
        Partial<std::optional<protocol::Prekey>> renewed = client::RenewUnderCertificate(**m, ctx);
        // Printed ahead of the return because a prekey may have been made even when an error comes
        // with it.
        if (renewed.value) NEVRIK_TRY(out(prekeyLine(*renewed.value)));
        return renewed.error;
      }));
  requests(*cert.back());

  cert.push_back(command(
      "revoke-earlier", "revoke every certificate before a new one, then publish a new prekey under it",
      "For a mailbox under a certificate whose working key may have been taken: make a\n"
      "new prekey, under a new working key and certificate, revoke every certificate\n"
      "before that one, and then publish the new prekey. The address goes on, and a\n"
      "message this mailbox sent that is still unread is refused with the rest, so\n"
      "send it again. Until the server takes the new prekey, the mailbox sends no\n"
      "messages, and once its server holds the revocation it takes none there either.\n"
      "A copy of the whole mailbox directory holds the identity too: revoke the\n"
      "address.",
      nargs(0, 0), [this](Command&, Args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        const protocol::Address* own = (*m)->Address();
        if (own == nullptr) return Error::New("this mailbox has no identity loaded: nothing was done");
        // Copied before the renewal works on the mailbox, so the report does not depend on what
        // the pointer refers to afterwards.
        const protocol::Address address = *own;
        Partial<std::optional<client::Remedy>> r = client::RenewAndRevoke(**m, ctx);
        // Called for success and failure alike. A null remedy tells remedied that neither half was
        // carried out.
        return remedied(address, r.value ? &*r.value : nullptr, r.error);
      }));
  requests(*cert.back());
  cert.push_back(command(
      "publish-revoked [<file>]", "send a revocation of certificates to the server again",
      "Send a record that carries a revocation of certificates, and none of an\n"
      "address, to the server, and keep it: the file named, or with none the one\n"
      "this mailbox keeps of its own certificates, when a server did not take it. A\n"
      "record that ends an address is refused: nevrik revocation publish takes\n"
      "that one, with the address in full.",
      nargs(0, 1), [this](Command&, Args args) -> Error {
        Result<std::unique_ptr<client::Mailbox>> m = mailbox();
        if (!m.ok()) return m.error();
        client::Mailbox& box = **m;
        protocol::Revocations record;
        // The record comes from the named file or, with no argument, from the mailbox. Both
        // sources meet again below, so the checks that follow apply to either one.
        if (!args.empty()) {
          Result<protocol::Revocations> read = readRecord(ctx, args[0]);
          if (!read.ok()) return read.error();
          record = std::move(*read);
        } else {
          Result<std::optional<protocol::Revocations>> kept = client::CertificatesRecord(box, ctx);
          if (!kept.ok()) return kept.error();
          // Holding no record is not a read error, so it needs its own test before the value is
          // taken.
          if (!*kept) {
            return Error::New(
                "this mailbox holds no revocation of its certificates: nevrik cert revoke-earlier makes one");
          }
          record = std::move(**kept);
        }
        // Must stay ahead of KeepRevocation and Publish: past them, a record that ends an address
        // would already be kept or sent without the address having been confirmed.
        if (!record.RevocationSignature.empty()) {
          return Error::New(
              "the record carries a revocation of its address, which nothing undoes: nothing was published. nevrik "
              "revocation publish --record <file> <address> publishes one, with the address in full as the "
              "confirmation");
        }
        // Kept first and sent afterwards, so a failed send does not cost the mailbox the record.
        // The address it belongs to comes from this result.
        Partial<client::KeptRecord> kept = client::KeepRevocation(box, ctx, record);
        if (!kept.error.ok()) return kept.error;
        const protocol::Address address = kept.value.address;
        // Parsed before the send, so a record whose statement cannot be read ends here with
        // nothing published.
        Result<protocol::RevokedCertificates> statement = certificatesOf(record);
        if (!statement.ok()) return statement.error();
        NEVRIK_TRY(client::Publish(box, ctx, record).error);

        // A named file may hold the record of another address. The checks on this mailbox's own
        // state further down make sense only when the two addresses are equal.
        const bool own = box.Address() != nullptr && *box.Address() == address;
        uint64_t serial = statement->Through;
        std::string detail = "published to the server";
        if (own) {
          // What the server answered may have raised the kept revocation
          // above this one: that is the one in force.
          if (Result<std::optional<protocol::Revocations>> now = client::CertificatesRecord(box, ctx);
              now.ok() && *now) {
            // Only a strictly higher serial replaces the one sent: after sending a revocation
            // through 5, a kept one through 8 makes the line show 8, while one through 5 leaves it
            // as it was. If the kept record cannot be read or parsed, the line falls back to the
            // serial sent, because the publishing itself succeeded.
            if (Result<protocol::RevokedCertificates> higher = certificatesOf(**now);
                higher.ok() && higher->Through > serial) {
              serial = higher->Through;
              detail =
                  "the server holds a revocation of this mailbox's certificates through a higher serial, which "
                  "covers this one: this mailbox keeps that one";
            }
          }
        }
        NEVRIK_TRY(out(cli::line({{"type", "certificates_revoked"},
                                  {"address", address.String()},
                                  {"revocation_serial", serial},
                                  {"detail", detail}})));
        if (!own) return {};
        // Asks, after the send, whether the mailbox now holds its own address as revoked. If so, a
        // second line says it, and the command still succeeds, since the record was published.
        Partial<bool> ended =
            client::reading(ctx, box, [&]() -> Result<bool> { return client::revoked(box, address); });
        if (!ended.error.ok()) return ended.error;
        if (!ended.value) return {};
        return out(cli::line({{"type", "revoked"},
                              {"address", address.String()},
                              {"detail",
                               "the server holds this address revoked, and the revocation verifies: this mailbox "
                               "signs nothing more"}}));
      }));
  requests(*cert.back());

  // The two lists are moved into their groups and are empty afterwards, so whatever is done to a
  // command through back() has to come before this.
  std::vector<std::unique_ptr<Command>> groups;
  groups.push_back(group("prekey", "the key senders encrypt to: renew, lifetime", prekeyGroupHelp(),
                         std::move(prekey)));
  groups.push_back(group("cert", std::move(cert)));
  return groups;
}

}  // namespace nevrik::cmd
