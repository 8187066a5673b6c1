// Helpers of the store's tests: temporary files, a model dump in the bbolt
// peer's format, and running the peer.
#ifndef NEVRIK_TESTS_STORE_STORE_TEST_UTIL_H_
#define NEVRIK_TESTS_STORE_STORE_TEST_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "store/store.h"
#include "support/child.h"
#include "support/testing.h"

namespace nevrik::store::testing {

using nevrik::testing::TempDir;

inline std::string ReadAll(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}
inline void WriteAll(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// A file in memory holding data; open_file gives a fresh descriptor of it.
class MemFile {
 public:
  explicit MemFile(const std::string& data) : fd_(::memfd_create("store", MFD_CLOEXEC)) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  OpenFileFunction Opener() const {
    int fd = fd_;
    return [fd](const std::string&, int, mode_t) -> Result<int> { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); };
  }

 private:
  int fd_;
};

inline std::unique_ptr<Store> MustOpen(const std::string& path, Options options = {}) {
  auto s = Store::Open(Context::Background(), path, 0600, options);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// Buckets, their sequences and their keys, as a test expects them.
struct Model {
  struct B {
    uint64_t sequence = 0;
    std::map<std::string, std::string> values;
  };
  std::map<std::string, B> buckets;
};

// The dump of every top-level bucket, in the peer's format:
//   B <hex name> <sequence> / K <hex key> <hex value> / N <hex key>
inline std::string Dump(const Model& m) {
  std::string out;
  for (const auto& [name, b] : m.buckets) {
    out += "B " + HexEncode(AsBytes(name)) + " " + std::to_string(b.sequence) + "\n";
    for (const auto& [k, v] : b.values) out += "K " + HexEncode(AsBytes(k)) + " " + HexEncode(AsBytes(v)) + "\n";
  }
  return out;
}

inline Result<std::string> Dump(Store& store) {
  std::string out;
  Error e = store.View([&](Tx& tx) {
    return tx.ForEach([&](std::string_view name, Bucket& b) -> Error {
      out += "B " + HexEncode(AsBytes(name)) + " " + std::to_string(b.Sequence()) + "\n";
      return b.ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
        if (v) {
          out += "K " + HexEncode(AsBytes(k)) + " " + HexEncode(AsBytes(*v)) + "\n";
        } else {
          out += "N " + HexEncode(AsBytes(k)) + "\n";
        }
        return {};
      });
    });
  });
  if (!e.ok()) return e;
  return out;
}

inline Error CheckStore(Store& store) {
  return store.View([](Tx& tx) { return tx.Check(); });
}

struct PeerResult {
  int status;
  std::string output;
};

#ifdef NEVRIK_BOLTPEER
inline constexpr const char* kPeer = NEVRIK_BOLTPEER;
inline constexpr const char* kPeerMissing = "";
#else
inline constexpr const char* kPeer = nullptr;
inline constexpr const char* kPeerMissing = NEVRIK_BOLTPEER_MISSING;
#endif

#define SKIP_WITHOUT_PEER()                                                     \
  do {                                                                          \
    if (::nevrik::store::testing::kPeer == nullptr) {                           \
      GTEST_SKIP() << "no bbolt peer: " << ::nevrik::store::testing::kPeerMissing; \
    }                                                                           \
  } while (0)

// Runs the peer with input as its standard input: its exit status (128
// plus the signal that ended it, -1 past the bound) and its standard output.
// Both are files, so that neither side can wait on the other's pipe.
inline PeerResult RunPeer(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv{kPeer};
  argv.insert(argv.end(), args.begin(), args.end());
  nevrik::testing::Capture in, out;
  for (std::string_view rest = input; !rest.empty();) {
    ssize_t n = ::write(in.fd(), rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::lseek(in.fd(), 0, SEEK_SET);
  nevrik::testing::SpawnOptions o;
  o.in = nevrik::testing::Stdio::Fd(in.fd());
  o.out = nevrik::testing::Stdio::Fd(out.fd());
  nevrik::testing::ChildProcess c = nevrik::testing::ChildProcess::Start(argv, o);
  int status = c.Wait("the bbolt peer " + (args.empty() ? std::string() : args[0]));
  return {status, out.Text()};
}

}  // namespace nevrik::store::testing

#endif  // NEVRIK_TESTS_STORE_STORE_TEST_UTIL_H_
