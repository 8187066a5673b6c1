/*
 * Turns the key files on disk and the agent's socket into an identity that can sign. Loading needs
 * the public key alone: it derives the address from it, installs a signing identity whose
 * callbacks lead back to the mailbox, and brings the address and document files up to date. The
 * first signature runs the unlock callback, which tries the agent, then the key file, and gathers
 * each failure into the reason of one locked error. Forgetting ends that loan, so a later
 * signature unlocks again. The folder code keeps a record in the state store, which decides
 * whether an absent folder is made or refused.
 */
#include "client/identitykey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/fd.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/identitykey_internal.h"
#include "client/keyfile.h"
#include "client/memo_internal.h"
#include "client/sign/lent.h"
#include "client/store.h"
#include "crypto/pem.h"
#include "protocol/identity.h"
#include "protocol/keytypes.h"

namespace nevrik::client {

namespace {

constexpr Duration kAgentWait = std::chrono::seconds(120);
constexpr Duration kAgentDialTimeout = std::chrono::seconds(5);
// Inclusive: a file of exactly 1048576 bytes is still read, one byte more is refused.
constexpr size_t kSmallFileMax = 1 << 20;

// Nanoseconds; zero means the default.
std::atomic<int64_t> agentWaitSet{0};
std::atomic<int64_t> agentDialSet{0};

// The view borrows the buffer's bytes, so the buffer must outlive each use of it.
std::string_view asText(const crypto::SecretBuffer& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// For " ab\n" first is 1 and the last kept index is 2, which gives a length of 2. Text that is all
// white space returns early, since there is no first index to count from.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The cause defaults to no error, for refusals that rest on the state of the files alone.
Error locked(const Mailbox& m, std::string reason, Error cause = {}) {
  return MakeError<IdentityLockedError>(m.path({"identity"}), m.unlock.agent, std::move(reason), std::move(cause));
}

// The agent signer's failure, as the locked identity it means: an agent
// that went silent, or one that no longer holds the key it listed.
Error lockedAt(const std::string& keyFile, const ssh::AgentConn& conn, const Error& err) {
  // Silence is asked about first, because the signer's own error does not tell a missed deadline
  // from a refusal. The silent form is also passed as the cause, so callers can still find
  // errAgentNoAnswer behind the locked error.
  if (conn.silent()) {
    Error silent = agentFailed(conn, err);
    return MakeError<IdentityLockedError>(keyFile, conn.socket(), silent.message(), silent);
  }
  return MakeError<IdentityLockedError>(
      keyFile, conn.socket(),
      "the agent at " + conn.socket() +
          " made no signature with the key it listed, as an agent that no longer holds it does not: " + err.message(),
      err);
}

// A file that is missing, unreadable or too large counts as different, so loadIdentity goes on to
// write it instead of failing here.
bool readsAs(const std::string& path, std::string_view want) {
  Result<crypto::SecretBuffer> have = readSmallFile(path);
  return have.ok() && asText(*have) == want;
}

// Places data at path only when nothing is there: the temporary file is
// written whole and flushed, then hard-linked to path, so that a key made
// at the same moment by another process (or one already there) is never
// replaced, and path never names a half-written key.
Error placeKey(const std::string& path, ByteSpan data) {
  // The temporary file is made in the target's own directory because a hard link cannot cross file
  // systems.
  const std::string dir = dirOf(path);
  Result<TempFile> made = newKeyTemp(dir);
  if (!made.ok()) return made.error();
  const std::string tmp = made->path;
  const int fd = made->fd;
  Error err = [&]() -> Error {
    NEVRIK_TRY(faults::Interrupt(faults::Step::kWrite, tmp));
    // A write may take only part of the data: if 150 of 400 bytes go out, the next turn starts at
    // offset 150 with 250 left. An interrupted call is repeated without moving done.
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("write " + tmp, errno, tmp);
      done += static_cast<size_t>(n);
    }
    NEVRIK_TRY(faults::Interrupt(faults::Step::kFsync, tmp));
    if (::fdatasync(fd) != 0) return SysError("fdatasync " + tmp, errno, tmp);
    NEVRIK_TRY(faults::Interrupt(faults::Step::kLink, path));
    int rc;
    do {
      // link fails with EEXIST when the name is taken, where rename would silently replace the key
      // there.
      rc = ::link(tmp.c_str(), path.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EEXIST)
      return SysError("an identity key is at " + path + " already, and a new one does not replace it", EEXIST, path);
    if (rc != 0) return SysError("link " + tmp + " " + path, errno, path);
    return {};
  }();
  ::close(fd);
  ::unlink(tmp.c_str());
  if (!err.ok()) return err;
  // The temporary name is gone by now on success and failure alike; after a good link the file
  // lives on under path. Flushing the directory makes the new name itself last through a crash,
  // which flushing the file's data does not.
  return syncDir(dir);
}

Result<bool> foldersMade(Mailbox& m) {
  // Through the memo: every write lock asks, and the record, once written,
  // stays.
  Result<std::optional<std::string>> made = stateGet(m, "box", "folders-made");
  if (!made.ok()) return made.error();
  // Only the record's presence counts, not its value.
  return made->has_value();
}

}  // namespace

std::string IdentityLockedError::Message() const {
  return "the identity's key is locked: " + Reason +
         ". nevrik agent add loads it into the mailbox's agent; a key file with a passphrase is also unlocked by "
         "--askpass, or at a terminal";
}

// An empty cause is left out, so that a walk along the chain never meets an error that is no
// error.
std::vector<Error> IdentityLockedError::Causes() const {
  if (cause_.ok()) return {};
  return {cause_};
}

// Made at the first call and shared by all later ones, so it does not depend on the order in which
// other files' globals are set up.
const Error& ErrNoPassphrase() {
  static const Error e = Error::New("no passphrase was given");
  return e;
}

const Error& errAgentNoAnswer() {
  static const Error e = Error::New("the agent did not answer");
  return e;
}

// dialAgent reads this at each dial, so a changed setting reaches the connections dialled after
// it.
Duration agentWait() {
  int64_t n = agentWaitSet.load(std::memory_order_relaxed);
  return n > 0 ? std::chrono::nanoseconds(n) : kAgentWait;
}

Duration agentDialTimeout() {
  int64_t n = agentDialSet.load(std::memory_order_relaxed);
  return n > 0 ? std::chrono::nanoseconds(n) : kAgentDialTimeout;
}

void setAgentWaitForTest(Duration d) {
  agentWaitSet.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_relaxed);
}

void setAgentDialTimeoutForTest(Duration d) {
  agentDialSet.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_relaxed);
}

Result<crypto::SecretBuffer> readSmallFile(const std::string& path, struct stat* status) {
  // A FIFO or a device in a key file's place is refused before it can hang
  // the open or feed the read.
  struct stat st {};
  Result<Fd> opened = OpenRegular(path, O_RDONLY, 0, "open " + path, &st);
  if (!opened.ok()) return opened.error();
  // Set once the open succeeds, even if a read then fails; a failed open leaves the caller's
  // struct untouched.
  if (status != nullptr) *status = st;
  const int fd = opened->get();
  // Room for the size stat gives and one byte more, so that a file that is
  // larger than that (grown, or over the bound) is seen, never cut short.
  const size_t expected = st.st_size > 0 ? std::min(static_cast<size_t>(st.st_size), kSmallFileMax) : 0;
  // A 400-byte file gets 401 bytes of room: the reads give 400, then end of file, and the spare
  // byte stays unused. If it grew to 500 meanwhile, all 401 fill and the read is refused. A 2 MiB
  // file gets 1048577 bytes and is refused the same way, without being read to its end.
  crypto::SecretBuffer buf(expected + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read " + path, errno, path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == buf.size()) return Error::New(path + " is over 1 MiB, or changed while it was read");
  // Copied to a buffer of the exact size, so the spare byte is never taken for part of the key.
  return crypto::SecretBuffer(buf.span().first(got));
}

Error keyFileError(const std::string& path, ByteSpan data, const Error& err) {
  Result<crypto::PemBlock> block = crypto::DecodePemBlock(data);
  // Only this PEM type earns the advice on converting the file; other failures keep their own
  // words.
  if (block.ok() && block->type == "EC PRIVATE KEY") {
    return Reworded("the identity key file " + path +
                        " is a PEM EC key that this client's EC key reader does not read (" + err.message() +
                        "), as is one whose curve is given by explicit parameters, which ssh-keygen -m PEM writes "
                        "on LibreSSL. ssh-keygen -p -f " +
                        path + " writes it again in the OpenSSH format, which this client reads",
                    err);
  }
  return Wrap("the identity key", err);
}

Result<ssh::PublicKey> readPublicKey(const std::string& path) {
  Result<crypto::SecretBuffer> data = readSmallFile(path);
  if (!data.ok()) return data.error();
  Result<ssh::PublicKeyLine> line = ssh::ParsePublicKeyLine(asText(*data));
  if (!line.ok()) return Wrap(path, line.error());
  return std::move(line->key);
}

Result<ssh::PublicKey> identityPublicKey(const Mailbox& m) {
  const std::string keyFile = m.path({"identity"});
  const std::string pubFile = m.path({"identity.pub"});
  struct stat st {};
  Result<crypto::SecretBuffer> data = readSmallFile(keyFile, &st);
  if (!data.ok()) {
    // Only a missing key file leads to identity.pub. One that exists but cannot be read is
    // reported, and if identity.pub fails too, the key file's error is the one returned.
    if (IsErrno(data.error(), ENOENT)) {
      // A mailbox whose private key lives only in an agent.
      Result<ssh::PublicKey> pub = readPublicKey(pubFile);
      if (pub.ok()) return pub;
    }
    return Wrap("no mailbox here", data.error());
  }
  // Owner and mode are judged before any byte is parsed, and from the status of the open that gave
  // these bytes, not from a second look at the path.
  NEVRIK_TRY(checkKeyFile(keyFile, st.st_uid, st.st_mode));
  Result<ssh::PrivateKey> key = ssh::ParsePrivateKey(data->span());
  if (!key.ok() && Is(key.error(), ssh::ErrPassphraseMissing)) {
    // The OpenSSH format stores the public key unencrypted beside the locked private part, so it
    // can be had without a passphrase. Older PEM formats do not, and for those identity.pub has to
    // stand in.
    const auto* missing = As<ssh::PassphraseMissingError>(key.error());
    if (missing != nullptr && !missing->public_key.empty()) return missing->public_key;
    Result<ssh::PublicKey> pub = readPublicKey(pubFile);
    if (pub.ok()) return pub;
    return Wrap(
        "the identity key has a passphrase, and its file names no public key: " + pubFile + " is needed beside it",
        pub.error());
  }
  if (!key.ok()) return keyFileError(keyFile, data->span(), key.error());
  return key->public_key();
}

Error Mailbox::loadIdentity() {
  Result<ssh::PublicKey> pub = identityPublicKey(*this);
  if (!pub.ok()) return pub.error();
  Result<protocol::Identity> loaded = protocol::IdentityOf(*pub);
  if (!loaded.ok()) {
    if (Is(loaded.error(), protocol::ErrUnverifiedKeyType))
      return Reworded(
          "the identity key is of the type " + pub->type() + ", and this client runs a mailbox on " + protocol::IdentityTypesInWords(),
          loaded.error());
    return loaded.error();
  }
  // Both callbacks hold this mailbox's address, so the mailbox must not be moved or destroyed
  // while the identity may still call them.
  identity = sign::NewIdentity(
      *pub, [this]() { return unlockIdentity(*this); }, [this]() { return finished(); });
  id = std::move(*loaded);
  if (dir.empty()) return {};  // no directory to keep the files in

  const std::string own = id->Address().String();
  const std::string line = own + "\n";
  const std::string addressFile = path({"address"});
  const std::string docFile = path({"identity.doc"});
  // Another mailbox is told by the address the file names, not by its
  // bytes: this address with its line end lost or changed is this mailbox,
  // and its file is written again below.
  if (Result<crypto::SecretBuffer> recorded = readSmallFile(addressFile);
      recorded.ok() && trimSpace(asText(*recorded)) != own && exists(path({"state"}))) {
    // A view into recorded, which lives until the end of this if statement.
    std::string_view other = trimSpace(asText(*recorded));
    // The file is only ever an address; anything else is shown quoted.
    std::string shown = protocol::ParseAddress(other).ok() ? std::string(other) : QuotePrefix(other, 80);
    return Error::New("the mailbox in " + dir + " belongs to the address " + shown + ", and this mailbox's identity, " +
                      path({"identity"}) + ", is that of " + own + ": base-dir and identity-file name two mailboxes");
  }
  // Reached only after the check for another mailbox, so a mismatch changes no file. Each file is
  // compared before it is written, and opening a mailbox that is up to date writes neither.
  NEVRIK_TRY(makeDir(dir));
  if (!readsAs(docFile, id->Document())) NEVRIK_TRY(writeFile(docFile, id->Document()));
  if (readsAs(addressFile, line)) return {};
  return writeFile(addressFile, line);
}

Result<ssh::PrivateKey> newKey(std::string_view type) {
  const std::vector<std::string> types = protocol::IdentityTypes();
  // Checked against the protocol's list before generating, so no key is made that loadIdentity
  // would then refuse as an identity.
  if (std::find(types.begin(), types.end(), type) == types.end())
    return Error::New("this client makes no key of type " + Quote(type) + ": " + protocol::IdentityTypesInWords());
  return ssh::GeneratePrivateKey(type);
}

Error newIdentityKey(Mailbox& m) {
  Result<ssh::PrivateKey> key = newKey(m.identityType.empty() ? "ssh-ed25519" : m.identityType);
  if (!key.ok()) return key.error();
  // The key is made and encoded before the disk is touched, so a failure up to here leaves nothing
  // behind.
  Result<crypto::SecretBuffer> encoded = ssh::MarshalPrivateKey(*key);
  if (!encoded.ok()) return encoded.error();
  const std::string keyFile = m.path({"identity"});
  NEVRIK_TRY(makeDir(dirOf(keyFile)));
  // The private key must be in place before identity.pub is written. If another process placed its
  // key first, this returns with an error and identity.pub never names the key that lost.
  NEVRIK_TRY(placeKey(keyFile, encoded->span()));
  return writeIdentityPub(m, key->public_key());
}

Error writeIdentityPub(const Mailbox& m, const ssh::PublicKey& key) {
  return writeFile(m.path({"identity.pub"}), ssh::PublicKeyLineOf(key));
}

Result<std::shared_ptr<ssh::AgentConn>> dialAgent(const std::string& socket) {
  Result<std::shared_ptr<ssh::AgentConn>> conn = ssh::DialAgent(socket, agentDialTimeout(), agentWait());
  if (!conn.ok()) {
    // Told apart from the other dial failures, which all become the one short message below,
    // without their cause.
    if (const ssh::ForeignAgent* f = As<ssh::ForeignAgent>(conn.error())) {
      return Reworded("the agent at " + socket + " runs as another user (uid " + std::to_string(f->uid) +
                          "), who would see every key and signature it handles: it is given none. Run the "
                          "mailbox's own agent at a socket in a directory of your own",
                      conn.error());
    }
    return Error::New("no agent answers at " + socket);
  }
  return conn;
}

Error agentFailed(const ssh::AgentConn& conn, const Error& err) {
  // An error that is not a missed deadline passes through unchanged, so callers can hand over any
  // failure of the connection.
  if (!conn.silent()) return err;
  return Reworded(errAgentNoAnswer().message() + " at " + conn.socket() + " within " + FormatDuration(conn.wait()),
                  errAgentNoAnswer());
}

Result<AgentKeyLent> agentKey(const std::string& socket, const ssh::PublicKey& key) {
  Result<std::shared_ptr<ssh::AgentConn>> dialled = dialAgent(socket);
  if (!dialled.ok()) return dialled.error();
  std::shared_ptr<ssh::AgentConn> conn = std::move(*dialled);
  Result<std::vector<ssh::AgentKey>> keys = conn->List();
  if (!keys.ok()) {
    // The connection is closed here and after a fruitless search, because a caller that gets an
    // error has no connection to close.
    conn->Close();
    if (conn->silent()) return agentFailed(*conn, keys.error());
    return Wrap("the agent at " + socket + " did not list its keys", keys.error());
  }
  for (ssh::AgentKey& k : *keys) {
    // The wire form holds the key's type and its numbers, so equal bytes mean the same key,
    // whatever comment the agent lists with it. The connection travels with the signer, which
    // signs over it.
    if (std::ranges::equal(k.key.wire(), key.wire())) return AgentKeyLent{std::move(k.signer), std::move(conn)};
  }
  conn->Close();
  return Error::New("the agent at " + socket + " holds no key of this identity");
}

// False also when the agent cannot be reached or does not list its keys. No signature is asked
// for.
bool AgentHolds(const std::string& socket, const ssh::PublicKey& key) {
  Result<AgentKeyLent> lent = agentKey(socket, key);
  if (!lent.ok()) return false;
  lent->conn->Close();
  return true;
}

Error addToAgent(const std::string& socket, const ssh::PrivateKey& key, Duration lifetime) {
  Result<std::shared_ptr<ssh::AgentConn>> conn = dialAgent(socket);
  if (!conn.ok()) return conn.error();
  Error err = (*conn)->Add(ssh::AgentPrivateKey{key.public_key(), key.secret()}, lifetime);
  if (!err.ok()) err = agentFailed(**conn, err);
  (*conn)->Close();
  return err;
}

// Three outcomes: an unlocked signer, an IdentityLockedError when the key is out of reach for want
// of an agent or passphrase, or a plain error when the key file itself is at fault.
Result<sign::Unlocked> unlockIdentity(Mailbox& m) {
  const Mailbox::Unlocking& u = m.unlock;
  const std::string keyFile = m.path({"identity"});
  // Opens the later messages, as in "no agent is set, and there is no key file at ...", and is
  // replaced by the agent's failure when one was tried.
  std::string reason = "no agent is set";

  if (!u.agent.empty() && m.identity) {
    Result<AgentKeyLent> lent = agentKey(u.agent, m.identity->PublicKey());
    if (lent.ok()) {
      // Shared by the error wrapper and the release function below, so the connection object lasts
      // as long as either of them is held.
      std::shared_ptr<ssh::AgentConn> conn = lent->conn;
      sign::Unlocked out;
      out.key = sign::Lent(std::move(lent->signer),
                           [keyFile, conn](const Error& err) { return lockedAt(keyFile, *conn, err); });
      out.release = [conn]() { conn->Close(); };
      return out;
    }
    // An agent's failure is not final: it is kept as words, and the key file is tried next.
    reason = lent.error().message();
  }

  struct stat st {};
  Result<crypto::SecretBuffer> data = readSmallFile(keyFile, &st);
  if (!data.ok()) {
    if (IsErrno(data.error(), ENOENT)) return locked(m, reason + ", and there is no key file at " + keyFile);
    return data.error();
  }
  NEVRIK_TRY(checkKeyFile(keyFile, st.st_uid, st.st_mode));
  Result<ssh::PrivateKey> key = ssh::ParsePrivateKey(data->span());
  if (!key.ok() && Is(key.error(), ssh::ErrPassphraseMissing)) {
    // Without a callback there is no one to ask, so the key counts as locked.
    if (!u.passphrase) return locked(m, reason + ", and the key file " + keyFile + " has a passphrase");
    Result<crypto::SecretBuffer> passphrase = u.passphrase(keyFile);
    if (!passphrase.ok()) {
      const Error& e = passphrase.error();
      // Having no passphrase to give means a locked identity; any other failure of the callback
      // goes back as it is.
      if (Is(e, ErrNoPassphrase()))
        return locked(m, reason + ", and the key file " + keyFile + " has a passphrase: " + e.message(), e);
      return e;
    }
    key = ssh::ParsePrivateKeyWithPassphrase(data->span(), *passphrase);
    // Cleared as soon as the parse has used it, before the exchange with the agent, which may last
    // until its deadline.
    passphrase->clear();
    if (!key.ok() && Is(key.error(), ssh::ErrIncorrectPassphrase))
      return locked(m, "the passphrase given does not unlock the key file " + keyFile, key.error());
    // Reached only for a key that had a passphrase; one stored without is never offered to the
    // agent. A refusal by the agent goes to notAdded and does not undo the unlocking.
    if (key.ok() && u.add && !u.agent.empty()) {
      Error added = addToAgent(u.agent, *key, u.lifetime);
      if (!added.ok() && u.notAdded)
        u.notAdded(Wrap("the identity's key is unlocked, and the agent did not take it", added));
    }
  }
  // Catches the failures of both parses, with and without a passphrase, that were not answered
  // above.
  if (!key.ok()) return keyFileError(keyFile, data->span(), key.error());
  Result<std::unique_ptr<ssh::Signer>> signer = key->NewSigner();
  if (!signer.ok()) return Wrap("the identity key", signer.error());
  // No release function: a key read from the file has no connection to give back.
  return sign::Unlocked{std::shared_ptr<ssh::Signer>(std::move(*signer)), nullptr};
}

// The hook here runs in addition to the code below; in makeDirs it replaces the code.
void Mailbox::forgetIdentity() {
  if (hooks.forgetIdentity) hooks.forgetIdentity();
  if (!identity) return;
  // A key from the file is kept across calls only when asked; a lent one
  // always goes back, and its connection closes.
  if (unlock.keep && !identity->Borrowed()) return;
  identity->Forget();
}

// The agent is asked first, in the order unlockIdentity uses, which costs a dial and a listing.
std::string identityKey(const Mailbox& m, bool ask_agent) {
  if (ask_agent && !m.unlock.agent.empty() && m.identity && AgentHolds(m.unlock.agent, m.identity->PublicKey()))
    return "agent";
  Result<crypto::SecretBuffer> data = readSmallFile(m.path({"identity"}));
  if (!data.ok()) return "none";
  Result<ssh::PrivateKey> key = ssh::ParsePrivateKey(data->span());
  if (!key.ok() && Is(key.error(), ssh::ErrPassphraseMissing)) return "passphrase";
  // Reached for any other parse result too, so "file" says the file could be read and asked for no
  // passphrase, not that its key is usable.
  return "file";
}

Error Mailbox::makeDirs() {
  if (hooks.makeDirs) return hooks.makeDirs();
  Result<bool> made = foldersMade(*this);
  if (!made.ok()) return made.error();
  if (*made) {
    // Comes before the outbox is touched: with the mail folders' volume absent, the command stops
    // here and makes no folder in its place.
    NEVRIK_TRY(foldersThere(*this));
    // Made again at every write lock; a look shared with the sweep first.
    const std::string& outbox = places().outbox;
    Result<std::optional<Looked>> there = lookAt(outbox);
    // A failed look, a missing outbox or something there that is no directory all go on to
    // makeDir, which settles the matter.
    if (there.ok() && *there && (*there)->dir) return {};
    if (looked) looked->clear();  // a folder made changes its parent's times
    return makeDir(outbox);
  }
  // If this is cut short the record is still absent, so the next call goes through all the folders
  // again.
  NEVRIK_TRY(makeDir(path({"outbox"})));
  for (std::string_view folder : mailFolders) NEVRIK_TRY(makeDir(path({folder})));
  // Recorded only once every folder exists.
  return update([](Store& s) -> Error { return s.put("box", "folders-made", "1"); });
}

// Called by makeDirs under its write lock, and open to callers that must refuse before they read
// the folders.
Error foldersThere(Mailbox& m) {
  Result<bool> made = foldersMade(m);
  if (!made.ok()) return made.error();
  if (!*made) return {};
  std::string missing;
  for (const std::string& p : m.places().mail) {
    Result<std::optional<Mailbox::Looked>> there = m.lookAt(p);
    // A look that fails is returned as its own error; only a clean answer of "nothing there"
    // counts as missing.
    if (!there.ok()) return there.error();
    if (*there) continue;
    // Every missing folder is gathered before refusing, so the message opens with the whole list,
    // as in "a, b: missing".
    if (!missing.empty()) missing += ", ";
    missing += p;
  }
  if (missing.empty()) return {};
  return refuseNotReady(
      missing +
      ": missing, and this mailbox's state file records that it made them. The volume they are on may not be mounted, "
      "or the config file may name another place, so this command listed, fetched and acked nothing. Mount the volume "
      "or put the config file right. If a folder was removed on purpose, make it again, empty, and run the command "
      "again");
}

}  // namespace nevrik::client
