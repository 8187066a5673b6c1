// The test server a suite shares: started once for the suite and stopped
// after it; and the mailboxes the suites set up at it, either one with a
// test identity whose owner steps are stubbed, or the two keyed mailboxes
// A and B on the server's own fake clock.
#ifndef NEVRIK_TESTS_CLIENT_SERVED_TESTING_H_
#define NEVRIK_TESTS_CLIENT_SERVED_TESTING_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client/mailbox.h"
#include "client/transport.h"
#include "http/curl.h"
#include "keys_testing.h"
#include "server/server.h"

namespace nevrik::client::testing {

// A new mailbox in dir at the server base, with identity loaded and the
// owner steps stubbed (a fixed pass; dropping it and the own-record check
// do nothing), on the real transport.  The server document counts as read,
// so that request logs hold only what a test asks for.  A child opens the
// same again from the directory, the URL and the identity.
inline std::unique_ptr<Mailbox> MailboxAtServer(const std::string& dir, const std::string& base,
                                                const protocol::Identity& identity,
                                                std::shared_ptr<const Clock> now = nullptr) {
  Options o;
  o.Base = base;
  o.Now = std::move(now);
  std::unique_ptr<Mailbox> m = MustMailbox(dir, o);
  m->setIdentityForTest(identity);
  m->transport = std::make_shared<ClientTransport>(std::make_shared<http::CurlTransport>(http::Settings{}));
  m->ownerSteps.pass = [](const Context&) -> Result<std::string> { return std::string("test pass"); };
  m->ownerSteps.dropPass = [] { return Error(); };
  m->ownerSteps.known = [](const Context&) { return Error(); };
  m->met->markRead();
  return m;
}

// The suite's server; Clocked puts it on clock_, a fake clock the suite's
// mailboxes share (set to KeysEpoch when the suite starts).
template <bool Clocked>
class ServedSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testserver::Options o;
    if constexpr (Clocked) o.clock = clock_ = std::make_shared<FakeClock>(KeysEpoch());
    server_ = new testserver::Server(o);
    ASSERT_TRUE(server_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A new mailbox in dir at the suite's server (MailboxAtServer).
  static std::unique_ptr<Mailbox> MailboxAt(const std::string& dir, const protocol::Identity& identity,
                                            std::shared_ptr<const Clock> now = nullptr) {
    return MailboxAtServer(dir, server_->http_url(), identity, std::move(now));
  }

  static inline testserver::Server* server_ = nullptr;
  static inline std::shared_ptr<FakeClock> clock_;
};

// A and B, keyed mailboxes at the suite's server on its clock.
class TwoMailboxes : public ServedSuite<true> {
 protected:
  // The server's state and faults forgotten, the clock back at KeysEpoch,
  // and A and B reopened at the server; neither has a prekey yet.
  void ResetPair() {
    server_->ResetState();
    server_->ClearFaults();
    clock_->Set(KeysEpoch());
    for (KeyedMailbox* k : {&a, &b}) {
      k->clock = clock_;
      k->Reopen(server_->http_url());
    }
  }

  KeyedMailbox a, b;
};

}  // namespace nevrik::client::testing

#endif  // NEVRIK_TESTS_CLIENT_SERVED_TESTING_H_
