// The chaos check of the programs: two mailboxes, and `nevrik send`,
// `nevrik outbox flush` and `nevrik recv` run as processes of their own,
// each killed at a random moment by SIGKILL, SIGTERM or SIGINT, while the
// test server loses answers, cuts connections, answers 5xx and lies in its
// Content-Length and Content-Range headers.  However they were interrupted,
// once the faults stop and one flush and one recv run whole, the
// receiver's inbox holds every accepted message exactly once, byte for
// byte, and nothing else, and the sender's outbox is empty.
//
// The server lists oldest first, or now and then newest first, since a
// server may list in any order.
//
// A message is accepted once a "sent" line names it or the sender keeps a
// sent record of it (its post was answered).  A send that was killed may
// have posted its message or not, but its body arrives at most once.
//
// Every row runs from a seed of its own, printed with every failure along
// with the last rounds; NEVRIK_TEST_SEED=<n> runs that seed again.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/child.h"
#include "support/e2e.h"

namespace nevrik::cmd {
namespace {

namespace e2e = testing::e2e;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

bool LongTests() {
  const char* v = std::getenv("NEVRIK_TEST_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

uint64_t Seed() {
  if (const char* v = std::getenv("NEVRIK_TEST_SEED"); v != nullptr && *v != '\0') return std::strtoull(v, nullptr, 10);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

using nevrik::testing::Slurp;

// The names of the files in dir that end in suffix, sorted.
std::vector<std::string> FilesIn(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.ends_with(suffix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a process wrote, up to the end of its last whole line: one killed
// while it wrote may have left half a line.
std::string WholeLines(const std::string& out) { return out.substr(0, out.rfind('\n') + 1); }

// The msg_ids of the "sent" lines among the whole lines of out.
std::vector<std::string> SentIDs(const std::string& out) {
  const std::string whole = WholeLines(out);
  if (whole.empty()) return {};
  return e2e::Each(whole, R"(select(.type == "sent") | .msg_id)");
}

// A JSON record's text member and a second one, as jq gives them: the
// first must hold no line feed.
std::optional<std::pair<std::string, std::string>> Pair(const std::string& json, std::string_view first,
                                                        std::string_view second) {
  std::optional<std::string> both = e2e::Field(json, std::string(first) + " + \"\\n\" + " + std::string(second));
  if (!both) return std::nullopt;
  const size_t nl = both->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return std::make_pair(both->substr(0, nl), both->substr(nl + 1));
}

// A message body: its number and the seed, then text that JSON must
// escape, multi-byte UTF-8 and line feeds, up to a random size.  One in
// five is big enough that a cut or a kill finds its download under way.
std::string Body(std::mt19937_64& random, size_t i, uint64_t seed) {
  static constexpr std::array<std::string_view, 16> kPieces = {
      "a", "Z", "0", " ", "\n", "\t", "\"", "\\", "/", "<&>", "{}",
      "\xc3\xa9",          // é
      "\xe2\x82\xac",      // €
      "\xf0\x9f\x98\x80",  // an emoji: four bytes
      "\xe2\x80\xa8",      // the line separator JavaScript does not take in a string
      "\x7f"};
  std::string b = "message " + std::to_string(i) + " of seed " + std::to_string(seed) + "\n";
  const size_t size = random() % 5 == 0 ? (64u << 10) + random() % (256u << 10) : random() % 2048;
  while (b.size() < size) b += kPieces[random() % kPieces.size()];
  return b;
}

// The faults the server scripts at random, each for the next one to three
// requests of its route.
struct FaultKind {
  const char* name;
  std::function<testserver::Fault(std::mt19937_64&)> make;
};

testserver::Fault On(std::string_view route, std::string action = "") {
  testserver::Fault f;
  f.route = std::string(route);
  f.action = std::move(action);
  return f;
}
testserver::Fault Problem(std::string_view route, bool handled) {
  testserver::Fault f = On(route, handled ? "" : "unhandled");
  f.problem = "unavailable";
  return f;
}
testserver::Fault Status(std::string_view route, int64_t status) {
  testserver::Fault f = On(route);
  f.status = status;
  return f;
}
testserver::Fault Header(std::string_view route, std::string line) {
  testserver::Fault f = On(route);
  f.headers = {std::move(line)};
  return f;
}
testserver::Fault Cut(std::string_view route, uint64_t bytes) {
  testserver::Fault f = On(route, "close_after_bytes");
  f.bytes = bytes;
  return f;
}

const std::vector<FaultKind>& FaultKinds() {
  using namespace testserver;
  using R = std::mt19937_64;
  static const std::vector<FaultKind> kinds = {
      // Posts: taken but never answered, or answered 5xx after or
      // instead of taking them, or cut.
      {"post lose_answer", [](R&) { return On(kRoutePost, "lose_answer"); }},
      {"post close_before", [](R&) { return On(kRoutePost, "close_before"); }},
      {"post 503 unhandled", [](R&) { return Problem(kRoutePost, false); }},
      {"post 503 after taking it", [](R&) { return Problem(kRoutePost, true); }},
      {"post 502 after taking it", [](R&) { return Status(kRoutePost, 502); }},
      {"post cut", [](R& r) { return Cut(kRoutePost, r() % 300); }},
      // The list.
      {"list close_before", [](R&) { return On(kRouteList, "close_before"); }},
      {"list 503", [](R&) { return Problem(kRouteList, false); }},
      {"list 500", [](R&) { return Status(kRouteList, 500); }},
      {"list cut", [](R& r) { return Cut(kRouteList, r() % 800); }},
      {"list Content-Length lie", [](R& r) { return Header(kRouteList, "Content-Length: " + std::to_string(r() % 600)); }},
      // The fetches: cut anywhere in a big ciphertext, lost, 5xx, and lies
      // of length and range (a ranged answer called whole, a whole one
      // called ranged, a range that is not the one asked).
      {"fetch cut", [](R& r) { return Cut(kRouteFetch, r() % 2 ? r() % 2048 : r() % (400u << 10)); }},
      {"fetch lose_answer", [](R&) { return On(kRouteFetch, "lose_answer"); }},
      {"fetch close_after_headers", [](R&) { return On(kRouteFetch, "close_after_headers"); }},
      {"fetch 503", [](R&) { return Problem(kRouteFetch, false); }},
      {"fetch 500", [](R&) { return Status(kRouteFetch, 500); }},
      {"fetch Content-Length lie",
       [](R& r) { return Header(kRouteFetch, "Content-Length: " + std::to_string(r() % (300u << 10))); }},
      {"fetch Content-Range lie",
       [](R& r) {
         const uint64_t from = r() % 4096;
         return Header(kRouteFetch, "Content-Range: bytes " + std::to_string(from) + "-" +
                                        std::to_string(from + 999) + "/" + std::to_string(from + 1000 + r() % 9000));
       }},
      {"fetch 206 unasked", [](R&) { return Status(kRouteFetch, 206); }},
      {"fetch range called whole", [](R&) { return Status(kRouteFetch, 200); }},
      // Shorter than any ciphertext: a body of the listed size whose hash
      // is not the id is refused and acknowledged, as it must be, and then
      // that message would be gone for good.
      {"fetch garbage body",
       [](R& r) {
         testserver::Fault f = On(kRouteFetch);
         f.body = std::string(1 + r() % 150, static_cast<char>('A' + r() % 26));
         return f;
       }},
      // The acknowledgements: taken but the answer lost, refused, or 5xx
      // after taking them.
      {"delete lose_answer", [](R&) { return On(kRouteDelete, "lose_answer"); }},
      {"delete close_before", [](R&) { return On(kRouteDelete, "close_before"); }},
      {"delete 503", [](R&) { return Problem(kRouteDelete, false); }},
      {"delete 500 after taking it", [](R&) { return Status(kRouteDelete, 500); }},
      // Whatever comes next: the document, the prekey, a mailbox.
      {"any close_before", [](R&) { return On(kAnyRoute, "close_before"); }},
      {"any lose_answer", [](R&) { return On(kAnyRoute, "lose_answer"); }},
  };
  return kinds;
}

constexpr std::array<int, 3> kSignals = {SIGKILL, SIGTERM, SIGINT};

std::string SignalName(int sig) { return sig == SIGKILL ? "SIGKILL" : sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : std::to_string(sig); }

// One process of a round: what it is, and when and how it is stopped.
struct Step {
  std::string what;         // "send #3", "flush", "recv"
  std::string command;      // "send", "flush", "recv": the span it counts in
  int sig = 0;              // 0: it runs to its end
  milliseconds at{0};       // after its start
  std::optional<size_t> body;  // the body a send was given
  e2e::Process p;
  SteadyClock::time_point began;
  e2e::Ran ran;
  milliseconds took{0};
};

class Chaos : public ::testing::TestWithParam<uint64_t> {
 protected:
  void Run(size_t messages);

  // The journal's last entries, for a failure's message.
  std::string Journal() const {
    std::string out = "seed " + std::to_string(seed_) + "; the last rounds:\n";
    const size_t from = journal_.size() > 40 ? journal_.size() - 40 : 0;
    for (size_t i = from; i < journal_.size(); i++) out += "  " + journal_[i] + "\n";
    return out;
  }

  uint64_t seed_ = 0;
  std::vector<std::string> journal_;
};

void Chaos::Run(size_t messages) {
  seed_ = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (NEVRIK_TEST_SEED=" + std::to_string(seed_) + " runs it again)");
  std::mt19937_64 random(seed_);

  e2e::WorldOptions wo;
  // A Content-Length that promises more than is sent leaves the client
  // waiting for the rest until the server closes the idle connection.
  wo.server.keep_alive_idle = milliseconds(1000);
  e2e::World w(wo);
  testserver::Settings settings = w.server().GetSettings();
  settings.page_size = GetParam();
  w.server().SetSettings(settings);
  const e2e::Box a = e2e::MakeMailbox(w, "a");
  const e2e::Box b = e2e::MakeMailbox(w, "b");
  ASSERT_FALSE(HasFailure());
  e2e::Ran allow = w.Run(b, {"peer", "allow", a.address});
  ASSERT_EQ(allow.status, 0) << allow.err;

  std::vector<std::string> bodies;
  for (size_t i = 0; i < messages; i++) bodies.push_back(Body(random, i, seed_));
  // Every msg_id a "sent" line named, and the body of each a whole send
  // printed (flush lines name a msg_id alone).
  std::set<std::string> accepted;
  std::map<std::string, size_t> bodyOf;
  // How long each command takes uninterrupted, so that the kills fall
  // within its run: the last one that ran whole, and a half again.
  std::map<std::string, milliseconds> span = {{"send", milliseconds(300)}, {"flush", milliseconds(300)},
                                              {"recv", milliseconds(300)}};

  size_t next = 0;
  size_t rounds = 0;
  // Once every body was given to a send, a few more rounds of flushes
  // and receives under the same chaos.
  size_t after = 0;
  const size_t kAfter = 6;
  const size_t kMaxRounds = messages * 4 + 100;
  while (next < messages || after < kAfter) {
    ASSERT_LT(rounds, kMaxRounds) << "the chaos did not end\n" << Journal();
    rounds++;
    if (next >= messages) after++;
    w.server().ClearFaults();
    std::string line = "round " + std::to_string(rounds) + ":";
    // A server may list in any order: in one round of three, newest first.
    settings.newest_first = random() % 3 == 0;
    w.server().SetSettings(settings);
    if (settings.newest_first) line += " [newest first]";
    const size_t faults = random() % 3;
    for (size_t i = 0; i < faults; i++) {
      const FaultKind& k = FaultKinds()[random() % FaultKinds().size()];
      testserver::Fault f = k.make(random);
      f.count = 1 + random() % 3;
      ASSERT_TRUE(w.server().AddFault(f).ok()) << k.name;
      line += std::string(" [") + k.name + " x" + std::to_string(f.count) + "]";
    }

    std::vector<Step> steps;
    auto plan = [&](std::string what, std::string command) -> Step& {
      Step& s = steps.emplace_back();
      s.what = std::move(what);
      s.command = std::move(command);
      if (random() % 2 == 0) {
        s.sig = kSignals[random() % kSignals.size()];
        const int64_t most = span[s.command].count() * 3 / 2;
        s.at = milliseconds(static_cast<int64_t>(random() % static_cast<uint64_t>(most + 1)));
      }
      return s;
    };
    if (next < messages && random() % 5 != 0) {
      plan("send #" + std::to_string(next) + " (" + std::to_string(bodies[next].size()) + " bytes)", "send").body = next;
      next++;
      // Now and then a flush beside it, which may post the same entry.
      if (random() % 6 == 0) plan("flush", "flush");
    } else {
      plan("flush", "flush");
    }
    // While bodies are left, a recv in one round of three, so that
    // messages queue up and pages fill; now and then two at once, which
    // take the mailbox's lock in turn.
    if (next >= messages || random() % 3 == 0) {
      plan("recv", "recv");
      if (random() % 6 == 0) plan("recv", "recv");
    }

    for (Step& s : steps) {
      e2e::RunOptions o;
      if (s.body) o.Input(bodies[*s.body]);
      std::vector<std::string> args;
      if (s.command == "send") args = {"send", b.address};
      if (s.command == "flush") args = {"outbox", "flush"};
      if (s.command == "recv") args = {"recv"};
      s.began = SteadyClock::now();
      s.p = w.Start(s.command == "recv" ? static_cast<const e2e::Home&>(b) : a, args, o);
      ASSERT_TRUE(s.p.started());
    }
    // The signals in the order they fall due.  A process that has ended
    // is a zombie until Wait reaps it below, so its pid is not reused.
    std::vector<Step*> due;
    for (Step& s : steps)
      if (s.sig != 0) due.push_back(&s);
    std::sort(due.begin(), due.end(), [](const Step* x, const Step* y) { return x->began + x->at < y->began + y->at; });
    for (Step* s : due) {
      std::this_thread::sleep_until(s->began + s->at);
      s->p.Signal(s->sig);
    }
    {
      // Each waited for on a thread of its own, so that each one's time is
      // its own.
      std::vector<std::thread> waits;
      for (Step& s : steps) {
        waits.emplace_back([&s] {
          s.ran = s.p.Wait(testing::Bound(milliseconds(60000)));
          s.took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - s.began);
        });
      }
      for (std::thread& t : waits) t.join();
    }

    for (Step& s : steps) {
      const e2e::Ran& r = s.ran;
      line += " " + s.what;
      if (s.sig != 0) line += " " + SignalName(s.sig) + " at " + std::to_string(s.at.count()) + " ms";
      line += r.signal != 0 ? " -> " + SignalName(r.signal) : " -> exit " + std::to_string(r.status);
      line += " (" + std::to_string(s.took.count()) + " ms)";
    }
    journal_.push_back(line);

    for (Step& s : steps) {
      const e2e::Ran& r = s.ran;
      ASSERT_FALSE(r.timed_out) << s.what << " did not end\n" << r.out << r.err << Journal();
      // However it was stopped, it ended by the signal sent or with an
      // exit status of the README's table: never another signal (a
      // crash), never "usage" or "fatal".
      const bool exited = r.signal == 0;
      EXPECT_TRUE(exited ? r.status == 0 || r.status == 1 || r.status == 3 : r.signal == s.sig)
          << s.what << ": status " << r.status << " signal " << r.signal << "\n" << r.out << r.err << Journal();
      // A run with no fault scripted and no signal does its work.
      if (faults == 0 && s.sig == 0) {
        EXPECT_TRUE(r.status == 0 || r.status == 3) << s.what << " failed without a fault\n" << r.out << r.err
                                                    << Journal();
      }
      if (HasFailure()) return;
      if (s.sig == 0 && exited) span[s.command] = std::max(s.took, milliseconds(20));
      if (s.command == "recv") continue;
      const std::vector<std::string> sent = SentIDs(r.out);
      accepted.insert(sent.begin(), sent.end());
      if (s.body && exited && r.status != 1) {
        ASSERT_EQ(sent.size(), 1u) << s.what << " printed no sent line\n" << r.out << r.err << Journal();
        bodyOf[sent[0]] = *s.body;
      }
    }
  }

  // No more faults nor signals: one flush posts what the outbox still
  // holds, and one recv takes everything queued.
  w.server().ClearFaults();
  e2e::Ran flush = w.Run(a, {"outbox", "flush"}, e2e::RunOptions().Timeout(testing::Bound(milliseconds(60000))));
  ASSERT_TRUE(flush.status == 0 || flush.status == 3) << flush.out << flush.err << Journal();
  for (const std::string& id : SentIDs(flush.out)) accepted.insert(id);
  EXPECT_EQ(FilesIn(a.outbox(), ".P"), std::vector<std::string>{}) << Journal();
  EXPECT_EQ(FilesIn(a.outbox() + "/failed", ""), std::vector<std::string>{}) << Journal();
  e2e::Ran recv = w.Run(b, {"recv"}, e2e::RunOptions().Timeout(testing::Bound(milliseconds(60000))));
  ASSERT_EQ(recv.status, 0) << recv.out << recv.err << Journal();
  EXPECT_EQ(w.server().Mailbox(b.address).messages, 0u) << recv.out << recv.err << Journal();

  // The sender's records: each "sent" line's message has one, and so has
  // every message whose post was answered.
  std::map<std::string, std::string> recorded;  // msg_id: body
  for (const std::string& name : FilesIn(a.sent(), ".json")) {
    std::optional<std::pair<std::string, std::string>> r =
        Pair(Slurp(a.sent() + "/" + name), ".envelope.msg_id", ".envelope.body");
    ASSERT_TRUE(r.has_value()) << "sent/" << name << " is not a sent record\n" << Journal();
    EXPECT_TRUE(name.ends_with("." + r->first + ".json")) << name;
    recorded[r->first] = r->second;
  }
  for (const std::string& id : accepted) EXPECT_TRUE(recorded.contains(id)) << id << " was sent, unrecorded";
  for (const auto& [id, body] : bodyOf)
    if (recorded.contains(id)) {
      EXPECT_TRUE(recorded[id] == bodies[body]) << "sent/ holds another body for " << id;
    }

  // The receiver's inbox: every recorded message once, byte for byte;
  // nothing twice, nothing that was not sent; nothing held or refused.
  std::map<std::string, std::string> arrived;  // msg_id: body
  std::map<std::string, int> copies;         // body: how many files hold it
  for (const std::string& name : FilesIn(b.inbox(), ".json")) {
    std::optional<std::pair<std::string, std::string>> m = Pair(Slurp(b.inbox() + "/" + name), ".msg_id", ".body");
    ASSERT_TRUE(m.has_value()) << "inbox/" << name << " is not a kept message\n" << Journal();
    EXPECT_TRUE(arrived.emplace(m->first, m->second).second) << "msg_id " << m->first << " arrived twice\n"
                                                             << Journal();
    copies[m->second]++;
  }
  std::set<std::string> given(bodies.begin(), bodies.end());
  for (const auto& [body, n] : copies) {
    EXPECT_TRUE(given.contains(body)) << "a body no send was given arrived: " << body.substr(0, 80) << "\n"
                                      << Journal();
    EXPECT_EQ(n, 1) << "a body arrived " << n << " times: " << body.substr(0, 40);
  }
  for (const auto& [id, body] : recorded) {
    auto it = arrived.find(id);
    if (it == arrived.end()) {
      ADD_FAILURE() << "msg_id " << id << " was sent and never arrived: " << body.substr(0, 40) << "\n" << Journal();
      continue;
    }
    EXPECT_TRUE(it->second == body) << "msg_id " << id << " arrived with another body";
  }
  for (const auto& [id, body] : arrived)
    EXPECT_TRUE(recorded.contains(id)) << "msg_id " << id << " arrived with no sent record";
  EXPECT_EQ(FilesIn(b.held(), ".json"), std::vector<std::string>{});
  EXPECT_EQ(FilesIn(b.refused(), ".json"), std::vector<std::string>{});
  // The program's own account agrees: one line per message kept.
  e2e::Ran list = w.Run(b, {"inbox", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> listed = e2e::Each(list.out, ".id + \".json\"");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, FilesIn(b.inbox(), ".json"));
  RecordProperty("seed", std::to_string(seed_));
  RecordProperty("accepted", std::to_string(recorded.size()));
}

// Tens of messages a row, a few seconds each.
TEST_P(Chaos, TensOfMessagesArriveExactlyOnce) { Run(20); }

TEST_P(Chaos, HundredsOfMessagesArriveExactlyOnce) {
  if (!LongTests()) GTEST_SKIP() << "set NEVRIK_TEST_LONG=1 for hundreds of messages a row";
  Run(300);
}

// Pages of the message list: one message, two, and a hundred (one page
// for the short run).
INSTANTIATE_TEST_SUITE_P(ListPages, Chaos, ::testing::Values(uint64_t{1}, uint64_t{2}, uint64_t{100}),
                         [](const ::testing::TestParamInfo<uint64_t>& p) { return "Of" + std::to_string(p.param); });

}  // namespace
}  // namespace nevrik::cmd
