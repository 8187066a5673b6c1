// The gate: a non-blocking exclusive flock(2) on the base directory itself.
// A writer that readers keep out takes it, and new readers, which take it
// while they open, then wait until the writer is through.
#ifndef NEVRIK_CLIENT_GATE_H_
#define NEVRIK_CLIENT_GATE_H_

#include <string>

#include "base/result.h"

namespace nevrik::client {

// The gate when held: closing the descriptor lets it go.
class Gate {
 public:
  Gate() = default;
  explicit Gate(int fd) : fd_(fd) {}
  Gate(Gate&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Gate& operator=(Gate&& o) noexcept;
  ~Gate() { release(); }

  bool taken() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// One try: the held gate, an empty Gate when another holds it, or the error.
Result<Gate> tryGate(const std::string& dir);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_GATE_H_
