// The readers of the state records kept for working keys, passes,
// revocations and the own record, on any bytes: another program may have
// written the state file.  A record that reads is written back and must
// read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "client/known.h"
#include "client/peer.h"
#include "client/rekey.h"
#include "client/revocation.h"
#include "client/signer.h"
#include "json/record.h"

namespace {

template <class R, class Read>
void RoundTrip(std::string_view raw, Read read) {
  nevrik::Result<R> first = read(raw);
  if (!first.ok()) return;
  const std::string once = nevrik::json::Marshal(*first);
  nevrik::Result<R> again = read(once);
  if (!again.ok() || nevrik::json::Marshal(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace nevrik;
  using namespace nevrik::client;
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const protocol::Address zero;
  switch (data[0] % 5) {
    case 0:
      // The all-zero address: a fuzzer cannot hash to it, so only the
      // reading itself is exercised.
      (void)readPeer(raw, zero);
      RoundTrip<PeerRecord>(raw, [](std::string_view r) {
        PeerRecord p;
        Error e = json::Unmarshal(r, &p);
        return e.ok() ? Result<PeerRecord>(std::move(p)) : Result<PeerRecord>(e);
      });
      break;
    case 1:
      RoundTrip<PrekeyRecord>(raw, [](std::string_view r) { return readPrekeyRecord(r, 1); });
      break;
    case 2:
      RoundTrip<NotMade>(raw, [](std::string_view r) { return readNotMadeRecord(r); });
      break;
    case 3:
      (void)ownCertsRecord(raw);
      break;
    case 4:
      (void)reusablePass(raw, "nevrik.dev", zero, Time(std::chrono::seconds(1772366400)));
      break;
  }
  return 0;
}
