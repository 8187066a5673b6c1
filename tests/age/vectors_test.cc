// The community age test vectors: every case without armor or a passphrase
// must end in its expected class, having released exactly the plaintext
// whose hash it gives.
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "age/age.h"
#include "age/hybrid.h"
#include "age/x25519.h"
#include "crypto/hash.h"

namespace nevrik::age {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(NEVRIK_TEST_DATA_DIR) / "age/testdata";

// One test case: the text header's fields, then the age file that follows them. A field whose line
// is absent keeps its default.
struct Vector {
  std::string expect;
  std::string payload;  // hex SHA-256 of what is released
  std::vector<std::string> identities;
  bool compressed = false;
  Buffer file;
};

Buffer Inflate(ByteSpan in) {
  // A first guess at the size. The added 1024 keeps it above zero for empty input, so that
  // doubling can make it grow.
  Buffer out(in.size() * 4 + 1024);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  // zlib's next_in is not const by default, though inflate does not write to its input.
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    // Worked out anew on each pass, since the resize may have moved the storage.
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
    // Input cut short lands here too: with nothing left to read inflate makes no progress and
    // returns Z_BUF_ERROR, so the loop ends instead of spinning. The output cannot be the cause,
    // as there is room before each call.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      ADD_FAILURE() << "inflate: " << rc;
      break;
    }
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The case in a file; nothing when the file cannot be read.
std::optional<Vector> Load(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // Checked before the string is made: on failure file_size gives the largest uintmax_t, which is
  // no size to allocate.
  if (!f || ec) return std::nullopt;
  std::string all(size, '\0');
  if (!f.read(all.data(), static_cast<std::streamsize>(all.size()))) return std::nullopt;
  Vector v;
  size_t pos = 0;
  for (;;) {
    size_t lf = all.find('\n', pos);
    std::string line = all.substr(pos, lf - pos);
    // After the empty line, pos stands on the first byte of the body, which is binary and may hold
    // newlines of its own.
    pos = lf + 1;
    if (line.empty()) break;
    size_t colon = line.find(": ");
    // For "expect: success" the colon is at 6 and the value starts at 8.
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload = value;
    // Identity lines may repeat and are kept in order; for the other keys the last line counts.
    if (key == "identity") v.identities.push_back(value);
    if (key == "compressed") v.compressed = value == "zlib";
  }
  ByteSpan body = AsBytes(std::string_view(all).substr(pos));
  // Only the body is compressed, so the header lines can be read before knowing whether to
  // inflate.
  v.file = v.compressed ? Inflate(body) : Buffer(body.begin(), body.end());
  return v;
}

// Every case but those of armor and passphrases, which are not built.  A
// missing folder gives one case named after it, which fails.
std::vector<std::string> VectorNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec given, a missing folder yields an empty range rather than an exception.
  for (const auto& e : fs::directory_iterator(kDir, ec)) {
    std::ifstream f(e.path(), std::ios::binary);
    bool skip = false;
    // Stops at the empty line, so that body bytes are not taken for header fields.
    for (std::string line; std::getline(f, line) && !line.empty();) {
      skip |= line.starts_with("armored: ") || line.starts_with("passphrase: ");
    }
    if (!skip) names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the order of the tests the same between runs.
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("missing");
  return names;
}

class AgeVectors : public ::testing::TestWithParam<std::string> {};

TEST_P(AgeVectors, GivesItsExpectation) {
  std::optional<Vector> loaded = Load(kDir / GetParam());
  ASSERT_TRUE(loaded.has_value()) << "missing test data file " << kDir / GetParam();
  Vector& v = *loaded;

  // Owns the identities that ids points to. Each is on the heap, so the pointers stay good when
  // this vector grows.
  std::vector<std::unique_ptr<Identity>> owned;
  std::vector<const Identity*> ids;
  for (const std::string& text : v.identities) {
    if (text.starts_with("AGE-SECRET-KEY-PQ-1")) {
      auto id = HybridIdentity::Parse(text);
      ASSERT_TRUE(id.ok()) << id.error().message();
      owned.push_back(std::make_unique<HybridIdentity>(std::move(*id)));
    } else {
      auto id = X25519Identity::Parse(text);
      ASSERT_TRUE(id.ok()) << id.error().message();
      owned.push_back(std::make_unique<X25519Identity>(std::move(*id)));
    }
    ids.push_back(owned.back().get());
  }

  // Hashes chunks as they are handed out, so that a file failing at a later chunk is still checked
  // for what was released before it.
  crypto::Hasher released(crypto::HashAlgorithm::kSha256);
  Error err = Decrypt(ids, v.file, [&](ByteSpan chunk) {
    EXPECT_LE(chunk.size(), kChunkSize);
    released.Update(chunk);
    return Error();
  });
  crypto::Digest256 digest;
  released.Final(digest);

  if (v.expect == "success") {
    ASSERT_TRUE(err.ok()) << err.message();
  } else if (v.expect == "no match") {
    EXPECT_TRUE(Is(err, ErrNoIdentityMatched)) << err.message();
  } else if (v.expect == "HMAC failure") {
    EXPECT_TRUE(Is(err, ErrHeaderMac)) << err.message();
  } else if (v.expect == "header failure") {
    EXPECT_TRUE(Is(err, ErrHeader)) << err.message();
  } else if (v.expect == "payload failure") {
    EXPECT_TRUE(Is(err, ErrPayload)) << err.message();
  } else {
    // A new kind of expectation fails here rather than passing unchecked.
    FAIL() << "unknown expectation " << v.expect;
  }
  // A vector without a payload line has no hash to compare with.
  if (!v.payload.empty()) {
    EXPECT_EQ(HexEncode(digest), v.payload);
  }

  // The whole-buffer call agrees, and gives nothing on failure.
  Result<Buffer> whole = Decrypt(ids, v.file);
  EXPECT_EQ(whole.ok(), err.ok());
  if (whole.ok()) {
    // Here the hash is required: a success vector lacking its payload line would fail.
    EXPECT_EQ(HexEncode(crypto::Sha256(*whole)), v.payload);
  } else {
    // Compares the error's class, not its message.
    EXPECT_EQ(whole.error().sentinel(), err.sentinel());
  }
}

// The file name becomes the test's name, and GoogleTest takes only letters, digits and underscores
// there, without duplicates.
INSTANTIATE_TEST_SUITE_P(Testdata, AgeVectors, ::testing::ValuesIn(VectorNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace nevrik::age
