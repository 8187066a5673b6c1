// TLS peers the tests run beside them: a small test PKI made by openssl,
// and openssl s_server -www, whose page tells whether a session was
// reused.
#ifndef NEVRIK_TESTS_SUPPORT_TLS_PEERS_H_
#define NEVRIK_TESTS_SUPPORT_TLS_PEERS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace nevrik::testing {

// A test CA ("ca"), a leaf "good" for 127.0.0.1 and localhost, a leaf
// "wrong" for another name, and a second CA ("other") that signed nothing.
// Each is name.pem with its name.key.
class Certs {
 public:
  Certs() {
    std::string out;
    const std::string cmd =
        "set -e; ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
        "for ca in ca other; do openssl req -x509 $ec -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca; done\n"
        "leaf() { openssl req $ec -keyout $1.key -out $1.csr -subj /CN=$1\n"
        "  printf 'subjectAltName=%s\\n' \"$2\" > $1.ext\n"
        "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $1.ext -out $1.pem; }\n"
        "leaf good IP:127.0.0.1,DNS:localhost\n"
        "leaf wrong DNS:other.example\n";
    ok_ = dir_.Run("bash -c " + ShellQuote(cmd), &out) == 0;
    if (!ok_) ADD_FAILURE() << out;
  }
  bool ok() const { return ok_; }
  std::string Path(std::string_view name) const { return dir_.File(name); }
  std::string Read(std::string_view name) const { return dir_.Read(name); }

 private:
  TempDir dir_;
  bool ok_;
};

// openssl s_server -www with a leaf of certs on 127.0.0.1, on the port
// given (0: a free one), so that a test can restart it where it was.
class SServer {
 public:
  SServer(const Certs& certs, const std::string& leaf, std::vector<std::string> extra = {}, int port = 0)
      : port_(port > 0 ? port : FreePort()) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", certs.Path(leaf + ".pem"), "-key", certs.Path(leaf + ".key"),
                                     "-www", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
    up_ = child_->started() && AwaitListening(port_);
  }
  bool up() const { return up_; }
  int port() const { return port_; }
  std::string Url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/";
  }

 private:
  int port_;
  std::unique_ptr<Child> child_;
  bool up_ = false;
};

}  // namespace nevrik::testing

#endif  // NEVRIK_TESTS_SUPPORT_TLS_PEERS_H_
