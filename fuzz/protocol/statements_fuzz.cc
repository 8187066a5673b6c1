// The statement parsers and the envelope reader on arbitrary input.  What
// parses must write back to the very bytes it came from (statements have one
// spelling), or, for records, to a text that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.h"
#include "protocol/envelope.h"
#include "protocol/prekey.h"
#include "protocol/prekey_internal.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"

using namespace nevrik;
using namespace nevrik::protocol;

namespace {

Address Filled(uint8_t b) {
  Address::Bytes bytes{};
  bytes.fill(b);
  return Address(bytes);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // A not_after beyond what Time holds (before 1677 or after 2262) reads as
  // Time::min() or Time::max(), and so is written back as that.
  if (Result<Prekey> p = ParsePrekey(in); p.ok())
    Check(p->Statement() == in || p->NotAfter == Time::min() || p->NotAfter == Time::max());
  if (Result<RevokedCertificates> r = ParseRevokedCertificates(in); r.ok()) Check(r->Statement() == in);
  std::string_view hrp;
  (void)bech32HRP(in, &hrp);

  // A statement and a signature, split at the first NUL.
  size_t nul = in.find('\0');
  if (nul != std::string_view::npos) (void)PrekeyOrder(in.substr(0, nul), in.substr(nul + 1));

  Revocations rec;
  if (json::Unmarshal(in, &rec).ok()) {
    std::string once = rec.MarshalJSON();
    Revocations back;
    Check(json::Unmarshal(once, &back).ok());
    Check(back.MarshalJSON() == once);
    (void)rec.Check();
  }

  static const Address kFrom = Filled(1), kTo = Filled(2);
  if (Result<Envelope> e = OpenEnvelopeRecord(in, kFrom, kTo); e.ok()) {
    Result<std::string> once = e->Marshal();
    Check(once.ok());
    Result<Envelope> again = OpenEnvelopeRecord(*once, kFrom, kTo);
    Check(again.ok());
    Check(*again->Marshal() == *once);
    // Its writer's body lent back: taken only when it is the line's bytes,
    // and read as the line reads without it.
    std::string held = e->Body;
    Result<Envelope> lent = OpenEnvelopeRecord(*once, kFrom, kTo, &held);
    Check(lent.ok() && lent->Body == again->Body);
    Check(held.empty() == (e->Body == again->Body));
    Check(held.empty() || held == e->Body);
  }
  return 0;
}
