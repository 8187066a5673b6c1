#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/syserror.h"
#include "client/readfile_internal.h"
#include "crypto/hash.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/mailbox.h"
#include "client/partial.h"
#include "client/store.h"
#include "client_testing.h"

namespace nevrik::client {

namespace {

using testing::TempDir;

const std::string kID(64, 'a');
const std::string kOther(64, 'b');
// A download of several MiB: many reads of a transport's size.
constexpr size_t kLarge = (3u << 20) + 3000;

Buffer Bytes(size_t n, uint8_t seed = 7) {
  Buffer b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// A body that gives its bytes in small reads and then, when told, fails
// where a cut connection would.
class CutBody final : public http::Body {
 public:
  CutBody(Buffer data, Error fail = {}) : data_(std::move(data)), fail_(std::move(fail)) {}
  Result<size_t> Read(std::span<uint8_t> into) override {
    if (off_ == data_.size()) {
      if (!fail_.ok()) return fail_;
      return size_t{0};
    }
    size_t n = std::min({into.size(), data_.size() - off_, size_t{1000}});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(off_), n, into.begin());
    off_ += n;
    return n;
  }

 private:
  Buffer data_;
  Error fail_;
  size_t off_ = 0;
};

inline constexpr Sentinel ErrCut{"connection cut"};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    m = testing::MustMailbox(t.path());
    ASSERT_TRUE(m->lockedDo(Context::Background(), [] { return Error(); }).ok());
  }

  Error Locked(const std::function<Error()>& f) { return m->lockedDo(Context::Background(), f); }

  void SetRecord(const std::string& value) {
    ASSERT_TRUE(Locked([&] { return m->update([&](Store& s) { return s.put("box", "partial", value); }); }).ok());
  }
  std::optional<std::string> Record() {
    std::optional<std::string> v;
    EXPECT_TRUE(Locked([&] {
      return m->view([&](Store& s) -> Error {
        v = s.get("box", "partial");
        return {};
      });
    }).ok());
    return v;
  }
  std::string File() const { return m->path({"partial"}); }
  bool HasFile() const { return exists(File()); }

  struct Fetched {
    Error body, checked, ended;
    std::optional<std::string> range;  // the Range the fetch asked
    Buffer bytes;                      // the ciphertext when whole
    std::string sum;                   // the download's sum when whole
  };
  // One fetch of kID as the receive pass makes it: resume, ask, read, end.
  Fetched Fetch(const Buffer& whole, Answer answer, std::unique_ptr<http::Body> body) {
    Fetched out;
    EXPECT_TRUE(Locked([&]() -> Error {
      Result<std::unique_ptr<partial>> p = resume(*m, kID, whole.size());
      if (!p.ok()) return p.error();
      if (std::optional<http::Headers> h = (*p)->ask()) out.range = std::string(*h->Get("Range"));
      ciphertext c = ciphertext::Fetch("GET /v1/x/messages/" + kID, whole.size(), p->get());
      std::tie(out.body, out.checked) = c.read(answer, *body);
      if (c.fetched()) {
        out.bytes.assign(c.bytes().begin(), c.bytes().end());
        out.sum = (*p)->sum();
      }
      out.ended = (*p)->end();
      return {};
    }).ok());
    return out;
  }
  static Answer Ok(int status = 200, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer a;
    a.status = status;
    for (auto& [k, v] : headers) a.headers.Add(k, v);
    return a;
  }
  // Leaves a recorded partial download of the first n bytes of whole.
  void Interrupted(const Buffer& whole, size_t n) {
    Buffer head(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
    Fetched f = Fetch(whole, Ok(), std::make_unique<CutBody>(head, ErrCut));
    ASSERT_TRUE(Is(f.body, ErrCut));
    ASSERT_TRUE(f.ended.ok()) << f.ended.message();
    ASSERT_EQ(Record(), kID + " " + std::to_string(n));
  }

  TempDir t;
  std::unique_ptr<Mailbox> m;
};

TEST(PartialRecord, ValidityRule) {
  EXPECT_EQ(parsePartialRecord(kID + " 5096")->count, 5096u);
  EXPECT_EQ(parsePartialRecord(kID + " 16777216")->count, 16777216u);
  const std::string bad[] = {
      kID,                          // no space
      kID + " ",                    // no count
      kID + " 016",                 // a leading zero
      kID + " +16",                 // a sign
      kID + " 16777217",            // above 16 MiB
      kID + " 1 2",                 // more after the count
      std::string(64, 'A') + " 1",  // uppercase
      std::string(63, 'a') + " 1",  // short id
  };
  for (const std::string& b : bad) EXPECT_FALSE(parsePartialRecord(b).has_value()) << b;
}

TEST_F(Download, IgnoredRecordsAskNoRange) {
  const Buffer whole = Bytes(5000);
  // 0, the whole size or more, above the bound, a leading zero, no space,
  // another message: all start afresh.
  for (const std::string& rec : {kID + " 0", kID + " 5000", kID + " 6000", kID + " 16777217", kID + " 0100", kID,
                                 kOther + " 100"}) {
    SetRecord(rec);
    ASSERT_TRUE(Locked([&] { return writeFile(File(), std::string(6000, 'x')); }).ok());
    Fetched f = Fetch(whole, Ok(), std::make_unique<http::MemoryBody>(whole));
    EXPECT_FALSE(f.range.has_value()) << rec;
    EXPECT_TRUE(f.checked.ok()) << rec << ": " << f.checked.message();
    EXPECT_EQ(f.bytes, whole) << rec;
  }
}

TEST_F(Download, ResumesFromTheRecordedCount) {
  const Buffer whole = Bytes(9000);
  Interrupted(whole, 4096);
  EXPECT_EQ(testing::ModeOf(File()), 0600u);

  // Resumed at 4096 and cut after 1000 more: the count is 5096.
  Buffer next(whole.begin() + 4096, whole.begin() + 5096);
  Fetched f = Fetch(whole, Ok(206, {{"Content-Range", "bytes 4096-8999/9000"}}),
                    std::make_unique<CutBody>(next, ErrCut));
  EXPECT_EQ(f.range, "bytes=4096-");
  EXPECT_TRUE(Is(f.body, ErrCut));
  EXPECT_TRUE(f.ended.ok());
  EXPECT_EQ(Record(), kID + " 5096");

  Buffer rest(whole.begin() + 5096, whole.end());
  f = Fetch(whole, Ok(206, {{"Content-Range", "BYTES 5096-8999/9000"}, {"Content-Length", "3904"}}),
            std::make_unique<http::MemoryBody>(rest));
  EXPECT_EQ(f.range, "bytes=5096-");
  ASSERT_TRUE(f.checked.ok()) << f.checked.message();
  EXPECT_EQ(f.bytes, whole);
  // Whole: file and record stay until the message is handled.
  EXPECT_TRUE(HasFile());
  ASSERT_TRUE(Locked([&]() -> Error {
    Result<std::unique_ptr<partial>> p = resume(*m, kID, whole.size());
    if (!p.ok()) return p.error();
    return (*p)->drop();
  }).ok());
  EXPECT_FALSE(HasFile());
  EXPECT_FALSE(Record().has_value());
}

// Whatever came before a cut is in the file when its count is recorded,
// also past the file's large writes, and the sum a whole download gives is
// the SHA-256 of all its bytes, the kept ones taken at the resume.
TEST_F(Download, TheFileAndTheSumHoldEveryByteThatCame) {
  const struct {
    size_t size, cut;
  } cases[] = {
      {3000, 1000},
      {kLarge, 1000},
      {kLarge, 1u << 20},
      {kLarge, (2u << 20) + 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " cut at " + std::to_string(c.cut));
    ASSERT_TRUE(Locked([&] { return dropPartials(*m); }).ok());
    const Buffer whole = Bytes(c.size, static_cast<uint8_t>(c.cut));
    Interrupted(whole, c.cut);
    Result<FileBytes> kept = readFile(File(), c.size);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    ASSERT_GE(kept->data.size(), c.cut);
    const ByteSpan got = AsBytes(kept->data);
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.cut), got.begin()));

    Buffer rest(whole.begin() + static_cast<ptrdiff_t>(c.cut), whole.end());
    const std::string range = "bytes " + std::to_string(c.cut) + "-" + std::to_string(c.size - 1) + "/" +
                              std::to_string(c.size);
    Fetched f = Fetch(whole, Ok(206, {{"Content-Range", range}}), std::make_unique<CutBody>(rest));
    ASSERT_TRUE(f.checked.ok()) << f.checked.message();
    EXPECT_EQ(f.bytes, whole);
    EXPECT_EQ(f.sum, HexEncode(crypto::Sha256(whole)));

    // Fetched afresh, the sum is that of this download alone.
    f = Fetch(whole, Ok(), std::make_unique<CutBody>(whole));
    ASSERT_TRUE(f.checked.ok()) << f.checked.message();
    EXPECT_EQ(f.sum, HexEncode(crypto::Sha256(whole)));
  }
}

TEST_F(Download, FileShorterThanItsRecordStartsAfresh) {
  const Buffer whole = Bytes(3000);
  Interrupted(whole, 2000);
  ASSERT_EQ(::truncate(File().c_str(), 1500), 0);
  Fetched f = Fetch(whole, Ok(), std::make_unique<http::MemoryBody>(whole));
  EXPECT_FALSE(f.range.has_value());
  ASSERT_TRUE(f.checked.ok());
  EXPECT_EQ(f.bytes, whole);
}

TEST_F(Download, MislabelledAnswersAreNotListedAndDropThePartial) {
  const Buffer whole = Bytes(3000);
  struct Case {
    const char* what;
    size_t kept;  // 0: a fresh fetch
    Answer answer;
    Buffer body;
  };
  const Buffer tail(whole.begin() + 1000, whole.end());
  Buffer longer = whole;
  longer.push_back(0);
  const Case cases[] = {
      {"206 to a fetch that asked no range", 0, Ok(206, {{"Content-Range", "bytes 0-2999/3000"}}), whole},
      {"another start", 1000, Ok(206, {{"Content-Range", "bytes 999-2999/3000"}}), tail},
      {"another total", 1000, Ok(206, {{"Content-Range", "bytes 1000-2999/3001"}}), tail},
      {"another unit", 1000, Ok(206, {{"Content-Range", "octets 1000-2999/3000"}}), tail},
      {"two ranges", 1000,
       Ok(206, {{"Content-Range", "bytes 1000-2999/3000"}, {"Content-Range", "bytes 1000-2999/3000"}}), tail},
      {"no Content-Range", 1000, Ok(206), tail},
      {"a lying Content-Length", 0, Ok(200, {{"Content-Length", "2999"}}), whole},
      {"a Content-Length of the whole to a 206", 1000,
       Ok(206, {{"Content-Range", "bytes 1000-2999/3000"}, {"Content-Length", "3000"}}), tail},
      {"one byte too many", 0, Ok(), longer},
      {"a short body", 0, Ok(), Buffer(whole.begin(), whole.end() - 1)},
      {"an empty body", 0, Ok(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Locked([&] { return dropPartials(*m); }).ok());
    if (c.kept > 0) Interrupted(whole, c.kept);
    Fetched f = Fetch(whole, c.answer, std::make_unique<http::MemoryBody>(c.body));
    EXPECT_TRUE(f.body.ok());
    EXPECT_FALSE(f.checked.ok());
    EXPECT_NE(f.checked.message().find("the response is not the 3000 bytes of ciphertext the list gives"),
              std::string::npos)
        << f.checked.message();
    EXPECT_TRUE(f.bytes.empty());
    EXPECT_TRUE(f.ended.ok());
    EXPECT_FALSE(HasFile());
    EXPECT_FALSE(Record().has_value());
    // The next fetch starts at 0.
    Fetched again = Fetch(whole, Ok(), std::make_unique<http::MemoryBody>(whole));
    EXPECT_FALSE(again.range.has_value());
    EXPECT_EQ(again.bytes, whole);
  }
}

TEST_F(Download, A200ToARangeRestartsWhole) {
  const Buffer whole = Bytes(3000);
  Interrupted(whole, 1000);
  Fetched f = Fetch(whole, Ok(200, {{"Content-Length", "3000"}}), std::make_unique<http::MemoryBody>(whole));
  EXPECT_EQ(f.range, "bytes=1000-");
  ASSERT_TRUE(f.checked.ok()) << f.checked.message();
  EXPECT_EQ(f.bytes, whole);
  EXPECT_FALSE(Record().has_value());  // begin(0) cleared it
}

// A reader told of a download on another thread reads only bytes that
// are in, and is stopped before any is written again (a 200 to a Range
// starts over from byte 0) or once the fetch ends short of the whole.
TEST_F(Download, AReaderReadsOnlyWhatCameAndIsStoppedBeforeItChanges) {
  const Buffer whole = Bytes(kLarge);
  struct Case {
    std::string name;
    size_t kept;  // an earlier fetch's bytes, recorded
    Answer answer;
    Buffer body;
    bool cut;
    bool readsAll;
  } cases[] = {
      {"a whole download", 0, Ok(), whole, false, true},
      {"a resumed one", 5000, Ok(206, {{"Content-Range", "bytes 5000-" + std::to_string(kLarge - 1) + "/" +
                                                             std::to_string(kLarge)}}),
       Buffer(whole.begin() + 5000, whole.end()), false, true},
      {"a 200 to its Range", 5000, Ok(), whole, false, false},
      {"a cut one", 0, Ok(), Buffer(whole.begin(), whole.begin() + 100000), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept > 0) Interrupted(whole, c.kept);
    Arrivals arrivals;
    size_t read = 0;
    bool same = true, stopped = false, stoppedByFetch = false;
    ASSERT_TRUE(Locked([&]() -> Error {
      Result<std::unique_ptr<partial>> p = resume(*m, kID, whole.size());
      if (!p.ok()) return p.error();
      const ByteSpan space = (*p)->space();
      (*p)->tell(&arrivals);
      std::thread reader([&] {
        for (size_t n = std::min<size_t>(4096, kLarge);; n = std::min<size_t>(n + 4096, kLarge)) {
          if (!arrivals.Await(n)) {
            stopped = true;
            break;
          }
          same = same && std::equal(space.begin() + static_cast<ptrdiff_t>(read),
                                    space.begin() + static_cast<ptrdiff_t>(n),
                                    whole.begin() + static_cast<ptrdiff_t>(read));
          read = n;
          if (n == kLarge) break;
        }
        arrivals.Done();
      });
      ciphertext f = ciphertext::Fetch("GET /v1/x/messages/" + kID, whole.size(), p->get());
      std::unique_ptr<http::Body> body =
          c.cut ? std::unique_ptr<http::Body>(std::make_unique<CutBody>(c.body, ErrCut))
                : std::unique_ptr<http::Body>(std::make_unique<http::MemoryBody>(c.body));
      (void)f.read(c.answer, *body);
      Error ended = (*p)->end();
      stoppedByFetch = arrivals.stopped();
      // Stopped here only when the fetch failed to: the join would hang.
      if (!c.readsAll) (*p)->stopReader();
      reader.join();
      if (Error dropped = (*p)->drop(); !dropped.ok()) return dropped;
      return ended;
    }).ok());
    EXPECT_TRUE(same);
    EXPECT_EQ(stopped, !c.readsAll);
    EXPECT_EQ(stoppedByFetch, !c.readsAll);
    if (c.readsAll) {
      EXPECT_EQ(read, kLarge);
    }
  }
}

TEST_F(Download, NothingReceivedLeavesNothing) {
  const Buffer whole = Bytes(3000);
  Fetched f = Fetch(whole, Ok(), std::make_unique<CutBody>(Buffer{}, ErrCut));
  EXPECT_TRUE(Is(f.body, ErrCut));
  EXPECT_TRUE(f.ended.ok());
  EXPECT_FALSE(HasFile());
  EXPECT_FALSE(Record().has_value());
}

TEST_F(Download, DropLeavesAnotherMessagesDownload) {
  const Buffer whole = Bytes(3000);
  Interrupted(whole, 1000);
  ASSERT_TRUE(Locked([&]() -> Error {
    Result<std::unique_ptr<partial>> p = resume(*m, kOther, 3000);
    if (!p.ok()) return p.error();
    EXPECT_EQ((*p)->kept(), 0u);
    return (*p)->drop();
  }).ok());
  EXPECT_TRUE(HasFile());
  EXPECT_EQ(Record(), kID + " 1000");
}

// A download is held in memory and touches no file when it comes whole,
// up to the largest ciphertext; only a cut one is written (above).
TEST_F(Download, AWholeDownloadWritesNoFile) {
  for (size_t size : {size_t{3000}, kLarge, size_t{kMaxCiphertext}}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(Locked([&] { return dropPartials(*m); }).ok());
    const Buffer whole = Bytes(size);
    int written = 0;
    Fetched f;
    {
      faults::ScopedHook hook([&](faults::Step s, std::string_view) -> Error {
        written += s == faults::Step::kTruncate || s == faults::Step::kAppend;
        return {};
      });
      f = Fetch(whole, Ok(), std::make_unique<http::MemoryBody>(whole));
    }
    ASSERT_TRUE(f.checked.ok() && f.ended.ok());
    EXPECT_EQ(f.bytes, whole);
    EXPECT_EQ(f.sum, HexEncode(crypto::Sha256(whole)));
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(HasFile());
    EXPECT_FALSE(Record().has_value());
  }
}

// The pass after a whole drain removes the partial file only when the
// state leaves room for one: once its absence is recorded, nothing is
// removed until a cut download makes the file again; a download killed
// before its end() (no record) or whole and not yet dropped made none and
// keeps the marker.
TEST_F(Download, DropPartialsRemovesOnlyWhatTheStateAllowsFor) {
  auto removals = [&] {
    int n = 0;
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      n += s == faults::Step::kRemove && path == File();
      return {};
    });
    EXPECT_TRUE(Locked([&] { return dropPartials(*m); }).ok());
    return n;
  };
  auto marked = [&] {
    bool there = false;
    EXPECT_TRUE(Locked([&] {
      return m->view([&](Store& s) -> Error {
        there = s.get("box", "no-partial").has_value();
        return {};
      });
    }).ok());
    return there;
  };
  EXPECT_EQ(removals(), 1);  // a new mailbox's state says nothing yet
  EXPECT_TRUE(marked());
  EXPECT_EQ(removals(), 0);
  // A download in memory that comes whole makes no file and keeps the mark.
  const Buffer small = Bytes(3000);
  Fetched f = Fetch(small, Ok(), std::make_unique<http::MemoryBody>(small));
  ASSERT_TRUE(f.checked.ok() && f.ended.ok());
  EXPECT_TRUE(marked());
  EXPECT_EQ(removals(), 0);

  struct Case {
    const char* what;
    size_t size, got;
    bool ended;  // end() ran: a cut one is recorded; else killed before it
  } cases[] = {
      {"a small download cut and recorded", 3000, 1000, true},
      {"a large download cut and recorded", kLarge, (2u << 20) + 1, true},
      {"a large download killed as it came", kLarge, 2000, false},
      {"a large download whole, not yet dropped", kLarge, kLarge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Buffer whole = Bytes(c.size);
    if (c.ended) {
      Interrupted(whole, c.got);
    } else {
      ASSERT_TRUE(Locked([&]() -> Error {
        Result<std::unique_ptr<partial>> p = resume(*m, kID, whole.size());
        if (!p.ok()) return p.error();
        ciphertext ct = ciphertext::Fetch("GET /v1/x/messages/" + kID, whole.size(), p->get());
        Buffer head(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.got));
        CutBody body(head, c.got < c.size ? Error(ErrCut) : Error());
        (void)ct.read(Ok(), body);
        return {};  // no end(): killed here
      }).ok());
      EXPECT_FALSE(HasFile());
      EXPECT_TRUE(marked());
      EXPECT_EQ(removals(), 0);
      ASSERT_TRUE(Locked([&]() -> Error {
        Result<std::unique_ptr<partial>> p = resume(*m, kID, whole.size());
        if (!p.ok()) return p.error();
        EXPECT_EQ((*p)->kept(), 0u);
        return (*p)->drop();
      }).ok());
      EXPECT_TRUE(marked());
      continue;
    }
    ASSERT_TRUE(HasFile());
    EXPECT_FALSE(marked());
    EXPECT_EQ(removals(), 1);
    EXPECT_FALSE(HasFile());
    EXPECT_FALSE(Record().has_value());
    EXPECT_TRUE(marked());
    EXPECT_EQ(removals(), 0);
  }
}

// Each durable step of writing out a cut download failing: the error is
// the partial file's, it is not a transport failure, and no record names
// bytes that may not be on disk.
TEST_F(Download, FailedStepsDropEverything) {
  for (size_t size : {size_t{3000}, kLarge})
  for (faults::Step step : {faults::Step::kTruncate, faults::Step::kAppend, faults::Step::kFsync,
                            faults::Step::kDirFsync}) {
    SCOPED_TRACE(std::string(faults::StepName(step)) + " of " + std::to_string(size));
    const Buffer whole = Bytes(size);
    ASSERT_TRUE(Locked([&] { return dropPartials(*m); }).ok());
    Fetched f;
    {
      faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
        if (s == step && path.find("partial") != std::string_view::npos) return SysError("step", EIO, path);
        if (s == step && s == faults::Step::kDirFsync && path == m->path({})) return SysError("step", EIO, path);
        return {};
      });
      Buffer head(whole.begin(), whole.begin() + 1000);
      f = Fetch(whole, Ok(), std::make_unique<CutBody>(head, ErrCut));
    }
    Error e = f.checked.ok() ? f.ended : f.checked;
    EXPECT_TRUE(IsErrno(e, EIO)) << e.message();
    EXPECT_TRUE(As<PartialFileError>(e) != nullptr) << e.message();
    EXPECT_TRUE(f.bytes.empty());
    EXPECT_FALSE(Record().has_value());
    // A failed cut leaves at most an unrecorded file; later steps drop it.
    if (step != faults::Step::kTruncate) {
      EXPECT_FALSE(HasFile());
    }
  }
}

}  // namespace
}  // namespace nevrik::client
