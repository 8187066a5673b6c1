#include "http/curl.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "http/errors.h"
#include "http/url.h"

namespace nevrik::http {
namespace {

// Unread answer bytes held before the transfer is paused.
constexpr size_t kBufferCap = 64 * 1024;
// The most libcurl takes from a big request body at a time (its default is
// 64 KiB): a 16 MiB message goes out in 64 sends, not 256 with a wait on
// the socket between each.
constexpr size_t kBigBodyChunk = 256 * 1024;
// The most libcurl reads from the connection at a time for an answer
// expected to be large (its default is 16 KiB): a 16 MiB download comes
// in 64 reads and write callbacks, not 1,024.  Each transfer allocates
// its own buffer of this size and frees it when done; a small answer keeps
// the default.
constexpr size_t kBigAnswerChunk = 256 * 1024;

thread_local bool warming_up = false;

// Once per process, on whichever thread comes first: the warm-up's or the
// first request's, which waits while the other runs it.  A set-up that
// failed on the warm-up's thread is done again on the request's, where a
// libcurl that cannot be loaded ends the program as it did before there
// was a warm-up.
void GlobalInit() {
  static std::once_flag once;
  static CURLcode done = CURLE_OK;
  std::call_once(once, [] { done = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (done != CURLE_OK && !warming_up) curl_global_init(CURL_GLOBAL_DEFAULT);
}

// Lets a cancellation on another thread wake the loop, and never touches a
// multi handle that is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Set(CURLM* m) {
    std::lock_guard lock(mu);
    multi = m;
  }
};

// What a TLS connection keeps beside its SSL_CTX (one per connection in
// libcurl): the cache and name for sessions, and the hook of the request
// that opened it.
struct TlsHooks {
  std::function<void(const TlsState&)> tls_done;
};

struct ConnRecord {
  std::shared_ptr<SessionCache> cache;
  std::string name;
  std::weak_ptr<TlsHooks> hooks;
  bool named = false;  // name is a host name, which the server's handshake sends as SNI
  bool started = false;
  bool done = false;
  bool offered = false;
};

void FreeRecord(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* record = static_cast<ConnRecord*>(ptr);
  if (record == nullptr) return;
  // A handshake that offered a session and never completed: the session may
  // be what broke it, so it is not offered again.
  if (record->offered && !record->done && record->cache) record->cache->Put(record->name, nullptr);
  delete record;
}

int RecordIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeRecord);
  return index;
}

ConnRecord* RecordOf(const SSL* ssl) {
  return static_cast<ConnRecord*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), RecordIndex()));
}

void InfoCallback(const SSL* ssl, int where, int) {
  ConnRecord* record = RecordOf(ssl);
  if (record == nullptr) return;
  // OpenSSL reports the start and end of post-handshake messages (tickets,
  // key updates) as handshakes too: only the first counts.
  if ((where & SSL_CB_HANDSHAKE_START) && !record->started) {
    record->started = true;
    // A handshake with a name other than the request's (a TLS proxy's) is
    // not the server's: it neither takes nor gives sessions, nor reports.
    // Nor is one without a name when the server has one: libcurl sends
    // none to a proxy given by its address.
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr ? !EqualFold(sni, record->name) : record->named) {
      record->cache.reset();
      record->hooks.reset();
      return;
    }
    if (record->cache) {
      SessionPtr offer = record->cache->Get(record->name);
      if (offer) {
        SessionPtr copy(SSL_SESSION_dup(offer.get()));
        if (copy && SSL_SESSION_set_max_early_data(copy.get(), 0) == 1 &&
            SSL_set_session(const_cast<SSL*>(ssl), copy.get()) == 1)
          record->offered = true;
      }
    }
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) && record->started && !record->done) {
    record->done = true;
    auto hooks = record->hooks.lock();
    record->hooks.reset();
    if (hooks && hooks->tls_done) {
      TlsState state;
      state.resumed = SSL_session_reused(ssl) == 1;
      state.verify_result = SSL_get_verify_result(ssl);
      state.verified_chain = SSL_get0_verified_chain(ssl);
      state.peer_chain = SSL_get_peer_cert_chain(ssl);
      state.leaf = SSL_get0_peer_certificate(ssl);
      const unsigned char* alpn = nullptr;
      unsigned alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      if (alpn) state.alpn = std::string_view(reinterpret_cast<const char*>(alpn), alpn_len);
      hooks->tls_done(state);
    }
  }
}

int NewSessionCallback(SSL* ssl, SSL_SESSION* session) {
  ConnRecord* record = RecordOf(ssl);
  if (record && record->cache) record->cache->Put(record->name, session);
  return 0;  // the cache took its own reference
}

bool HasForbidden(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

struct CurlTransport::Core {
  explicit Core(std::shared_ptr<const Settings> s) : settings(std::move(s)), waker(std::make_shared<Waker>()) {}
  ~Core() {
    DropMulti();
    if (spare) curl_easy_cleanup(spare);
  }

  // Under mu.
  void DropMulti() {
    if (multi == nullptr) return;
    waker->Set(nullptr);
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  const std::shared_ptr<const Settings> settings;
  const std::shared_ptr<Waker> waker;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  bool close_idle = false;
  CURLM* multi = nullptr;
  CURL* spare = nullptr;  // the last request's handle, reset, for the next
};

namespace {

using Core = CurlTransport::Core;

class Transfer {
 public:
  Transfer(std::shared_ptr<Core> core, const Context& ctx, const Trace& trace)
      : core_(std::move(core)), ctx_(ctx), trace_(trace), hooks_(std::make_shared<TlsHooks>()) {
    hooks_->tls_done = trace_.tls_done;
    errbuf_[0] = '\0';
  }
  ~Transfer() { Finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Error Setup(const Request& request, const Url& url);
  Error AwaitHeaders();
  Result<size_t> Read(std::span<uint8_t> into);

  HeaderCollector& collector() { return collector_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int OnSockopt(void* self, curl_socket_t fd, curlsocktype purpose);
  static int OnPrereq(void* self, char*, char*, int, int);
  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* self);

  // Runs the multi handle until ready() holds, the transfer ends, or the
  // context is cancelled (then the cause).
  template <class Ready>
  Error Drive(Ready ready);
  Error Outcome() const;
  void Finish();

  std::shared_ptr<Core> core_;
  Context ctx_;
  Trace trace_;
  std::shared_ptr<TlsHooks> hooks_;
  CallbackHandle on_done_;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* fields_ = nullptr;
  std::string url_;
  std::string name_;
  bool named_ = false;  // name_ is a host name, not an address
  char errbuf_[CURL_ERROR_SIZE];

  ByteSpan body_;
  size_t body_off_ = 0;
  bool rewind_refused_ = false;
  curl_off_t last_ul_ = 0;

  HeaderCollector collector_;
  Error refused_;  // a callback's own refusal, which ended the transfer

  std::string buf_;
  size_t buf_off_ = 0;
  bool paused_ = false;
  size_t delivered_ = 0;
  size_t limit_ = 0;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;

  // Connection events: one get_connection per attempt, then got_connection.
  int prereqs_ = 0;
  bool get_pending_ = true;
  bool new_socket_ = false;
};

Error Transfer::Setup(const Request& request, const Url& url) {
  const Settings& s = *core_->settings;
  url_ = url.String();
  name_ = url.host;
  named_ = url.host_kind == HostKind::kName;
  body_ = request.body;
  limit_ = request.answer_limit;

  if (!IsToken(request.method)) return WithWords(ErrBadRequest, "the method is not a token");
  for (const auto& [name, value] : request.headers.fields()) {
    if (!IsToken(name)) return WithWords(ErrBadRequest, "a field name is not a token");
    if (HasForbidden(value)) return WithWords(ErrBadRequest, "a field value holds CR, LF or NUL");
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding"))
      return WithWords(ErrBadRequest, "the transport sets Host and the body's framing itself");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(fields_, line.c_str());
    if (next == nullptr) return WithWords(ErrBadRequest, "out of memory");
    fields_ = next;
  }
  // curl would add these; an empty value removes them.
  for (const char* removed : {"Expect:", "Accept:"}) {
    std::string_view name(removed, std::strlen(removed) - 1);
    if (request.headers.Has(name)) continue;
    curl_slist* next = curl_slist_append(fields_, removed);
    if (next == nullptr) return WithWords(ErrBadRequest, "out of memory");
    fields_ = next;
  }

  {
    std::lock_guard lock(core_->mu);
    std::swap(easy_, core_->spare);
  }
  if (easy_ == nullptr) easy_ = curl_easy_init();
  if (easy_ == nullptr) return WithWords(ErrBadRequest, "libcurl could not make a handle");
  CURL* e = easy_;
  bool ok = true;
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url_.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout.count()));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, s.idle_timeout.count()));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, fields_));
  if (!s.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(s.ca_pem.data()), s.ca_pem.size(), CURL_BLOB_COPY};
    set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
    set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
  }
  if (IsLoopbackHost(url)) set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));

  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, this));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSockopt));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, this));
  if (url.scheme == "https") {
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslCtx));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this));
  }

  const std::string& m = request.method;
  bool upload = !body_.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (m != "GET" || upload) {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
  }
  if (upload) {
    set(curl_easy_setopt(e, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.size())));
    if (body_.size() > kBigBodyChunk) set(curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBigBodyChunk)));
    set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead));
    set(curl_easy_setopt(e, CURLOPT_READDATA, this));
    set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek));
    set(curl_easy_setopt(e, CURLOPT_SEEKDATA, this));
  }
  if (request.expected > kBigAnswerChunk) {
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kBigAnswerChunk)));
  }
  if (!ok) return WithWords(ErrBadRequest, "libcurl refused a setting");
  return {};
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (Error e = t->collector_.Line(std::string_view(data, len)); !e.ok()) {
    t->refused_ = e;
    return 0;
  }
  return len;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  size_t buffered = t->buf_.size() - t->buf_off_;
  if (buffered >= kBufferCap || t->delivered_ + buffered >= t->limit_) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->buf_off_ > 0 && t->buf_off_ >= t->buf_.size() / 2) {
    t->buf_.erase(0, t->buf_off_);
    t->buf_off_ = 0;
  }
  t->buf_.append(data, len);
  if (len > 0 && t->trace_.moved) t->trace_.moved();
  return len;
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = std::min(size * n, t->body_.size() - t->body_off_);
  if (len > 0) {
    std::memcpy(data, t->body_.data() + t->body_off_, len);
    t->body_off_ += len;
    if (t->trace_.moved) t->trace_.moved();
    if (t->body_off_ == t->body_.size() && t->trace_.body_sent) t->trace_.body_sent();
  }
  return len;
}

int Transfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  // libcurl rewinds to send the body again on another connection (a kept
  // connection that died under the request).  A body read even in part may
  // have reached the server, so it is never sent twice.
  if (origin == SEEK_SET && offset == 0 && t->body_off_ == 0) return CURL_SEEKFUNC_OK;
  t->rewind_refused_ = true;
  return CURL_SEEKFUNC_FAIL;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  if (ulnow > t->last_ul_) {
    t->last_ul_ = ulnow;
    if (t->trace_.moved) t->trace_.moved();
  }
  return 0;
}

curl_socket_t Transfer::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(self);
  if (t->prereqs_ > 0 && !t->get_pending_) {
    t->get_pending_ = true;
    if (t->trace_.get_connection) t->trace_.get_connection();
  }
  t->new_socket_ = true;
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int Transfer::OnSockopt(void* self, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  KeepAlive ka;
  if (t->core_->settings->keep_alive) ka = t->core_->settings->keep_alive();
  int on = ka.enabled ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return CURL_SOCKOPT_ERROR;
  if (ka.enabled) {
    int idle = static_cast<int>(std::clamp<int64_t>(ka.idle.count(), 1, 32767));
    int interval = static_cast<int>(std::clamp<int64_t>(ka.interval.count(), 1, 32767));
    int count = std::clamp(ka.count, 1, 127);
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
      return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

int Transfer::OnPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  if (t->prereqs_ > 0 && !t->get_pending_ && t->trace_.get_connection) t->trace_.get_connection();
  t->prereqs_++;
  bool reused = !t->new_socket_;
  t->new_socket_ = false;
  t->get_pending_ = false;
  if (t->trace_.got_connection) t->trace_.got_connection(reused);
  return CURL_PREREQFUNC_OK;
}

CURLcode Transfer::OnSslCtx(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* record = new ConnRecord{t->core_->settings->sessions, t->name_, t->hooks_, t->named_};
  if (SSL_CTX_set_ex_data(ctx, RecordIndex(), record) != 1) {
    delete record;
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(ctx, &InfoCallback);
  if (record->cache) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &NewSessionCallback);
  }
  return CURLE_OK;
}

template <class Ready>
Error Transfer::Drive(Ready ready) {
  CURLM* multi = core_->multi;
  for (;;) {
    if (ready() || done_) return {};
    if (ctx_.Done()) return ctx_.Cause();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return MakeError<TransferError>(CURLE_FAILED_INIT, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return {};
    if (ctx_.Done()) return ctx_.Cause();
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return MakeError<TransferError>(CURLE_FAILED_INIT, curl_multi_strerror(mc));
  }
}

Error Transfer::Outcome() const {
  if (!refused_.ok()) return refused_;
  if (result_ == CURLE_OK) return {};
  if (rewind_refused_)
    return MakeError<TransferError>(
        result_, "the connection closed under the request after its body went out; the body is not sent twice");
  return MakeError<TransferError>(result_, errbuf_[0] ? std::string(errbuf_) : std::string());
}

Error Transfer::AwaitHeaders() {
  CURLM* multi = core_->multi;
  std::shared_ptr<Waker> waker = core_->waker;
  on_done_ = ctx_.OnDone([waker] { waker->Wake(); });
  if (ctx_.Done()) return ctx_.Cause();
  if (trace_.get_connection) trace_.get_connection();
  if (curl_multi_add_handle(multi, easy_) != CURLM_OK)
    return MakeError<TransferError>(CURLE_FAILED_INIT, "libcurl did not take the request");
  added_ = true;
  if (Error e = Drive([this] { return collector_.complete(); }); !e.ok()) return e;
  if (collector_.complete()) return {};
  if (Error e = Outcome(); !e.ok()) return e;
  return MakeError<TransferError>(CURLE_GOT_NOTHING, "the transfer ended without an answer");
}

Result<size_t> Transfer::Read(std::span<uint8_t> into) {
  for (;;) {
    if (delivered_ >= limit_ || into.empty()) return size_t{0};
    size_t avail = buf_.size() - buf_off_;
    if (avail > 0) {
      size_t n = std::min({avail, into.size(), limit_ - delivered_});
      std::memcpy(into.data(), buf_.data() + buf_off_, n);
      buf_off_ += n;
      delivered_ += n;
      if (buf_off_ == buf_.size()) {
        buf_.clear();
        buf_off_ = 0;
      }
      if (paused_ && buf_.empty() && delivered_ < limit_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      return n;
    }
    if (done_) {
      if (Error e = Outcome(); !e.ok()) return e;
      return size_t{0};
    }
    if (Error e = Drive([this] { return buf_.size() > buf_off_; }); !e.ok()) return e;
  }
}

void Transfer::Finish() {
  on_done_.Stop();
  if (easy_ && added_) curl_multi_remove_handle(core_->multi, easy_);
  curl_slist_free_all(fields_);
  fields_ = nullptr;
  if (core_) {
    if (easy_) curl_easy_reset(easy_);
    std::lock_guard lock(core_->mu);
    if (easy_ && core_->spare == nullptr) {
      core_->spare = easy_;
    } else if (easy_) {
      curl_easy_cleanup(easy_);
    }
    easy_ = nullptr;
    core_->busy = false;
    if (core_->close_idle) {
      core_->close_idle = false;
      core_->DropMulti();
    }
    core_->cv.notify_one();
    core_.reset();
  }
}

class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<uint8_t> into) override { return t_->Read(into); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

CurlTransport::CurlTransport(Settings settings)
    : settings_(std::make_shared<const Settings>(std::move(settings))), core_(std::make_shared<Core>(settings_)) {}

CurlTransport::~CurlTransport() = default;

std::shared_ptr<Transport> CurlTransport::Copy() const {
  return std::make_shared<CurlTransport>(*settings_);
}

void CurlTransport::CloseIdleConnections() {
  std::lock_guard lock(core_->mu);
  if (core_->busy) {
    core_->close_idle = true;
  } else {
    core_->DropMulti();
  }
}

bool WarmingUp() { return warming_up; }

CurlWarmUp::CurlWarmUp() {
  // Blocked here for the thread to inherit: a signal is the signal
  // watcher's, and the loader's system calls are not to see EINTR.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    thread_ = std::thread([] {
      warming_up = true;
      GlobalInit();
    });
  } catch (const std::system_error&) {
    // No thread (ulimit -u): the first request does the set-up itself.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

CurlWarmUp::~CurlWarmUp() {
  if (thread_.joinable()) thread_.join();
}

Result<Response> CurlTransport::RoundTrip(const Context& ctx, const Request& request, const Trace& trace) {
  // At the first request (or ahead of it, on a CurlWarmUp's thread), not
  // when the transport is made: every command opens a mailbox and so makes
  // one, and one that reads only local files neither loads libcurl nor
  // starts it.  Nothing else calls libcurl before.
  GlobalInit();
  Result<Url> url = ParseUrl(request.url);
  if (!url.ok()) return url.error();
  if (url->scheme != "http" && url->scheme != "https")
    return WithWords(ErrBadRequest, "the scheme is neither http nor https");

  {
    // One request at a time: wait for the one in flight, waking now and
    // then to see a cancellation.
    std::unique_lock lock(core_->mu);
    while (core_->busy) {
      if (ctx.Done()) return ctx.Cause();
      core_->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (core_->multi == nullptr) {
      core_->multi = curl_multi_init();
      if (core_->multi == nullptr) return WithWords(ErrBadRequest, "libcurl could not make a multi handle");
      core_->waker->Set(core_->multi);
    }
    core_->busy = true;
  }
  auto transfer = std::make_unique<Transfer>(core_, ctx, trace);
  if (Error e = transfer->Setup(request, *url); !e.ok()) return e;
  if (Error e = transfer->AwaitHeaders(); !e.ok()) return e;

  Response response;
  response.status = transfer->collector().status();
  response.version_major = transfer->collector().version_major();
  response.version_minor = transfer->collector().version_minor();
  response.headers = transfer->collector().TakeHeaders();
  response.body = std::make_unique<CurlBody>(std::move(transfer));
  return response;
}

}  // namespace nevrik::http
