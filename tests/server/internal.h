// The pieces of the test server behind server.h: the request and answer as
// the mailbox logic sees them (no HTTP library in sight), the in-memory
// mailbox state with its routes, the test PKI and the fault table.
#ifndef NEVRIK_TESTS_SERVER_INTERNAL_H_
#define NEVRIK_TESTS_SERVER_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "crypto/hash.h"
#include "protocol/acl.h"
#include "protocol/address.h"
#include "protocol/identity.h"
#include "protocol/signer.h"
#include "protocol/version.h"
#include "server/server.h"

namespace nevrik::testserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header by name, compared without case; "" without.
std::string_view HeaderValue(const Headers& headers, std::string_view name);
bool EqualFold(std::string_view a, std::string_view b);

// Asks that the whole pages of a big fresh buffer be faulted in 2 MiB at a
// time: a 16 MiB body otherwise takes 4,096 page faults, which cost more
// than its copy.  Only a hint; a buffer under 4 MiB is left as it is.
void AdviseHugePages(const void* p, size_t n);

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before the first "?"
  std::string query;   // after it
  Headers headers;
  std::string body;
  crypto::Digest256 body_sha256{};  // of body: a posted message's id
  Time now;  // the server's clock for this request
  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct Answer {
  int status = 200;
  std::string content_type;  // "" without a body
  Headers headers;
  std::string body;
  std::string problem;  // the code when it is a problem answer, for the log
};

// The route name of a method and path (server.h's kRoute...), "" for none.
std::string RouteOf(std::string_view method, std::string_view path);
bool KnownRoute(std::string_view route);

// The problem answer of a code of the code table; extra members are JSON
// member text ("\"name\":value,...") added at the end of the object.
Answer ProblemAnswer(std::string_view code, std::string_view detail, std::string_view extra = {});
// The same problem object's text with more members, as a fault scripts it.
std::string WithMembers(std::string body, std::string_view object_text);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(Time t);

// Every mailbox the server holds, under one mutex.  Handle may block: a
// long poll waits on the state's condition variable until the list moves,
// its wait ends or Stop.
class Mailboxes {
 public:
  Mailboxes();
  // A posted message's body is moved out of the request into the queue.
  Answer Handle(Request& request);

  void Stop();
  void Reset();
  void SetSettings(Settings s);
  Settings GetSettings() const;
  void SetDocument(protocol::ServerDocument d);
  protocol::ServerDocument Document() const;
  void AddAdoptKey(std::string key, std::string account);
  MailboxState State(std::string_view address) const;

  struct Message {
    std::string id;  // lower-case hex SHA-256 of the data
    std::string data;
    Time received;
    uint64_t seq = 0;
  };
  struct Box {
    explicit Box(protocol::Identity id) : identity(std::move(id)) {}
    protocol::Identity identity;
    std::string prekey;  // the statement, as sent
    std::string prekey_signature;
    std::string prekey_hash;
    std::vector<std::string> sender_key_types;
    protocol::Signer signer;  // of the prekey
    uint64_t rank = 0;
    uint64_t serial = 0;
    Time prekey_not_after{};
    std::set<std::string> earlier_hashes;
    std::vector<Message> messages;  // in arrival order
    uint64_t next_seq = 1;
    uint64_t generation = 1;  // moves with every change of the list
    std::optional<protocol::ACL> acl;
    std::string account;
  };
  struct Revoked {
    std::string identity;  // the document
    std::string revocation_signature;
    std::string revoked_certificates;
    std::string revoked_certificates_signature;
    uint64_t through = 0;
  };

 private:
  // Route handlers, all under mu_ (the long poll drops it while it waits).
  Answer Register(const Request& r, const protocol::Address& a);
  Answer PutPrekey(const Request& r, const protocol::Address& a);
  Answer GetMailbox(const protocol::Address& a);
  Answer GetRevocation(const protocol::Address& a);
  Answer PutRevocation(const Request& r, const protocol::Address& a);
  Answer List(const Request& r, const protocol::Address& a, std::unique_lock<std::mutex>& lock);
  Answer Fetch(const Request& r, const protocol::Address& a, std::string_view id);
  Answer Delete(const Request& r, const protocol::Address& a, std::string_view id);
  Answer Post(Request& r, const protocol::Address& a);
  Answer GetACL(const Request& r, const protocol::Address& a);
  Answer PutACL(const Request& r, const protocol::Address& a);
  Answer Adopt(const Request& r, const protocol::Address& a);
  Answer Leave(const Request& r, const protocol::Address& a);

  // The refusal of a request that acts for mailbox a, or none; *box is its box.
  std::optional<Answer> Owner(const Request& r, const protocol::Address& a, Box** box);
  // The pass of the request, for who, verified against identity.
  std::optional<Answer> CheckPass(const Request& r, const protocol::Address& who, const protocol::Identity& identity,
                                  protocol::Signer* signer) const;
  // Whether a pass by signer is taken for box.
  std::optional<Answer> CheckSigner(const Box& box, const protocol::Signer& signer) const;
  struct Statement {
    std::string statement, signature;
    protocol::Signer signer;
    uint64_t rank = 0, serial = 0;
    std::string key;
    Time not_after{};
  };
  // A prekey statement for identity, verified at now, with its limits.
  std::optional<Answer> CheckStatement(const protocol::Identity& identity, std::string statement,
                                       std::string signature, Time now, Statement* out) const;
  std::optional<Answer> RevokedAnswer(const protocol::Address& a) const;
  std::string RecordJSON(const Revoked& rev) const;
  uint64_t Through(const protocol::Address& a) const;
  std::string ETag(const Box& box) const;
  Answer ListPage(const Box& box, std::string_view cursor, Time now) const;
  std::string MailboxJSON(const Box& box, const protocol::Address& a) const;

  mutable std::mutex mu_;
  std::condition_variable moved_;  // the list of some mailbox changed, or Stop
  bool stopping_ = false;
  Settings settings_;
  protocol::ServerDocument document_;
  std::map<protocol::Address, Box> boxes_;
  std::map<protocol::Address, Revoked> revoked_;
  std::set<std::string> seen_keys_;  // every prekey recipient ever registered
  std::map<std::string, std::string> adopt_keys_;
};

// The test CA and its leaves, as PEM.
struct Leaves {
  std::string ca_cert;
  std::string good_cert, good_key;
  std::string wrong_cert, wrong_key;
  std::string expired_cert, expired_key;
};
// A fresh P-256 CA, a leaf for 127.0.0.1, ::1 and localhost, one for
// another name and an expired one, all made now by the system clock.
Result<Leaves> MakeLeaves();

// The live faults, first added first.
class Faults {
 public:
  Error Add(Fault f);
  void Clear();
  // Takes one use of the first fault for route; none when none is live.
  std::optional<Fault> Take(std::string_view route);

  // Holds: Wait blocks until Release(name) after it began, or Stop.
  // Returns false when it ended by Stop.
  bool Wait(const std::string& name, const std::atomic<bool>* gone = nullptr);
  void Release(std::string_view name);
  // Whether an exchange is held under name, waiting up to timeout for one.
  bool WaitHeld(std::string_view name, std::chrono::milliseconds timeout);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<Fault> faults_;
  std::map<std::string, uint64_t, std::less<>> releases_;  // how often each name was released
  std::map<std::string, uint64_t, std::less<>> holding_;   // exchanges held now, by name
  bool stopping_ = false;
};

}  // namespace nevrik::testserver

#endif  // NEVRIK_TESTS_SERVER_INTERNAL_H_
