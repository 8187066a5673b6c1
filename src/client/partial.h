// Resumable downloads.  A ciphertext of up to 16 MiB is held in memory as
// it arrives; when a fetch ends before the whole of it is in, the bytes so
// far are written to the base directory's file "partial", flushed, and
// their count is recorded in box/partial ("<id> <count>"), and the next
// fetch of that message asks the server only for the rest (Range:
// bytes=<count>-).  At most one message has a partial download at a time.
//
//   Result<std::unique_ptr<partial>> p = resume(m, id, size);
//   ciphertext c = ciphertext::Fetch(call, size, p->get());
//   Partial<Answer> a = owner(m, ctx, "GET", path, Send::None(), Into::Cipher(c));  // headers: ask()
//   Error ended = (*p)->end();              // after every fetch
//   ... judge c.bytes(), land or refuse it ...
//   Error dropped = (*p)->drop();           // once the message is handled
//
// Why memory and not the file as the bytes come: no count is recorded
// before end(), so a download killed before it (SIGKILL, a power loss)
// starts afresh at the next fetch whatever the file holds, and every other
// early end (a cut connection, the stall detector, the drain's time bound,
// an interrupt) returns through end(), which writes out what came.  A
// download that comes whole touches no file and leaves the state as it
// was.
//
// Invariant: a recorded count always names bytes that are on the disk;
// within end() the file is written, flushed, closed, the directory
// flushed, and only then the record written.  A missing, malformed or
// inconsistent record, or a file shorter than its record, is never an
// error: the download starts afresh.  Everything runs inside the receive
// pass's write lock.
//
// Second invariant: while box/no-partial is recorded, the partial file is
// absent.  It is deleted (committed) before the file is made, and recorded
// by dropPartials only after the file's removal is flushed, so the pass
// that follows every whole drain removes nothing when nothing was written.
// A file whose making a crash cut short is left with no marker, and the
// next whole drain removes it.
#ifndef NEVRIK_CLIENT_PARTIAL_H_
#define NEVRIK_CLIENT_PARTIAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/arrivals.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "client/api.h"
#include "crypto/chased.h"
#include "crypto/hash.h"
#include "http/headers.h"

namespace nevrik::client {

class Mailbox;

// The largest ciphertext a record may name.
inline constexpr uint64_t kMaxCiphertext = 16u << 20;

// A failure of the partial file: "the mailbox's partial file: " and the
// cause, which it unwraps to.
class PartialFileError final : public ErrorValue {
 public:
  explicit PartialFileError(Error err) : Err(std::move(err)) {}
  std::string Message() const override { return "the mailbox's partial file: " + Err.message(); }
  std::vector<Error> Causes() const override { return {Err}; }
  const Error Err;
};
Error partialError(Error err);

// The download state of one fetch of one message.
class partial {
 public:
  ~partial();
  partial(const partial&) = delete;
  partial& operator=(const partial&) = delete;

  const std::string& id() const { return id_; }
  uint64_t size() const { return size_; }
  // Bytes taken from the partial file when the fetch began; 0 when fresh.
  uint64_t kept() const { return kept_; }
  // Every byte held: the kept ones, then those of this fetch.
  ByteSpan have() const { return {have_.data(), held_}; }
  uint64_t got() const { return held_ - kept_; }
  bool whole() const { return held_ == size_; }
  // The lowercase hex SHA-256 of have(), the id of a whole download: taken
  // as the bytes came, so that 16 MiB are not read once more for it (a
  // large fetch's on a thread of its own, which the download's thread
  // then only tells of what came: this waits for it).
  std::string sum();
  // The first failure of writing, flushing or closing the file.
  const Error& err() const { return err_; }

  // The Range header of a resumed fetch; none for a fresh one.
  std::optional<http::Headers> ask() const;
  // Starts taking bytes at byte at: 0 restarts (clears the record; the
  // file is cut when end() writes it); kept() continues after the kept
  // bytes.  The fetch's bytes are held in memory alone until end().
  Error begin(uint64_t at);
  // The room after have(), up to the listed size, for the body to be read
  // into; took(n) then counts its first n bytes as held.  n is at most
  // room().size().
  std::span<uint8_t> room() { return {have_.data() + held_, size_ - held_}; }
  void took(size_t n);
  // After every fetch, whatever its outcome: a whole download is left for
  // drop; an early end is written to the file, made durable and recorded,
  // or, when nothing came or the file failed, dropped.
  Error end();
  // Removes file and record, unless the record names another message.
  Error drop();
  // Frees the held bytes of a whole download its message needs no more
  // (judged, and nothing of it to keep): only drop() may follow.
  void release() {
    stopReader();
    endChase();
    have_ = RawBuffer();
    held_ = kept_ = 0;
  }
  // The whole room of the download, the bytes in and those to come, and a
  // reader of it as they come (told of the bytes in at once): the reader
  // is stopped when a fetch begins again from an earlier byte, ends short
  // of the whole, or the bytes go.  It must outlive this state or be
  // stopped first.
  ByteSpan space() const { return {have_.data(), static_cast<size_t>(size_)}; }
  void tell(Arrivals* reader) {
    reader_ = reader;
    reader_->Grew(held_);
  }
  // Stops the reader told, if any, and forgets it.
  void stopReader() {
    if (reader_ != nullptr) std::exchange(reader_, nullptr)->Stop();
  }
  // From this many bytes still to come, a fetch's SHA-256 is taken on a
  // thread beside it: inline it held a 16 MiB download back by a third.
  static constexpr uint64_t kSumAside = 1u << 20;

 private:
  friend Result<std::unique_ptr<partial>> resume(Mailbox& m, std::string_view id, uint64_t size);
  partial(Mailbox& m, std::string_view id, uint64_t size) : m_(m), id_(id), size_(size) {}

  // Opens the partial file for writing after its first at bytes.
  Error openAt(uint64_t at);
  // Writes the bytes to the open file; a failure is kept in err_.
  Error writeOut(ByteSpan bytes);
  // Ends a large fetch's chased SHA-256, if any: its digest kept when
  // every byte came, else it is stopped and sum() hashes the bytes itself.
  void endChase();

  Mailbox& m_;
  std::string id_;
  uint64_t size_ = 0;
  uint64_t kept_ = 0;
  // size_ bytes of room, never zeroed: the first held_ are the download's,
  // the rest are unwritten and never read.
  RawBuffer have_;
  uint64_t held_ = 0;
  crypto::Hasher sum_{crypto::HashAlgorithm::kSha256};
  uint64_t hashed_ = 0;                // bytes of have() that sum_ took, from its start
  std::optional<std::string> digest_;  // sum_'s hex digest, once taken
  Fd f_;
  Error err_;
  bool fetching_ = false;  // begun, and end() not yet run
  bool onDisk_ = false;    // the partial file may hold bytes of this message
  Arrivals* reader_ = nullptr;
  // A large fetch's SHA-256, taken from sum_ on, while it runs.
  std::unique_ptr<crypto::ChasedHash> chased_;
};

// The download state for a fetch of message id of the listed size: the
// recorded bytes of the partial file when they are this message's, else a
// fresh state.
Result<std::unique_ptr<partial>> resume(Mailbox& m, std::string_view id, uint64_t size);

// The record deleted and the partial file removed, unless the state says
// there is neither; then the file's absence recorded.
Error dropPartials(Mailbox& m);
// Deletes box/partial when present.
Error clearPartial(Mailbox& m);
// The valid record's id and count; an empty id and 0 for a missing or
// invalid one (never an error but the view's).
struct PartialRecord {
  std::string id;
  uint64_t count = 0;
};
Result<PartialRecord> partialRecord(Mailbox& m);
// The validity rule: "<64 lowercase hex> <canonical decimal <= 16 MiB>".
std::optional<PartialRecord> parsePartialRecord(std::string_view value);

// Raw message bytes: the body of a post, or the target of a fetch.
class ciphertext final : public Ciphertext {
 public:
  static ciphertext Post(Buffer bytes) {
    ciphertext c;
    c.bytes_ = std::move(bytes);
    return c;
  }
  // call names the request in the check's error; keep must outlive the
  // fetch.
  static ciphertext Fetch(std::string call, uint64_t size, partial* keep) {
    ciphertext c;
    c.call_ = std::move(call);
    c.size_ = size;
    c.keep_ = keep;
    return c;
  }

  // A post's body; for a fetch, the ciphertext once the whole of it came
  // (empty before).
  ByteSpan bytes() const override;
  // Takes a 2xx answer of a fetch into the download state.  The first
  // error is the body's (a transport failure); the second the check
  // against the listing (notListed, the partial download dropped) or a
  // failure of the partial file.
  std::pair<Error, Error> read(const Answer& answer, http::Body& body) override;
  // The listed size: a resumed fetch may be answered with all of it.
  uint64_t expected() const override { return keep_ != nullptr ? size_ : 0; }

  uint64_t size() const { return size_; }
  bool fetched() const { return done_; }

 private:
  ciphertext() = default;
  Buffer bytes_;
  std::string call_;
  uint64_t size_ = 0;
  partial* keep_ = nullptr;
  bool done_ = false;
};

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_PARTIAL_H_
