// The set-up of the client benchmarks that make requests: the in-process
// test server on a fake clock at KeysEpoch, and keyed mailboxes reopened
// at it on that clock.  A step of the set-up that fails aborts the
// program: there is no test to report it to, and no figure to trust.
#ifndef NEVRIK_BENCH_CLIENT_SERVED_BENCH_H_
#define NEVRIK_BENCH_CLIENT_SERVED_BENCH_H_

#include <cstdlib>
#include <memory>

#include "client/keys_testing.h"
#include "server/server.h"

namespace nevrik::client::bench {

struct Served {
  Served() {
    testserver::Options o;
    o.clock = clock;
    server = std::make_unique<testserver::Server>(o);
    if (!server->Start().ok()) std::abort();
  }

  // k at the server, on its clock.
  void Reopen(testing::KeyedMailbox& k) {
    k.clock = clock;
    k.Reopen(server->http_url());
  }
  // k at the server with its identity-signed statement of serial 1 made
  // and registered.
  void Register(testing::KeyedMailbox& k) {
    Reopen(k);
    if (!k.Publish(1, false).ok() || !k.Register(1).ok()) std::abort();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(testing::KeysEpoch());
  std::unique_ptr<testserver::Server> server;
};

}  // namespace nevrik::client::bench

#endif  // NEVRIK_BENCH_CLIENT_SERVED_BENCH_H_
