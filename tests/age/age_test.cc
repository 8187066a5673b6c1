#include "age/age.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "age/bech32.h"
#include "age/hybrid.h"
#include "age/x25519.h"
#include "base/arrivals.h"

namespace nevrik::age {
namespace {

// The identities of the test vectors, with their recipients as age writes them.
constexpr std::string_view kHybridIdentity =
    "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG";
constexpr std::string_view kX25519Identity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

Buffer Pattern(size_t n) {
  Buffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  return b;
}

TEST(Keys, IdentitiesRoundTripThroughTheirText) {
  Result<HybridIdentity> h = HybridIdentity::Parse(kHybridIdentity);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(AsText(h->String().span()), kHybridIdentity);
  Result<X25519Identity> x = X25519Identity::Parse(kX25519Identity);
  ASSERT_TRUE(x.ok()) << x.error().message();
  EXPECT_EQ(AsText(x->String().span()), kX25519Identity);

  std::string r = h->ToRecipient().String();
  EXPECT_EQ(r.size(), 1959u);
  EXPECT_TRUE(r.starts_with("age1pq1"));
  Result<HybridRecipient> parsed = HybridRecipient::Parse(r);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->public_key(), h->ToRecipient().public_key());

  // Lower case is the same key; mixed case is not a key.
  std::string lower(kHybridIdentity);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(HybridIdentity::Parse(lower).ok());
  lower[0] = 'A';
  EXPECT_TRUE(Is(HybridIdentity::Parse(lower).error(), ErrBadIdentity));
}

TEST(Keys, RefusesTheWrongTypeOrLength) {
  Result<HybridIdentity> h = HybridIdentity::Parse(kHybridIdentity);
  ASSERT_TRUE(h.ok());
  Result<X25519Identity> x = X25519Identity::Parse(kX25519Identity);
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(Is(HybridIdentity::Parse(kX25519Identity).error(), ErrBadIdentity));
  EXPECT_TRUE(Is(X25519Identity::Parse(kHybridIdentity).error(), ErrBadIdentity));
  EXPECT_TRUE(Is(HybridRecipient::Parse(x->ToRecipient().String()).error(), ErrBadRecipient));
  EXPECT_TRUE(Is(X25519Recipient::Parse(h->ToRecipient().String()).error(), ErrBadRecipient));
  EXPECT_TRUE(Is(HybridRecipient::Parse(Bech32Encode("age1pq", Buffer(1215))).error(), ErrBadRecipient));
  EXPECT_TRUE(Is(HybridIdentity::Parse(Bech32Encode("age-secret-key-pq-", Buffer(33), true)).error(),
                 ErrBadIdentity));
}

TEST(Keys, RefusesAnMlKemKeyThatFailsTheModulusCheck) {
  Result<HybridIdentity> h = HybridIdentity::Parse(kHybridIdentity);
  ASSERT_TRUE(h.ok());
  pq::HybridPublicKey key = h->ToRecipient().public_key();
  key[0] = 0xff;  // the first 12-bit coefficient becomes 4095, above q
  key[1] |= 0x0f;
  Result<HybridRecipient> r = HybridRecipient::Parse(Bech32Encode("age1pq", key));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrBadRecipient));
}

TEST(Encrypt, ToOneHybridRecipientHasTheExactSize) {
  Result<HybridIdentity> id = HybridIdentity::Generate();
  ASSERT_TRUE(id.ok());
  HybridRecipient r = id->ToRecipient();
  for (size_t p : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(p);
    Buffer plain = Pattern(p);
    Result<Buffer> file = Encrypt(r, plain);
    ASSERT_TRUE(file.ok()) << file.error().message();
    size_t chunks = p == 0 ? 1 : (p + 65535) / 65536;
    EXPECT_EQ(file->size(), p + 1643 + 16 * chunks);
    Result<Buffer> back = Decrypt(*id, *file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

// The unzeroed forms make and read the very files the Buffer forms do,
// also past the size that asks for huge pages, and fail as they fail.
TEST(EncryptRaw, MakesWhatDecryptReadsAndDecryptRawReadsWhatEncryptMakes) {
  Result<HybridIdentity> id = HybridIdentity::Generate();
  ASSERT_TRUE(id.ok());
  HybridRecipient r = id->ToRecipient();
  const Identity* ids[] = {&*id};
  for (size_t p : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, RawBuffer::kRawHuge + 3}) {
    SCOPED_TRACE(p);
    Buffer plain = Pattern(p);
    Result<RawBuffer> raw = EncryptRaw(r, plain);
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    size_t chunks = p == 0 ? 1 : (p + 65535) / 65536;
    EXPECT_EQ(raw->size(), p + 1643 + 16 * chunks);
    Result<Buffer> back = Decrypt(*id, *raw);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);

    Result<Buffer> file = Encrypt(r, plain);
    ASSERT_TRUE(file.ok());
    Result<RawBuffer> opened = DecryptRaw(ids, *file);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->data(), opened->data() + opened->size()));
    EXPECT_EQ(opened->size(), plain.size());

    Buffer bad = *file;
    bad.back() ^= 1;
    EXPECT_TRUE(Is(DecryptRaw(ids, bad).error(), ErrPayload));
    EXPECT_TRUE(Is(DecryptRaw(ids, ByteSpan(*file).first(1642)).error(), ErrHeader));
  }
}

// Sealed from pieces, a plaintext makes a file that opens to the pieces
// joined: pieces that end on a chunk's edge, inside one, span several,
// are empty, or are all there is.
TEST(EncryptRaw, OfPiecesOpensToThemJoined) {
  Result<HybridIdentity> id = HybridIdentity::Generate();
  ASSERT_TRUE(id.ok());
  HybridRecipient r = id->ToRecipient();
  const std::vector<size_t> rows[] = {
      {},
      {0, 0},
      {5},
      {65536},
      {65536, 65536},
      {1, 65535, 1},
      {3, 0, 7, 65536 * 2 + 11, 0, 65530},
      {65537, 65535},
      {1000, 131072 + 5, 40000},
      // Sealed in runs on several threads: exactly the first size that is,
      // uneven runs, and a send's line, signature and padding.
      {65536 * 64},
      {3 << 20, 1 << 20, 12345},
      {(16 << 20) - (64 << 10) + 389, 310, 60000},
  };
  for (const std::vector<size_t>& sizes : rows) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    size_t n = 0;
    for (size_t z : sizes) n += z;
    const Buffer plain = Pattern(n);
    std::vector<ByteSpan> pieces;
    size_t at = 0;
    for (size_t z : sizes) {
      pieces.push_back(ByteSpan(plain).subspan(at, z));
      at += z;
    }
    Result<RawBuffer> file = EncryptRaw(r, pieces);
    ASSERT_TRUE(file.ok()) << file.error().message();
    const size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
    EXPECT_EQ(file->size(), n + 1643 + 16 * chunks);
    Result<Buffer> back = Decrypt(*id, *file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Decrypt, TellsNoMatchApartFromOtherFailures) {
  Result<HybridIdentity> mine = HybridIdentity::Generate();
  Result<HybridIdentity> other = HybridIdentity::Generate();
  Result<X25519Identity> x = X25519Identity::Generate();
  ASSERT_TRUE(mine.ok() && other.ok() && x.ok());
  Result<Buffer> file = Encrypt(mine->ToRecipient(), Pattern(1000));
  ASSERT_TRUE(file.ok());

  const Identity* none[] = {&*other, &*x};
  EXPECT_TRUE(Is(Decrypt(none, *file).error(), ErrNoIdentityMatched));
  const Identity* later[] = {&*other, &*x, &*mine};
  EXPECT_TRUE(Decrypt(later, *file).ok());

  Buffer bad_mac = *file;
  ASSERT_GT(bad_mac.size(), 1627u);
  uint8_t& mac_char = bad_mac[1627 - 20];  // in the middle of the MAC line
  mac_char = mac_char == 'A' ? 'B' : 'A';
  EXPECT_TRUE(Is(Decrypt(*mine, bad_mac).error(), ErrHeaderMac));
  // The same change is no failure of the MAC to an identity it does not open for.
  EXPECT_TRUE(Is(Decrypt(none, bad_mac).error(), ErrNoIdentityMatched));

  Buffer bad_payload = *file;
  bad_payload.back() ^= 1;
  EXPECT_TRUE(Is(Decrypt(*mine, bad_payload).error(), ErrPayload));
  EXPECT_TRUE(Is(Decrypt(*mine, ByteSpan(*file).first(1643)).error(), ErrPayload));
  EXPECT_TRUE(Is(Decrypt(*mine, ByteSpan(*file).first(1642)).error(), ErrHeader));
}

// An identity whose own failure is neither "not mine" nor a header failure.
inline constexpr Sentinel ErrAgentGone{"the agent went away"};
class FailingIdentity final : public Identity {
 public:
  Result<FileKey> Unwrap(std::span<const Stanza>) const override { return Error(ErrAgentGone); }
};

TEST(Decrypt, AnIdentitysHardErrorEndsTheSearch) {
  Result<X25519Identity> x = X25519Identity::Generate();
  ASSERT_TRUE(x.ok());
  Result<Buffer> file = Encrypt(x->ToRecipient(), Pattern(10));
  ASSERT_TRUE(file.ok());
  FailingIdentity failing;
  const Identity* ids[] = {&failing, &*x};
  EXPECT_TRUE(Is(Decrypt(ids, *file).error(), ErrAgentGone));
  const Identity* first_ok[] = {&*x, &failing};
  EXPECT_TRUE(Decrypt(first_ok, *file).ok());
}

TEST(Decrypt, ReleasesChunksToTheSinkAndStopsOnItsError) {
  Result<X25519Identity> x = X25519Identity::Generate();
  ASSERT_TRUE(x.ok());
  Buffer plain = Pattern(3 * 65536 + 5);
  Result<Buffer> file = Encrypt(x->ToRecipient(), plain);
  ASSERT_TRUE(file.ok());
  const Identity* ids[] = {&*x};

  Buffer got;
  std::vector<size_t> sizes;
  Error err = Decrypt(ids, *file, [&](ByteSpan chunk) {
    got.insert(got.end(), chunk.begin(), chunk.end());
    sizes.push_back(chunk.size());
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, plain);
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 65536, 5}));

  int calls = 0;
  err = Decrypt(ids, *file, [&](ByteSpan) { return ++calls == 2 ? Error(ErrAgentGone) : Error(); });
  EXPECT_TRUE(Is(err, ErrAgentGone));
  EXPECT_EQ(calls, 2);
}

// The watch sees the output's prefix grow a chunk at a time, in the
// output itself, and an empty span before a failure wipes it.
TEST(DecryptRaw, TellsItsWatchEachOpenedPrefixAndAFailureFirst) {
  Result<X25519Identity> x = X25519Identity::Generate();
  ASSERT_TRUE(x.ok());
  Buffer plain = Pattern(3 * 65536 + 5);
  Result<Buffer> file = Encrypt(x->ToRecipient(), plain);
  ASSERT_TRUE(file.ok());
  const Identity* ids[] = {&*x};

  std::vector<size_t> sizes;
  const uint8_t* at = nullptr;
  Result<RawBuffer> opened = DecryptRaw(ids, *file, [&](ByteSpan prefix) {
    if (at == nullptr) at = prefix.data();
    EXPECT_EQ(prefix.data(), at);
    // Every byte told of is already the plaintext's.
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), plain.begin()));
    sizes.push_back(prefix.size());
  });
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(at, opened->data());
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 2 * 65536, 3 * 65536, 3 * 65536 + 5}));

  Buffer bad = *file;
  bad.back() ^= 1;
  std::vector<size_t> told;
  EXPECT_TRUE(Is(DecryptRaw(ids, bad, [&](ByteSpan prefix) { told.push_back(prefix.size()); }).error(), ErrPayload));
  EXPECT_EQ(told, (std::vector<size_t>{65536, 2 * 65536, 3 * 65536, 0}));
}

// A recipient's stanzas and one more of another type, as long as asked:
// a header that does not fit in the head a file still arriving is opened from.
class PaddedRecipient final : public Recipient {
 public:
  PaddedRecipient(const Recipient& r, size_t pad) : r_(r), pad_(pad) {}
  Result<std::vector<Stanza>> Wrap(const FileKey& file_key) const override {
    Result<std::vector<Stanza>> s = r_.Wrap(file_key);
    if (s.ok()) s->push_back(Stanza{"padding", {}, Buffer(pad_, 7)});
    return s;
  }

 private:
  const Recipient& r_;
  size_t pad_;
};

// A file that comes into its storage a piece at a time on another thread,
// as a download does, told through the count a decryption reads it by.
class ArrivingFile {
 public:
  // Copies file in, then stops the reader once stop_at bytes are in.
  ArrivingFile(const Buffer& file, size_t stop_at) : room_(file.size()) {
    feeder_ = std::thread([this, &file, stop_at] {
      for (size_t at = 0; at < stop_at;) {
        const size_t n = std::min<size_t>(stop_at - at, 4093);
        std::copy_n(file.begin() + static_cast<ptrdiff_t>(at), n, room_.begin() + static_cast<ptrdiff_t>(at));
        arrivals_.Grew(at += n);
      }
      if (stop_at < room_.size()) arrivals_.Stop();
    });
  }
  // Once the decryption has returned.
  ~ArrivingFile() {
    arrivals_.Done();
    feeder_.join();
  }
  ByteSpan room() const { return room_; }
  age::Arriving wait() {
    return [this](size_t n) { return arrivals_.Await(n); };
  }

 private:
  Buffer room_;
  Arrivals arrivals_;
  std::thread feeder_;
};

// Read as it arrives, a file opens to what it opens to whole, failures of
// the same kind; one whose bytes stop coming fails as a payload that
// does not open, its watch told first.
TEST(DecryptRaw, OfAFileStillArrivingIsThatOfTheWholeFile) {
  Result<X25519Identity> x = X25519Identity::Generate();
  ASSERT_TRUE(x.ok());
  const Identity* ids[] = {&*x};
  const X25519Recipient to = x->ToRecipient();
  const PaddedRecipient padded(to, kArrivingHead);
  auto sealed = [](const Recipient& r, size_t n) {
    Result<Buffer> f = Encrypt(r, Pattern(n));
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : Buffer();
  };
  struct Case {
    std::string name;
    Buffer file;
  };
  std::vector<Case> cases = {
      {"empty", sealed(to, 0)},
      {"one short chunk", sealed(to, 5)},
      {"one whole chunk", sealed(to, 65536)},
      {"several chunks", sealed(to, 3 * 65536 + 5)},
      {"a header longer than the head", sealed(padded, 2 * 65536)},
  };
  Buffer bad = sealed(to, 3 * 65536 + 5);
  bad.back() ^= 1;
  cases.push_back({"a last chunk that does not authenticate", bad});
  Buffer badMac = sealed(to, 100);
  badMac[ReadHeader(badMac)->size - 5] ^= 1;
  cases.push_back({"a header MAC that does not match", badMac});
  Buffer cut = sealed(to, 2 * 65536);
  cut.resize(65536 + 100);
  cases.push_back({"a payload cut after a chunk that is not the last", cut});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RawBuffer> whole = DecryptRaw(ids, c.file);
    ArrivingFile in(c.file, c.file.size());
    Result<RawBuffer> got = DecryptRaw(ids, in.room(), {}, in.wait());
    ASSERT_EQ(got.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), whole->span().begin(), whole->span().end()));
    } else {
      for (const Sentinel* kind : {&ErrPayload, &ErrHeader, &ErrHeaderMac}) {
        EXPECT_EQ(Is(got.error(), *kind), Is(whole.error(), *kind)) << got.error().message();
      }
    }
  }

  const Buffer file = sealed(to, 3 * 65536 + 5);
  for (size_t stop : {size_t{0}, size_t{100}, file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE(stop);
    ArrivingFile in(file, stop);
    std::vector<size_t> told;
    Result<RawBuffer> got = DecryptRaw(ids, in.room(), [&](ByteSpan p) { told.push_back(p.size()); }, in.wait());
    EXPECT_TRUE(Is(got.error(), ErrPayload)) << (got.ok() ? "opened" : got.error().message());
    if (!told.empty()) {
      EXPECT_EQ(told.back(), 0u);
    }
  }
}

TEST(ReadHeader, ListsTheStanzasWithoutAKey) {
  Result<HybridIdentity> id = HybridIdentity::Generate();
  ASSERT_TRUE(id.ok());
  Result<Buffer> file = Encrypt(id->ToRecipient(), {});
  ASSERT_TRUE(file.ok());
  Result<Header> h = ReadHeader(*file);
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(h->stanzas.size(), 1u);
  EXPECT_EQ(h->stanzas[0].type, kHybridStanzaType);
  EXPECT_EQ(h->size, 1627u);
}

}  // namespace
}  // namespace nevrik::age
