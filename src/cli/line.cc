#include "cli/line.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "base/syserror.h"
#include "cli/wake.h"

namespace nevrik::cli {

void Value::WriteTo(json::Writer& w) const {
  switch (kind_) {
    case Kind::kAbsent:
      return;
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kRaw:
      w.Raw(text_);
      return;
    case Kind::kText:
      w.String(text_);
      return;
    case Kind::kBool:
      w.Bool(number_ != 0);
      return;
    case Kind::kInt:
      w.Int(static_cast<int64_t>(number_));
      return;
    case Kind::kUint:
      w.Uint(number_);
      return;
    case Kind::kWrite:
      write_(w, ptr_);
      return;
  }
}

namespace {

// The object after `before`, with room made once for its members' text
// and `extra` bytes more: a line that carries a 16 MiB envelope is not
// grown through copies, nor doubled again for its line feed.
std::string objectAfter(std::string&& before, std::initializer_list<Member> members, size_t extra) {
  size_t room = before.size() + 2 + extra;
  for (const Member& m : members) room += m.key.size() + m.value.textSize() + 8;
  json::Writer w(json::Style::kPlain, std::move(before));
  w.Reserve(room);
  w.BeginObject();
  for (const Member& m : members) {
    if (m.value.absent()) continue;
    w.Key(m.key);
    m.value.WriteTo(w);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string object(std::initializer_list<Member> members) { return objectAfter(std::string(), members, 0); }

std::string line(std::initializer_list<Member> members) {
  std::string out = objectAfter(std::string(), members, 1);
  out += '\n';
  return out;
}

void appendLine(std::string* out, std::initializer_list<Member> members) {
  *out = objectAfter(std::move(*out), members, 1);
  *out += '\n';
}

std::string value(const Value& v) {
  if (v.absent()) return "null";
  json::Writer w(json::Style::kPlain);
  v.WriteTo(w);
  return w.Take();
}

Value omit(std::string_view text) { return text.empty() ? Value() : Value(text); }

int64_t seconds(Duration d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

std::string typed(std::string_view type, std::string_view json) {
  std::string out = "{\"type\":";
  json::AppendString(&out, type, json::Style::kPlain);
  if (json.size() > 1 && json.front() == '{' && json != "{}") {
    out += ',';
    out.append(json.substr(1));
  } else {
    out += '}';
  }
  return out;
}

Error WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("writing " + std::string(what), errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Waits until fd takes more, or ctx ends; the wake is made at the first
// wait of a text.
Error awaitRoom(const Context& ctx, std::optional<ContextWake>* wake, int fd, std::string_view what) {
  if (!*wake) wake->emplace(ctx);
  return AwaitReady(ctx, **wake, fd, POLLOUT, "waiting to write " + std::string(what));
}

// Writes every piece; with ctx, a write to a pipe or socket that would
// wait waits in awaitRoom instead.  RWF_NOWAIT lets one write(2) of a
// descriptor shared with other processes not wait, without changing the
// file's flags under them.
Error writePieces(const Context* ctx, int fd, std::span<const std::string_view> pieces, std::string_view what) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!p.empty()) left.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  bool nowait = ctx != nullptr;
  std::optional<ContextWake> wake;
  size_t at = 0;
  while (at < left.size()) {
    const size_t count = std::min<size_t>(left.size() - at, IOV_MAX);
    ssize_t n = nowait ? pwritev2(fd, left.data() + at, static_cast<int>(count), -1, RWF_NOWAIT)
                       : writev(fd, left.data() + at, static_cast<int>(count));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (nowait && err == EAGAIN) {
        // Only a pipe or a socket waits on a reader; anything else that
        // cannot write at once is written as it waits.
        struct stat st{};
        if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
          if (Error e = awaitRoom(*ctx, &wake, fd, what); !e.ok()) return e;
        } else {
          nowait = false;
        }
        continue;
      }
      if (nowait && (err == EOPNOTSUPP || err == EINVAL || err == ENOSYS)) {
        nowait = false;
        continue;
      }
      return SysError("writing " + std::string(what), err);
    }
    // A short write: on from the first byte not taken.
    size_t done = static_cast<size_t>(n);
    while (at < left.size() && done >= left[at].iov_len) done -= left[at++].iov_len;
    if (at < left.size()) {
      left[at].iov_base = static_cast<char*>(left[at].iov_base) + done;
      left[at].iov_len -= done;
    }
  }
  return {};
}

}  // namespace

Error WriteAll(int fd, std::span<const std::string_view> pieces, std::string_view what) {
  return writePieces(nullptr, fd, pieces, what);
}

Error WriteAll(const Context& ctx, int fd, std::span<const std::string_view> pieces, std::string_view what) {
  return writePieces(&ctx, fd, pieces, what);
}

Error WriteAll(const Context& ctx, int fd, std::string_view bytes, std::string_view what) {
  return writePieces(&ctx, fd, std::span<const std::string_view>(&bytes, 1), what);
}

}  // namespace nevrik::cli
