// nevrik-testserver: the test mailbox server as a program, for tests that
// run nevrik as a child process and for the README's demo.
//
//   nevrik-testserver [--dir DIR] [--rcvbuf BYTES] [--ipv6]
//
// It prints one JSON line, {"http":"http://127.0.0.1:P","https":"https://127.0.0.1:Q","ca":"DIR/ca.pem"},
// then serves until SIGINT or SIGTERM.  Faults, the clock and the log are
// reached over HTTP under /test/.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/decimal.h"
#include "json/writer.h"
#include "server/server.h"

int main(int argc, char** argv) {
  nevrik::testserver::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      options.dir = argv[++i];
    } else if (arg == "--ipv6") {
      options.ipv6 = true;
    } else if (arg == "--rcvbuf" && i + 1 < argc) {
      std::optional<uint64_t> n = nevrik::ParseDecimal(argv[++i], 1 << 30);
      if (!n) {
        std::fprintf(stderr, "nevrik-testserver: --rcvbuf takes a number of bytes\n");
        return 2;
      }
      options.receive_buffer = static_cast<int>(*n);
    } else {
      std::fprintf(stderr, "usage: nevrik-testserver [--dir DIR] [--rcvbuf BYTES] [--ipv6]\n");
      return 2;
    }
  }
  // Block the signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  nevrik::testserver::Server server(options);
  if (nevrik::Error e = server.Start(); !e.ok()) {
    std::fprintf(stderr, "nevrik-testserver: %s\n", e.message().c_str());
    return 1;
  }
  nevrik::json::Writer w(nevrik::json::Style::kPlain);
  w.BeginObject();
  w.Key("http");
  w.String(server.http_url());
  w.Key("https");
  w.String(server.https_url());
  w.Key("ca");
  w.String(server.ca_path());
  w.EndObject();
  std::printf("%s\n", w.Take().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
