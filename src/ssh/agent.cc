/*
 * Talks to an ssh-agent as a client. DialAgent connects, checks who runs the peer and makes an
 * AgentConn; List, Sign and Add each build a Request, pass it through Exchange and give the
 * answer's body to a parser in namespace agent. Exchange writes with SendAll and reads with
 * ReadFrame on a non-blocking descriptor, waiting in PollUntil against one shared deadline. Two
 * locks divide the state: exchange_mu_ is held for a whole exchange, mu_ only for brief looks at
 * the fields, so Close can get in while an exchange waits.
 */
#include "ssh/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "base/syserror.h"
#include "crypto/secure.h"
#include "crypto/signature.h"
#include "ssh/agent_internal.h"
#include "ssh/certificate.h"
#include "ssh/wire.h"

namespace nevrik::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until fd is ready for events: above 0 when ready, 0 once the
// deadline has passed, -1 with errno on failure.
int PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: with 0.4 ms left, rounding down would give poll a time-out of 0 and the loop
    // would spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    // A wait too long for poll's int is cut to INT_MAX ms; poll then returns 0 and the loop looks
    // at the clock again.
    int n = poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    // Hang-ups and socket errors also count as ready; the caller's next send or recv reports them.
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// Sends first and polls only on EAGAIN, so the deadline is consulted only when the socket would
// block.
Error SendAll(int fd, ByteSpan data, Clock::time_point deadline, const std::string& socket) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: an agent that hung up gives EPIPE, not a SIGPIPE that
    // ends the process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SysError("writing to the agent", errno, socket);
    int ready = PollUntil(fd, POLLOUT, deadline);
    if (ready == 0) return ErrAgentTimeout;
    if (ready < 0) return SysError("waiting to write to the agent", errno, socket);
  }
  return {};
}

// Fills out completely or fails, and never reads past it, so bytes that follow stay in the socket.
Error RecvAll(int fd, std::span<uint8_t> out, Clock::time_point deadline, const std::string& socket) {
  while (!out.empty()) {
    ssize_t n = recv(fd, out.data(), out.size(), 0);
    if (n > 0) {
      out = out.subspan(static_cast<size_t>(n));
      continue;
    }
    // out is not empty inside the loop, so 0 can only mean the end of the stream.
    if (n == 0) return ErrAgentHungUp;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SysError("reading from the agent", errno, socket);
    int ready = PollUntil(fd, POLLIN, deadline);
    if (ready == 0) return ErrAgentTimeout;
    if (ready < 0) return SysError("waiting to read from the agent", errno, socket);
  }
  return {};
}

// The length is big-endian and leaves out its own four bytes: a header of 0, 0, 1, 2 announces a
// body of 258 bytes.
Error ReadFrame(int fd, Clock::time_point deadline, const std::string& socket, Buffer* body) {
  uint8_t header[4];
  NEVRIK_TRY(RecvAll(fd, header, deadline, socket));
  uint32_t n = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
  // An empty frame is read as it is (the stream stays in step); the answer's
  // parser refuses it.
  if (n > kAgentMaxFrame) return WithWords(ErrAgentTooLarge, "an answer of " + std::to_string(n) + " bytes");
  // Sized only after the limit check, so the length a peer claims cannot make this allocate more
  // than 256 KiB.
  body->assign(n, 0);
  if (n == 0) return {};
  return RecvAll(fd, *body, deadline, socket);
}

// A request frame: the length (patched by Finish), then the type.
class Request {
 public:
  explicit Request(uint8_t type, size_t reserve = 0) : w_(&buf_) {
    buf_.reserve(reserve);
    w_.PutUint32(0).PutByte(type);
  }
  Writer& w() { return w_; }
  Buffer& Finish() {
    // Call Finish after the last Put, since the length is taken from the buffer's size now. A bare
    // key list request is 5 bytes long and gets the length 1.
    size_t n = buf_.size() - 4;
    for (int i = 0; i < 4; ++i) buf_[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return buf_;
  }

 private:
  // w_ writes here through its address, so a Request must stay where it was made.
  Buffer buf_;
  Writer w_;
};

// Sorts an answer whose type is not the expected one: type 5 gives ErrAgentRefused, while type 6
// to a sign request gives ErrAgentMalformed.
Error Unexpected(uint8_t type, std::string_view request) {
  if (agent::IsFailure(type)) return ErrAgentRefused;
  return WithWords(ErrAgentMalformed, "answer type " + std::to_string(type) + " to " + std::string(request));
}

// Keeps only the cause's text, so callers test for ErrAgentMalformed and not for the reader's own
// error.
Error Malformed(std::string_view what, const Error& cause) {
  return WithWords(ErrAgentMalformed, std::string(what) + ": " + cause.message());
}

// The signature format a key signs with under flags 0; empty for keys this
// program does not have an agent sign with.
std::string_view SignatureFormat(const PublicKey& key) {
  const PublicKey* k = &key;
  // A certificate's signatures are made by the key inside it, so they carry that key's plain
  // format.
  if (key.is_certificate()) k = &key.certificate()->key();
  switch (k->kind()) {
    case KeyKind::kEd25519:
      return kEd25519Type;
    case KeyKind::kEcdsaP256:
      return kEcdsaP256Type;
    default:
      return {};
  }
}

class AgentSigner final : public Signer {
 public:
  AgentSigner(std::shared_ptr<AgentConn> conn, PublicKey key) : conn_(std::move(conn)), key_(std::move(key)) {}
  const PublicKey& public_key() const override { return key_; }
  Result<Signature> Sign(ByteSpan data) override { return conn_->Sign(key_, data); }

 private:
  // Shared, so a signer keeps the connection alive after the caller drops its own handle; once the
  // connection is closed, Sign fails with ErrAgentClosed.
  const std::shared_ptr<AgentConn> conn_;
  const PublicKey key_;
};

}  // namespace

namespace agent {

uint32_t LifetimeSeconds(Duration lifetime) {
  if (lifetime <= Duration::zero()) return 0;
  // Rounding up keeps a short lifetime from becoming 0, which would mean none: 1 ms gives 1 and
  // 1500 ms gives 2.
  auto s = std::chrono::ceil<std::chrono::seconds>(lifetime).count();
  return s >= int64_t{std::numeric_limits<uint32_t>::max()} ? std::numeric_limits<uint32_t>::max()
                                                             : static_cast<uint32_t>(s);
}

Result<std::vector<AgentKey>> ParseIdentitiesAnswer(ByteSpan body) {
  Reader r(body);
  uint8_t type = 0;
  if (Error e = r.ReadByte(&type); !e.ok()) return WithWords(ErrAgentMalformed, "an empty frame");
  if (type != kIdentitiesAnswer) return Unexpected(type, "a key list request");
  uint32_t n = 0;
  if (Error e = r.ReadUint32(&n); !e.ok()) return Malformed("its key list", e);
  // Each key takes at least its two lengths: a count beyond that is a lie,
  // refused before anything is reserved for it.
  if (n > r.remaining() / 8) return WithWords(ErrAgentMalformed, "its key list counts more keys than it holds");
  std::vector<AgentKey> keys;
  // n is bounded by now: with 100 bytes left after the count, at most 12 keys are reserved.
  keys.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ByteSpan blob;
    std::string_view comment;
    if (Error e = r.ReadString(&blob); !e.ok()) return Malformed("its key list", e);
    if (Error e = r.ReadText(&comment); !e.ok()) return Malformed("its key list", e);
    // A key of a type (or a certificate of a form) not read here cannot be
    // this program's key; leaving it out keeps the agent's other keys usable.
    Result<PublicKey> key = PublicKey::Parse(blob);
    // Both strings of this entry have been read, so skipping it leaves the reader at the next key.
    if (!key.ok()) continue;
    keys.push_back(AgentKey{std::move(*key), std::string(comment), nullptr});
  }
  if (Error e = r.ExpectEnd(); !e.ok()) return Malformed("its key list", e);
  return keys;
}

// Checks the form of the answer only; the signed data is not passed in, so the signature is not
// verified here.
Result<Signature> ParseSignResponse(ByteSpan body, const PublicKey& key) {
  Reader r(body);
  uint8_t type = 0;
  if (Error e = r.ReadByte(&type); !e.ok()) return WithWords(ErrAgentMalformed, "an empty frame");
  if (type != kSignResponse) return Unexpected(type, "a sign request");
  ByteSpan record;
  if (Error e = r.ReadString(&record); !e.ok()) return Malformed("its signature", e);
  if (Error e = r.ExpectEnd(); !e.ok()) return Malformed("its signature", e);
  Result<Signature> sig = ParseSignature(record);
  if (!sig.ok()) return Malformed("its signature", sig.error());
  // Not empty when called from Sign, which turns away keys without a format before sending. For an
  // Ed25519 certificate this is the plain Ed25519 type, so an answer naming the certificate type
  // is refused.
  std::string_view want = SignatureFormat(key);
  if (sig->format != want)
    return WithWords(ErrAgentMalformed, "a signature of format \"" + sig->format + "\" for a key of type " + key.type());
  if (!sig->rest.empty()) return WithWords(ErrAgentMalformed, "bytes after its signature");
  if (want == kEd25519Type) {
    if (sig->blob.size() != 64) return WithWords(ErrAgentMalformed, "an Ed25519 signature is 64 bytes");
  } else {
    Result<EcdsaRS> rs = ParseEcdsaSignatureBlob(sig->blob);
    if (!rs.ok()) return Malformed("its signature", rs.error());
    // Both values are below 2^256, so 32 bytes hold them; shorter ones pass.
    if (rs->r.size() > 32 || rs->s.size() > 32)
      return WithWords(ErrAgentMalformed, "a P-256 signature of over 32-byte values");
  }
  return sig;
}

Error ParseAddAnswer(ByteSpan body) {
  if (body.empty()) return WithWords(ErrAgentMalformed, "an empty frame");
  // The type is tested before the size, so a failure answer with extra bytes still counts as a
  // refusal.
  if (body[0] != kSuccess) return Unexpected(body[0], "a request to add a key");
  if (body.size() != 1) return WithWords(ErrAgentMalformed, "bytes after its success");
  return {};
}

}  // namespace agent

AgentConn::AgentConn(const Private&, int fd, std::string socket, Duration wait)
    : socket_(std::move(socket)), wait_(wait), fd_(fd) {}

AgentConn::~AgentConn() { Close(); }

bool AgentConn::silent() const {
  std::lock_guard<std::mutex> l(mu_);
  return silent_;
}

void AgentConn::Close() {
  // Takes mu_ alone: waiting for exchange_mu_ would block until the running exchange ended,
  // perhaps for its whole deadline.
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  closed_ = true;
  // Shutting down wakes an exchange waiting in poll; the number stays ours
  // until that exchange lets go of it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  // Closes the descriptor now if no exchange is running; otherwise the exchange does so at its
  // end.
  ReleaseLocked();
}

// Close and Exchange both call this, and whichever finishes last closes the descriptor. Setting
// fd_ to -1 keeps it from being closed twice.
void AgentConn::ReleaseLocked() {
  if (closed_ && !busy_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error AgentConn::Exchange(Buffer* request, bool secret, Buffer* answer) {
  // The limit leaves out the four length bytes. Finish has run by now, so the size is at least 5
  // and the subtraction cannot wrap.
  if (request->size() - 4 > kAgentMaxFrame) {
    if (secret) crypto::Wipe(request->data(), request->size());
    return WithWords(ErrAgentTooLarge, "a request of " + std::to_string(request->size() - 4) + " bytes");
  }
  // Taken before mu_, and before the deadline is set, so time spent queueing behind another
  // exchange does not count against this one.
  std::lock_guard<std::mutex> one(exchange_mu_);
  int fd = -1;
  Error e;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      e = ErrAgentClosed;
    } else if (!broken_.ok()) {
      // An earlier stream failure is returned again without touching the socket.
      e = broken_;
    } else {
      // Set under the same lock as the test of closed_, so Close cannot close the descriptor
      // between the test and its use below.
      busy_ = true;
      fd = fd_;
    }
  }
  if (!e.ok()) {
    if (secret) crypto::Wipe(request->data(), request->size());
    return e;
  }
  // One deadline for the whole exchange: a slow trickle of bytes cannot
  // stretch it.
  const auto deadline = Clock::now() + wait_;
  e = SendAll(fd, *request, deadline, socket_);
  // Wiped whether or not the send worked, and before the wait for an answer, which may be long.
  if (secret) crypto::Wipe(request->data(), request->size());
  if (e.ok()) e = ReadFrame(fd, deadline, socket_, answer);

  std::lock_guard<std::mutex> l(mu_);
  busy_ = false;
  if (!e.ok()) {
    // Close's shutdown shows up here as a hang-up or a failed write, so closed_ decides which
    // error the caller sees. An answer already read in full is still returned.
    if (closed_) {
      e = ErrAgentClosed;
    } else {
      if (Is(e, ErrAgentTimeout)) silent_ = true;
      // An oversized answer also ends up here, because its body is still unread in the stream.
      broken_ = e;
    }
  }
  ReleaseLocked();
  return e;
}

Result<std::vector<AgentKey>> AgentConn::List() {
  Request req(agent::kRequestIdentities);
  Buffer answer;
  NEVRIK_TRY(Exchange(&req.Finish(), false, &answer));
  Result<std::vector<AgentKey>> keys = agent::ParseIdentitiesAnswer(answer);
  if (!keys.ok()) return keys.error();
  std::shared_ptr<AgentConn> self = shared_from_this();
  // The parser leaves signers null; they are filled in here, where the shared handle is at hand.
  // shared_from_this needs a connection owned by a shared_ptr, as both makers provide.
  for (AgentKey& k : *keys) k.signer = std::make_shared<AgentSigner>(self, k.key);
  return keys;
}

Result<Signature> AgentConn::Sign(const PublicKey& key, ByteSpan data) {
  // Decided before anything is sent, and it assures ParseSignResponse of a format to compare with.
  if (SignatureFormat(key).empty()) return WithWords(ErrUnsupportedKeyType, key.type());
  Request req(agent::kSignRequest);
  req.w().PutString(key.wire()).PutString(data).PutUint32(0);
  Buffer answer;
  NEVRIK_TRY(Exchange(&req.Finish(), false, &answer));
  return agent::ParseSignResponse(answer, key);
}

Error AgentConn::Add(const AgentPrivateKey& key, Duration lifetime) {
  const PublicKey& pub = key.public_key;
  ByteSpan raw = pub.raw();
  if (pub.kind() == KeyKind::kEd25519) {
    if (key.secret.size() != 32) return WithWords(ErrBadPrivateKey, "an Ed25519 private key is 32 bytes");
    auto derived = crypto::Ed25519PublicKey(key.secret);
    // This form of equal compares the lengths too, so a public key of another size is a mismatch
    // and not an overrun.
    if (!std::equal(derived.begin(), derived.end(), raw.begin(), raw.end()))
      return WithWords(ErrBadPrivateKey, "the seed is not the public key's");
  } else if (pub.kind() == KeyKind::kEcdsaP256) {
    // The size is tested first, so a wrong length and a scalar out of range both end as nullopt.
    auto derived = key.secret.size() == 32 ? crypto::P256PublicKey(key.secret) : std::nullopt;
    if (!derived) return WithWords(ErrBadPrivateKey, "a P-256 private key is 32 bytes, from 1 to n-1");
    if (!std::equal(derived->begin(), derived->end(), raw.begin(), raw.end()))
      return WithWords(ErrBadPrivateKey, "the scalar is not the public key's");
  } else {
    return WithWords(ErrUnsupportedKeyType, pub.type());
  }

  // Picks the message type and also whether a constraint follows, and the two must agree: 90 s
  // sends type 25 and ends with the byte 1 and the number 90; no lifetime sends type 17 and stops
  // after the comment.
  const uint32_t seconds = agent::LifetimeSeconds(lifetime);
  // Reserved once, far above the largest of these requests (about 160
  // bytes), so that no reallocation leaves a copy of the secret behind.
  constexpr size_t kReserve = 512;
  Request req(seconds != 0 ? agent::kAddIdConstrained : agent::kAddIdentity, kReserve);
  Writer& w = req.w();
  w.PutString(pub.type());
  if (pub.kind() == KeyKind::kEd25519) {
    // OpenSSH's private form: the public key, then seed || public key.
    w.PutString(raw).PutUint32(64).PutBytes(key.secret).PutBytes(raw);
  } else {
    // An mpint drops leading zero bytes and gains one when the top bit is set, so the scalar takes
    // at most 33 bytes.
    w.PutString(std::string_view("nistp256")).PutString(raw).PutMpint(key.secret);
  }
  w.PutString(std::string_view());  // the comment
  if (seconds != 0) w.PutByte(agent::kConstrainLifetime).PutUint32(seconds);
  Buffer& request = req.Finish();
  assert(request.size() <= kReserve);  // so it never moved
  Buffer answer;
  // Passing true makes Exchange wipe the request on each of its paths, including those that send
  // nothing.
  NEVRIK_TRY(Exchange(&request, true, &answer));
  return agent::ParseAddAnswer(answer);
}

std::string ForeignAgent::Message() const {
  return std::string(ErrAgentForeign.text) + ": uid " + std::to_string(uid) + " listens at " + socket;
}

std::shared_ptr<AgentConn> AgentConnOver(int fd, std::string socket, Duration wait) {
  int flags = fcntl(fd, F_GETFL);
  // SendAll and RecvAll rely on EAGAIN to reach PollUntil; on a blocking socket they could wait
  // past the deadline. The other flags are kept.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_shared<AgentConn>(AgentConn::Private{}, fd, std::move(socket), wait);
}

Result<std::shared_ptr<AgentConn>> DialAgent(const std::string& socket, Duration dial_timeout, Duration wait) {
  const std::string what = "connecting to the agent at " + socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A zero byte inside the path would end it early, and connect would go to a different path from
  // the one named in errors.
  if (socket.empty() || socket.find('\0') != std::string::npos) return SysError(what, ENOENT, socket);
  // An equal size is refused too, which leaves room for the final zero that addr's initialisation
  // put there.
  if (socket.size() >= sizeof addr.sun_path) return SysError(what, ENAMETOOLONG, socket);
  std::memcpy(addr.sun_path, socket.data(), socket.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("making a socket for the agent", errno, socket);
  const auto deadline = Clock::now() + dial_timeout;
  Clock::duration pause = 1ms;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EAGAIN) {
      // The listener's queue is full (Unix sockets say so rather than wait):
      // an agent that is only busy takes us once it accepts again, so try
      // until the time-out.
      auto left = deadline - Clock::now();
      if (left > Clock::duration::zero()) {
        std::this_thread::sleep_for(std::min(pause, left));
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left.
        pause = std::min<Clock::duration>(pause * 2, 50ms);
        continue;
      }
      err = ETIMEDOUT;
    } else if (err == EINPROGRESS || err == EINTR) {
      // The connection attempt goes on by itself after either error, so wait for it to settle;
      // SO_ERROR then tells how it ended.
      int ready = PollUntil(fd, POLLOUT, deadline);
      if (ready > 0) {
        int so = 0;
        socklen_t len = sizeof so;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
        if (so == 0) break;
        err = so;
      } else {
        err = ready == 0 ? ETIMEDOUT : errno;
      }
    }
    ::close(fd);
    return SysError(what, err, socket);
  }
  // Anyone may bind a socket where a careless path lets them; only the
  // kernel's word on who listens tells our agent from theirs.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
    const int err = errno;
    ::close(fd);
    return SysError("asking who runs the agent at " + socket, err == 0 ? EPROTO : err, socket);
  }
  // Compared with the real uid, not the effective one. This must come before the AgentConn is
  // made, since its methods send without asking again.
  if (peer.uid != ::getuid() && peer.uid != 0) {
    ::close(fd);
    return MakeError<ForeignAgent>(socket, peer.uid);
  }
  // The AgentConn owns fd from here on; each failure after the socket was made has closed it
  // itself.
  return std::make_shared<AgentConn>(AgentConn::Private{}, fd, socket, wait);
}

}  // namespace nevrik::ssh
