// The resumable download's reading of a fetch answer, over any status,
// headers, body, kept count and listed size.  What it must hold whatever
// comes: a fetch taken whole is exactly the listed size and is the kept
// bytes (for a 206 that resumes them) followed by the body; an answer
// refused against the listing leaves no partial file nor record; and after
// end() a record names only bytes that are on the disk.
//
// Input: status choice, listed size (2 bytes), kept count (2 bytes), read
// chunk, whether the body fails after its bytes; then header lines
// "Name: value" up to a NUL; then the body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "client/files.h"
#include "client/mailbox.h"
#include "client/partial.h"
#include "client/store.h"
#include "http/transport.h"
#include "scratch.h"

namespace {

using namespace nevrik;
using namespace nevrik::client;

const std::string kID(64, 'a');

Mailbox* Box() {
  static std::unique_ptr<Mailbox> box = [] {
    // Memory-backed when there is one: every input flushes the state.
    const std::string dir = nevrik::fuzz::ScratchDir("download", true);
    auto m = newMailbox(dir, {});
    if (!m.ok()) std::abort();
    return std::move(*m);
  }();
  return box.get();
}

// A body read in chunks of at most `chunk` bytes, failing at its end when
// asked to.
class ChunkedBody final : public http::Body {
 public:
  ChunkedBody(ByteSpan data, size_t chunk, bool fails) : data_(data), chunk_(chunk), fails_(fails) {}
  Result<size_t> Read(std::span<uint8_t> into) override {
    if (data_.empty()) {
      if (fails_) return Error::New("the connection was reset");
      return size_t{0};
    }
    const size_t n = std::min({into.size(), chunk_, data_.size()});
    std::copy_n(data_.begin(), n, into.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  ByteSpan data_;
  size_t chunk_;
  bool fails_;
};

uint8_t KeptByte(uint64_t i) { return static_cast<uint8_t>(i * 31 + 7); }

int64_t FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static constexpr int kStatuses[] = {200, 206, 203, 204, 206, 200};
  const int status = kStatuses[data[0] % 6];
  const uint64_t listed = 1 + ((uint64_t{data[1]} << 8 | data[2]) % 8192);
  const uint64_t keptAsked = (uint64_t{data[3]} << 8 | data[4]) % (listed + 2);
  const size_t chunk = 1 + (data[5] & 0x7f) * 97;
  const bool fails = (data[5] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 6, size - 6);
  const size_t nul = rest.find('\0');
  std::string_view head = rest.substr(0, nul);
  ByteSpan body = nul == std::string_view::npos ? ByteSpan() : AsBytes(rest.substr(nul + 1));

  Answer answer;
  answer.status = status;
  while (!head.empty()) {
    const size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }

  Mailbox& m = *Box();
  const std::string file = m.Path({"partial"});
  Error e = m.lockedDo(Context::Background(), [&]() -> Error {
    // The kept bytes of an earlier fetch, and their record, made in the
    // program's order: the state stops saying the file is absent first.
    Buffer kept(keptAsked);
    for (uint64_t i = 0; i < keptAsked; i++) kept[i] = KeptByte(i);
    if (keptAsked > 0) {
      if (!m.update([](Store& s) { return s.del("box", "no-partial"); }).ok()) std::abort();
      if (!writeFile(file, AsText(kept)).ok()) std::abort();
      const std::string value = kID + " " + std::to_string(keptAsked);
      if (!m.update([&](Store& s) { return s.put("box", "partial", value); }).ok()) std::abort();
    }

    Result<std::unique_ptr<partial>> p = resume(m, kID, listed);
    if (!p.ok()) std::abort();
    // A record is taken only below the listed size.
    const uint64_t from = (*p)->kept();
    if (from != (keptAsked < listed ? keptAsked : 0)) std::abort();

    ciphertext c = ciphertext::Fetch("GET x", listed, p->get());
    ChunkedBody reader(body, chunk, fails);
    auto [bodyErr, checkErr] = c.read(answer, reader);
    if (bodyErr.ok() && checkErr.ok()) {
      const uint64_t offset = status == 206 ? from : 0;
      ByteSpan got = c.bytes();
      if (!c.fetched() || got.size() != listed || body.size() != listed - offset) std::abort();
      for (uint64_t i = 0; i < offset; i++) {
        if (got[i] != KeptByte(i)) std::abort();
      }
      if (!std::equal(body.begin(), body.end(), got.begin() + static_cast<ptrdiff_t>(offset))) std::abort();
      if (status == 206 && from == 0) std::abort();
    } else if (c.fetched() || !c.bytes().empty()) {
      std::abort();
    }
    if (!checkErr.ok() && As<PartialFileError>(checkErr) == nullptr) {
      // Refused against the listing: nothing of the download is left.
      Result<PartialRecord> r = partialRecord(m);
      if (!r.ok() || !r->id.empty() || exists(file)) std::abort();
    }

    if (!(*p)->end().ok()) std::abort();
    Result<PartialRecord> r = partialRecord(m);
    if (!r.ok()) std::abort();
    // A whole download keeps the record of its resumption until drop().
    if (!r->id.empty()) {
      if (r->count == 0 || r->count >= listed || FileSize(file) < static_cast<int64_t>(r->count)) std::abort();
    }
    return dropPartials(m);
  });
  if (!e.ok()) std::abort();
  return 0;
}
