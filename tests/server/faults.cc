// The fault table, holds, route names and the small helpers the frame and
// the mailbox logic share.
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/decimal.h"
#include "base/timefmt.h"
#include "json/reader.h"
#include "protocol/errors.h"
#include "server/internal.h"

namespace nevrik::json {

// Reads scripted offsets, maps requests to route names, formats HTTP dates and keeps the queue of
// faults and the named holds. Faults::Add admits a fault after Fault::Check accepts it, and Take
// later matches it against a name such as RouteOf returns. Wait parks a thread under a name until
// Release or Stop, while WaitHeld lets another thread learn that it has parked. The queue, the
// hold counters and the stop flag share one mutex, and both kinds of waiter share one condition
// variable.
Error Codec<testserver::Offset>::Read(Value v, testserver::Offset* out) {
  if (v.is_null()) {
    out->seconds = 0;
    return {};
  }
  if (v.kind() != Kind::kNumber) return ErrIntegerMember;
  std::string_view n = v.number();
  bool negative = !n.empty() && n.front() == '-';
  if (negative) n.remove_prefix(1);
  // The sign is already stripped, so "-5" is parsed as 5 and negated below; the limit passed is
  // 2^53, up to which a double holds integers exactly.
  std::optional<uint64_t> magnitude = ParseDecimal(n, uint64_t{1} << 53);
  if (!magnitude) return ErrIntegerMember;
  int64_t value = static_cast<int64_t>(*magnitude);
  out->seconds = negative ? -value : value;
  return {};
}

}  // namespace nevrik::json

namespace nevrik::testserver {

namespace {

// KnownRoute searches this list, so a route that RouteOf can return must also be here or
// Fault::Check refuses faults for it.
constexpr std::array<std::string_view, 14> kRoutes = {
    kRouteDocument, kRouteRegister, kRoutePrekey, kRouteMailbox, kRouteRevocation, kRoutePutRevocation, kRouteList,
    kRouteFetch,    kRouteDelete,   kRoutePost,   kRouteACL,     kRoutePutACL,     kRouteAdopt,         kRouteLeave};

// The empty action is valid: such a fault names no special action.
constexpr std::array<std::string_view, 10> kActions = {
    "", "close_before", "close_after_headers", "close_after_bytes", "hold", "drip", "stop_reading",
    "lose_answer", "raw", "unhandled"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

void AdviseHugePages(const void* p, size_t n) {
  constexpr uintptr_t kPage = 4096;
  if (n < (4u << 20)) return;
  // Rounds the start up and the end down to page bounds, since madvise needs an aligned start and
  // bytes outside the buffer should not be covered. With p = 0x1010 and n = 4 MiB the range is
  // 0x2000 to 0x401000.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The result points into headers, so it must not outlive them or a change to them.
std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return v;
  return {};
}

std::string LogEntry::Header(std::string_view name) const {
  for (const std::string& line : headers) {
    size_t colon = line.find(':');
    // A line without a colon is skipped, and the first matching name wins. Leading spaces of the
    // value are dropped, trailing ones stay.
    if (colon == std::string::npos || !EqualFold(std::string_view(line).substr(0, colon), name)) continue;
    std::string_view v = std::string_view(line).substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }
  return {};
}

// Matches by segment count, then by the second segment, then by method. GET "/v1/a/messages/7"
// splits into "a", "messages" and "7" and gives kRouteFetch; "/v1/a/" has an empty last segment
// and gives "".
std::string RouteOf(std::string_view method, std::string_view path) {
  constexpr std::string_view kV1 = "/v1/";
  if (path.substr(0, kV1.size()) != kV1) return {};
  std::string_view rest = path.substr(kV1.size());
  if (rest.empty()) return method == "GET" ? std::string(kRouteDocument) : std::string();
  // Split into at most three segments; an empty one matches no route.
  std::vector<std::string_view> parts;
  while (true) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::string_view p : parts)
    if (p.empty()) return {};
  auto is = [&](std::string_view m, std::string_view route) {
    return method == m ? std::string(route) : std::string();
  };
  if (parts.size() == 1) {
    if (method == "GET") return std::string(kRouteMailbox);
    return is("PUT", kRouteRegister);
  }
  if (parts.size() == 2) {
    std::string_view what = parts[1];
    if (what == "prekey") return is("PUT", kRoutePrekey);
    if (what == "revocation") return method == "GET" ? std::string(kRouteRevocation) : is("PUT", kRoutePutRevocation);
    if (what == "messages") return method == "GET" ? std::string(kRouteList) : is("POST", kRoutePost);
    if (what == "acl") return method == "GET" ? std::string(kRouteACL) : is("PUT", kRoutePutACL);
    if (what == "account") return method == "PUT" ? std::string(kRouteAdopt) : is("DELETE", kRouteLeave);
    return {};
  }
  if (parts.size() == 3 && parts[1] == "messages")
    return method == "GET" ? std::string(kRouteFetch) : is("DELETE", kRouteDelete);
  return {};
}

bool KnownRoute(std::string_view route) {
  if (route == kAnyRoute) return true;
  for (std::string_view r : kRoutes)
    if (r == route) return true;
  return false;
}

std::string HTTPDate(Time t) {
  static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t s = UnixSeconds(t);
  // Division truncates toward zero, so negative times are shifted to round down. For s = -1 this
  // gives day -1 and second 86399, that is 23:59:59 on the day before the epoch.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t secs = s - days * 86400;
  CivilDate d = CivilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT",
                kDays[static_cast<size_t>(((days % 7) + 7) % 7)], d.day, kMonths[d.month - 1],
                static_cast<long long>(d.year), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

Error Fault::Check() const {
  if (!KnownRoute(route)) return WithWords(ErrBadFault, "no route is named " + route);
  // Take decrements before comparing with zero, so a count of 0 must not enter the queue.
  if (count == 0) return WithWords(ErrBadFault, "a fault applies to one request or more");
  bool known_action = false;
  for (std::string_view a : kActions) known_action = known_action || a == action;
  if (!known_action) return WithWords(ErrBadFault, "no action is named " + action);
  if (!problem.empty() && !protocol::Code(problem).Known())
    return WithWords(ErrBadFault, "no problem code is named " + problem);
  if (!problem_members.bytes.empty()) {
    json::Document doc;
    if (json::TextFault f = json::Document::Parse(problem_members.bytes, true, json::kMaxDepth, &doc); f)
      return WithWords(ErrBadFault, "problem_members is not a JSON object");
  }
  // Zero stands for no scripted status.
  if (status != 0 && (status < 100 || status > 999)) return WithWords(ErrBadFault, "a status is three digits");
  if (action == "unhandled" && problem.empty() && status == 0)
    return WithWords(ErrBadFault, "an unhandled request is answered by a problem or a status");
  for (const std::string& h : headers)
    if (h.find(':') == std::string::npos || h.find_first_of("\r\n") != std::string::npos)
      return WithWords(ErrBadFault, "a header line is \"Name: value\"");
  return {};
}

Error Faults::Add(Fault f) {
  if (Error e = f.Check(); !e.ok()) return e;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
  return {};
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> Faults::Take(std::string_view route) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->route != kAnyRoute && it->route != route) continue;
    // Copied before the decrement: with count 2, the first call returns a copy saying 2 and leaves
    // 1, the second returns 1 and erases the entry.
    Fault f = *it;
    if (--it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Returns false when gone became true as well as on Stop.
bool Faults::Wait(const std::string& name, const std::atomic<bool>* gone) {
  std::unique_lock lock(mu_);
  // Waiting for the counter to move, not for a flag, means an earlier Release does not count and
  // one Release frees all current waiters of the name. If start is 2, the wait ends at 3.
  uint64_t start = releases_[name];
  ++holding_[name];
  // Wakes WaitHeld, which may already be waiting for this name.
  released_.notify_all();
  bool released = true;
  while (!stopping_ && releases_[name] == start) {
    if (gone != nullptr && gone->load()) {
      released = false;
      break;
    }
    // Nobody notifies when gone changes, so it is polled about every 50 ms.
    released_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --holding_[name];
  return released && !stopping_;
}

void Faults::Release(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    auto it = releases_.find(name);
    // Counts a release even when nobody waits; a later Wait simply starts from the higher number.
    if (it == releases_.end()) it = releases_.emplace(std::string(name), 0).first;
    ++it->second;
  }
  released_.notify_all();
}

bool Faults::WaitHeld(std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return released_.wait_for(lock, timeout, [&] {
    auto it = holding_.find(name);
    // Stop also ends the wait, but the check after it turns that into false.
    return stopping_ || (it != holding_.end() && it->second > 0);
  }) && !stopping_;
}

void Faults::Stop() {
  {
    std::lock_guard lock(mu_);
    // Stays set: later calls to Wait return false without blocking.
    stopping_ = true;
  }
  released_.notify_all();
}

}  // namespace nevrik::testserver
