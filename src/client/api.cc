#include "client/api.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "client/errors.h"
#include "client/hold.h"
#include "client/known.h"
#include "client/mailbox.h"
#include "client/revocation.h"
#include "client/transport.h"
#include "client/version.h"
#include "client/work.h"
#include "crypto/secure.h"
#include "http/errors.h"
#include "http/window.h"
#include "json/record.h"
#include "protocol/errors.h"
#include "protocol/version.h"

namespace nevrik::client {

namespace {

using namespace std::chrono_literals;

// The stall detector's window without progress, the window for the answer
// once a body went out, and the time limit of a plain call.
constexpr Duration kStallWindow = 60s;
// Read limits of an answer's body: a receipt is small; anything else (a
// problem, a record, a page of the list) at most 16 MiB.
constexpr size_t kSendAnswerLimit = 4096;
constexpr size_t kAnswerLimit = 16 * 1024 * 1024;
constexpr int64_t kMaxRetryAfter = 86400;

// The method, a blank, and the path up to its first "?": no cursor or
// query value reaches an error's words.
std::string callText(std::string_view method, std::string_view path) {
  std::string text(method);
  text += ' ';
  text += path.substr(0, path.find('?'));
  return text;
}

bool success(int status) { return status >= 200 && status <= 299; }

// A download's body: every read of a byte or more is progress.
class Moving final : public http::Body {
 public:
  Moving(std::unique_ptr<http::Body> body, std::shared_ptr<http::Stall> stall)
      : body_(std::move(body)), stall_(std::move(stall)) {}
  Result<size_t> Read(std::span<uint8_t> into) override {
    Result<size_t> n = body_->Read(into);
    if (n.ok() && *n > 0) stall_->Moved();
    return n;
  }

 private:
  std::unique_ptr<http::Body> body_;
  std::shared_ptr<http::Stall> stall_;
};

// Retry-After as whole seconds: digits only, else 0 (an HTTP date among
// them); at most a day.
std::chrono::seconds retryAfter(const http::Headers& headers) {
  std::optional<std::string_view> v = headers.Get("Retry-After");
  if (!v || v->empty()) return 0s;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return 0s;
    // Saturates at the cap: a number too large for 64 bits is capped too.
    if (n <= kMaxRetryAfter) n = n * 10 + (c - '0');
  }
  return std::chrono::seconds(std::min(n, kMaxRetryAfter));
}

Error apiError(const Mailbox& m, const Answer& answer, ByteSpan body, bool with_pass) {
  APIError e;
  e.Status = answer.status;
  e.Version = m.version;
  protocol::Problem problem;
  // Kept only when the problem is one of the code table at the answer's
  // status with its own type: a server's or a proxy's other words never
  // pass for one of ours.
  if (json::Unmarshal(AsText(body), &problem).ok() && !problem.CodeAt(answer.status).empty())
    e.Problem = std::move(problem);
  e.RetryAfter = retryAfter(answer.headers);
  // The server's Date is worth a note on clocks only for a request the
  // server judged by its clock: one that carried a pass.
  if (with_pass) {
    std::optional<std::string_view> date = answer.headers.Get("Date");
    // The three forms of an HTTP date, as a Sunset header is read.
    std::optional<Time> dated = date ? protocol::ParseSunset(*date) : std::nullopt;
    if (dated) {
      Time now = m.now ? m.now->Now() : SystemClock::Shared()->Now();
      e.Dated = *dated;
      e.Read = std::chrono::floor<std::chrono::seconds>(now);
    }
  }
  return MakeError<APIError>(std::move(e));
}

// After a time-out while the caller still waits, the connections the
// request used are suspect: the next request opens fresh ones.
void cutOff(Mailbox& m, const Context& ctx, const std::shared_ptr<http::Transport>& current, const Error& err) {
  if (timedOut(err) && ctx.Err().ok() && m.transport) m.transport->renew(current);
}

// What bounds one exchange; stops its windows on every path out.
struct Bounds {
  std::shared_ptr<http::Stall> stall;
  std::shared_ptr<http::Window> window;  // the held window or the plain limit
  bool held = false;

  Bounds() = default;
  Bounds(const Bounds&) = delete;
  Bounds& operator=(const Bounds&) = delete;
  ~Bounds() {
    if (stall) stall->Stop();
    if (window) window->Stop();
  }

  // The cause a failure is reported under: the held window's, the stall
  // detector's, else the transport's own.
  Error why(const Error& err) const {
    if (held && window->context().Done() && window->context().Cause() == ErrHeldOut()) return ErrHeldOut();
    if (stall) return stall->Why(err);
    return err;
  }
};

// A failure's cause as noAnswer reads it.  A transfer stopped by the end
// of the caller's context returns that context's cause, which tests as
// the canceler's own (a signal's ErrInterrupted): when the context was
// cancelled, not timed out, the cause is that cancellation too, its words
// and identity kept.
Error asStopped(const Context& ctx, Error cause) {
  if (Is(cause, ErrCanceled) || !ctx.Done() || !Is(ctx.Err(), ErrCanceled) || !Is(cause, ctx.Cause())) return cause;
  const std::string words = cause.message();
  return Reworded(words, Join({std::move(cause), Error(ErrCanceled)}));
}

}  // namespace

Error noAnswer(std::string_view call_text, std::string_view own_words, Error cause) {
  std::string_view kind = own_words;
  switch (http::FailureOf(cause)) {
    case http::Failure::kCanceled:
      kind = "stopped before an answer came";
      break;
    case http::Failure::kTimedOut:
      kind = "no answer within the wait";
      break;
    case http::Failure::kCertificate:
      kind = "the server's TLS certificate does not verify";
      break;
    case http::Failure::kTls:
      kind = "TLS failed";
      break;
    case http::Failure::kConnect:
      kind = "could not connect";
      break;
    case http::Failure::kOther:
      break;
  }
  return MakeError<TransportError>(std::string(call_text), std::string(kind), std::move(cause));
}

Partial<Answer> exchange(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path,
                         const Send& body, const http::Headers* headers, const Into& out) {
  Answer answer;
  const std::string call_text = callText(method, path);

  http::Request request;
  request.method = std::string(method);
  // The check of the base and the read of the URL are functions of their
  // text alone, so each thread keeps the last URL that passed both: the
  // follow loop asks for the same list every cycle.  A failure is not kept.
  struct SentURL {
    std::string base, path, url;
  };
  thread_local SentURL sent;
  if (sent.url.empty() || sent.base != m.base || sent.path != path) {
    sent.url.clear();
    if (Result<http::Url> base = checkServerURL(m.base); !base.ok()) return {std::move(answer), base.error()};
    // The URL sent is the one read: its host is the base's, checked above.
    Result<http::Url> url = http::ParseUrl(m.base + std::string(path));
    if (!url.ok()) return {std::move(answer), Wrap(call_text, url.error())};
    sent.base = m.base;
    sent.path = path;
    sent.url = url->String();
  }
  request.url = sent.url;

  std::string json;
  // A secret's text is wiped on every way out of the exchange.
  struct WipeText {
    std::string* text;
    ~WipeText() {
      if (text != nullptr) crypto::Wipe(text->data(), text->size());
    }
  } wipe{body.secret() ? &json : nullptr};
  std::string_view type;
  if (const Ciphertext* c = body.cipher()) {
    request.body = c->bytes();
    type = "application/vnd.age";
  } else if (body.json()) {
    json = body.json()();
    request.body = AsBytes(json);
    type = "application/json";
  }
  if (out.cipher() != nullptr) {
    request.expected = out.cipher()->expected();
    // Read one byte past its size, so that a longer body shows, and so to
    // its end: stopped at the limit, the transfer would be left unfinished
    // and its connection closed under the next request.
    request.answer_limit = std::max<size_t>(request.answer_limit, request.expected + 1);
  }
  if (headers != nullptr) request.headers = *headers;
  request.headers.Set("Nevrik-Version", m.version);
  if (!type.empty()) request.headers.Set("Content-Type", std::string(type));
  const bool with_pass = request.headers.Has("Authorization");
  const bool conditional = request.headers.Has("If-None-Match");

  if (!m.transport) return {std::move(answer), Error::New(call_text + ": the mailbox has no HTTP client")};
  // The round tripper in force now: a time-out renews this one, not a
  // fresh one that another call already put in its place.
  std::shared_ptr<http::Transport> current = m.transport->current();

  // Bounds only on the mailbox's own HTTP client; a client given in the
  // options keeps its own limits.
  Bounds bounds;
  Context bounded = ctx;
  http::Trace trace;
  if (m.stall) {
    std::shared_ptr<http::Timers> timers = m.timers ? m.timers : http::RealTimers();
    if (body.cipher() != nullptr || out.cipher() != nullptr) {
      bounds.stall = http::Stall::Start(ctx, std::move(timers), kStallWindow, ErrStalled(), ErrNoAnswer());
      bounded = bounds.stall->context();
      trace.moved = [s = bounds.stall] { s->Moved(); };
      // The body's end starts the answer phase; an empty body never moves,
      // so its request keeps the window without progress until an answer.
      trace.body_sent = [s = bounds.stall] { s->Answering(); };
    } else if (std::optional<Duration> d = heldFor(ctx)) {
      bounds.window = heldBound(ctx, std::move(timers), *d);
      bounds.held = true;
      bounded = bounds.window->context();
      trace.got_connection = [w = bounds.window](bool) { w->Restart(); };
    } else {
      bounds.window = http::Window::Start(ctx, std::move(timers), kStallWindow, Error(ErrDeadlineExceeded));
      bounded = bounds.window->context();
    }
  }

  // The long poll's own connection hooks run after the exchange's.
  if (std::shared_ptr<const http::Trace> extra = holdTrace(ctx)) {
    trace.got_connection = [own = std::move(trace.got_connection), extra](bool reused) {
      if (own) own(reused);
      if (extra->got_connection) extra->got_connection(reused);
    };
    trace.get_connection = extra->get_connection;
    trace.tls_done = extra->tls_done;
  }

  Result<http::Response> r = current->RoundTrip(bounded, request, trace);
  if (!r.ok()) {
    if (Is(r.error(), http::ErrBadRequest)) return {std::move(answer), Wrap(call_text, r.error())};
    Error cause = bounds.why(r.error());
    cutOff(m, ctx, current, cause);
    return {std::move(answer), noAnswer(call_text, "no answer that is HTTP", asStopped(ctx, std::move(cause)))};
  }

  answer.status = r->status;
  answer.headers = std::move(r->headers);
  answer.h2 = r->version_major == 2;
  m.http2.store(answer.h2, std::memory_order_relaxed);
  if (m.met) m.met->answer(answer.headers);

  // Closed on every path out (before the bounds stop).
  std::unique_ptr<http::Body> answer_body = std::move(r->body);
  const bool download = out.cipher() != nullptr && success(answer.status);
  if (!download) {
    if (bounds.stall) bounds.stall->Answering();
  } else if (bounds.stall) {
    answer_body = std::make_unique<Moving>(std::move(answer_body), bounds.stall);
  }

  if (answer.status == 304) {
    if (conditional) return {std::move(answer), {}};
    return {std::move(answer), Error::New(call_text + ": a 304 to a request that asked no condition")};
  }

  if (download) {
    auto [failed, checked] = out.cipher()->read(answer, *answer_body);
    if (!failed.ok()) {
      Error cause = bounds.stall ? bounds.stall->Why(failed) : failed;
      cutOff(m, ctx, current, cause);
      return {std::move(answer),
              noAnswer(call_text, "an answer whose body could not be read", asStopped(ctx, std::move(cause)))};
    }
    return {std::move(answer), std::move(checked)};
  }

  Buffer data;
  const size_t limit = body.cipher() != nullptr && success(answer.status) ? kSendAnswerLimit : kAnswerLimit;
  if (Error e = http::ReadAll(*answer_body, &data, limit); !e.ok()) {
    Error cause = bounds.why(e);
    cutOff(m, ctx, current, cause);
    return {std::move(answer),
            noAnswer(call_text, "an answer whose body could not be read", asStopped(ctx, std::move(cause)))};
  }

  if (!success(answer.status)) {
    Error e = apiError(m, answer, data, with_pass);
    return {std::move(answer), std::move(e)};
  }
  if (out.json()) {
    if (Error e = out.json()(AsText(data)); !e.ok())
      return {std::move(answer), Wrap(call_text + ": the response is not the JSON expected", e)};
  }
  return {std::move(answer), {}};
}

Partial<Answer> call(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path,
                     const Send& body, const http::Headers* headers, const Into& out) {
  if (!m.ended.ok()) return {Answer{}, m.ended};
  Partial<Answer> a = exchange(m, ctx, method, path, body, headers, out);
  if (!a.error.ok()) a.error = proved(m, ctx, method, path, std::move(a.error));
  return a;
}

Partial<Answer> ownerWith(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path,
                          const http::Headers* headers, const Send& body, const Into& out) {
  const Mailbox::OwnerSteps& steps = m.ownerSteps;
  for (int attempt = 1;; ++attempt) {
    Result<std::string> p = steps.pass ? steps.pass(ctx) : pass(m, ctx);
    if (!p.ok()) return {Answer{}, p.error()};
    http::Headers h = headers != nullptr ? *headers : http::Headers();
    h.Set("Authorization", std::move(*p));
    Partial<Answer> a = call(m, ctx, method, path, body, &h, out);
    const std::string refused = code(a.error);
    if (attempt == 2 || !passRefused(refused)) return a;
    // The server takes passes by another signer: learn which from the own
    // record, so that the next pass is signed by it.
    if (refused == "certificate_superseded") {
      if (Error e = steps.known ? steps.known(ctx) : known(m, ctx); !e.ok()) return {Answer{}, e};
    }
    if (Error e = steps.dropPass ? steps.dropPass() : dropPass(m); !e.ok()) return {Answer{}, e};
  }
}

Partial<Answer> lookup(Mailbox& m, const Context& ctx, const Into& out, const protocol::Address& address) {
  return call(m, ctx, "GET", "/v1/" + address.String(), Send::None(), nullptr, out);
}

std::string mailboxPath(const Mailbox& m, std::string_view suffix) {
  // Every call for the mailbox runs after its identity was loaded.
  NEVRIK_CHECK(m.Address() != nullptr);
  std::string path = "/v1/" + m.Address()->String();
  path += suffix;
  return path;
}

Error notListed(std::string_view call_text, uint64_t size) {
  return Error::New(std::string(call_text) + ": the response is not the " + std::to_string(size) +
                    " bytes of ciphertext the list gives");
}

bool passRefused(std::string_view problem_code) {
  return problem_code == "invalid_pass" || problem_code == "pass_expired" ||
         problem_code == "certificate_revoked" || problem_code == "certificate_superseded";
}

}  // namespace nevrik::client
