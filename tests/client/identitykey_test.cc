// The identity key: loading it from the files ssh-keygen and openssl write,
// unlocking it from a key file or a real ssh-agent, the identity.doc and
// address files, and the mailbox's folders.
#include "client/identitykey.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/syserror.h"
#include "base/timefmt.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/identitykey_internal.h"
#include "client/keyfile.h"
#include "client/lock.h"
#include "client/store.h"
#include "protocol/revocation.h"
#include "ssh/public_key.h"
#include "client_testing.h"
#include "support/ssh_agent.h"

namespace nevrik::client {
namespace {

using namespace std::chrono_literals;
using nevrik::testing::RunResult;
using nevrik::testing::ShellQuote;
using nevrik::testing::SshAgent;
using testing::TempDir;

// The accepted key types as the refusal messages spell them. It is written out here rather than
// taken from the client, so a change in the client's wording fails the tests that compare whole
// messages: loading an RSA key and asking newKey for one.
constexpr std::string_view kTypes = "ssh-ed25519 or ecdsa-sha2-nistp256";

// A key file written by ssh-keygen at dir/identity, with its .pub beside.
void Keygen(const TempDir& t, const std::string& args) {
  // The arguments go to a shell as they are, so the caller quotes whatever needs it. With
  // /dev/null as input, a question from ssh-keygen ends at once instead of hanging the test. A
  // failed ASSERT returns from this helper and not from the test that called it.
  std::string out;
  ASSERT_EQ(t.Run("ssh-keygen -q -C '' -f identity " + args + " </dev/null", &out), 0) << out;
}

std::string KeyFile(const TempDir& t) { return t.File("identity"); }

// Hands back the Result untouched, for tests that expect opening to fail and check the error.
Result<std::unique_ptr<Mailbox>> OpenIn(const TempDir& t, const Options& o = {}) { return Open(t.path(), o); }

// Opens a mailbox that the test needs. An ASSERT cannot stand in a function that returns a value,
// so a failure is recorded and null comes back; the caller has to check for null before using the
// mailbox.
std::unique_ptr<Mailbox> MustOpen(const TempDir& t, const Options& o = {}) {
  Result<std::unique_ptr<Mailbox>> m = OpenIn(t, o);
  if (!m.ok()) {
    ADD_FAILURE() << m.error().message();
    return nullptr;
  }
  return std::move(*m);
}

// A signature through the identity, as the library's callers make one.
Result<std::string> SignOnce(Mailbox& m) { return m.identity->Revocation(*m.Address()); }

// The reason of the IdentityLockedError in err; "" (and a failure) when
// there is none.
std::string LockedReason(const Error& err, const Mailbox& m) {
  // As looks for the typed error inside err, so the check rests on the error's type and not on its
  // words.
  const auto* locked = As<IdentityLockedError>(err);
  if (locked == nullptr) {
    ADD_FAILURE() << "not an IdentityLockedError: " << err.message();
    return "";
  }
  // File and Agent are compared with the mailbox's own settings here, so a test that asks for the
  // reason has these two fields checked as well.
  EXPECT_EQ(locked->File, m.path({"identity"}));
  EXPECT_EQ(locked->Agent, m.unlock.agent);
  return locked->Reason;
}

// Gives 0 when stat fails. A file written under another name and renamed over the old one has a
// new inode number, so an equal number before and after shows that no such replacement took place,
// which comparing contents could not show.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs ssh-keygen's formats through Open. A case with an empty type must load, write both public
// files and sign; the others must be refused with the key's own type word in the message, such as
// ecdsa-sha2-nistp384 for -b 384.
TEST(LoadIdentity, KeygenKeysAndTheTypeWords) {
  struct Case {
    std::string args;
    std::string type;  // "" loads
  } cases[] = {
      {"-t ed25519 -N ''", ""},
      {"-t ecdsa -b 256 -N ''", ""},
      {"-t ecdsa -b 256 -m PEM -N ''", ""},
      {"-t ecdsa -b 256 -m PKCS8 -N ''", ""},
      {"-t rsa -b 2048 -N ''", "ssh-rsa"},
      {"-t rsa -b 2048 -m PEM -N ''", "ssh-rsa"},
      {"-t ecdsa -b 384 -N ''", "ecdsa-sha2-nistp384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Each case has a directory of its own: ssh-keygen asks before it overwrites an existing
    // identity, and its input here is /dev/null.
    TempDir t;
    Keygen(t, c.args);
    Result<std::unique_ptr<Mailbox>> m = OpenIn(t);
    if (!c.type.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), "the identity key is of the type " + c.type +
                                         ", and this client runs a mailbox on " + std::string(kTypes));
      // A refused key must leave no address behind, or the directory would already be bound to an
      // identity that the client cannot use.
      EXPECT_FALSE(exists(t.File("address")));
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    const protocol::Address& a = *(*m)->Address();
    // The address file is the address and a newline; identity.doc is the document exactly, with
    // nothing added.
    EXPECT_EQ(t.Read("address"), a.String() + "\n");
    EXPECT_EQ(t.Read("identity.doc"), (*m)->id->Document());
    Result<std::string> sig = SignOnce(**m);
    EXPECT_TRUE(sig.ok()) << sig.error().message();
  }
}

// Takes an EC key that the client's reader refuses, checks the advice in the error, then follows
// that advice and opens the same mailbox.
TEST(LoadIdentity, ExplicitCurveParametersAndTheirMend) {
  TempDir t;
  std::string out;
  // openssl writes no identity.pub, so the public key has to come from the key file itself. The
  // chmod keeps the permission check from refusing the file before the EC key reader sees it.
  ASSERT_EQ(t.Run("openssl ecparam -name prime256v1 -genkey -noout -param_enc explicit -out identity && "
                  "chmod 600 identity",
                  &out),
            0)
      << out;
  Result<std::unique_ptr<Mailbox>> m = OpenIn(t);
  ASSERT_FALSE(m.ok());
  const std::string path = KeyFile(t);
  EXPECT_EQ(m.error().message(),
            "the identity key file " + path +
                " is a PEM EC key that this client's EC key reader does not read (ssh: the PEM private key: the EC "
                "private key gives its "
                "curve by explicit parameters, not by name), as is one whose curve is given by explicit parameters, "
                "which "
                "ssh-keygen -m PEM writes on LibreSSL. ssh-keygen -p -f " +
                path + " writes it again in the OpenSSH format, which this client reads");
  // The command the message names, with the empty old and new passphrases given as arguments so
  // that nothing is asked. It rewrites the file in place, and the open after it shows that the
  // advice works.
  ASSERT_EQ(t.Run("ssh-keygen -q -p -P '' -N '' -f identity", &out), 0) << out;
  EXPECT_TRUE(OpenIn(t).ok());
}

TEST(LoadIdentity, PublicKeySources) {
  // Only identity.pub: the key lives in an agent; signing without one has
  // no key file to fall back on.
  {
    TempDir t;
    // The key is made whole and its private half removed, which leaves a matching identity.pub.
    Keygen(t, "-t ed25519 -N ''");
    ASSERT_EQ(::unlink(KeyFile(t).c_str()), 0);
    auto m = MustOpen(t);
    ASSERT_NE(m, nullptr);
    Result<std::string> sig = SignOnce(*m);
    // Opening needs the public key alone, so the missing private key first shows when a signature
    // is asked for.
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(LockedReason(sig.error(), *m), "no agent is set, and there is no key file at " + KeyFile(t));
    EXPECT_EQ(identityKey(*m, true), "none");
  }
  // Neither file.
  {
    TempDir t;
    Result<std::unique_ptr<Mailbox>> m = OpenIn(t);
    ASSERT_FALSE(m.ok());
    // The errno stays reachable under the added words, so a caller can tell a missing mailbox from
    // other failures without reading the message.
    EXPECT_TRUE(IsErrno(m.error(), ENOENT));
    // rfind with position 0 can match at the start alone, so a result of 0 means that the message
    // begins with this text. What follows the prefix is left unchecked.
    EXPECT_EQ(m.error().message().rfind("no mailbox here: ", 0), 0u) << m.error().message();
  }
  // An encrypted PEM key names no public key: identity.pub stands in, and
  // without it the words say so.
  {
    TempDir t;
    Keygen(t, "-t ecdsa -b 256 -m PKCS8 -N secret5");
    auto m = MustOpen(t);
    ASSERT_NE(m, nullptr);
    // The file is reported as needing a passphrase without one being asked for: no callback is set
    // here.
    EXPECT_EQ(identityKey(*m, false), "passphrase");
    ASSERT_EQ(::unlink(t.File("identity.pub").c_str()), 0);
    Result<std::unique_ptr<Mailbox>> again = OpenIn(t);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message().rfind("the identity key has a passphrase, and its file names no public key: " +
                                                t.File("identity.pub") + " is needed beside it: ",
                                            0),
              0u)
        << again.error().message();
  }
  // A key file open to others is refused before it is parsed.
  {
    TempDir t;
    Keygen(t, "-t ed25519 -N ''");
    // 0644 lets group and others read the file. Nothing else about this key is wrong, so the
    // refusal can come from the mode alone.
    ASSERT_EQ(::chmod(KeyFile(t).c_str(), 0644), 0);
    Result<std::unique_ptr<Mailbox>> m = OpenIn(t);
    ASSERT_FALSE(m.ok());
    // Open must pass on the words of checkKeyFile unchanged, so the two are compared instead of
    // spelling the text out again.
    EXPECT_TRUE(checkKeyFile(KeyFile(t)).message() == m.error().message()) << m.error().message();
  }
}

// Walks the outcomes of the passphrase callback: absent, giving none, giving a wrong or empty one,
// giving the right one, and failing for a reason of its own. All but the last two end in an
// IdentityLockedError with a reason that tells them apart.
TEST(UnlockIdentity, PassphraseCallback) {
  TempDir t;
  // -a 2 asks for few key derivation rounds, since the cases below derive the key again and the
  // default would slow the test.
  Keygen(t, "-t ed25519 -a 2 -N secret5");
  ASSERT_EQ(::unlink(t.File("identity.pub").c_str()), 0);  // the header names the key
  const std::string path = KeyFile(t);
  const Error other = Error::New("the terminal went away");
  struct Case {
    std::string name;
    PassphraseFunction give;  // null: no callback
    std::string reason;       // "" signs
  } cases[] = {
      {"no callback", nullptr, "no agent is set, and the key file " + path + " has a passphrase"},
      {"none given",
       [](const std::string&) -> Result<crypto::SecretBuffer> { return Wrap("askpass", ErrNoPassphrase()); },
       "no agent is set, and the key file " + path + " has a passphrase: askpass: no passphrase was given"},
      {"wrong",
       [](const std::string&) -> Result<crypto::SecretBuffer> { return crypto::SecretBuffer(AsBytes("nope5")); },
       "the passphrase given does not unlock the key file " + path},
      {"empty", [](const std::string&) -> Result<crypto::SecretBuffer> { return crypto::SecretBuffer(); },
       "the passphrase given does not unlock the key file " + path},
      {"right",
       [&](const std::string& file) -> Result<crypto::SecretBuffer> {
         // The callback is told which file it is asked about, so a prompt can name it.
         EXPECT_EQ(file, path);
         return crypto::SecretBuffer(AsBytes("secret5"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Passphrase = c.give;
    // A new mailbox for each case, so a key unlocked in one case cannot sign in the next.
    auto m = MustOpen(t, o);
    ASSERT_NE(m, nullptr);
    Result<std::string> sig = SignOnce(*m);
    if (c.reason.empty()) {
      EXPECT_TRUE(sig.ok()) << sig.error().message();
      continue;
    }
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(LockedReason(sig.error(), *m), c.reason);
    // The full message is the reason between a fixed opening and fixed advice. The reason changes
    // from case to case; the advice does not.
    EXPECT_EQ(sig.error().message(), "the identity's key is locked: " + c.reason +
                                         ". nevrik agent add loads it into the mailbox's agent; a key file with a "
                                         "passphrase is also unlocked by --askpass, or at a terminal");
    // The callback's error is still found inside the locked error, so a caller can tell that no
    // passphrase was given from a wrong one.
    if (c.name == "none given") {
      EXPECT_TRUE(Is(sig.error(), ErrNoPassphrase()));
    }
  }

  // Any other error of the callback comes back as it is.
  Options o;
  // Unlike ErrNoPassphrase, this error says nothing about the key being locked, so it must reach
  // the caller without an IdentityLockedError around it.
  o.Passphrase = [&](const std::string&) -> Result<crypto::SecretBuffer> { return other; };
  auto m = MustOpen(t, o);
  ASSERT_NE(m, nullptr);
  Result<std::string> sig = SignOnce(*m);
  ASSERT_FALSE(sig.ok());
  EXPECT_TRUE(sig.error() == other);
}

// Counts how often the passphrase is asked for over two lock calls on one mailbox. Without
// KeepIdentity the unlocked key is dropped when each call ends, so the count is 2; with it the
// first unlock serves both, and the count is 1.
TEST(UnlockIdentity, KeptAcrossLockCallsOnlyWhenAsked) {
  TempDir t;
  Keygen(t, "-t ed25519 -a 2 -N secret5");
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    int asked = 0;
    Options o;
    o.KeepIdentity = keep;
    o.Passphrase = [&](const std::string&) -> Result<crypto::SecretBuffer> {
      ++asked;
      return crypto::SecretBuffer(AsBytes("secret5"));
    };
    auto m = MustOpen(t, o);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 2; ++i) {
      // On success error() gives an Error that is ok, so the body can return it directly whether
      // or not the signature was made.
      Error e = m->lockedDo(Context::Background(), [&]() -> Error { return SignOnce(*m).error(); });
      ASSERT_TRUE(e.ok()) << e.message();
    }
    EXPECT_EQ(asked, keep ? 1 : 2);
  }
}

// Has the same key sign from its file and then through an agent, and compares the two signatures.
TEST(Agent, SignsWithTheKeyItHolds) {
  TempDir t;
  SshAgent agent(t);
  ASSERT_TRUE(agent.running()) << agent.Log();
  Keygen(t, "-t ed25519 -N ''");
  // The file's own signature, to compare with the agent's (Ed25519 is
  // deterministic).
  std::string fromFile;
  {
    auto m = MustOpen(t);
    ASSERT_NE(m, nullptr);
    Result<std::string> sig = SignOnce(*m);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    fromFile = *sig;
  }
  ASSERT_EQ(agent.Run("ssh-add -q " + ShellQuote(KeyFile(t))).status, 0);
  ASSERT_EQ(::unlink(KeyFile(t).c_str()), 0);  // the agent is now the only source

  Options o;
  o.Agent = agent.socket();
  auto m = MustOpen(t, o);
  ASSERT_NE(m, nullptr);
  // The second argument decides whether the agent is asked: with true the answer is the agent,
  // with false it rests on the key file, which is gone.
  EXPECT_EQ(identityKey(*m, true), "agent");
  EXPECT_EQ(identityKey(*m, false), "none");
  Error e = m->lockedDo(Context::Background(), [&]() -> Error {
    Result<std::string> sig = SignOnce(*m);
    if (!sig.ok()) return sig.error();
    // Equal bytes show both that the agent used this key and that the client gave it the same data
    // to sign as it signs itself.
    EXPECT_EQ(*sig, fromFile);
    // Borrowed has to be read inside the lock call, since the agent's key is given back when the
    // call ends.
    EXPECT_TRUE(m->identity->Borrowed());
    return {};
  });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_FALSE(m->identity->Borrowed());  // let go at the end of the lock call
}

// A key file of each cipher ssh-keygen offers, with the header as its only
// public key: the mailbox opens on it without the passphrase; the
// passphrase unlocks it and its signature passes ssh-keygen; a wrong one
// does not; and an agent holding the key signs for it, unasked.
TEST(Agent, KeyFilesOfEveryCipher) {
  TempDir peer;  // the agent, and the files of ssh-keygen -Y verify
  SshAgent agent(peer);
  ASSERT_TRUE(agent.running()) << agent.Log();
  // ssh-add's passphrase, from a program of the test's.
  peer.Write("askpass", "#!/bin/sh\necho secret5\n");
  // ssh-add runs this file as a program, so it has to be executable.
  ASSERT_EQ(::chmod(peer.File("askpass").c_str(), 0700), 0);
  // SSH_ASKPASS_REQUIRE=force makes ssh-add take the passphrase from the program even when the
  // test is run from a terminal.
  const std::string add = "SSH_ASKPASS=" + ShellQuote(peer.File("askpass")) + " SSH_ASKPASS_REQUIRE=force ssh-add -q ";
  const RunResult offered = nevrik::testing::RunCommand("ssh -Q cipher");
  ASSERT_EQ(offered.status, 0);
  std::vector<std::string> ciphers;
  std::istringstream lines(offered.output);
  for (std::string c; std::getline(lines, c);) ciphers.push_back(c);
  // The list comes from the installed ssh. Without a lower bound, an empty or cut-off answer would
  // let the loop below pass with little or nothing tested.
  ASSERT_GE(ciphers.size(), 9u) << offered.output;
  auto give = [](std::string pass) {
    // The passphrase is captured by value, because the callback outlives the call to give.
    return [pass](const std::string&) -> Result<crypto::SecretBuffer> { return crypto::SecretBuffer(AsBytes(pass)); };
  };
  for (const std::string& cipher : ciphers) {
    SCOPED_TRACE(cipher);
    TempDir t;  // a mailbox of its own
    Keygen(t, "-t ed25519 -a 1 -N secret5 -Z " + ShellQuote(cipher));
    // Read before the file is removed: it is the expected key here and the signer's key for the
    // verification below.
    const std::string pub = t.Read("identity.pub");
    ASSERT_EQ(::unlink(t.File("identity.pub").c_str()), 0);  // the header names the key

    Options o;
    o.Passphrase = give("secret5");
    auto m = MustOpen(t, o);
    ASSERT_NE(m, nullptr);
    Result<ssh::PublicKeyLine> want = ssh::ParsePublicKeyLine(pub);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(m->identity->PublicKey(), want->key);
    Result<std::string> sig = SignOnce(*m);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    // An allowed signers line is a principal and then a public key; the principal has to be the
    // one passed with -I.
    peer.Write("allowed", "mailbox " + pub);
    peer.Write("statement", protocol::RevocationStatement(*m->Address()));
    peer.Write("sig", *sig);
    std::string said;
    // ssh-keygen reads the signed statement from its input. The namespace after -n is part of what
    // an SSH signature covers, so it must be built from the same address, or the signature does
    // not verify.
    EXPECT_EQ(peer.Run("ssh-keygen -Y verify -f allowed -I mailbox -n " +
                        ShellQuote("nevrik-revoke-v1:" + m->Address()->String()) + " -s sig < statement",
                    &said),
              0)
        << said;

    o.Passphrase = give("secret6");
    m = MustOpen(t, o);
    ASSERT_NE(m, nullptr);
    Result<std::string> wrong = SignOnce(*m);
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(As<IdentityLockedError>(wrong.error()), nullptr) << wrong.error().message();

    // The agent is emptied first, so it holds this cipher's key and none from the round before.
    // The semicolon leaves the result of -D aside: the status checked is that of the add.
    ASSERT_EQ(agent.Run("ssh-add -q -D; " + add + ShellQuote(KeyFile(t)) + " </dev/null").status, 0) << agent.Log();
    // These options carry no passphrase callback and the file is encrypted, so a signature here
    // can come from the agent alone.
    Options lent;
    lent.Agent = agent.socket();
    m = MustOpen(t, lent);
    ASSERT_NE(m, nullptr);
    Error e = m->lockedDo(Context::Background(), [&]() -> Error {
      Result<std::string> by_agent = SignOnce(*m);
      if (!by_agent.ok()) return by_agent.error();
      EXPECT_TRUE(m->identity->Borrowed());
      return {};
    });
    EXPECT_TRUE(e.ok()) << e.message();
  }
}

// Calls unlockIdentity directly, to get between the two steps that SignOnce joins: finding the key
// in the agent and signing with it. The key is taken out of the agent in that gap.
TEST(Agent, KeyGoneBetweenListAndSign) {
  TempDir t;
  SshAgent agent(t);
  ASSERT_TRUE(agent.running()) << agent.Log();
  Keygen(t, "-t ecdsa -b 256 -N ''");
  ASSERT_EQ(agent.Run("ssh-add -q " + ShellQuote(KeyFile(t))).status, 0);
  Options o;
  o.Agent = agent.socket();
  auto m = MustOpen(t, o);
  ASSERT_NE(m, nullptr);
  Result<sign::Unlocked> unlocked = unlockIdentity(*m);
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().message();
  ASSERT_TRUE(unlocked->release);
  ASSERT_EQ(agent.Run("ssh-add -D").status, 0);
  // The key file is still there and has no passphrase, yet the signature fails: once the agent's
  // key is chosen, signing does not fall back to the file.
  Result<ssh::Signature> sig = unlocked->key->Sign(AsBytes("data"));
  ASSERT_FALSE(sig.ok());
  const std::string prefix =
      "the agent at " + agent.socket() +
      " made no signature with the key it listed, as an agent that no longer holds it does not: ";
  EXPECT_EQ(LockedReason(sig.error(), *m).rfind(prefix, 0), 0u) << sig.error().message();
  // The unlock was made by hand, so its release is called by hand too, after a failed signature as
  // after a good one.
  unlocked->release();
}

// A listener that takes connections and never answers; -1 on failure.
int HungListener(const std::string& path) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // listen is enough for the clients: the kernel completes a connection while it waits in the
  // queue, and nothing here accepts or reads it. The caller closes the descriptor that is
  // returned.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// Three agents that cannot help: one that runs with another key, a socket that does not exist, and
// one that stays silent. Each gives its own first half of the reason, and the missing key file
// gives the second.
TEST(Agent, FailuresBecomeReasons) {
  TempDir t;
  SshAgent agent(t);
  ASSERT_TRUE(agent.running()) << agent.Log();
  Keygen(t, "-t ed25519 -N ''");
  TempDir other;
  std::string out;
  ASSERT_EQ(other.Run("ssh-keygen -q -t ed25519 -N '' -C '' -f k", &out), 0) << out;
  // The agent gets an unrelated key, so the first case tests a list without a match and not an
  // empty list.
  ASSERT_EQ(agent.Run("ssh-add -q " + ShellQuote(other.File("k"))).status, 0);
  ASSERT_EQ(::unlink(KeyFile(t).c_str()), 0);

  const std::string hung = t.File("hung.sock");
  int listener = HungListener(hung);
  ASSERT_GE(listener, 0);
  // Shortens a wait that is shared by the agent calls that follow, and the reason for the silent
  // agent names this value. It stays in force until it is set back below.
  setAgentWaitForTest(200ms);

  const std::string missing = t.File("missing.sock");
  struct Case {
    std::string socket;
    std::string first;  // the agent's part of the reason
  } cases[] = {
      {agent.socket(), "the agent at " + agent.socket() + " holds no key of this identity"},
      {missing, "no agent answers at " + missing},
      {hung, "the agent did not answer at " + hung + " within 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    Options o;
    o.Agent = c.socket;
    auto m = MustOpen(t, o);
    ASSERT_NE(m, nullptr);
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> sig = SignOnce(*m);
    // Far above the 200ms wait and far below the ordinary two minutes, so a slow machine passes
    // and a wait that was not shortened does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(LockedReason(sig.error(), *m), c.first + ", and there is no key file at " + KeyFile(t));
    EXPECT_FALSE(AgentHolds(c.socket, m->identity->PublicKey()));
  }
  // Asks the agent code without a mailbox around it, to see the typed error that the reason above
  // is made from. An empty public key will do, since the agent never answers.
  Result<AgentKeyLent> silent = agentKey(hung, ssh::PublicKey());
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(Is(silent.error(), errAgentNoAnswer()));
  // Zero brings the ordinary wait back, which the check after it confirms as 2m0s.
  setAgentWaitForTest(Duration::zero());
  ::close(listener);
  EXPECT_EQ(FormatDuration(agentWait()), "2m0s");
}

TEST(Agent, TheRealWaitForASilentAgent) {
  // Any value of the variable turns the test on, an empty one included, since the check is for
  // null.
  if (std::getenv("NEVRIK_TEST_LONG") == nullptr) GTEST_SKIP() << "set NEVRIK_TEST_LONG=1 for the real 2m0s wait";
  TempDir t;
  const std::string hung = t.File("hung.sock");
  int listener = HungListener(hung);
  ASSERT_GE(listener, 0);
  const auto start = std::chrono::steady_clock::now();
  Result<AgentKeyLent> silent = agentKey(hung, ssh::PublicKey());
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(Is(silent.error(), errAgentNoAnswer()));
  // The lower bound shows that the client does not give up early; the upper one leaves ten seconds
  // for everything besides the wait.
  EXPECT_GE(took, 120s);
  EXPECT_LT(took, 130s);
}

// AddToAgent offers a key to the agent when a passphrase had to unlock it. The first round has a
// key without one, which must not be offered; the second has a protected key, which must be
// offered once.
TEST(Agent, AddedOncePerUnlockOfAProtectedKey) {
  TempDir t;
  SshAgent agent(t);
  ASSERT_TRUE(agent.running()) << agent.Log();
  for (std::string pass : {"", "secret5"}) {
    SCOPED_TRACE(pass);
    // What an earlier round added would otherwise show up in the listing below.
    ASSERT_EQ(agent.Run("ssh-add -D").status, 0);
    ::unlink(KeyFile(t).c_str());
    ::unlink(t.File("identity.pub").c_str());
    Keygen(t, "-t ed25519 -a 2 -N " + ShellQuote(pass));
    Options o;
    o.Agent = agent.socket();
    o.AddToAgent = true;
    o.AgentLifetime = 600s;
    o.Passphrase = [](const std::string&) -> Result<crypto::SecretBuffer> {
      return crypto::SecretBuffer(AsBytes("secret5"));
    };
    auto m = MustOpen(t, o);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 2; ++i) {  // one unlock, one offer
      Result<std::string> sig = SignOnce(*m);
      ASSERT_TRUE(sig.ok()) << sig.error().message();
    }
    EXPECT_FALSE(m->identity->Borrowed());  // the file's key signed
    RunResult listed = agent.Run("ssh-add -L");
    if (pass.empty()) {
      // ssh-add -L exits with a failure when the agent holds no keys.
      EXPECT_NE(listed.status, 0) << listed.output;  // never offered
    } else {
      EXPECT_EQ(listed.output, t.Read("identity.pub"));
      const std::string log = agent.Log();
      // The agent logs a key's lifetime as it is added, so 600s appears as "(life: 600)". The
      // second search starts one character past the first match and must find nothing: two
      // signatures, but one add.
      const size_t at = log.find("(life: 600)");
      EXPECT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find("(life: 600)", at + 1), std::string::npos) << log;
    }
  }

  // An agent that takes nothing is reported through NotAdded; the unlock
  // goes on.
  ::unlink(KeyFile(t).c_str());
  Keygen(t, "-t ed25519 -a 2 -N secret5");
  std::vector<std::string> told;
  Options o;
  o.Agent = t.File("missing.sock");
  o.AddToAgent = true;
  o.Passphrase = [](const std::string&) -> Result<crypto::SecretBuffer> {
    return crypto::SecretBuffer(AsBytes("secret5"));
  };
  o.NotAdded = [&](const Error& e) { told.push_back(e.message()); };
  auto m = MustOpen(t, o);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(SignOnce(*m).ok());
  // Comparing the whole vector checks the count as well as the words: NotAdded was called once.
  EXPECT_EQ(told, std::vector<std::string>{"the identity's key is unlocked, and the agent did not take it: no agent "
                                           "answers at " +
                                           t.File("missing.sock")});
}

// Opening a mailbox again leaves matching files alone, mends a stale identity.doc, and treats a
// differing address by whether the mailbox has state that could belong to it.
TEST(IdentityFiles, WrittenOnlyWhenMissingOrDifferent) {
  TempDir t;
  Keygen(t, "-t ed25519 -N ''");
  auto m = MustOpen(t);
  ASSERT_NE(m, nullptr);
  const std::string doc = t.File("identity.doc"), address = t.File("address");
  const std::string line = m->Address()->String() + "\n";
  const ino_t docIno = InodeOf(doc), addressIno = InodeOf(address);
  // InodeOf gives 0 for a missing file, and two zeros would make the comparison below pass for a
  // file that was never written.
  ASSERT_NE(docIno, 0u);

  ASSERT_TRUE(OpenIn(t).ok());  // nothing differs: nothing written
  EXPECT_EQ(InodeOf(doc), docIno);
  EXPECT_EQ(InodeOf(address), addressIno);

  t.Write("identity.doc", "stale");
  ASSERT_TRUE(OpenIn(t).ok());
  EXPECT_EQ(t.Read("identity.doc"), m->id->Document());
  EXPECT_EQ(InodeOf(address), addressIno);

  // Another address: rewritten beside a missing or empty state file,
  // refused beside a non-empty one, with nothing written.
  const std::string otherAddress = testing::NewIdentity().Address().String();
  struct Case {
    std::string state;  // "none": no state file
    bool refused;
  } cases[] = {{"none", false}, {"", false}, {"x", true}};
  for (const Case& c : cases) {
    // The cases share one directory, so state and identity.doc are removed first and the address
    // is set anew each time.
    SCOPED_TRACE(c.state);
    ::unlink(t.File("state").c_str());
    ::unlink(doc.c_str());
    if (c.state != "none") t.Write("state", c.state);
    // The space in front is on purpose. The refusal names the address without it, so it is trimmed
    // for comparing, while the file itself must keep it when nothing is written.
    t.Write("address", " " + otherAddress + "\n");
    Result<std::unique_ptr<Mailbox>> again = OpenIn(t);
    if (!c.refused) {
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(t.Read("address"), line);
      continue;
    }
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "the mailbox in " + t.path() + " belongs to the address " + otherAddress +
                                           ", and this mailbox's identity, " + KeyFile(t) + ", is that of " +
                                           m->Address()->String() + ": base-dir and identity-file name two mailboxes");
    EXPECT_EQ(t.Read("address"), " " + otherAddress + "\n");
    EXPECT_FALSE(exists(doc));
  }
}

TEST(NewIdentityKey, MakesAKeySshKeygenReadsAndNeverReplacesOne) {
  TempDir t;
  for (std::string type : {"", "ecdsa-sha2-nistp256"}) {
    SCOPED_TRACE(type);
    ::unlink(KeyFile(t).c_str());
    Options o;
    o.IdentityType = type;
    auto m = testing::MustMailbox(t.path(), o);
    ASSERT_TRUE(newIdentityKey(*m).ok());
    EXPECT_EQ(testing::ModeOf(KeyFile(t)), 0600u);
    std::string out;
    ASSERT_EQ(t.Run("ssh-keygen -y -f identity", &out), 0) << out;
    EXPECT_EQ(out, t.Read("identity.pub"));
    // The type word is the text up to the first space. An empty IdentityType must give
    // ssh-ed25519.
    EXPECT_EQ(out.substr(0, out.find(' ')), type.empty() ? "ssh-ed25519" : type);
    ASSERT_TRUE(OpenIn(t).ok());
  }
  const std::string before = t.Read("identity");
  auto m = testing::MustMailbox(t.path());
  // The key of the last round is still there, so this call must fail with EEXIST and leave its
  // bytes as they were.
  Error again = newIdentityKey(*m);
  EXPECT_TRUE(IsErrno(again, EEXIST)) << again.message();
  EXPECT_EQ(t.Read("identity"), before);
  // The refused call must not leave a temporary file behind either, as it could hold a private
  // key.
  EXPECT_TRUE(matching(t.path() + "/.tmp-*")->empty());

  Result<ssh::PrivateKey> rsa = newKey("ssh-rsa");
  ASSERT_FALSE(rsa.ok());
  EXPECT_EQ(rsa.error().message(), "this client makes no key of type \"ssh-rsa\": " + std::string(kTypes));
}

// Follows the folders through a mailbox's life: a first lock call that fails halfway, one that
// makes them and records it, and later ones that hold the mailbox to that record.
TEST(Folders, MadeOnceThenRequired) {
  TempDir t;
  Keygen(t, "-t ed25519 -N ''");
  auto m = MustOpen(t);
  ASSERT_NE(m, nullptr);
  // A lock call with an empty body, so whatever it makes or refuses is the work of lockedDo
  // itself.
  auto lockOnce = [&] { return m->lockedDo(Context::Background(), [] { return Error(); }); };
  // Reads the record from the store. An empty optional means it was never written, which is
  // different from an empty value.
  auto recorded = [&] {
    std::optional<std::string> v;
    Partial<int> r = reading(Context::Background(), *m, [&]() -> Result<int> {
      NEVRIK_TRY(m->view([&](Store& s) -> Error {
        v = s.get("box", "folders-made");
        return {};
      }));
      return 0;
    });
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    return v;
  };
  const std::vector<std::string> folders = {"outbox", "work", "prekeys", "inbox", "held", "refused", "sent"};

  // A folder that cannot be made: the record is not written.
  {
    // Fails the making of one folder, refused, and lets the others through. The hook is gone at
    // the end of the block, so the next lock call runs without it.
    faults::ScopedHook hook([&](faults::Step s, std::string_view p) -> Error {
      return s == faults::Step::kMakeDir && p == m->path({"refused"}) ? SysError("mkdir", EIO, p) : Error();
    });
    EXPECT_TRUE(IsErrno(lockOnce(), EIO));
  }
  // The record has to come after the last folder. Written earlier, it would make the next call
  // refuse a folder that was never made, instead of making it.
  EXPECT_FALSE(recorded().has_value());
  ASSERT_TRUE(foldersThere(*m).ok());  // nothing is required before the record

  ASSERT_TRUE(lockOnce().ok());
  EXPECT_EQ(recorded(), "1");
  for (const std::string& f : folders) EXPECT_EQ(testing::ModeOf(m->path({f})), 0700u) << f;

  // outbox is made again; held is not.
  ASSERT_EQ(::rmdir(m->path({"outbox"}).c_str()), 0);
  ASSERT_TRUE(lockOnce().ok());
  EXPECT_EQ(testing::ModeOf(m->path({"outbox"})), 0700u);

  // Two folders are removed, to see that one refusal names both, in the order held, sent.
  ASSERT_EQ(::rmdir(m->path({"held"}).c_str()), 0);
  ASSERT_EQ(::rmdir(m->path({"sent"}).c_str()), 0);
  Error e = lockOnce();
  ASSERT_FALSE(e.ok());
  // The error is both not ready and a RefusedError, with an empty Code, so its explanation is all
  // in Reason.
  EXPECT_TRUE(NotReady(e));
  const auto* refused = As<RefusedError>(e);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Code, "");
  EXPECT_EQ(refused->Reason,
            m->path({"held"}) + ", " + m->path({"sent"}) +
                ": missing, and this mailbox's state file records that it made them. The volume they are on may not "
                "be mounted, or the config file may name another place, so this command listed, fetched and acked "
                "nothing. Mount the volume or put the config file right. If a folder was removed on purpose, make it "
                "again, empty, and run the command again");
  // ModeOf gives 0 for a folder that is not there. Making held again could hide an unmounted
  // volume behind an empty folder.
  EXPECT_EQ(testing::ModeOf(m->path({"held"})), 0u);  // nothing made behind the refusal
  // foldersThere gives the same words when called outside a lock call.
  EXPECT_EQ(foldersThere(*m).message(), e.message());
}

}  // namespace
}  // namespace nevrik::client
