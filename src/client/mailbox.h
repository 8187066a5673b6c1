// The mailbox: the one object through which every operation of the library
// works for the length of one command.
//
//   Options options;
//   options.Waiting = [] { print("waiting"); };
//   Result<std::unique_ptr<Mailbox>> m = Open(dir, options);
//
// Opening checks the options and the layout and loads the identity; it
// takes no lock and opens no state file.  The state is opened only inside
// the lock wrappers (client/lock.h), and nothing of it stays open between
// two of them.
//
// A Mailbox is used by one thread at a time for its own fields.  The lock
// wrappers may be called from several threads at once: the slot makes them
// take turns.
#ifndef NEVRIK_CLIENT_MAILBOX_H_
#define NEVRIK_CLIENT_MAILBOX_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "client/hold.h"
#include "client/layout.h"
#include "client/restore.h"
#include "client/sign/identity.h"
#include "client/version.h"
#include "crypto/secure.h"
#include "http/timers.h"
#include "json/record.h"
#include "protocol/identity.h"
#include "protocol/prekey.h"
#include "store/store.h"

namespace nevrik::http {
class Transport;
}

namespace nevrik::client {

// The server used when Options.Base is empty.
inline constexpr std::string_view kDefaultBase = "https://nevrik.dev";

// The sender policy.  An empty field is unset and leaves the default.
struct Policy {
  std::string Unknown;  // "held" or "inbox"
  std::string Server;   // "all" or "allowed"

  // A set field with any other value is refused.
  Error checkSet() const;

  static constexpr auto JSONFields() {
    return json::Fields(json::Member("unknown", &Policy::Unknown), json::Member("server", &Policy::Server));
  }
};

// Asks for the identity key file's passphrase, given the file's path.
using PassphraseFunction = std::function<Result<crypto::SecretBuffer>(const std::string& key_file)>;

// What the command line hands the library; every field may be left as it is.
struct Options {
  std::string Base;                  // the server's base URL; "" the default
  // A caller's own round tripper; null: the mailbox builds its own.  When
  // given, it is used as it is, and the program's own time limits and stall
  // detector do not apply.
  std::shared_ptr<http::Transport> HTTPClient;
  // The only trusted roots of the transport the mailbox builds, as PEM
  // certificates (ReadCAFile's CAFile::pem); none: the system's.  Not with
  // HTTPClient.
  std::optional<std::string> RootCAs;
  std::shared_ptr<const Clock> Now;  // the clock of every time decision; null: the system's
  std::string IdentityType;          // of a new identity key: "" (ssh-ed25519) or one of IdentityTypes
  bool WorkingKey = false;           // for Init: sign under a working key's certificate
  std::string RevocationFile;        // for Init: where the revocation file goes
  bool Restore = false;              // for Init: restore from kept prekey files
  std::function<void()> Waiting;     // called when a call has to wait for the mailbox lock
  Duration DrainTime{0};             // bound of one receive's drain; <= 0: 15 minutes
  std::string Version;               // the version requests name; "" the built-in Version()
  client::Layout Layout;             // the places a user may set
  // The caller ran CheckLayout on this directory and Layout just before
  // (the program does, to report a fault as its config's): newMailbox,
  // Open and Init do not run the whole check, or its network part, again.
  bool LayoutChecked = false;
  std::string ConfigFile;            // reported by the status report
  client::Policy Policy;
  Duration PrekeyLifetime{0};        // 0, or whole seconds from 6 hours to 8 days
  Duration CertificateLifetime{0};   // 0, or whole seconds above 7 days and an hour, to 45 days and an hour
  std::shared_ptr<client::Versions> Versions;  // null: the mailbox makes its own
  std::string Agent;                 // the ssh-agent socket; "" none
  PassphraseFunction Passphrase;
  bool KeepIdentity = false;         // hold a key unlocked from its file across lock calls
  bool AddToAgent = false;
  Duration AgentLifetime{0};
  std::function<void(const Error&)> NotAdded;  // told when the agent did not take the key
  bool UnsafeInboxPermissions = false;
  bool UnsafeStatePermissions = false;
};

class ClientTransport;
class Mailbox;
struct PrekeyRecord;
class ticketCache;
class Slot;
struct StateMemo;
class SlotRelease;
class StateClose;
class Store;

// Builds the mailbox of dir after checking the options; "" builds one
// without a directory.  The first failed check is returned.
Result<std::unique_ptr<Mailbox>> newMailbox(const std::string& dir, const Options& options);
// newMailbox, the full layout check when no place was set, and the identity.
Result<std::unique_ptr<Mailbox>> Open(const std::string& dir, const Options& options);
// The library side of `init`: opens the mailbox of dir, making its identity
// key and its state when there are none, and registers, restores or checks
// it (client/restore.h).  The mailbox comes back on success, and beside the
// error of a renewal that a restore asked for; an error after prekeys were
// adopted is an afterRestore (RestoredBy reads it).
Partial<std::unique_ptr<Mailbox>> Init(const Context& ctx, const std::string& dir, const Options& options);

class Mailbox {
 public:
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // The path of a logical file name (see layoutPath): "held", "sent" and
  // "refused" lie in the mail directory, "work", "prekeys" and "tls-ticket"
  // in the rotating-keys directory, "inbox" and "identity" stand for their
  // places, "identity.pub" is the identity file's path and ".pub", and
  // anything else lies in the base directory.
  std::string Path(std::initializer_list<std::string_view> elements) const { return path(elements); }
  // The identity's address; null before an identity is loaded.
  const protocol::Address* Address() const { return id ? &id->Address() : nullptr; }
  // Warnings for key places inside a git work tree.
  std::vector<std::string> KeysInGit() const;

  // ---- The library's own state and steps, for the files of src/client. ----

  std::string dir;                // the base directory; "" for a mailbox without one
  client::Layout layout;          // resolved: all four places filled
  std::string configFile;
  client::Policy policySet;
  Duration prekeyLife{0};
  std::string base;               // the server's base URL, no trailing "/"
  // signer.cc: the server name passes carry, with the base it was made from.
  mutable std::optional<std::pair<std::string, std::string>> serverNamed;
  bool stall = false;             // the mailbox builds its own HTTP client (none was given)
  std::string ticketFile;         // the TLS ticket cache's file; "" without a directory
  std::shared_ptr<ClientTransport> transport;  // the HTTP client every request goes through
  std::shared_ptr<const Clock> now;
  std::unique_ptr<sign::Identity> identity;  // set by loadIdentity
  std::optional<protocol::Identity> id;      // set by loadIdentity
  struct Unlocking {
    std::string agent;
    PassphraseFunction passphrase;
    bool keep = false;
    bool add = false;
    Duration lifetime{0};
    std::function<void(const Error&)> notAdded;
  } unlock;
  bool workingKey = false;
  std::string revocationFile;
  bool restoring = false;
  Error notKeys;                  // the restore-required refusal, while it holds
  bool noLists = false;
  Duration lifetime{0};           // the certificate lifetime of this lock call
  Duration certLife{0};
  bool unsafeInbox = false;
  bool unsafeState = false;
  std::string identityType;
  std::function<void()> waiting;
  Duration drainTime{0};
  std::unique_ptr<store::Store> db;  // the open state store, inside a lock wrapper
  store::Tx* tx = nullptr;           // the transaction of the running view or update
  bool none = false;                 // a reading call found no state file
  int64_t format = 0;                // the format read or brought forward in this call
  std::unique_ptr<Slot> slot;        // the in-process lock
  Error ended;                       // this lock call kept a verified revocation of the own address
  std::string version;               // the client version requests name
  std::shared_ptr<client::Versions> met;

  // prekeys.cc, rekey.cc: the own prekey records and statements read in
  // this run, by serial, each with the exact bytes it was read from, so
  // that a pass that asks for them many times decodes a record once and
  // tries a statement's recipient (a trial encapsulation) once.  Bytes
  // that differ from those remembered are read and checked again.
  std::map<uint64_t, std::pair<std::string, std::shared_ptr<const PrekeyRecord>>> keptRecords;
  std::map<uint64_t, std::pair<std::string, protocol::Prekey>> ownPrekeys;
  // memo_internal.h: what the state's records decide, kept while the state
  // is the one it was read from.
  std::unique_ptr<StateMemo> memo;

  // layout.cc
  std::string path(std::initializer_list<std::string_view> elements) const {
    return layoutPath(dir, layout, elements);
  }

  // keyfile.cc: the permission checks before the state file is opened and
  // before a kept message file is read; or of the status a read of the
  // file took (readFile's owner and mode), which spares a second look.
  Error judgeFiles() const;
  Error judgeKept(const std::string& file) const;
  Error judgeKept(const std::string& file, uid_t owner, mode_t mode) const;

  // store.cc: the state file and its transactions.
  Error view(const std::function<Error(Store&)>& f);
  Error update(const std::function<Error(Store&)>& f);
  Error makeState();
  Result<std::unique_ptr<store::Store>> openState(const Context& ctx, bool read_only);

  // format.cc
  Error bringForward();
  Error stateIsOurs(const Store& s) const;
  Error bindState();

  // lock.cc: the two steps of the lock, and locked and lockedFinished
  // (lock.h) for a function without a result.
  Result<SlotRelease> claim(const Context& ctx);
  Result<StateClose> hold(const Context& ctx);
  Error lockedDo(const Context& ctx, const std::function<Error()>& f);
  Error lockedFinishedDo(const Context& ctx, const std::function<Error()>& f);

  // Steps that the library's later files fill in (each a no-op for now):
  Error loadIdentity();             // Open's last step: the identity from its key file
  Error makeDirs();                 // every write lock: the mailbox's folders
  void forgetIdentity();            // the end of every lock call: drop the unlocked key
  Error matchKeys();                // every write lock: the restore check
  void recordVersions(const Context& ctx);  // the end of every writer call
  Error finished();                 // the mailbox's own revocation, when one is kept

  // lock.cc: the temporary files that stopped writes left (files.h's
  // staleTemps).  Every write lock sweeps the small folders, and a command
  // sweeps one of the kept folders (inbox, held, refused, sent, whose
  // listing may be long) once in its lock call, before it first writes
  // there.  tempDirs is every directory this program makes temporary files
  // in, for the status report to count what stays.
  void sweepStale();
  void sweepOnce(std::string_view folder) const;
  std::vector<std::string> tempDirs() const;
  mutable std::vector<std::string> swept;  // the kept folders swept in this lock call
  // The paths every write lock looks at: the small folders the sweep
  // lists, each with its pattern of temporary files, the mail folders the
  // folders check asks for (mailFolders, in its order) and the outbox.
  // Made of dir and layout alone, so kept with the two they were made of
  // and made again when either differs (places()).
  struct Places {
    std::string dir;
    client::Layout layout;
    std::vector<std::pair<std::string, std::string>> sweep;  // folder, pattern
    std::vector<std::string> mail;
    std::string outbox;
  };
  const Places& places();
  std::optional<Places> places_;

  // lock.cc: matching(pattern) (files.h) for a pattern of names in one
  // folder, or the names it gave last time while the folder is unchanged
  // since (the same device and inode, modification and change times), so
  // that the sweep and the restore check of every write lock look at an
  // unchanged folder with one stat.  A listing is kept only of a folder
  // last changed over a second before it was listed: a change in the same
  // tick of the file system's clock would leave both times as they were.
  Result<std::vector<std::string>> listed(const std::string& pattern);
  // The same, the pattern's folder (dirOf(pattern)) given by a caller that
  // keeps it (the sweep's places).
  Result<std::vector<std::string>> listed(const std::string& pattern, const std::string& folder);
  struct Listing {
    uint64_t dev = 0, ino = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    std::vector<std::string> names;
  };
  std::map<std::string, Listing> listings;

  // lock.cc: a directory's status (stat, links followed); none when it is
  // missing.  Within the steps of hold, which make no file in the folders
  // they look at, a folder's status is taken once and shared (the folders
  // check, the restore check and the sweep each look at some of the same
  // folders); outside them, and after a directory was made, each look is
  // a stat of its own.
  struct Looked {
    bool dir = false;
    uint64_t dev = 0, ino = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    static Looked of(const struct stat& st) {
      auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_nsec}; };
      return Looked{S_ISDIR(st.st_mode), st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim)};
    }
  };
  // The judge's looks at the folders it checks join them when the state
  // file's open took the lock at once, without a wait in which another
  // writer could have changed them.
  Result<std::optional<Looked>> lookAt(const std::string& path);
  std::optional<std::map<std::string, Looked>> looked;  // set within hold's steps
  // keyfile.cc: judgeFiles, which also tells what it saw: the status of
  // each folder it judged, and the private files (privateFiles, a bit by
  // index) it found missing.
  struct Judged {
    std::map<std::string, Looked> folders;
    uint8_t missing = 0;
  };
  Error judgeFiles(Judged* seen) const;
  // keyfile.cc: the base directory's private files that the write lock's
  // judge found missing when it took the lock at once.  A read of one in
  // the same lock call takes it as missing without an open, as if it were
  // read at the judge's look; the end of the lock call, and this program's
  // own write of one (announced before it writes), forget it.
  bool judgedMissing(std::string_view name) const;
  void writing(std::string_view name) const;
  mutable uint8_t missing = 0;

  // transport.cc: the ticket cache of "tls-ticket", when the mailbox built
  // its own transport and has a directory; else null.
  std::shared_ptr<ticketCache> tickets;

  // api.cc, hold.cc: the request path's time windows run on these timers
  // (null: the real ones; tests drive manual ones), and the hold state's
  // mark of the last answer's protocol, stored by every exchange and read
  // by the long poll from other threads.
  std::shared_ptr<http::Timers> timers;
  std::atomic<bool> http2{false};
  // Stand-ins for the steps ownerWith calls (pass, dropPass, known), so
  // that tests can script them; unset: the real ones.
  struct OwnerSteps {
    std::function<Result<std::string>(const Context&)> pass;
    std::function<Error()> dropPass;
    std::function<Error(const Context&)> known;
  } ownerSteps;

  // hold.cc: the long poll's adaptive wait and keep-alive, shared with the
  // dialler of the mailbox's own transport.
  std::shared_ptr<Holding> holding = std::make_shared<Holding>();

  // restore.cc: the outcome of the last writer lock asked to restore, and
  // the accessors the init command prints from.
  std::optional<client::Restored> restored;
  const std::optional<client::Restored>& Restored() const { return restored; }
  bool RestoredWithoutLists() const { return noLists; }

  // Test-only hooks: each, when set, runs in place of (or beside) the step
  // of the same name, so that tests can fail it or count its calls.
  struct Hooks {
    std::function<Error()> makeDirs;
    std::function<void()> forgetIdentity;
    std::function<Error()> matchKeys;
    std::function<void()> recordVersions;
    std::function<Error()> finished;
  } hooks;
  // Installs an identity without a key file, so that binding can be tested.
  void setIdentityForTest(protocol::Identity loaded) { id = std::move(loaded); }

 private:
  friend Result<std::unique_ptr<Mailbox>> newMailbox(const std::string& dir, const Options& options);
  Mailbox();
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_MAILBOX_H_
