/*
 * Checks how an identity key and a certified working key sign, mostly by passing the signatures to
 * the protocol library's verifiers. Fixture builds an Identity over a fixed key with two
 * callbacks, one that unlocks the key and one that says whether signing has ended. Its counters
 * let a test assert how often the key was asked for and given back, as well as what was signed.
 * AgentKey is a lent key whose connection can be closed in the middle of a signature: a test sets
 * hold, waits for the signature to begin, and lets it go when it chooses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "age/hybrid.h"
#include "client/sign/identity.h"
#include "client/sign/lent.h"
#include "client/sign/work.h"
#include "protocol/certificate.h"
#include "protocol/namespaces.h"
#include "protocol/pass.h"
#include "support/child.h"
#include "protocol/prekey.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"
#include "protocol/signer.h"
#include "protocol/timestamp.h"

namespace nevrik::client::sign {
namespace {

inline constexpr Sentinel ErrTestEnded{"the mailbox has ended"};
inline constexpr Sentinel ErrTestLocked{"the identity is locked"};
inline constexpr Sentinel ErrTestAgentGone{"the agent's connection is closed"};

// Signing calls and verifiers are given this same instant, so a lifetime can be compared exactly,
// as with the pass's not_after.
const Time kNow = *protocol::ParseTime("2025-06-01T12:00:00Z");

// The private seed is 32 bytes that all equal the argument, so Key(2) gives the same key pair
// wherever it is called, and another seed gives another key.
std::shared_ptr<ssh::Signer> Key(uint8_t seed) {
  Buffer s(32, seed);
  return std::shared_ptr<ssh::Signer>(std::move(*ssh::NewEd25519Signer(s)));
}

// A signer as an agent lends it: it signs only while its connection is open.
class AgentKey final : public ssh::Signer {
 public:
  explicit AgentKey(std::shared_ptr<ssh::Signer> key) : key_(std::move(key)) {}
  const ssh::PublicKey& public_key() const override { return key_->public_key(); }
  // With hold set, the call announces itself through signing and sleeps until Let. closed is read
  // only after that wait, so a Close made while the signature is held turns it into
  // ErrTestAgentGone.
  Result<ssh::Signature> Sign(ByteSpan data) override {
    if (hold) {
      std::unique_lock<std::mutex> lock(mu);
      signing = true;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lock, nevrik::testing::Bound(), [&] { return !hold; })) << "the held signature to be let go";
    }
    if (closed) return ErrTestAgentGone;
    return key_->Sign(data);
  }
  // Sets the flag without waking a held Sign, whose wait looks at hold alone; Let must follow
  // before that signature can fail.
  void Close() { closed = true; }
  // hold changes under mu although it is atomic: otherwise the change and its notification could
  // fall between the waiter's test of hold and its sleep, and be missed.
  void Let() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Works only if hold was set before the signature began, as Sign raises signing on that path
  // alone. A failed ASSERT leaves this method, not the test that called it.
  void WaitSigning() {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, nevrik::testing::Bound(), [&] { return signing; })) << "no signature began";
  }

  std::atomic<bool> closed{false};
  std::atomic<bool> hold{false};
  // Guarded by mu, unlike closed and hold, which Sign also reads without the lock. It is not
  // reset, so it tells of the first held signature only.
  bool signing = false;
  std::mutex mu;
  std::condition_variable cv;

 private:
  std::shared_ptr<ssh::Signer> key_;
};

// An identity over a fixed key, counting what it was asked.
struct Fixture {
  explicit Fixture(uint8_t seed = 1) : key(Key(seed)), identity(*protocol::IdentityOf(key->public_key())) {}

  // Without an argument the unlock callback hands back the fixture's own key; another key makes it
  // disagree with the public key given to NewIdentity. Both callbacks capture this, so the Fixture
  // must outlive the Identity, which the tests ensure by declaring it first.
  std::unique_ptr<Identity> Make(std::shared_ptr<ssh::Signer> unlocks = nullptr, bool lent = false) {
    if (!unlocks) unlocks = key;
    return NewIdentity(
        key->public_key(),
        [this, unlocks, lent]() -> Result<Unlocked> {
          // Counted before the locked test, so a refused unlock counts too.
          ++unlocks_called;
          if (locked) return ErrTestLocked;
          Unlocked u{unlocks, nullptr};
          if (lent) u.release = [this] { ++released; };
          return u;
        },
        [this]() -> Error { return ++finished_called > ends_after ? Error(ErrTestEnded) : Error(); });
  }

  // Must stay declared before identity, whose initializer reads it: members are initialized in the
  // order of declaration.
  std::shared_ptr<ssh::Signer> key;
  protocol::Identity identity;
  std::atomic<int> unlocks_called{0};
  std::atomic<int> released{0};
  std::atomic<int> finished_called{0};
  int ends_after = 1 << 30;
  bool locked = false;
};

// The recipient is generated once per process and shared by every prekey made here, so two prekeys
// differ only in address and rank.
protocol::Prekey PrekeyOf(const protocol::Address& address, uint64_t rank) {
  static const std::string recipient = age::HybridIdentity::Generate()->ToRecipient().String();
  return protocol::Prekey{address, rank, 5, recipient, kNow + std::chrono::hours(24)};
}

TEST(IdentityTest, UnlocksOnceAndSignsEachKind) {
  Fixture f;
  std::unique_ptr<Identity> id = f.Make();
  EXPECT_EQ(id->PublicKey(), f.key->public_key());
  // Neither making the Identity nor asking for its public key unlocks anything.
  EXPECT_EQ(f.unlocks_called, 0);
  const protocol::Address& own = f.identity.Address();
  protocol::Address to = protocol::AddressOf(AsBytes("someone else"));

  // A message: the exact line, LF included, under the recipient's namespace.
  const std::string line = "{\"v\":1}\n";
  Result<std::string> msg = id->Message(line, to);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_TRUE(protocol::VerifySigned(f.identity, AsBytes(line), *msg, protocol::MessageNamespace(to), kNow).ok());
  // Each of these two checks changes one input of the good one above: first the recipient's
  // namespace, then the line's final LF. Either must spoil the signature.
  EXPECT_FALSE(protocol::VerifySigned(f.identity, AsBytes(line), *msg, protocol::MessageNamespace(own), kNow).ok());
  EXPECT_FALSE(
      protocol::VerifySigned(f.identity, AsBytes("{\"v\":1}"), *msg, protocol::MessageNamespace(to), kNow).ok());

  protocol::Prekey p = PrekeyOf(own, 0);
  Result<std::string> stmt = id->Statement(p);
  ASSERT_TRUE(stmt.ok());
  EXPECT_TRUE(protocol::VerifyPrekey(f.identity, p.Statement(), *stmt, kNow).ok());

  Result<protocol::NewPassResult> pass = id->Pass(own, "mail.example", kNow);
  ASSERT_TRUE(pass.ok()) << pass.error().message();
  Result<protocol::Pass> parsed = protocol::ParsePass(pass->authorization);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->address(), own);
  EXPECT_EQ(pass->not_after, kNow + protocol::kPassLifetime);

  Result<std::string> revocation = id->Revocation(own);
  ASSERT_TRUE(revocation.ok());
  EXPECT_TRUE(protocol::VerifyRevocation(f.identity.Document(), *revocation, own).ok());

  protocol::RevokedCertificates through = *protocol::NewRevokedCertificates(own, 4);
  Result<std::string> revoked = id->RevokedCertificates(through);
  ASSERT_TRUE(revoked.ok());
  EXPECT_TRUE(protocol::VerifyRevokedCertificates(f.identity.Document(), through.Statement(), *revoked, own).ok());

  std::shared_ptr<ssh::Signer> working = Key(2);
  Result<protocol::Certificate> cert = id->Certify(f.identity, working->public_key(), 9, kNow, std::chrono::hours(24));
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(cert->Serial(), 9u);
  EXPECT_TRUE(protocol::CheckCertificate(f.identity, cert->PublicKey(), kNow).ok());

  // Six kinds of signature were made above, and the key unlocked for the first served the other
  // five.
  EXPECT_EQ(f.unlocks_called, 1);
  EXPECT_FALSE(id->Borrowed());  // a key of its own, no release
}

TEST(IdentityTest, KeyMismatch) {
  Fixture f;
  std::unique_ptr<Identity> id = f.Make(Key(7), /*lent=*/true);
  // Key(7) does not belong to the identity made from Key(1). Two rounds of two calls give the four
  // unlocks and four releases counted below; a cached key or a cached failure would leave fewer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Is(id->Message("x\n", f.identity.Address()).error(), ErrIdentityKeyMismatch));
    EXPECT_TRUE(Is(id->Revocation(f.identity.Address()).error(), ErrIdentityKeyMismatch));
  }
  EXPECT_EQ(f.unlocks_called, 4);  // nothing cached
  EXPECT_EQ(f.released, 4);        // each lent key given back
  EXPECT_FALSE(id->Borrowed());
}

TEST(IdentityTest, NothingToUnlockWith) {
  Fixture f;
  // Both callbacks are default-constructed. The error is the one about unlocking, so the empty
  // Finished does not itself count as an end.
  std::unique_ptr<Identity> id = NewIdentity(f.key->public_key(), Unlock(), Finished());
  EXPECT_TRUE(Is(id->Message("x\n", f.identity.Address()).error(), ErrIdentityNoUnlock));
  EXPECT_FALSE(id->Borrowed());
}

TEST(IdentityTest, FailedUnlockCachesNothing) {
  Fixture f;
  f.locked = true;
  std::unique_ptr<Identity> id = f.Make();
  EXPECT_TRUE(Is(id->Message("x\n", f.identity.Address()).error(), ErrTestLocked));
  f.locked = false;
  EXPECT_TRUE(id->Message("x\n", f.identity.Address()).ok());
  // The refused attempt and the one that worked: a failure is not remembered, so the second
  // Message asks again.
  EXPECT_EQ(f.unlocks_called, 2);
}

TEST(IdentityTest, ForgetAndBorrowed) {
  Fixture f;
  std::unique_ptr<Identity> id = f.Make(nullptr, /*lent=*/true);
  id->Forget();  // locked: nothing to do
  EXPECT_EQ(f.released, 0);
  EXPECT_FALSE(id->Borrowed());

  ASSERT_TRUE(id->Message("x\n", f.identity.Address()).ok());
  EXPECT_TRUE(id->Borrowed());
  id->Forget();
  EXPECT_EQ(f.released, 1);
  EXPECT_FALSE(id->Borrowed());
  // The key has already been given back, so a second Forget must not release it again.
  id->Forget();
  EXPECT_EQ(f.released, 1);

  ASSERT_TRUE(id->Message("x\n", f.identity.Address()).ok());
  // Forget is not final: the next signature simply unlocks anew.
  EXPECT_EQ(f.unlocks_called, 2);
}

TEST(IdentityTest, FinishedSignsNothing) {
  Fixture f;
  f.ends_after = 0;
  std::unique_ptr<Identity> id = f.Make();
  const protocol::Address& own = f.identity.Address();
  std::shared_ptr<ssh::Signer> working = Key(2);
  // One error from each kind of signature, so that a kind that skipped the end check would show up
  // here.
  const Error errors[] = {
      id->Message("x\n", own).error(),
      id->Pass(own, "mail.example", kNow).error(),
      id->Statement(PrekeyOf(own, 0)).error(),
      id->Certify(f.identity, working->public_key(), 3, kNow, std::chrono::hours(1)).error(),
      id->Revocation(own).error(),
      id->RevokedCertificates(*protocol::NewRevokedCertificates(own, 3)).error(),
  };
  for (const Error& e : errors) EXPECT_TRUE(Is(e, ErrTestEnded)) << e.message();
  // The end is asked before the key, so a finished mailbox prompts for no unlock.
  EXPECT_EQ(f.unlocks_called, 0);

  // The end is asked again after taking the key, before a message is signed.
  Fixture g;
  // The first question passes and the key is unlocked; the second reports the end and the message
  // is refused. Hence one unlock and two questions below.
  g.ends_after = 1;
  std::unique_ptr<Identity> late = g.Make();
  EXPECT_TRUE(Is(late->Message("x\n", own).error(), ErrTestEnded));
  EXPECT_EQ(g.unlocks_called, 1);
  EXPECT_EQ(g.finished_called, 2);
}

TEST(IdentityTest, ConcurrentSignersUnlockOnce) {
  Fixture f;
  std::unique_ptr<Identity> id = NewIdentity(
      f.key->public_key(),
      [&]() -> Result<Unlocked> {
        ++f.unlocks_called;
        // Keeps the first unlock open long enough for the other threads to arrive during it;
        // without sharing, the count could reach 4.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Unlocked{f.key, nullptr};
      },
      [] { return Error(); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (id->Message("x\n", f.identity.Address()).ok()) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(f.unlocks_called, 1);
}

// A Forget, or any other question, while an unlock waits (for a passphrase)
// returns at once; the key that unlock then gives serves the signature that
// asked for it, is given back at once, and is not kept.
TEST(IdentityTest, ForgetDuringUnlock) {
  Fixture f;
  std::promise<void> entered, answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::unique_ptr<Identity> id = NewIdentity(
      f.key->public_key(),
      [&]() -> Result<Unlocked> {
        // Only the first unlock announces itself and blocks. Setting the promise a second time
        // would throw std::future_error.
        if (++f.unlocks_called == 1) {
          entered.set_value();
          answered.wait();
        }
        return Unlocked{f.key, [&f] { ++f.released; }};
      },
      [] { return Error(); });

  std::future<Result<std::string>> signing =
      std::async(std::launch::async, [&] { return id->Message("x\n", f.identity.Address()); });
  ASSERT_EQ(entered.get_future().wait_for(nevrik::testing::Bound()), std::future_status::ready) << "no unlock began";
  std::future<void> forget = std::async(std::launch::async, [&] {
    EXPECT_FALSE(id->Borrowed());
    id->Forget();
  });
  // The unlock is still blocked here, so this succeeds only if Borrowed and Forget do not wait for
  // it. They run on their own thread so that a wait shows as a failure after ten seconds, and the
  // answer below then frees both threads.
  EXPECT_EQ(forget.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  answer.set_value();
  forget.wait();
  Result<std::string> sig = signing.get();
  EXPECT_TRUE(sig.ok()) << sig.error().message();
  // Released without a further Forget: the one made during the unlock already applied to the key
  // that came after it.
  EXPECT_EQ(f.released, 1);
  EXPECT_FALSE(id->Borrowed());

  ASSERT_TRUE(id->Message("x\n", f.identity.Address()).ok());
  EXPECT_EQ(f.unlocks_called, 2);
  EXPECT_TRUE(id->Borrowed());
}

// Forgetting a lent key while another thread signs with it: the signature
// in progress fails with the agent's error, and nothing is freed under it.
TEST(IdentityTest, ForgetDuringSignature) {
  Fixture f;
  auto agent = std::make_shared<AgentKey>(f.key);
  agent->hold = true;
  std::weak_ptr<AgentKey> watch = agent;
  // Unlocking hands the agent's key over: from then on only the signers hold it.
  std::unique_ptr<Identity> id = NewIdentity(
      f.key->public_key(),
      [&f, &agent]() -> Result<Unlocked> {
        ++f.unlocks_called;
        // Taken before std::exchange empties agent. The release callback holds it weakly, since a
        // strong reference there could keep the key alive and spoil the check that it is freed at
        // the end.
        std::weak_ptr<AgentKey> conn = agent;
        return Unlocked{
            Lent(std::exchange(agent, nullptr), [](const Error& e) { return Wrap("the agent stopped answering", e); }),
            [conn] {
              if (auto a = conn.lock()) a->Close();
            }};
      },
      [] { return Error(); });

  std::future<Result<std::string>> signing =
      std::async(std::launch::async, [&] { return id->Message("x\n", f.identity.Address()); });
  // Forget has to come after the signature has entered AgentKey::Sign, or it would meet the unlock
  // instead of the signature.
  watch.lock()->WaitSigning();
  id->Forget();  // closes the connection and drops the cached key
  EXPECT_FALSE(id->Borrowed());
  std::shared_ptr<AgentKey> still = watch.lock();
  ASSERT_NE(still, nullptr);  // the signature in progress keeps it
  still->Let();
  // The test's own reference has to go too, or watch could not expire below.
  still.reset();
  Result<std::string> sig = signing.get();
  ASSERT_FALSE(sig.ok());
  EXPECT_TRUE(Is(sig.error(), ErrTestAgentGone));
  EXPECT_EQ(sig.error().message(), "the agent stopped answering: the agent's connection is closed");
  EXPECT_TRUE(watch.expired());  // freed once the last signature let go
}

TEST(LentTest, WordsFailures) {
  auto agent = std::make_shared<AgentKey>(Key(3));
  // The callback turns whatever error it gets into ErrTestLocked. The first Sign still succeeds,
  // so the callback is applied to failures only.
  std::shared_ptr<ssh::Signer> lent = Lent(agent, [](const Error&) { return Error(ErrTestLocked); });
  EXPECT_EQ(lent->public_key(), agent->public_key());
  EXPECT_TRUE(lent->Sign(AsBytes("data")).ok());
  agent->Close();
  EXPECT_TRUE(Is(lent->Sign(AsBytes("data")).error(), ErrTestLocked));
}

TEST(WorkTest, SignsUnderItsCertificate) {
  Fixture f;
  std::shared_ptr<ssh::Signer> working = Key(4);
  Result<protocol::Certificate> cert =
      protocol::NewCertificate(f.identity, *f.key, working->public_key(), 11, kNow, std::chrono::hours(24 * 30));
  ASSERT_TRUE(cert.ok());
  Result<std::unique_ptr<ssh::Signer>> joined = cert->Signer(working);
  ASSERT_TRUE(joined.ok());
  // Captured by reference, so setting it later ends the same Work that signed before.
  bool ended = false;
  std::unique_ptr<Work> work =
      NewWork(std::shared_ptr<ssh::Signer>(std::move(*joined)), [&] { return ended ? Error(ErrTestEnded) : Error(); });
  const protocol::Address& own = f.identity.Address();

  Result<std::string> msg = work->Message("line\n", own);
  ASSERT_TRUE(msg.ok());
  Result<protocol::Signer> by =
      protocol::VerifySigned(f.identity, AsBytes("line\n"), *msg, protocol::MessageNamespace(own), kNow);
  ASSERT_TRUE(by.ok()) << by.error().message();
  // The signer's rank is the serial of the certificate it signed under, the 11 given to
  // NewCertificate.
  EXPECT_EQ(by->Rank(), 11u);

  // Carries the certificate's serial as its rank, where the identity key's own prekey above has
  // rank 0.
  protocol::Prekey p = PrekeyOf(own, 11);
  Result<std::string> stmt = work->Statement(p);
  ASSERT_TRUE(stmt.ok());
  Result<protocol::VerifiedPrekey> v = protocol::VerifyPrekey(f.identity, p.Statement(), *stmt, kNow);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->signer.Rank(), 11u);
  EXPECT_TRUE(work->Pass(own, "mail.example", kNow).ok());

  ended = true;
  EXPECT_TRUE(Is(work->Message("line\n", own).error(), ErrTestEnded));
  EXPECT_TRUE(Is(work->Statement(p).error(), ErrTestEnded));
  EXPECT_TRUE(Is(work->Pass(own, "mail.example", kNow).error(), ErrTestEnded));
}

}  // namespace
}  // namespace nevrik::client::sign
