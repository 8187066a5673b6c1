// How many of a buffer's bytes are in so far, told from the thread that
// writes them to one that reads them as they come: a download to its
// decryption, or to its digest (crypto/chased.h).
//
// The reader reads only bytes an Await has said are in, until its next
// Await or Done.  The writer writes only past them; before it writes over
// any (a fetch begun again from byte 0) or frees them, it stops the reader,
// and Stop returns once the reader is out of them.
#ifndef NEVRIK_BASE_ARRIVALS_H_
#define NEVRIK_BASE_ARRIVALS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nevrik {

class Arrivals {
 public:
  // The writer: the first held bytes are in.
  void Grew(uint64_t held);
  // The writer: nothing more comes for this reader, whose Await says so;
  // returns once the reader reads no byte.  Once is enough; again is none.
  void Stop();
  bool stopped();
  // The reader: true once the first n bytes are in, false once stopped.
  bool Await(uint64_t n);
  // The reader: reads nothing more.
  void Done();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ = 0;
  uint64_t wanted_ = 0;  // what the reader waits for; 0 when it does not wait
  bool stopped_ = false;
  bool reading_ = false;
};

}  // namespace nevrik

#endif  // NEVRIK_BASE_ARRIVALS_H_
