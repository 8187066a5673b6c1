// The set-up of the benchmarks that run nevrik processes against the test
// server: mailboxes A and B, made by the program (nevrik init) in homes of
// their own, at one server that queues any number of messages.  A step of
// the set-up that fails aborts the program: there is no test to report it
// to, and no figure to trust.
#ifndef NEVRIK_BENCH_CMD_NEVRIK_MAILBOXES_BENCH_H_
#define NEVRIK_BENCH_CMD_NEVRIK_MAILBOXES_BENCH_H_

#include <cstdlib>
#include <memory>

#include "client/mailbox.h"
#include "client/senders.h"
#include "server/server.h"
#include "support/e2e.h"

namespace nevrik::cmd::bench {

namespace e2e = testing::e2e;

struct Mailboxes {
  Mailboxes() {
    testserver::Settings s = w.server().GetSettings();
    s.max_messages = 1u << 30;
    w.server().SetSettings(s);
  }

  // B allows A; A's mailbox, open.
  std::unique_ptr<client::Mailbox> Allow() {
    std::unique_ptr<client::Mailbox> am = a.Open();
    std::unique_ptr<client::Mailbox> bm = b.Open();
    if (am == nullptr || bm == nullptr || !client::addTo(*bm, "allowed", *am->Address()).ok()) std::abort();
    return am;
  }

  e2e::World w;
  e2e::Box a = e2e::MakeMailbox(w, "a");
  e2e::Box b = e2e::MakeMailbox(w, "b");
};

}  // namespace nevrik::cmd::bench

#endif  // NEVRIK_BENCH_CMD_NEVRIK_MAILBOXES_BENCH_H_
