// The request path: every request a mailbox makes to its server.
//
//   protocol::MailboxResponse rec;
//   Partial<Answer> a = lookup(m, ctx, Into::Record(&rec), address);
//   if (!a.ok()) return a.error;   // a.value holds the answer when one came
//
// Three layers.  `exchange` builds, bounds and sends one request and turns
// every failure into a TransportError (no usable HTTP answer), an APIError
// (client/errors.h: an answer outside 200..299) or an error naming the
// call.  `call` adds the ended mark and the test of the server's revocation
// claims.  `ownerWith` adds the mailbox's pass and tries once more after the
// server refused it.  Only the server document's read and the long poll use
// exchange directly.
#ifndef NEVRIK_CLIENT_API_H_
#define NEVRIK_CLIENT_API_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "http/headers.h"
#include "http/transport.h"
#include "json/record.h"
#include "protocol/address.h"

namespace nevrik::client {

class Mailbox;

// What came back from the server: its status line and header block.  The
// body is consumed by the exchange (into `out`), never kept here.
struct Answer {
  int status = 0;
  http::Headers headers;
  bool h2 = false;  // it came over HTTP/2
};

// The ciphertext of one message: the bytes of a send, or the target of a
// download (the resumable download builds it).  The exchange bounds either
// by the stall detector.
class Ciphertext {
 public:
  virtual ~Ciphertext() = default;
  // The bytes a send carries; must stay valid until the exchange returns.
  virtual ByteSpan bytes() const = 0;
  // A download answered with 2xx: reads body to its end.  The first error
  // is a failure of reading (the exchange words it as a transport failure);
  // the second is the check of what was read against the listing.
  virtual std::pair<Error, Error> read(const Answer& answer, http::Body& body) = 0;
  // The most a download's answer may carry; 0 when not known.
  virtual uint64_t expected() const { return 0; }
};

// A request's body: nothing, a ciphertext ("application/vnd.age") or a
// record written as JSON ("application/json"; compact, declared member
// order, "<", ">" and "&" escaped).
class Send {
 public:
  static Send None() { return Send(); }
  static Send Cipher(const Ciphertext& c) {
    Send s;
    s.cipher_ = &c;
    return s;
  }
  template <json::Record R>
  static Send Record(const R& r) {
    Send s;
    s.json_ = [&r] { return json::Marshal(r); };
    return s;
  }
  // A record that carries a secret of at most `room` bytes: its text is
  // written into room reserved first, so that no grown copy of it is left
  // behind in freed memory, and the exchange wipes it when done.
  template <json::Record R>
  static Send Secret(const R& r, size_t room) {
    Send s;
    s.json_ = [&r, room] {
      json::Writer w;
      w.Reserve(room + kSecretSlack);
      w.Write(r);
      return w.Take();
    };
    s.secret_ = true;
    return s;
  }

  bool none() const { return cipher_ == nullptr && !json_; }
  const Ciphertext* cipher() const { return cipher_; }
  // The JSON text of a record body; empty function for the other kinds.
  const std::function<std::string()>& json() const { return json_; }
  // The JSON text is wiped once the exchange is done with it.
  bool secret() const { return secret_; }

 private:
  // Room beside a secret for the record's names and punctuation.
  static constexpr size_t kSecretSlack = 256;

  const Ciphertext* cipher_ = nullptr;
  std::function<std::string()> json_;
  bool secret_ = false;
};

// Where a 2xx answer's body goes: dropped, into a ciphertext (a download)
// or into a record read by the protocol's strict JSON reader, which also
// runs the record's own checks.
class Into {
 public:
  static Into None() { return Into(); }
  static Into Cipher(Ciphertext& c) {
    Into i;
    i.cipher_ = &c;
    return i;
  }
  template <json::Record R>
  static Into Record(R* r) {
    Into i;
    i.json_ = [r](std::string_view text) { return json::Unmarshal(text, r); };
    return i;
  }

  bool none() const { return cipher_ == nullptr && !json_; }
  Ciphertext* cipher() const { return cipher_; }
  const std::function<Error(std::string_view)>& json() const { return json_; }

 private:
  Ciphertext* cipher_ = nullptr;
  std::function<Error(std::string_view)> json_;
};

// A request that got no usable HTTP answer.  Its text is call, ": " and
// kind; it unwraps to cause.  A hold takes it as transient.
class TransportError final : public ErrorValue {
 public:
  TransportError(std::string call, std::string kind, Error cause)
      : Call(std::move(call)), Kind(std::move(kind)), Cause(std::move(cause)) {}
  std::string Message() const override { return Call + ": " + Kind; }
  std::vector<Error> Causes() const override { return {Cause}; }

  const std::string Call;  // the method, a blank, the path up to its "?"
  const std::string Kind;  // one of the phrases of noAnswer
  const Error Cause;
};

// The kind of a transport failure, worded: "stopped before an answer came",
// "no answer within the wait", "the server's TLS certificate does not
// verify", "TLS failed", "could not connect", else own_words.
Error noAnswer(std::string_view call, std::string_view own_words, Error cause);

// One request.  headers may be null; names are given in canonical form.
// The answer is returned whenever one came, beside an error too.
Partial<Answer> exchange(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path,
                         const Send& body, const http::Headers* headers, const Into& out);
// exchange unless the mailbox ended in this lock call (its own
// RevokedError comes back, no request is made); the error goes through
// proved, which tests the server's revocation claims.
Partial<Answer> call(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path,
                     const Send& body, const http::Headers* headers, const Into& out);
// A call for the mailbox, with its pass as Authorization; tried once more
// after a refused pass (the kept pass dropped first).  Runs inside a writer
// lock wrapper.
Partial<Answer> ownerWith(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path,
                          const http::Headers* headers, const Send& body, const Into& out);
inline Partial<Answer> owner(Mailbox& m, const Context& ctx, std::string_view method, std::string_view path,
                             const Send& body, const Into& out) {
  return ownerWith(m, ctx, method, path, nullptr, body, out);
}
// GET /v1/<address> with no pass.
Partial<Answer> lookup(Mailbox& m, const Context& ctx, const Into& out, const protocol::Address& address);

// "/v1/", the mailbox's address text and suffix.
std::string mailboxPath(const Mailbox& m, std::string_view suffix);
// "<call>: the response is not the <size> bytes of ciphertext the list gives"
Error notListed(std::string_view call, uint64_t size);
// invalid_pass, pass_expired, certificate_revoked, certificate_superseded.
bool passRefused(std::string_view code);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_API_H_
