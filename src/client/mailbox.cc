#include "client/mailbox.h"

#include <chrono>

#include "base/text.h"
#include "base/timefmt.h"
#include "client/files.h"
#include "client/lock.h"
#include "client/memo_internal.h"
#include "client/restore.h"
#include "client/revocationfile.h"
#include "client/revocation.h"
#include "client/transport.h"
#include "protocol/keytypes.h"
#include "protocol/version.h"

namespace nevrik::client {
namespace {

using std::chrono::seconds;

constexpr int64_t kPrekeyLifeMin = 21600;     // 6 hours
constexpr int64_t kPrekeyLifeMax = 691200;    // 8 days
constexpr int64_t kCertLifeAbove = 608400;    // 7 days and an hour
constexpr int64_t kCertLifeMax = 3891600;     // 45 days and an hour
constexpr Duration kDefaultDrainTime = std::chrono::minutes(15);

const std::string& prekeyLifetimeSentence() {
  static const std::string s = "one is a whole number of seconds from " + std::to_string(kPrekeyLifeMin) + " (" +
                               std::to_string(kPrekeyLifeMin / 3600) + " hours) to " + std::to_string(kPrekeyLifeMax) +
                               " (" + std::to_string(kPrekeyLifeMax / 86400) + " days)";
  return s;
}

constexpr std::string_view kCertificateLifetimeSentence =
    "a certificate lifetime is more than 7 days and an hour (the 7 days a message may wait, and the hour a "
    "certificate begins early) and at most 45 days and an hour, in whole seconds";

// Whole seconds, or nothing for a duration with a fraction of a second.
std::optional<int64_t> wholeSeconds(Duration d) {
  if (d % seconds(1) != Duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<seconds>(d).count();
}

}  // namespace

Error Policy::checkSet() const {
  const bool unknown_ok = Unknown.empty() || Unknown == "held" || Unknown == "inbox";
  const bool server_ok = Server.empty() || Server == "all" || Server == "allowed";
  if (unknown_ok && server_ok) return {};
  return Error::New("a policy's unknown is \"held\" or \"inbox\", and its server \"all\" or \"allowed\"");
}

Mailbox::Mailbox() : slot(std::make_unique<Slot>()) {}
Mailbox::~Mailbox() = default;

Result<std::unique_ptr<Mailbox>> newMailbox(const std::string& dir, const Options& options) {
  // 1. The layout: only the network check for the default one, whose full
  // check Open runs; the full check for any layout given.
  if (!dir.empty() && !options.LayoutChecked) {
    NEVRIK_TRY(options.Layout.empty() ? checkBaseLocal(dir) : CheckLayout(dir, options.Layout));
  }
  // 2. to 4. The policy and the two lifetimes.
  NEVRIK_TRY(options.Policy.checkSet());
  if (options.PrekeyLifetime != Duration::zero()) {
    std::optional<int64_t> s = wholeSeconds(options.PrekeyLifetime);
    if (!s || *s < kPrekeyLifeMin || *s > kPrekeyLifeMax)
      return Error::New(FormatDuration(options.PrekeyLifetime) + " is no prekey lifetime: " + prekeyLifetimeSentence());
  }
  if (options.CertificateLifetime != Duration::zero()) {
    std::optional<int64_t> s = wholeSeconds(options.CertificateLifetime);
    if (!s || *s <= kCertLifeAbove || *s > kCertLifeMax)
      return Error::New(FormatDuration(options.CertificateLifetime) +
                        " is no certificate lifetime: " + std::string(kCertificateLifetimeSentence));
  }

  // 5. The assembly.
  std::unique_ptr<Mailbox> m(new Mailbox());
  m->dir = dir;
  m->layout = resolved(dir, options.Layout);
  m->configFile = options.ConfigFile;
  m->policySet = options.Policy;
  m->prekeyLife = options.PrekeyLifetime;
  m->base = options.Base;
  while (!m->base.empty() && m->base.back() == '/') m->base.pop_back();
  if (m->base.empty()) m->base = kDefaultBase;
  m->unlock = Mailbox::Unlocking{options.Agent,        options.Passphrase,    options.KeepIdentity,
                                 options.AddToAgent,   options.AgentLifetime, options.NotAdded};
  m->workingKey = options.WorkingKey;
  m->revocationFile = options.RevocationFile;
  m->certLife = options.CertificateLifetime;
  m->unsafeInbox = options.UnsafeInboxPermissions;
  m->unsafeState = options.UnsafeStatePermissions;
  m->identityType = options.IdentityType;
  m->waiting = options.Waiting;

  // 6. and 7. The server URL, and the roots of a transport the mailbox
  // builds itself.
  if (Result<http::Url> url = checkServerURL(m->base); !url.ok()) return url.error();
  if (options.RootCAs && options.HTTPClient)
    return Error::New(
        "RootCAs sets the default HTTP client's CAs, and an HTTPClient given says its own: set the CAs in its "
        "transport");
  // An empty pool would leave the system's roots in force.
  if (options.RootCAs && options.RootCAs->empty()) return Error::New("RootCAs holds no certificate");

  // 8. The identity type of a new key.
  if (!options.IdentityType.empty()) {
    bool known = false;
    for (const std::string& t : protocol::IdentityTypes()) known = known || t == options.IdentityType;
    if (!known)
      return Error::New("this client makes no identity key of type " + Quote(options.IdentityType) + ": " +
                        protocol::IdentityTypesInWords());
  }

  // 10. The clock, first, as the ticket cache reads it; the drain time.
  m->now = options.Now ? options.Now : SystemClock::Shared();

  // 9. The HTTP client.
  buildTransport(*m, options);

  m->drainTime = options.DrainTime > Duration::zero() ? options.DrainTime : kDefaultDrainTime;

  // 11. The version requests name.
  if (options.Version.empty()) {
    m->version = Version();
  } else if (protocol::ParseVersion(options.Version).ok()) {
    m->version = options.Version;
  } else {
    return Error::New(QuotePrefix(options.Version, 80) +
                      " is not a version a request names: MAJOR.MINOR.PATCH and an optional pre-release, with no v");
  }

  // 12. The version notebook: the caller's is updated in place.
  m->met = options.Versions ? options.Versions : std::make_shared<Versions>();
  m->met->setOwn(m->version, m->now);
  return m;
}

Result<std::unique_ptr<Mailbox>> Open(const std::string& dir, const Options& options) {
  if (dir.empty()) return Error::New("a mailbox opens from its base directory, and none was given");
  Result<std::unique_ptr<Mailbox>> m = newMailbox(dir, options);
  if (!m.ok()) return m.error();
  if (options.Layout.empty() && !options.LayoutChecked) NEVRIK_TRY(CheckLayout(dir, Layout{}));
  NEVRIK_TRY((*m)->loadIdentity());
  return m;
}

// loadIdentity, makeDirs and forgetIdentity are in identitykey.cc,
// recordVersions in version.cc, matchKeys in restore.cc.

Partial<std::unique_ptr<Mailbox>> Init(const Context& ctx, const std::string& dir, const Options& options) {
  if (dir.empty()) return {nullptr, Error::New("init makes a mailbox in its base directory, and none was given")};
  Result<std::unique_ptr<Mailbox>> made = newMailbox(dir, options);
  if (!made.ok()) return {nullptr, made.error()};
  std::unique_ptr<Mailbox> m = std::move(*made);
  // Before anything is made: a record that could not be written later
  // should not leave a half-made mailbox behind.
  if (!m->revocationFile.empty()) {
    if (Error e = checkRevocationFile(*m); !e.ok()) return {nullptr, e};
  }
  if (Error e = makeDir(dir); !e.ok()) return {nullptr, e};
  m->restoring = options.Restore;

  Partial<bool> out = lockedFinished(ctx, *m, [&]() -> Partial<bool> {
    if (Error e = keysMatch(*m); !e.ok()) return {false, e};
    Partial<bool> r = init(*m, ctx);
    if (!m->ended.ok()) return {false, m->ended};
    if (r.ok() && !m->revocationFile.empty()) r.error = writeRevocationFile(*m);
    return r;
  });
  if (out.ok()) return {std::move(m), {}};
  Error err = out.error;
  if (m->restored && m->restored->Adopted > 0)
    err = MakeError<afterRestore>(client::Restored{m->restored->Adopted}, err);
  return {out.value ? std::move(m) : nullptr, err};
}

Error Mailbox::finished() { return hooks.finished ? hooks.finished() : client::finished(*this); }

}  // namespace nevrik::client
