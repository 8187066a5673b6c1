// What the tests of the key, account and revocation commands look at
// beside the end-to-end harness: a mailbox's files as one text, the
// requests its server logged and their answers, a hold at the server's
// gate, and revocation records its identity signs.
#ifndef NEVRIK_TESTS_CMD_NEVRIK_BOX_TESTING_H_
#define NEVRIK_TESTS_CMD_NEVRIK_BOX_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/sign/identity.h"
#include "json/bytes.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"
#include "support/e2e.h"

namespace nevrik::testing::e2e {

// Every file below the box's base directory with its bytes, in path order:
// two dumps are equal when nothing of the mailbox changed.
inline std::string Dump(const Box& box) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(box.base)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const auto& p : paths) {
    out += p.string() + "\n";
    if (std::filesystem::is_regular_file(p)) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out += ss.str() + "\n";
    }
  }
  return out;
}

// The methods and targets the server logged, one a line.
inline std::string Requests(World& w) {
  std::string out;
  for (const testserver::LogEntry& e : w.server().Log()) out += e.method + " " + e.target + "\n";
  return out;
}

// Whether the server saw a request of that method whose target ends so.
inline bool Sent(World& w, std::string_view method, std::string_view tail) {
  for (const testserver::LogEntry& e : w.server().Log()) {
    if (e.method == method && std::string_view(e.target).ends_with(tail)) return true;
  }
  return false;
}

// How many requests of the route the server logged.
inline size_t Count(World& w, std::string_view route) {
  size_t n = 0;
  for (const testserver::LogEntry& e : w.server().Log()) n += e.route == route;
  return n;
}

// The statuses the server answered the route's requests with, in the order
// their heads came (0 for none written whole).
inline std::vector<int64_t> Statuses(World& w, std::string_view route) {
  std::vector<int64_t> out;
  for (const testserver::LogEntry& e : w.server().Log())
    if (e.route == route) out.push_back(e.status);
  return out;
}

// A fault that holds the route's next request at the server's gate, its
// head read and nothing of its body, until Release(name).
inline testserver::Fault Hold(std::string_view route, std::string name) {
  testserver::Fault f;
  f.route = std::string(route);
  f.action = "hold";
  f.hold = std::move(name);
  return f;
}

// The "detail" of the run's reported line.
inline std::string Detail(const Ran& r) {
  return Jq(r.err, "select(.type == \"error\" or .type == \"usage_error\") | .detail").value_or("");
}

// jq of the line of standard output whose type is `type`.
inline std::optional<std::string> Of(const Ran& r, std::string_view type, std::string_view filter) {
  return Jq(r.out, "select(.type == \"" + std::string(type) + "\") | " + std::string(filter));
}

// The box's revocation record, signed by its identity here: with the
// revocation of its address when address_too, and with a revocation of its
// certificates through `through` when that is above 0.
inline protocol::Revocations Record(const Box& box, bool address_too, uint64_t through = 0) {
  std::unique_ptr<client::Mailbox> m = box.Open();
  protocol::Revocations r;
  if (m == nullptr) return r;
  const protocol::Address self = m->id->Address();
  Error e = m->lockedDo(Context::Background(), [&]() -> Error {
    r.Identity = json::Bytes(AsBytes(m->id->Document()));
    if (address_too) {
      Result<std::string> sig = m->identity->Revocation(self);
      if (!sig.ok()) return sig.error();
      r.RevocationSignature = json::Bytes(AsBytes(*sig));
    }
    if (through > 0) {
      protocol::RevokedCertificates c{self, through};
      Result<std::string> sig = m->identity->RevokedCertificates(c);
      if (!sig.ok()) return sig.error();
      r.RevokedCertificates = json::Bytes(AsBytes(c.Statement()));
      r.RevokedCertificatesSignature = json::Bytes(AsBytes(*sig));
    }
    return {};
  });
  if (!e.ok()) ADD_FAILURE() << e.message();
  return r;
}

// The record as a file in the home, as revocation make prints it: its path.
inline std::string RecordFile(const Home& home, const protocol::Revocations& r, std::string_view name = "record.json") {
  const std::string path = home.dir + "/" + std::string(name);
  std::ofstream f(path, std::ios::trunc);
  f << r.MarshalJSON() << "\n";
  return path;
}

}  // namespace nevrik::testing::e2e

#endif  // NEVRIK_TESTS_CMD_NEVRIK_BOX_TESTING_H_
