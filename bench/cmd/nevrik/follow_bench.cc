// How soon `nevrik recv --follow` prints what another process sends: the
// time from a `nevrik send` process that exited 0 to recv's "message" line
// for that message, for a message every 2 s, every 15 s, and a burst sent
// back to back (arguments: the gap in ms, the count).  Beside it, the
// floor measured in the same run: one loopback GET (the server document)
// and one receive pass of one message, through the library on an open
// mailbox.
// Counters p50_ms, p90_ms and max_ms on each; the goal is a p50 within 2x
// of the floor's and every message printed within 2 s.  A line can come
// before the send process is reaped, so a latency may be at or below 0.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/api.h"
#include "client/lock.h"
#include "client/mailbox.h"
#include "client/recv.h"
#include "client/send.h"
#include "client/senders.h"
#include "support/e2e.h"
#include "mailboxes_bench.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;
using Clock = std::chrono::steady_clock;

struct Peers : bench::Mailboxes {
  Peers() { (void)Allow(); }
};

Peers& ThePeers() {
  static Peers p;
  return p;
}

// The "id" member of a line, "" without one.
std::string IdOf(std::string_view line) {
  constexpr std::string_view kKey = "\"id\":\"";
  const size_t at = line.find(kKey);
  if (at == std::string_view::npos) return "";
  const size_t from = at + kKey.size();
  const size_t to = line.find('"', from);
  return to == std::string_view::npos ? "" : std::string(line.substr(from, to - from));
}

// The p-th fraction of the sorted values.
double At(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

void Report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = At(ms, 0.5);
  state.counters["p90_ms"] = At(ms, 0.9);
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
  state.counters["messages"] = static_cast<double>(ms.size());
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// recv's standard output watched: when each message line was first seen.
class Printed {
 public:
  explicit Printed(const e2e::Process& p) : p_(p), thread_([this] { Watch(); }) {}
  ~Printed() {
    stop_ = true;
    thread_.join();
  }
  // When the line of id was seen, waiting up to timeout for it.
  std::optional<Clock::time_point> Await(const std::string& id, Clock::duration timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (auto it = seen_.find(id); it != seen_.end()) return it->second;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  void Watch() {
    size_t done = 0;  // bytes of whole lines already read
    while (!stop_) {
      const std::string text = p_.Out();
      const Clock::time_point now = Clock::now();
      for (size_t end; (end = text.find('\n', done)) != std::string::npos; done = end + 1) {
        std::string_view line(text.data() + done, end - done);
        if (line.find("\"type\":\"message\"") == std::string_view::npos) continue;
        std::lock_guard<std::mutex> l(mu_);
        seen_.emplace(IdOf(line), now);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  const e2e::Process& p_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FollowFloor(benchmark::State& state) {
  Peers& p = ThePeers();
  std::unique_ptr<client::Mailbox> am = p.a.Open();
  std::unique_ptr<client::Mailbox> bm = p.b.Open();
  if (am == nullptr || bm == nullptr) {
    state.SkipWithError("no mailbox");
    return;
  }
  Result<protocol::Address> to = client::Destination(*am, p.b.address);
  if (!to.ok()) {
    state.SkipWithError(to.error().message().c_str());
    return;
  }
  const Context ctx = Context::Background();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    Partial<std::optional<client::Sent>> sent = client::SendWith(*am, ctx, "a message", *to, {});
    state.ResumeTiming();
    if (!sent.ok()) {
      state.SkipWithError(sent.error.message().c_str());
      break;
    }
    const Clock::time_point start = Clock::now();
    Partial<bool> got = client::locked(ctx, *bm, [&]() -> Result<bool> {
      Partial<client::Answer> a = client::exchange(*bm, ctx, "GET", "/v1/", client::Send::None(), nullptr,
                                                   client::Into::None());
      if (!a.ok()) return a.error;
      Partial<std::optional<client::Received>> r = client::receive(*bm, ctx, false);
      if (!r.ok()) return r.error;
      return r.value && r.value->Delivered.size() == 1;
    });
    ms.push_back(Millis(Clock::now() - start));
    if (!got.ok() || !got.value) {
      state.SkipWithError(got.ok() ? "the pass did not deliver one message" : got.error.message().c_str());
      break;
    }
  }
  Report(state, std::move(ms));
}
BENCHMARK(BM_FollowFloor)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FollowLatency(benchmark::State& state) {
  Peers& p = ThePeers();
  const auto gap = std::chrono::milliseconds(state.range(0));
  const auto count = static_cast<size_t>(state.range(1));
  std::vector<double> ms;
  for (auto _ : state) {
    e2e::Process recv = p.w.Start(p.b, {"recv", "--follow"});
    Printed printed(recv);
    // Once the list is held, recv is in its wait.
    const Clock::time_point began = Clock::now();
    auto held = [&] {
      const std::vector<testserver::LogEntry> log = p.w.server().Log();
      return std::any_of(log.begin(), log.end(),
                         [](const testserver::LogEntry& e) { return e.target.find("?wait=") != std::string::npos; });
    };
    while (!held()) {
      if (Clock::now() - began > std::chrono::seconds(20)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::pair<std::string, Clock::time_point>> sent;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; i++) {
      std::this_thread::sleep_until(start + gap * i);
      e2e::Ran r = p.w.Run(p.a, {"send", p.b.address}, e2e::RunOptions().Input("a message"));
      const Clock::time_point exited = Clock::now();
      if (r.status != 0) {
        state.SkipWithError(r.err.c_str());
        break;
      }
      sent.emplace_back(IdOf(r.out), exited);
    }
    for (const auto& [id, exited] : sent) {
      std::optional<Clock::time_point> at = printed.Await(id, std::chrono::seconds(120));
      if (!at) {
        state.SkipWithError("a message was not printed within 120 s");
        break;
      }
      ms.push_back(Millis(*at - exited));
    }
    recv.Signal(SIGTERM);
    recv.Wait(std::chrono::seconds(20));
    p.w.server().ClearLog();
  }
  Report(state, std::move(ms));
}
BENCHMARK(BM_FollowLatency)
    ->ArgNames({"gap_ms", "count"})
    ->Args({2000, 20})
    ->Args({15000, 20})
    ->Args({0, 100})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nevrik::cmd
