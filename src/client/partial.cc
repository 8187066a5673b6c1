#include "client/partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/check.h"
#include "base/decimal.h"
#include "base/syserror.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/kept.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/store.h"
#include "protocol/ranges.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kBucket = "box";
constexpr std::string_view kKey = "partial";
// Recorded while the partial file is known absent (partial.h).
constexpr std::string_view kNone = "no-partial";

std::string partialPath(const Mailbox& m) { return m.path({"partial"}); }

// Reads exactly into.size() bytes from the file's start into into; false
// when the file ends first.
Result<bool> readPrefix(int fd, std::span<uint8_t> into) {
  const uint64_t n = into.size();
  uint64_t at = 0;
  while (at < n) {
    ssize_t r = ::pread(fd, into.data() + at, n - at, static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("read", errno);
    }
    if (r == 0) return false;
    at += static_cast<uint64_t>(r);
  }
  return true;
}

Error writeAll(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace

Error partialError(Error err) { return MakeError<PartialFileError>(std::move(err)); }

std::optional<PartialRecord> parsePartialRecord(std::string_view value) {
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view id = value.substr(0, space);
  if (!IsID(id)) return std::nullopt;
  std::optional<uint64_t> count = ParseDecimal(value.substr(space + 1), kMaxCiphertext);
  if (!count) return std::nullopt;
  return PartialRecord{std::string(id), *count};
}

Result<PartialRecord> partialRecord(Mailbox& m) {
  PartialRecord rec;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    if (std::optional<std::string> v = s.get(kBucket, kKey)) {
      if (std::optional<PartialRecord> r = parsePartialRecord(*v)) rec = std::move(*r);
    }
    return {};
  }));
  return rec;
}

Error clearPartial(Mailbox& m) {
  bool there = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    there = s.get(kBucket, kKey).has_value();
    return {};
  }));
  if (!there) return {};
  return m.update([](Store& s) { return s.del(kBucket, kKey); });
}

namespace {

// The record deleted and the file removed; the marker of its absence is
// left to dropPartials, once for the pass.
Error removePartial(Mailbox& m) {
  NEVRIK_TRY(clearPartial(m));
  if (Error e = removeIfExists(partialPath(m)); !e.ok()) return partialError(std::move(e));
  return {};
}

}  // namespace

Error dropPartials(Mailbox& m) {
  // The common case, every pass of a mailbox whose downloads all fit in
  // memory: no record, and the file known absent, so nothing is removed.
  Result<std::optional<std::string>> record = stateGet(m, kBucket, kKey);
  if (!record.ok()) return record.error();
  Result<std::optional<std::string>> none = stateGet(m, kBucket, kNone);
  if (!none.ok()) return none.error();
  if (!*record && *none) return {};

  const std::string file = partialPath(m);
  Removals removed;
  if (Error e = removeIfExists(file, &removed); !e.ok()) return partialError(std::move(e));
  // The absence is recorded only once the removal is on the disk.
  if (Error e = removed.flush(); !e.ok()) return partialError(std::move(e));
  return m.update([](Store& s) -> Error {
    NEVRIK_TRY(s.del(kBucket, kKey));
    return s.put(kBucket, kNone, "");
  });
}

Result<std::unique_ptr<partial>> resume(Mailbox& m, std::string_view id, uint64_t size) {
  std::unique_ptr<partial> p(new partial(m, id, size));
  // Room for the whole ciphertext, taken once, so that the bytes are read
  // into it where they stay.
  p->have_ = RawBuffer(size);
  Result<PartialRecord> rec = partialRecord(m);
  if (!rec.ok()) return rec.error();
  // A record of this message, whatever its count, says its file may be there.
  if (rec->id == id) p->onDisk_ = true;
  if (rec->id != id || rec->count == 0 || rec->count >= size) return p;

  const std::string file = partialPath(m);
  Result<Fd> opened = OpenRegular(file, O_RDONLY | O_NOFOLLOW, 0, "open");
  if (!opened.ok()) {
    if (IsErrno(opened.error(), ENOENT)) return p;
    return partialError(opened.error());
  }
  Fd fd = std::move(*opened);
  Result<bool> full = readPrefix(fd.get(), p->have_.span().first(rec->count));
  if (!full.ok()) return partialError(full.error());
  if (!*full) return p;  // shorter than its record: start afresh
  p->kept_ = rec->count;
  p->held_ = rec->count;
  p->sum_.Update(p->have());
  p->hashed_ = p->held_;
  return p;
}

partial::~partial() { stopReader(); }

void partial::endChase() {
  if (!chased_) return;
  crypto::Digest256 d;
  if (chased_->Finish(d)) {
    digest_ = HexEncode(d);
    hashed_ = held_;
  }
  chased_.reset();
}

std::optional<http::Headers> partial::ask() const {
  if (kept_ == 0) return std::nullopt;
  http::Headers h;
  h.Set("Range", protocol::RangeAsk(kept_));
  return h;
}

std::string partial::sum() {
  endChase();
  if (hashed_ != held_) return HexEncode(crypto::Sha256(have()));
  if (!digest_) {
    crypto::Digest256 d;
    sum_.Final(d);
    digest_ = HexEncode(d);
  }
  return *digest_;
}

void partial::took(size_t n) {
  NEVRIK_CHECK(n <= size_ - held_);
  const ByteSpan bytes(have_.data() + held_, n);
  held_ += n;
  if (reader_ != nullptr) reader_->Grew(held_);
  if (chased_) {
    chased_->Grew(held_);
    return;
  }
  if (digest_ || hashed_ + n != held_) return;
  sum_.Update(bytes);
  hashed_ = held_;
}

Error partial::begin(uint64_t at) {
  // Bytes a reader may have read are written again.
  if (at < held_) stopReader();
  endChase();
  if (at == 0) {
    held_ = 0;
    sum_ = crypto::Hasher(crypto::HashAlgorithm::kSha256);
    hashed_ = 0;
    digest_.reset();
    kept_ = 0;
    NEVRIK_TRY(clearPartial(m_));
  }
  // have() holds exactly the kept bytes here.
  err_ = {};
  fetching_ = true;
  if (!digest_ && hashed_ == held_ && size_ - held_ >= kSumAside) {
    // The chase takes sum_ over; until it ends nothing is hashed here, and
    // one stopped short leaves sum() to hash every byte.
    chased_ = std::make_unique<crypto::ChasedHash>(std::exchange(sum_, crypto::Hasher(crypto::HashAlgorithm::kSha256)),
                                                   space(), hashed_);
    hashed_ = 0;
  }
  return {};
}

Error partial::openAt(uint64_t at) {
  const std::string file = partialPath(m_);
  onDisk_ = true;
  // The file may be there from now on: the state stops saying otherwise
  // before it is made, so that a crash leaves it to dropPartials.
  Result<std::optional<std::string>> none = stateGet(m_, kBucket, kNone);
  if (!none.ok()) return none.error();
  if (*none) NEVRIK_TRY(m_.update([](Store& s) { return s.del(kBucket, kNone); }));
  Result<Fd> opened = OpenRegular(file, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, "open");
  if (!opened.ok()) return partialError(opened.error());
  Fd fd = std::move(*opened);
  if (Error e = faults::Interrupt(faults::Step::kTruncate, file); !e.ok()) return partialError(std::move(e));
  if (::ftruncate(fd.get(), static_cast<off_t>(at)) != 0) return partialError(SysError("truncate", errno, file));
  if (::lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0) return partialError(SysError("seek", errno, file));
  f_ = std::move(fd);
  return {};
}

Error partial::writeOut(ByteSpan bytes) {
  Error e = faults::Interrupt(faults::Step::kAppend, partialPath(m_));
  if (e.ok()) e = writeAll(f_.get(), bytes);
  if (!e.ok()) err_ = partialError(std::move(e));
  return err_;
}

Error partial::end() {
  if (!fetching_) return {};
  fetching_ = false;
  if (whole()) return {};
  stopReader();
  endChase();
  if (held_ == 0) return drop();
  // The kept bytes are on the disk and recorded already.
  if (got() == 0) return {};
  // Cut short: what came goes to the file after the kept bytes, and is
  // then made durable and recorded.
  err_ = openAt(kept_);
  if (err_.ok()) (void)writeOut(have().subspan(kept_));
  if (!f_.valid()) return Join({err_, drop()});
  Fd f = std::move(f_);

  const std::string file = partialPath(m_);
  if (err_.ok()) {
    Error e = faults::Interrupt(faults::Step::kFsync, file);
    if (e.ok() && ::fsync(f.get()) != 0) e = SysError("fsync", errno, file);
    if (!e.ok()) err_ = partialError(std::move(e));
  }
  if (Error e = f.Close(); !e.ok() && err_.ok()) err_ = partialError(std::move(e));
  if (!err_.ok()) return Join({err_, drop()});
  if (Error e = syncDir(m_.path({})); !e.ok()) return Join({partialError(std::move(e)), drop()});
  const std::string value = id_ + " " + std::to_string(held_);
  return m_.update([&](Store& s) { return s.put(kBucket, kKey, value); });
}

Error partial::drop() {
  Result<PartialRecord> rec = partialRecord(m_);
  if (!rec.ok()) return rec.error();
  if (!rec->id.empty() && rec->id != id_) return {};
  if (f_.valid()) (void)f_.Close();
  fetching_ = false;
  // No record of this message and no file opened for it: the state says
  // there is no partial file of it to remove.  (A stale one of a killed
  // download goes with dropPartials at the end of a whole drain.)
  if (rec->id.empty() && !onDisk_) return clearPartial(m_);
  return removePartial(m_);
}

ByteSpan ciphertext::bytes() const {
  if (keep_ == nullptr) return bytes_;
  return done_ ? keep_->have() : ByteSpan();
}

std::pair<Error, Error> ciphertext::read(const Answer& answer, http::Body& body) {
  done_ = false;
  if (keep_ == nullptr) return {{}, Error::New(call_ + ": a ciphertext to send is no download")};
  partial& p = *keep_;
  auto unlisted = [&] { return Join({notListed(call_, size_), p.drop()}); };

  uint64_t offset = 0;
  if (answer.status == 206) {
    std::vector<std::string> values;
    for (std::string_view v : answer.headers.Values("Content-Range")) values.emplace_back(v);
    if (p.kept() == 0 || !protocol::IsContentRange(values, p.kept(), size_)) return {{}, unlisted()};
    offset = p.kept();
  }
  // Any other 2xx is the whole ciphertext from byte 0, also to a Range.
  std::vector<std::string_view> lengths = answer.headers.Values("Content-Length");
  for (std::string_view v : lengths) {
    std::optional<uint64_t> n = ParseDecimal(v);
    if (!n || *n != size_ - offset) return {{}, unlisted()};
  }

  if (Error e = p.begin(offset); !e.ok()) return {{}, std::move(e)};

  // Straight into the download's room, then one byte more than needed, so
  // that a longer body shows.
  for (;;) {
    std::span<uint8_t> room = p.room();
    uint8_t past = 0;
    if (room.empty()) room = std::span<uint8_t>(&past, 1);
    Result<size_t> n = body.Read(room);
    if (!n.ok()) return {n.error(), {}};
    if (*n == 0) break;
    // Past the listed size: nothing of it is kept.
    if (p.whole()) return {{}, unlisted()};
    p.took(*n);
  }
  if (!p.whole()) return {{}, unlisted()};
  done_ = true;
  return {};
}

}  // namespace nevrik::client
