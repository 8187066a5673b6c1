// A listening socket on 127.0.0.1 whose connections run a scripted
// function: for answers and faults that a well-behaved server never makes
// (a connection dropped under a request, an upload left unread, a header
// with a NUL).  Not an HTTP server: each script reads and writes raw bytes.
#ifndef NEVRIK_TESTS_HTTP_RAW_SERVER_H_
#define NEVRIK_TESTS_HTTP_RAW_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nevrik::http::testing {

struct RawRequest {
  std::string head;  // request line and fields, up to the empty line
  std::string body;
  std::string line() const { return head.substr(0, head.find("\r\n")); }
  bool Has(std::string_view field) const {
    return head.find("\r\n" + std::string(field)) != std::string::npos;
  }
};

class RawServer {
 public:
  // script(fd, n) runs on its own thread for the n-th connection (from 0)
  // and closes nothing: the server closes fd when the script returns.
  using Script = std::function<void(int fd, int n)>;

  explicit RawServer(Script script, int rcvbuf = 0) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, so that accepted sockets inherit it (and the
    // window the peer sees stays small).
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Stopping shuts down every connection still open, so that a script
  // blocked reading from or writing to a client that never goes (a test
  // that failed half-way) returns instead of holding the test forever.
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(open_mu_);
      for (int c : open_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return count_.load(); }
  bool stopping() const { return stop_.load(); }

  // Reads one request: the head, then a Content-Length body.  False when
  // the peer closed first.
  static bool ReadRequest(int fd, RawRequest* out, std::string* pending) {
    size_t end;
    while ((end = pending->find("\r\n\r\n")) == std::string::npos)
      if (!More(fd, pending)) return false;
    out->head = pending->substr(0, end + 2);
    pending->erase(0, end + 4);
    size_t length = 0;
    size_t at = Lower(out->head).find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::strtoul(out->head.c_str() + at + 17, nullptr, 10);
    while (pending->size() < length)
      if (!More(fd, pending)) return false;
    out->body = pending->substr(0, length);
    pending->erase(0, length);
    return true;
  }
  static bool ReadRequest(int fd, RawRequest* out) {
    std::string pending;
    return ReadRequest(fd, out, &pending);
  }
  static void Write(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits until the peer closes, or the server stops.
  void Hold(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char c[4096];
        if (recv(fd, c, sizeof c, 0) <= 0) return;
      }
    }
  }
  // Waits without reading, until the peer closes or the server stops.
  void HoldUnread(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  static bool More(int fd, std::string* pending) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
    return true;
  }
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int n = count_++;
      {
        std::lock_guard lock(open_mu_);
        open_.push_back(c);
      }
      workers_.emplace_back([this, c, n] {
        script_(c, n);
        std::lock_guard lock(open_mu_);
        std::erase(open_, c);
        close(c);  // under the lock: the number is not shut down once reused
      });
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex open_mu_;
  std::vector<int> open_;  // accepted connections whose script still runs
};

}  // namespace nevrik::http::testing

#endif  // NEVRIK_TESTS_HTTP_RAW_SERVER_H_
