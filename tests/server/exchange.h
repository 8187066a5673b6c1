// What the test server's own tests need: requests made with libcurl's easy
// interface (so that nothing of nevrik's HTTP transport is under test here),
// and mailboxes that make real statements, passes and ciphertexts.
#ifndef NEVRIK_TESTS_SERVER_EXCHANGE_H_
#define NEVRIK_TESTS_SERVER_EXCHANGE_H_

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "age/age.h"
#include "age/hybrid.h"
#include "json/record.h"
#include "protocol/api.h"
#include "protocol/errors.h"
#include "protocol/namespaces.h"
#include "protocol/pass.h"
#include "protocol/prekey.h"
#include "protocol/signature.h"
#include "protocol/statements.h"
#include "protocol/timestamp.h"
#include "server/server.h"
#include "support/child.h"

namespace nevrik::testserver::testing {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::string> headers;  // "Name: value" of the last answer
  std::string body;
  std::string Header(std::string_view name) const {
    LogEntry e;
    e.headers = headers;
    return e.Header(name);
  }
  // The problem code of a problem answer, "" for anything else.
  std::string Code() const {
    protocol::Problem p;
    if (!json::Unmarshal(body, &p).ok()) return {};
    return p.CodeAt(static_cast<int>(status)).str();
  }
};

// One easy handle: its connections are kept between calls, as a client's.
class Client {
 public:
  explicit Client(std::string ca = {}) : easy_(curl_easy_init()), ca_(std::move(ca)) {}
  ~Client() { curl_easy_cleanup(easy_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // TLS sessions shared with other clients of the same share (resumption).
  void Share(CURLSH* share) { share_ = share; }

  Reply Get(const std::string& url) { return Do("GET", url); }
  Reply Do(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
           const std::optional<std::string>& body = std::nullopt,
           long timeout_ms = nevrik::testing::Bound(std::chrono::seconds(60)).count()) {
    struct {
      const std::string& method;
      const std::string& url;
      const std::vector<std::string>& headers;
      const std::optional<std::string>& body;
      long timeout_ms;
    } c{method, url, headers, body, timeout_ms};
    Reply r;
    // A reset keeps the handle's connections and sessions, and clears what
    // the last call set.
    curl_easy_reset(easy_);
    if (share_ != nullptr) curl_easy_setopt(easy_, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy_, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOBODY, c.method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, c.timeout_ms);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    if (!ca_.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const std::string& h : c.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    if (c.body) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Client::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &r);
    r.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    return r;
  }

 private:
  static size_t OnBody(char* data, size_t, size_t n, void* user) {
    static_cast<Reply*>(user)->body.append(data, n);
    return n;
  }
  static size_t OnHeader(char* data, size_t, size_t n, void* user) {
    auto* r = static_cast<Reply*>(user);
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      r->headers.clear();
    } else if (!line.empty()) {
      r->headers.push_back(line);
    }
    return n;
  }

  CURL* easy_;
  std::string ca_;
  CURLSH* share_ = nullptr;
};

// A mailbox of the tests with its identity key; its prekeys are signed by
// the identity or by a working key.
struct TestBox {
  explicit TestBox(uint8_t seed) : TestBox(protocol::testing::Ed25519Signer(seed)) {}
  explicit TestBox(std::shared_ptr<ssh::Signer> key)
      : signer(std::move(key)), identity(protocol::testing::IdentityFor(signer->public_key())) {}
  std::shared_ptr<ssh::Signer> signer;
  protocol::Identity identity;

  const protocol::Address& address() const { return identity.Address(); }
  std::string text() const { return identity.Address().String(); }

  // A statement with a fresh hybrid recipient, signed by signer (the
  // identity when null) under rank.
  struct Signed {
    std::string statement, signature;
    std::string hash() const { return protocol::StatementHash(AsBytes(statement)); }
  };
  Signed Prekey(uint64_t serial, Time not_after, uint64_t rank = 0, ssh::Signer* by = nullptr,
                std::string recipient = {}) const {
    if (recipient.empty()) {
      Result<age::HybridIdentity> key = age::HybridIdentity::Generate();
      EXPECT_TRUE(key.ok());
      recipient = key->ToRecipient().String();
    }
    protocol::Prekey p{identity.Address(), rank, serial, recipient, not_after};
    std::string statement = p.Statement();
    Result<std::string> sig =
        protocol::Sign(by != nullptr ? *by : *signer, AsBytes(statement), protocol::PrekeyNamespace(address()));
    EXPECT_TRUE(sig.ok());
    return {statement, sig.ok() ? *sig : std::string()};
  }
  std::string RegisterBody(const Signed& s, std::vector<std::string> sender_types = {}) const {
    protocol::RegisterRequest r;
    r.Identity = json::Bytes(AsBytes(identity.Document()));
    r.Prekey = json::Bytes(AsBytes(s.statement));
    r.PrekeySignature = json::Bytes(AsBytes(s.signature));
    r.SenderKeyTypes = std::move(sender_types);
    return json::Marshal(r);
  }
  std::string PrekeyBody(const Signed& s) const {
    protocol::PrekeyRequest r;
    r.Prekey = json::Bytes(AsBytes(s.statement));
    r.PrekeySignature = json::Bytes(AsBytes(s.signature));
    return json::Marshal(r);
  }
  // "Authorization: ..." for server at now, signed by signer (the identity when null).
  std::string Pass(std::string_view server, Time now, ssh::Signer* by = nullptr) const {
    Result<protocol::NewPassResult> p =
        protocol::NewPass(by != nullptr ? *by : *signer, server, now, address());
    EXPECT_TRUE(p.ok()) << p.error().message();
    return "Authorization: " + (p.ok() ? p->authorization : std::string());
  }
};

// The server name of a base URL "http://host:port".
inline std::string NameOf(const std::string& url) { return url.substr(url.find("://") + 3); }

// A ciphertext sealed to the recipient of a prekey statement.
inline std::string Seal(const std::string& statement, std::string_view plaintext) {
  Result<protocol::Prekey> p = protocol::ParsePrekey(statement);
  EXPECT_TRUE(p.ok());
  Result<age::HybridRecipient> r = p->Recipient();
  EXPECT_TRUE(r.ok());
  Result<Buffer> c = age::Encrypt(*r, AsBytes(plaintext));
  EXPECT_TRUE(c.ok());
  return c.ok() ? ToString(*c) : std::string();
}

}  // namespace nevrik::testserver::testing

#endif  // NEVRIK_TESTS_SERVER_EXCHANGE_H_
