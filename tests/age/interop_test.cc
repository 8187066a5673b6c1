// Interoperation with an independent implementation, the npm package
// age-encryption: each side decrypts what the other encrypted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "age/age.h"
#include "age/bech32.h"
#include "age/hybrid.h"
#include "age/x25519.h"
#include "interop/node_peer.h"

namespace nevrik::age {
namespace {

namespace fs = std::filesystem;
using interop::NodePeer;
using interop::ShellQuote;

void WriteFile(const fs::path& p, ByteSpan b) {
  // The stream is closed when it goes out of scope, so the bytes are flushed before a peer process
  // is started on the file.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Buffer ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // file_size throws when the file is missing, so an output the peer did not write ends the test
  // here.
  Buffer b(fs::file_size(p));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

// A fixed pattern that either side's output can be compared with without keeping a copy: 3, 32, 61
// and so on, modulo 256.
Buffer PeerPattern(size_t n) {
  Buffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + 3);
  return b;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    fs::path dir = NodePeer::Install(&why);
    // Skipping here keeps the test body from running, but TearDown still runs, with tmp_ empty;
    // hence its check before removing anything.
    if (dir.empty()) GTEST_SKIP() << why;
    node_.emplace(dir);
    // The install folder is shared by test programs running side by side; the process id keeps
    // their files apart.
    tmp_ = dir / ("run-" + std::to_string(getpid()));
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // The peer's fresh identity and its recipient.
  std::pair<std::string, std::string> PeerKeys(const std::string& type = "") {
    auto r = (*node_)("keygen " + type);
    EXPECT_EQ(r.status, 0) << r.output;
    size_t lf = r.output.find('\n');
    // The output is two lines, the identity and then the recipient. The count drops the last
    // newline: for "AB\nCD\n", lf is 2 and the size 6, so 6 - 2 - 2 = 2 characters from index 3
    // give "CD". The peer's stderr is merged into this output, so an extra line there would spoil
    // the split.
    return {r.output.substr(0, lf), r.output.substr(lf + 1, r.output.size() - lf - 2)};
  }

  // Optional because NodePeer needs its folder, which is known only once SetUp has installed the
  // package.
  std::optional<NodePeer> node_;
  fs::path tmp_;
};

// No payload, one byte, exactly one 64 KiB chunk, and three full chunks with 3392 bytes over.
const size_t kSizes[] = {0, 1, 65536, 200000};

TEST_F(Interop, ThePeerDecryptsWhatIsEncryptedHere) {
  for (std::string type : {"", "x25519"}) {
    auto [identity, recipient_text] = PeerKeys(type);
    std::unique_ptr<Recipient> recipient;
    // An empty type leaves the choice to the peer's keygen, whose default must parse as a hybrid
    // recipient here.
    if (type.empty()) {
      Result<HybridRecipient> r = HybridRecipient::Parse(recipient_text);
      ASSERT_TRUE(r.ok()) << r.error().message();
      recipient = std::make_unique<HybridRecipient>(*r);
    } else {
      Result<X25519Recipient> r = X25519Recipient::Parse(recipient_text);
      ASSERT_TRUE(r.ok()) << r.error().message();
      recipient = std::make_unique<X25519Recipient>(*r);
    }
    // Pairs of input and output paths gathered for all sizes, so that one node process handles the
    // whole set.
    std::string files;
    for (size_t n : kSizes) {
      Result<Buffer> file = Encrypt(*recipient, PeerPattern(n));
      ASSERT_TRUE(file.ok()) << file.error().message();
      std::string name = std::to_string(n);
      WriteFile(tmp_ / (name + ".age"), *file);
      files += " " + ShellQuote((tmp_ / (name + ".age")).string()) + " " + ShellQuote((tmp_ / name).string());
    }
    auto r = (*node_)("decrypt " + ShellQuote(identity) + files);
    ASSERT_EQ(r.status, 0) << r.output;
    for (size_t n : kSizes) {
      SCOPED_TRACE(type + " " + std::to_string(n));
      EXPECT_EQ(ReadFile(tmp_ / std::to_string(n)), PeerPattern(n));
    }
  }
}

TEST_F(Interop, WhatThePeerEncryptsDecryptsHere) {
  Result<HybridIdentity> hybrid = HybridIdentity::Generate();
  Result<X25519Identity> x25519 = X25519Identity::Generate();
  ASSERT_TRUE(hybrid.ok() && x25519.ok());
  // The identities are pointed to inside the two Results above, which outlive the loop.
  for (auto [id, recipient] : {std::pair<const Identity*, std::string>{&*hybrid, hybrid->ToRecipient().String()},
                               {&*x25519, x25519->ToRecipient().String()}}) {
    std::string files;
    for (size_t n : kSizes) {
      std::string name = std::to_string(n);
      WriteFile(tmp_ / name, PeerPattern(n));
      files += " " + ShellQuote((tmp_ / name).string()) + " " + ShellQuote((tmp_ / (name + ".age")).string());
    }
    auto r = (*node_)("encrypt " + ShellQuote(recipient) + files);
    ASSERT_EQ(r.status, 0) << r.output;
    for (size_t n : kSizes) {
      SCOPED_TRACE(recipient.substr(0, 8) + " " + std::to_string(n));
      Buffer file = ReadFile(tmp_ / (std::to_string(n) + ".age"));
      Result<Buffer> back = Decrypt(*id, file);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, PeerPattern(n));
    }
  }
}

TEST_F(Interop, AKeyFailingTheModulusCheckIsRefusedHereThoughThePeerTakesIt) {
  Result<HybridIdentity> id = HybridIdentity::Generate();
  ASSERT_TRUE(id.ok());
  pq::HybridPublicKey key = id->ToRecipient().public_key();
  key[0] = 0xff;  // the first coefficient becomes 4095, above q = 3329
  // Coefficients are packed in 12 bits: the low half of this byte holds the top four bits of the
  // first, 0xf00 + 0xff = 4095. The high half belongs to the second coefficient and is kept.
  key[1] |= 0x0f;
  std::string text = Bech32Encode("age1pq", key);
  // The text is encoded afresh, so its checksum is right and the refusal comes from the key
  // itself.
  EXPECT_TRUE(Is(HybridRecipient::Parse(text).error(), ErrBadRecipient));

  WriteFile(tmp_ / "p", AsBytes("x"));
  auto r = (*node_)("encrypt " + ShellQuote(text) + " " + ShellQuote((tmp_ / "p").string()) + " " +
                    ShellQuote((tmp_ / "c").string()));
  // Records how the peer behaves: should a newer package refuse such a key, this line fails and
  // the test's premise needs another look.
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace nevrik::age
