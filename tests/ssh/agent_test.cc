/*
 * Checks the ssh-agent client from two sides: against a real agent, with ssh-add and ssh-keygen as
 * judges, and against hand-built answers, socket pairs and misbehaving listeners. A dialled or
 * wrapped connection lists keys, each key comes with a signer, and that signer sends its requests
 * back over the same connection. The failures fall into two groups. A refusal or a malformed body
 * in a whole frame fails just that exchange, while a hang-up, an oversized frame, a timeout or a
 * close ends the connection, and later calls give the same error again. Frame, ListBody and
 * SignBody build the agent's half of the talk, which Pair carries.
 */
#include "ssh/agent.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/base64.h"
#include "base/syserror.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "crypto/signature.h"
#include "ssh/agent_internal.h"
#include "ssh/wire.h"
#include "support/child.h"
#include "support/ssh_agent.h"
#include "testing.h"

namespace nevrik::ssh {
namespace {

using namespace std::chrono_literals;
using nevrik::testing::RunResult;
using nevrik::testing::ShellQuote;
using nevrik::testing::SshAgent;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// kDial bounds the connecting and kWait an exchange after it. Both are generous, so that only the
// tests that pass shorter limits of their own run into one.
constexpr Duration kDial = 2s;
constexpr Duration kWait = 10s;

// A line that does not parse records a failure and gives an empty key, so the comparison in the
// caller fails too instead of reading an error as a value.
PublicKey KeyOfLine(const std::string& line) {
  Result<PublicKeyLine> parsed = ParsePublicKeyLine(line);
  EXPECT_TRUE(parsed.ok()) << line;
  return parsed.ok() ? parsed->key : PublicKey();
}

// The empty passphrase keeps ssh-keygen from prompting. It writes the private key at name and the
// public line at name.pub.
void Keygen(const TempDir& dir, const std::string& name, const std::string& args, const std::string& comment) {
  RunResult r = nevrik::testing::RunCommand("ssh-keygen -q -N '' " + args + " -C " + ShellQuote(comment) + " -f " +
                                            ShellQuote(dir.File(name)));
  ASSERT_EQ(r.status, 0) << r.output;
}

// Gives null on failure, which callers must check before use, as the expectation here does not end
// their test.
std::shared_ptr<AgentConn> Dial(const SshAgent& agent) {
  auto conn = DialAgent(agent.socket(), kDial, kWait);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? *conn : nullptr;
}

// The armored SSHSIG signature of message made through signer, as
// ssh-keygen -Y sign writes it (sha512, base64 at 70 columns).
std::string ArmoredSshsig(Signer& signer, std::string_view ns, std::string_view message) {
  auto digest = crypto::Sha512(AsBytes(message));
  // What gets signed is the magic without a length, then the namespace, an empty reserved field,
  // the hash name and the digest. The message itself enters only through the digest.
  Writer signed_data;
  signed_data.PutBytes(AsBytes("SSHSIG")).PutString(ns).PutString(std::string_view()).PutString(
      std::string_view("sha512")).PutString(digest);
  Result<Signature> sig = signer.Sign(signed_data.buffer());
  EXPECT_TRUE(sig.ok()) << sig.error().message();
  if (!sig.ok()) return "";
  // The envelope differs from the signed data: it adds version 1 and the public key, and holds the
  // signature in place of the digest. The namespace must be the same in both, or verification
  // fails.
  Writer blob;
  blob.PutBytes(AsBytes("SSHSIG")).PutUint32(1).PutString(signer.public_key().wire()).PutString(ns).PutString(
      std::string_view()).PutString(std::string_view("sha512")).PutString(MarshalSignature(*sig));
  std::string b64 = Base64Encode(blob.buffer(), Base64::kStd);
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  // The last piece may be shorter, since substr stops at the end: 150 characters give lines of 70,
  // 70 and 10.
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

TEST(AgentPeer, ListsKeysAndCertificatesWithTheirComments) {
  TempDir dir;
  SshAgent agent(dir);
  ASSERT_TRUE(agent.running()) << agent.Log();
  Keygen(dir, "ca", "-t ed25519", "");
  Keygen(dir, "ed", "-t ed25519", "first key");
  Keygen(dir, "ec", "-t ecdsa -b 256", "second");
  // Valid from an hour ago, so a small step of the clock does not make the certificate not yet
  // valid.
  RunResult cert = nevrik::testing::RunCommand("ssh-keygen -q -s " + ShellQuote(dir.File("ca")) +
                                               " -I id -n someone -V -1h:+1d " + ShellQuote(dir.File("ed.pub")));
  ASSERT_EQ(cert.status, 0) << cert.output;
  // ssh-add takes ed-cert.pub beside ed along with it.
  RunResult added = agent.Run("ssh-add " + ShellQuote(dir.File("ed")) + " " + ShellQuote(dir.File("ec")));
  ASSERT_EQ(added.status, 0) << added.output;

  auto conn = Dial(agent);
  ASSERT_NE(conn, nullptr);
  Result<std::vector<AgentKey>> keys = conn->List();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  // Two files give three entries, in the order they were added: the plain key, its certificate,
  // then the ECDSA key.
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].key, KeyOfLine(dir.Read("ed.pub")));
  EXPECT_EQ((*keys)[0].comment, "first key");
  EXPECT_EQ((*keys)[1].key, KeyOfLine(dir.Read("ed-cert.pub")));
  EXPECT_TRUE((*keys)[1].key.is_certificate());
  EXPECT_EQ((*keys)[2].key, KeyOfLine(dir.Read("ec.pub")));
  EXPECT_EQ((*keys)[2].comment, "second");

  // Every listed key signs through its signer, the certificate with the key it certifies.
  const Buffer data = ToBuffer("to be signed");
  for (const AgentKey& k : *keys) {
    ASSERT_NE(k.signer, nullptr);
    EXPECT_EQ(k.signer->public_key(), k.key);
    Result<Signature> sig = k.signer->Sign(data);
    ASSERT_TRUE(sig.ok()) << k.key.type() << ": " << sig.error().message();
    EXPECT_TRUE(k.key.Verify(data, *sig).ok()) << k.key.type();
  }
}

TEST(AgentPeer, SignaturesPassSshKeygenAndEd25519EqualsTheKeyFiles) {
  TempDir dir;
  SshAgent agent(dir);
  ASSERT_TRUE(agent.running()) << agent.Log();
  const std::string ns = "file@example.com";
  const std::string message = "a message\nsigned by the agent's key\n";
  dir.Write("msg", message);
  for (const char* args : {"-t ed25519", "-t ecdsa -b 256"}) {
    SCOPED_TRACE(args);
    // ssh-keygen asks before it overwrites a file, so the pair left by the first pass has to go.
    std::remove(dir.File("k").c_str());
    std::remove(dir.File("k.pub").c_str());
    Keygen(dir, "k", args, "");
    // The agent is emptied first; otherwise the second pass would list two keys and the first
    // might be the wrong one.
    ASSERT_EQ(agent.Run("ssh-add -q -D && ssh-add -q " + ShellQuote(dir.File("k"))).status, 0);
    auto conn = Dial(agent);
    ASSERT_NE(conn, nullptr);
    auto keys = conn->List();
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    ASSERT_EQ(keys->size(), 1u);
    dir.Write("agent.sig", ArmoredSshsig(*(*keys)[0].signer, ns, message));

    std::string out;
    // This checks only that the signature fits the message and namespace. The verify after it also
    // requires the key to be the one allowed for "someone".
    EXPECT_EQ(dir.Run("ssh-keygen -Y check-novalidate -n " + ShellQuote(ns) + " -s agent.sig < msg", &out), 0) << out;
    dir.Write("allowed", "someone " + dir.Read("k.pub"));
    EXPECT_EQ(dir.Run("ssh-keygen -Y verify -f allowed -I someone -n " + ShellQuote(ns) + " -s agent.sig < msg", &out),
              0)
        << out;
    // ECDSA is left out, since its signatures of the same data may differ from one to the next.
    if ((*keys)[0].key.kind() == KeyKind::kEd25519) {
      // Ed25519 is deterministic: the key file signs the same bytes.
      std::remove(dir.File("msg.sig").c_str());
      // Without the agent's socket in the environment, ssh-keygen has to sign with the key file
      // itself. Equal files then also prove the layout that ArmoredSshsig writes.
      ASSERT_EQ(dir.Run("env -u SSH_AUTH_SOCK ssh-keygen -q -Y sign -f k -n " + ShellQuote(ns) + " msg", &out), 0)
          << out;
      EXPECT_EQ(dir.Read("agent.sig"), dir.Read("msg.sig"));
    }
  }
}

// The secret is kept beside the signer made from it, because Add needs the raw bytes while the
// tests compare with signatures made locally.
struct RawKey {
  crypto::SecretBuffer secret{32};
  std::unique_ptr<Signer> signer;
};

// Any 32 random bytes serve as an Ed25519 seed, but a P-256 secret must lie between 1 and the
// group order less one, so that one comes from the key generator.
RawKey NewRawKey(KeyKind kind) {
  RawKey k;
  if (kind == KeyKind::kEd25519) {
    EXPECT_TRUE(crypto::RandomBytes(k.secret.mutable_span()).ok());
    k.signer = std::move(NewEd25519Signer(k.secret.span()).value());
  } else {
    auto d = crypto::P256GenerateKey();
    std::copy(d->bytes.begin(), d->bytes.end(), k.secret.data());
    k.signer = std::move(NewEcdsaP256Signer(k.secret.span()).value());
  }
  return k;
}

TEST(AgentPeer, AddsKeysWithAndWithoutALifetime) {
  TempDir dir;
  SshAgent agent(dir);
  ASSERT_TRUE(agent.running()) << agent.Log();
  auto conn = Dial(agent);
  ASSERT_NE(conn, nullptr);

  RawKey ed = NewRawKey(KeyKind::kEd25519);
  const PublicKey& ed_pub = ed.signer->public_key();
  // The agent's own log shows the lifetime it received, which neither listing of ssh-add does.
  ASSERT_TRUE(conn->Add({ed_pub, ed.secret.span()}, 600s).ok());
  EXPECT_NE(agent.Log().find("(life: 600)"), std::string::npos) << agent.Log();
  RawKey ec = NewRawKey(KeyKind::kEcdsaP256);
  // A zero lifetime means none: the agent logs 0 and keeps the key.
  ASSERT_TRUE(conn->Add({ec.signer->public_key(), ec.secret.span()}, Duration::zero()).ok());
  EXPECT_NE(agent.Log().find("(life: 0)"), std::string::npos) << agent.Log();

  // Listed by ssh-add with no comment (it shows an empty one as a blank), in either of its forms.
  auto line = [](const PublicKey& k) {
    // Drops the line's newline and puts a blank before a new one, the form ssh-add gives a key
    // whose comment is empty.
    std::string l = PublicKeyLineOf(k);
    return l.substr(0, l.size() - 1) + " \n";
  };
  RunResult listed = agent.Run("ssh-add -L");
  EXPECT_EQ(listed.output, line(ed_pub) + line(ec.signer->public_key()));
  RunResult fingerprints = agent.Run("ssh-add -l");
  EXPECT_EQ(fingerprints.output, "256 " + ed_pub.Fingerprint() + "  (ED25519)\n256 " +
                                     ec.signer->public_key().Fingerprint() + "  (ECDSA)\n");

  // The agent signs as the key itself does.
  auto keys = conn->List();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  const Buffer data = ToBuffer("data");
  // Ed25519 gives the same bytes each time, so the two signatures can be compared. The ECDSA one
  // can only be verified.
  EXPECT_EQ((*keys)[0].signer->Sign(data).value(), ed.signer->Sign(data).value());
  EXPECT_TRUE(ec.signer->public_key().Verify(data, (*keys)[1].signer->Sign(data).value()).ok());
}

TEST(AgentPeer, AKeyAddedForTwoSecondsLeaves) {
  TempDir dir;
  SshAgent agent(dir);
  ASSERT_TRUE(agent.running()) << agent.Log();
  auto conn = Dial(agent);
  ASSERT_NE(conn, nullptr);
  RawKey ec = NewRawKey(KeyKind::kEcdsaP256);
  // Taken before the request, so the agent's count cannot have started earlier than this.
  const Clock::time_point added = Clock::now();
  ASSERT_TRUE(conn->Add({ec.signer->public_key(), ec.secret.span()}, 1500ms).ok());  // rounded up to 2 s
  EXPECT_NE(agent.Log().find("(life: 2)"), std::string::npos) << agent.Log();
  const std::string fingerprint = ec.signer->public_key().Fingerprint();
  EXPECT_NE(agent.Run("ssh-add -l").output.find(fingerprint), std::string::npos);
  bool gone = false;
  // Polls every 100 ms and gives up after 15 s, so an agent that keeps the key fails the test
  // rather than hanging it.
  while (!gone && Clock::now() - added < 15s) {
    gone = agent.Run("ssh-add -l").output.find(fingerprint) == std::string::npos;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  // The agent counts whole seconds of its own clock: the key lives for more than one.
  EXPECT_GT(Clock::now() - added, 1s);
}

TEST(AgentPeer, AKeyRemovedAfterListingMakesNoSignature) {
  TempDir dir;
  SshAgent agent(dir);
  ASSERT_TRUE(agent.running()) << agent.Log();
  Keygen(dir, "k", "-t ed25519", "");
  ASSERT_EQ(agent.Run("ssh-add -q " + ShellQuote(dir.File("k"))).status, 0);
  auto conn = Dial(agent);
  ASSERT_NE(conn, nullptr);
  auto keys = conn->List();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  // Another connection removes the key, so the signer held here still looks usable and learns of
  // it only from the agent's refusal.
  ASSERT_EQ(agent.Run("ssh-add -q -D").status, 0);
  Result<Signature> sig = (*keys)[0].signer->Sign(ToBuffer("data"));
  ASSERT_FALSE(sig.ok());
  EXPECT_TRUE(Is(sig.error(), ErrAgentRefused)) << sig.error().message();
  // A refusal is an answer: the connection goes on.
  EXPECT_TRUE(conn->List().ok());
}

TEST(AgentPeer, ExchangesFromManyThreadsDoNotMix) {
  TempDir dir;
  SshAgent agent(dir);
  ASSERT_TRUE(agent.running()) << agent.Log();
  auto conn = Dial(agent);
  ASSERT_NE(conn, nullptr);
  RawKey ed = NewRawKey(KeyKind::kEd25519);
  ASSERT_TRUE(conn->Add({ed.signer->public_key(), ed.secret.span()}, Duration::zero()).ok());
  auto keys = conn->List();
  ASSERT_TRUE(keys.ok());
  // All the threads sign through this one signer, and so over the one connection that List uses as
  // well.
  std::shared_ptr<Signer> signer = (*keys)[0].signer;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Buffer data = ToBuffer("thread " + std::to_string(t) + " signature " + std::to_string(i));
        Result<Signature> sig = signer->Sign(data);
        // Each thread signs data of its own and compares with the local key's signature, which is
        // the same every time for Ed25519. An answer handed to the wrong thread would not match.
        if (sig.ok() && *sig == ed.signer->Sign(data).value()) ++good;
        if (i % 5 == 0 && conn->List().ok()) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // A thread makes 25 signatures and lists at i = 0, 5, 10, 15 and 20, which is 30 successes, so
  // four threads make 120.
  EXPECT_EQ(good.load(), 4 * (25 + 5));
}

// Listens at args[0] as uid 65534, as another user's process would where a
// directory's modes let it, and takes one connection: the exit status is
// the number of bytes the dialler sent (at most 100), 0 when it sent none.
NEVRIK_CHILD_ROLE("agent.foreign", args) {
  // The order matters: once the user id is given up, the process may no longer change its groups
  // or group id.
  if (args.size() != 1 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 101;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the field, because the zeroed byte after it is what ends it.
  if (fd < 0 || args[0].size() >= sizeof addr.sun_path) return 102;
  std::memcpy(addr.sun_path, args[0].data(), args[0].size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) return 103;
  // Signalled only once the socket listens, so the parent's dial cannot arrive too early.
  if (!nevrik::testing::SignalReady()) return 104;
  int c = accept(fd, nullptr, nullptr);
  if (c < 0) return 105;
  size_t got = 0;
  char buf[256];
  // Reads until the dialler closes, which gives 0. An interrupted read is tried again, and another
  // error ends the count with what came so far.
  for (ssize_t n; (n = read(c, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  // An exit status holds eight bits, so 256 bytes would wrap round to 0. The cap also keeps the
  // count apart from the error codes 101 to 105.
  return static_cast<int>(std::min<size_t>(got, 100));
}

// Another user's listener at the socket is refused before any byte goes
// to it: no identities request, so no key offered and none added.
TEST(Agent, AnotherUsersListenerIsSentNothing) {
  if (getuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  TempDir dir;
  const std::string open = dir.File("open");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // The umask may have taken bits from the mode given to mkdir, and the other user needs to write
  // here to create the socket. The parent below only has to let that user pass through.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string sock = open + "/agent.sock";
  nevrik::testing::SpawnOptions o;
  o.ready = true;
  nevrik::testing::ChildProcess c = nevrik::testing::StartRole("agent.foreign", {sock}, o);
  ASSERT_TRUE(c.AwaitReady("the foreign listener"));
  Result<std::shared_ptr<AgentConn>> conn = DialAgent(sock, kDial, kWait);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), ErrAgentForeign)) << conn.error().message();
  const ForeignAgent* foreign = As<ForeignAgent>(conn.error());
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(foreign->uid, 65534u);
  EXPECT_EQ(foreign->socket, sock);
  // The child leaves its read loop only when the refused connection is closed, so this wait also
  // proves that the dial did not leave it open.
  EXPECT_EQ(c.Wait("the foreign listener"), 0) << "bytes were sent to it";
}

TEST(Agent, AddRefusesASecretThatIsNotThePublicKeys) {
  RawKey ed = NewRawKey(KeyKind::kEd25519), ec = NewRawKey(KeyKind::kEcdsaP256);
  int sv[2];
  // The test keeps the agent's end, so it can see whether a refused key put anything on the wire.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = AgentConnOver(sv[0], "test.sock", kWait);
  // Zero has the right length but is outside the range of a P-256 secret.
  Buffer zeros(32, 0);
  EXPECT_TRUE(Is(conn->Add({ed.signer->public_key(), ec.secret.span()}, 0s), ErrBadPrivateKey));
  EXPECT_TRUE(Is(conn->Add({ec.signer->public_key(), ed.secret.span()}, 0s), ErrBadPrivateKey));
  EXPECT_TRUE(Is(conn->Add({ec.signer->public_key(), zeros}, 0s), ErrBadPrivateKey));
  EXPECT_TRUE(Is(conn->Add({ed.signer->public_key(), ed.secret.span().first(31)}, 0s), ErrBadPrivateKey));
  Writer rsa_blob;
  // The exponent bytes 1, 0, 1 are 65537 and the modulus has 256 bytes. The key parses, so the
  // refusal below is for its type and not for a broken blob.
  rsa_blob.PutString(std::string_view("ssh-rsa")).PutMpint(Buffer{1, 0, 1}).PutMpint(Buffer(256, 0xc5));
  auto rsa = PublicKey::Parse(rsa_blob.buffer());
  ASSERT_TRUE(rsa.ok()) << rsa.error().message();
  EXPECT_TRUE(Is(conn->Add({*rsa, ed.secret.span()}, 0s), ErrUnsupportedKeyType));
  // Nothing was sent.
  char c;
  // Does not wait: -1 means nothing is queued, where 0 would mean the other end had closed.
  EXPECT_EQ(recv(sv[1], &c, 1, MSG_DONTWAIT), -1);
  close(sv[1]);
}

TEST(Agent, LifetimesAreWholeSecondsRoundedUp) {
  // The largest count of seconds that fits in 32 bits. One nanosecond more would round up to 2^32,
  // so it stays at this value, as does Duration::max(). At the other end 1 ns has to give 1, since
  // 0 would ask for a key without a lifetime, which is what zero and negative durations give.
  constexpr uint32_t kMax = 0xffffffff;
  const struct {
    Duration lifetime;
    uint32_t seconds;
  } cases[] = {
      {Duration::min(), 0}, {-1s, 0}, {0s, 0}, {1ns, 1}, {1s, 1}, {1s + 1ns, 2}, {999ms, 1}, {600s, 600},
      {std::chrono::seconds(kMax), kMax}, {std::chrono::seconds(kMax) + 1ns, kMax}, {Duration::max(), kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::LifetimeSeconds(c.lifetime), c.seconds) << c.lifetime.count() << "ns";
}

// A frame: the length, then the body.
Buffer Frame(ByteSpan body) {
  Writer w;
  // PutString writes a four-byte length, highest byte first, and then the bytes, which is just the
  // form of an agent frame.
  w.PutString(body);
  return w.Take();
}

// The count written here agrees with the keys given; the tests that need a false one change the
// bytes afterwards. What is in extra follows the last key.
Buffer ListBody(const std::vector<std::pair<ByteSpan, std::string_view>>& keys, ByteSpan extra = {}) {
  Writer w;
  w.PutByte(agent::kIdentitiesAnswer).PutUint32(static_cast<uint32_t>(keys.size()));
  for (auto& [blob, comment] : keys) w.PutString(blob).PutString(comment);
  w.PutBytes(extra);
  return w.Take();
}

TEST(Agent, ListAnswers) {
  auto ed = GenerateEd25519Signer().value();
  ByteSpan blob = ed->public_key().wire();
  Writer unknown;
  // A well-formed blob whose type name is not known, so it has to be skipped rather than fail the
  // whole list.
  unknown.PutString(std::string_view("ssh-unheard-of")).PutString(std::string_view("key"));
  const Buffer trailing = {0};

  // The same blob appears twice and stays twice: keys are not merged, and each keeps its own
  // comment.
  auto listed = agent::ParseIdentitiesAnswer(ListBody({{blob, "c1"}, {unknown.buffer(), "c2"}, {blob, ""}}));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);  // the key of an unknown type is left out
  EXPECT_EQ((*listed)[0].key, ed->public_key());
  EXPECT_EQ((*listed)[0].comment, "c1");
  EXPECT_TRUE(agent::ParseIdentitiesAnswer(ListBody({})).value().empty());

  Buffer lying_count = ListBody({{blob, ""}});
  // Byte 0 is the type and bytes 1 to 4 are the count, so this turns a count of 1 into 2 with only
  // one key present.
  lying_count[4] = 2;
  Buffer cut_comment = ListBody({{blob, "abc"}});
  // The comment still claims three bytes while two are left.
  cut_comment.pop_back();
  Buffer huge_count = ListBody({});
  // Sets the count to 4,294,967,295 with no key behind it.
  std::fill(huge_count.begin() + 1, huge_count.end(), 0xff);
  // The four failure types count as a refusal by the agent. Another answer's type, or a list that
  // does not end exactly where its counts and lengths say, is malformed.
  const struct {
    const char* name;
    Buffer body;
    const Sentinel* want;
  } bad[] = {
      {"empty", {}, &ErrAgentMalformed},
      {"failure", {5}, &ErrAgentRefused},
      {"extension failure", {28}, &ErrAgentRefused},
      {"old failure", {30}, &ErrAgentRefused},
      {"ssh.com failure", {102}, &ErrAgentRefused},
      {"sign answer", {14, 0, 0, 0, 0}, &ErrAgentMalformed},
      {"success", {6}, &ErrAgentMalformed},
      {"no count", {12, 0, 0}, &ErrAgentMalformed},
      {"count above the keys", lying_count, &ErrAgentMalformed},
      {"count of 2^32-1", huge_count, &ErrAgentMalformed},
      {"trailing byte", ListBody({{blob, ""}}, trailing), &ErrAgentMalformed},
      {"cut comment", cut_comment, &ErrAgentMalformed},
  };
  for (const auto& c : bad) {
    auto r = agent::ParseIdentitiesAnswer(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }
}

// The signature is a string inside the body, so there are two places for stray bytes: after the
// blob within the record, and after the record, where extra goes.
Buffer SignBody(const Signature& sig, ByteSpan extra = {}) {
  Writer w;
  w.PutByte(agent::kSignResponse).PutString(MarshalSignature(sig)).PutBytes(extra);
  return w.Take();
}

TEST(Agent, SignAnswersMustBeOfTheKeysFormat) {
  auto ed = GenerateEd25519Signer().value();
  auto ec = GenerateEcdsaP256Signer().value();
  const Buffer data = ToBuffer("data");
  Signature ed_sig = ed->Sign(data).value(), ec_sig = ec->Sign(data).value();
  EXPECT_EQ(agent::ParseSignResponse(SignBody(ed_sig), ed->public_key()).value(), ed_sig);
  EXPECT_EQ(agent::ParseSignResponse(SignBody(ec_sig), ec->public_key()).value(), ec_sig);

  // Each copy differs from a good signature in one respect, so its case fails for that reason
  // alone.
  Signature short_ed = ed_sig, with_rest = ed_sig, rsa = ed_sig, long_r = ec_sig;
  // An Ed25519 signature is 64 bytes long; this leaves 63.
  short_ed.blob.pop_back();
  with_rest.rest = {1, 0, 0, 0, 1};
  rsa.format = "rsa-sha2-256";
  // The first byte is below 0x80, so the number is positive without padding, and at 33 bytes it is
  // too large for a P-256 value.
  Buffer r33(33, 0x7f);
  long_r.blob = EcdsaSignatureBlob(r33, Buffer{1});
  const Buffer trailing = {0};
  const struct {
    const char* name;
    Buffer body;
    const PublicKey& key;
    const Sentinel* want;
  } bad[] = {
      {"failure", {5}, ed->public_key(), &ErrAgentRefused},
      {"list answer", ListBody({}), ed->public_key(), &ErrAgentMalformed},
      {"ecdsa signature for an ed25519 key", SignBody(ec_sig), ed->public_key(), &ErrAgentMalformed},
      {"ed25519 signature for an ecdsa key", SignBody(ed_sig), ec->public_key(), &ErrAgentMalformed},
      {"other format", SignBody(rsa), ed->public_key(), &ErrAgentMalformed},
      {"63 bytes", SignBody(short_ed), ed->public_key(), &ErrAgentMalformed},
      {"bytes after the blob", SignBody(with_rest), ed->public_key(), &ErrAgentMalformed},
      {"bytes after the record", SignBody(ed_sig, trailing), ed->public_key(), &ErrAgentMalformed},
      {"r of 33 bytes", SignBody(long_r), ec->public_key(), &ErrAgentMalformed},
      {"no record", {14}, ed->public_key(), &ErrAgentMalformed},
  };
  for (const auto& c : bad) {
    auto r = agent::ParseSignResponse(c.body, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }
}

// A connection to a peer end the test writes the agent's side on.
struct Pair {
  std::shared_ptr<AgentConn> conn;
  int peer = -1;
  explicit Pair(Duration wait) {
    int sv[2];
    // A constructor cannot use ASSERT, as that returns a value, so a failure here ends the
    // program.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    // The connection takes over its end of the pair; only the peer's end is closed by the
    // destructor.
    conn = AgentConnOver(sv[0], "test.sock", wait);
    peer = sv[1];
  }
  ~Pair() {
    // A test that closes the peer itself sets it to -1, so that a descriptor number used again by
    // then is not closed here.
    if (peer >= 0) close(peer);
  }
  void Write(ByteSpan b) const { ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
};

TEST(Agent, BrokenStreamsFailAndEndTheConnection) {
  auto ed = GenerateEd25519Signer().value();
  // The 64 bytes left out of the comment are all the rest of the body: type 1, count 4, blob
  // length 4, blob 51 and comment length 4. The blob's 51 are 4 + 11 for "ssh-ed25519" and 4 + 32
  // for the key.
  Buffer full_list = ListBody({{ed->public_key().wire(), std::string(kAgentMaxFrame - 64, 'c')}});
  ASSERT_EQ(full_list.size(), kAgentMaxFrame);
  Buffer too_long = Frame(full_list);
  // The length 262,144 is the bytes 0, 4, 0, 0. A last byte of 1 makes it 262,145.
  too_long[3] = 1;  // one byte over, and only the length sent
  too_long.resize(4);
  Buffer cut = Frame(full_list);
  // Leaves the length and 996 bytes of the body it announces.
  cut.resize(1000);
  const struct {
    const char* name;
    Buffer answer;
    const Sentinel* want;
  } cases[] = {
      {"hang-up before the answer", {}, &ErrAgentHungUp},
      {"hang-up mid-length", {0, 0}, &ErrAgentHungUp},
      {"hang-up mid-answer", cut, &ErrAgentHungUp},
      {"a frame over 256 KiB", too_long, &ErrAgentTooLarge},
  };
  for (const auto& c : cases) {
    Pair p(kWait);
    p.Write(c.answer);
    // Ends only the peer's sending. The request can still be written, so the failure comes from
    // reading the answer and not from a broken pipe.
    shutdown(p.peer, SHUT_WR);
    auto r = p.conn->List();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    // Silent is kept for an agent that ran out the wait; a broken stream does not count as that.
    EXPECT_FALSE(p.conn->silent());
    // The stream is out of step: nothing more goes over it.
    auto again = p.conn->Sign(ed->public_key(), {});
    EXPECT_TRUE(Is(again.error(), *c.want)) << c.name << ": " << again.error().message();
  }

  // A frame of exactly 256 KiB is read.
  Pair p(kWait);
  // The frame may be larger than the socket's buffer, in which case the write blocks until List
  // reads. On one thread the two would wait for each other.
  std::thread writer([&] { p.Write(Frame(full_list)); });
  auto listed = p.conn->List();
  writer.join();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
}

TEST(Agent, AnswersOfTheWrongTypeFailThatExchangeOnly) {
  auto ed = GenerateEd25519Signer().value();
  Pair p(kWait);
  // Three answers are queued ahead: a signature, an empty body and a real list. Each exchange
  // takes one whole frame, so a wrong answer leaves the stream at the start of the next.
  p.Write(Frame(SignBody(ed->Sign({}).value())));
  p.Write(Frame({}));
  p.Write(Frame(ListBody({{ed->public_key().wire(), ""}})));
  for (int i = 0; i < 2; ++i) {
    auto wrong = p.conn->List();
    EXPECT_TRUE(Is(wrong.error(), ErrAgentMalformed)) << wrong.error().message();
  }
  auto right = p.conn->List();
  ASSERT_TRUE(right.ok()) << right.error().message();
  EXPECT_EQ(right->size(), 1u);
}

TEST(Agent, AHungUpAgentGivesAnErrorNotSigpipe) {
  Pair p(kWait);
  close(p.peer);
  p.peer = -1;
  auto r = p.conn->List();  // SIGPIPE would end the test binary here
  ASSERT_FALSE(r.ok());
  // Either error may come, depending on how the system reports a peer that has gone.
  EXPECT_TRUE(IsErrno(r.error(), EPIPE) || IsErrno(r.error(), ECONNRESET)) << r.error().message();
}

// A Unix socket bound in dir; listening with the given backlog unless it is negative.
int Listener(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path with a byte to spare, as the zeroed rest of the field ends it.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  // With a negative backlog the socket is bound but does not listen, so the path exists and a
  // connection to it is refused.
  if (backlog >= 0 && listen(fd, backlog) != 0) std::abort();
  return fd;
}

TEST(Agent, DeadAgentsFailTheDial) {
  TempDir dir;
  const Duration dial = 300ms;
  int unbound = Listener(dir.File("no-listener.sock"), -1);
  int full = Listener(dir.File("full.sock"), 0);
  // Fill the queue of a listener that never accepts.
  std::vector<std::shared_ptr<AgentConn>> queued;
  for (int i = 0; i < 64; ++i) {
    // A dial limit of zero does not wait for room, so the loop stops at the first connection the
    // full queue will not take.
    auto c = DialAgent(dir.File("full.sock"), 0s, kWait);
    if (!c.ok()) break;
    queued.push_back(*c);
  }
  ASSERT_FALSE(queued.empty());
  // Fewer than 64 means the loop ended on a failure, which shows the queue is full and did not
  // just take all that was offered.
  ASSERT_LT(queued.size(), 64u);

  const struct {
    const char* name;
    std::string socket;
    int errnum;
    // Only the full queue is worth waiting for, so that case must last the whole dial limit of 300
    // ms. The others must fail in under 200 ms, which shows they did not wait for it.
    Duration at_least, below;
  } cases[] = {
      {"missing socket", dir.File("missing.sock"), ENOENT, 0s, 200ms},
      {"no listener", dir.File("no-listener.sock"), ECONNREFUSED, 0s, 200ms},
      {"full backlog", dir.File("full.sock"), ETIMEDOUT, dial, dial + 1s},
      {"path too long", dir.File(std::string(120, 'x')), ENAMETOOLONG, 0s, 200ms},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto r = DialAgent(c.socket, dial, kWait);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(IsErrno(r.error(), c.errnum)) << c.name << ": " << r.error().message();
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
  close(unbound);
  close(full);
}

TEST(Agent, AListenerThatNeverAnswersGoesSilentWithinTheWait) {
  TempDir dir;
  int fd = Listener(dir.File("quiet.sock"), 4);  // takes connections, never reads them
  const Duration wait = 300ms;
  auto conn = DialAgent(dir.File("quiet.sock"), kDial, wait);
  // The dial succeeds although nobody accepts, since the kernel completes the connection while the
  // queue has room. The silence shows only in the first exchange.
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const auto start = Clock::now();
  auto r = (*conn)->List();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrAgentTimeout)) << r.error().message();
  EXPECT_TRUE((*conn)->silent());
  EXPECT_GE(took, wait);
  EXPECT_LT(took, wait + 1s);
  // A late answer could be taken for the next one: the connection stays silent.
  const auto again = Clock::now();
  EXPECT_TRUE(Is((*conn)->List().error(), ErrAgentTimeout));
  // Well under the 300 ms wait, so the second call failed from the remembered state and did not
  // wait again.
  EXPECT_LT(Clock::now() - again, 100ms);
  close(fd);
}

TEST(Agent, CloseWakesABlockedExchange) {
  // The wait is far longer than the 5 s allowed below, so a quick return can only come from Close.
  Pair p(60s);
  // Starts as an error other than the expected one, so a thread that never stored its result would
  // fail the check.
  Result<std::vector<AgentKey>> r = ErrAgentMalformed;
  const auto start = Clock::now();
  std::thread t([&] { r = p.conn->List(); });
  // Gives the thread time to send its request and block on the answer.
  std::this_thread::sleep_for(100ms);
  p.conn->Close();
  // The result is written by the thread, so it is read only after the join.
  t.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Is(r.error(), ErrAgentClosed)) << r.error().message();
  EXPECT_FALSE(p.conn->silent());
  EXPECT_TRUE(Is(p.conn->List().error(), ErrAgentClosed));
  // The peer sees the connection end.
  char c;
  EXPECT_EQ(read(p.peer, &c, 1), 1);  // the list request
  // Takes the rest of the request and stops at the end of the stream; it would block here if Close
  // had left the socket open.
  while (read(p.peer, &c, 1) > 0) {
  }
}

}  // namespace
}  // namespace nevrik::ssh
