// A mailbox with its identity key, the test server, and a config file that
// names both, for running the mailbox's commands in this process: each run
// goes through runWith and report as the program's main does.
#ifndef NEVRIK_TESTS_CMD_NEVRIK_MAILBOX_TESTING_H_
#define NEVRIK_TESTS_CMD_NEVRIK_MAILBOX_TESTING_H_

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/identitykey.h"
#include "client/mailbox.h"
#include "client/sign/identity.h"
#include "json/bytes.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"
#include "cmd/nevrik/commands.h"
#include "cmd/nevrik/output.h"
#include "jq.h"
#include "server/server.h"
#include "support/testing.h"

namespace nevrik::cmd::testing {

using nevrik::testing::ScopedEnv;
using nevrik::testing::TempDir;

// A memory file: what a run wrote, or what it reads.
class Memfd {
 public:
  explicit Memfd(std::string_view bytes = {}) : fd_(memfd_create("run", MFD_CLOEXEC)) {
    if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    lseek(fd_, 0, SEEK_SET);
  }
  ~Memfd() { close(fd_); }
  Memfd(const Memfd&) = delete;
  Memfd& operator=(const Memfd&) = delete;
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

struct Ran {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error, the reported line last
  // jq of the one line of out whose type is `type`; nothing without one.
  std::optional<std::string> Of(std::string_view type, std::string_view filter) const {
    return nevrik::testing::Jq(out, "select(.type == \"" + std::string(type) + "\") | " + std::string(filter));
  }
  // The "detail" of the reported line.
  std::string Detail() const { return nevrik::testing::Jq(err, "select(.type == \"error\" or .type == \"usage_error\") | .detail").value_or(""); }
};

// Runs args with the environment as it is; stdin reads `in`.
inline Ran RunArgs(const std::vector<std::string>& args, std::string_view in = {}) {
  Memfd input(in), out, err, reported;
  Error e = runWith(Context::Background(), args, input.fd(), out.fd(), err.fd(), {});
  Ran r;
  r.status = report(e, reported.fd());
  r.out = out.Text();
  r.err = err.Text() + reported.Text();
  nevrik::testing::ExpectLines(r.out);
  nevrik::testing::ExpectLines(r.err);
  return r;
}

// A config file naming dir and server; extra is appended to it.
inline void WriteConfig(const std::string& path, const std::string& dir, const std::string& server,
                        const std::string& extra = "") {
  std::ofstream f(path, std::ios::trunc);
  f << "base-dir = '" << dir << "'\nmail-dir = '" << dir << "/mail'\nserver = '" << server << "'\n" << extra;
  f.close();
  chmod(path.c_str(), 0600);
}

class CommandBox {
 public:
  // With a server of its own, or none (a server that reaches nothing).
  explicit CommandBox(bool serve = true, std::string extra_config = "") : extra_(std::move(extra_config)) {
    if (serve) {
      server = std::make_shared<testserver::Server>();
      if (!server->Start().ok()) std::abort();
    }
    Make();
  }
  // A peer at another's server.
  explicit CommandBox(std::shared_ptr<testserver::Server> shared) : server(std::move(shared)) { Make(); }

  void Make() {
    Result<std::unique_ptr<client::Mailbox>> m = client::newMailbox(dir.path(), options());
    if (!m.ok() || !client::newIdentityKey(**m).ok()) std::abort();
    Result<std::unique_ptr<client::Mailbox>> opened = client::Open(dir.path(), options());
    if (!opened.ok()) std::abort();
    address = (*opened)->Address()->String();
    WriteConfig(conf.File("nevrik.toml"), dir.path(), url(), extra_);
  }

  std::string url() const { return server ? server->http_url() : "http://127.0.0.1:9"; }
  client::Options options() const {
    client::Options o;
    o.Base = url();
    return o;
  }
  // The mailbox as the library opens it, for a look at its state.
  std::unique_ptr<client::Mailbox> Open() const {
    Result<std::unique_ptr<client::Mailbox>> m = client::Open(dir.path(), options());
    if (!m.ok()) std::abort();
    return std::move(*m);
  }

  Ran operator()(const std::vector<std::string>& args, std::string_view in = {}) const {
    ScopedEnv config("NEVRIK_CONFIG", conf.File("nevrik.toml").c_str());
    ScopedEnv profile("NEVRIK_PROFILE", nullptr);
    return RunArgs(args, in);
  }

  // Every file below the base directory with its bytes, in path order: two
  // dumps are equal when nothing of the mailbox changed.
  std::string Dump() const {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) paths.push_back(e.path());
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
  // This mailbox's revocation record, signed by its identity here: with
  // the revocation of its address, and with a revocation of its
  // certificates through `through` when that is above 0.
  protocol::Revocations Record(bool address_too, uint64_t through = 0) const {
    std::unique_ptr<client::Mailbox> m = Open();
    protocol::Revocations r;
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
  // A record written to a file of the config directory: its path.
  std::string RecordFile(const protocol::Revocations& r, std::string_view name = "record.json") const {
    conf.Write(name, r.MarshalJSON() + "\n");
    return conf.File(name);
  }

  // The methods and targets the server logged.
  std::string Requests() const {
    std::string out;
    for (const testserver::LogEntry& e : server->Log()) out += e.method + " " + e.target + "\n";
    return out;
  }

  TempDir dir;
  TempDir conf;
  std::shared_ptr<testserver::Server> server;
  std::string address;

 private:
  std::string extra_;
};

}  // namespace nevrik::cmd::testing

#endif  // NEVRIK_TESTS_CMD_NEVRIK_MAILBOX_TESTING_H_
