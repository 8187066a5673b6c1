// A peer's kept record and served identity, on any bytes: no crash; a kept
// record counts only when it reads and its identity hashes to the address;
// a served identity is taken only when it hashes to the address and
// parses; a position is refused exactly when it is below the pinned one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/mailbox.h"
#include "client/peer.h"
#include "protocol/address.h"
#include "protocol/identity.h"
#include "scratch.h"

namespace {

// A mailbox with no state file: every view reads the empty state, so the
// served identity is judged on its own.
nevrik::client::Mailbox* Box() {
  static std::unique_ptr<nevrik::client::Mailbox> box = [] {
    const std::string tmpl = nevrik::fuzz::ScratchDir("peer");
    nevrik::client::Options o;
    o.Base = "https://mail.example:8443/n";
    auto m = nevrik::client::newMailbox(tmpl, o);
    if (!m.ok()) std::abort();
    return std::move(*m);
  }();
  return box.get();
}

uint64_t Take(std::string_view& in) {
  uint64_t v = 0;
  const size_t n = in.size() < 8 ? in.size() : 8;
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v % 8;  // small positions, so that equal ones meet
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint64_t pr = Take(in), ps = Take(in), r = Take(in), s = Take(in);
  const bool below = r < pr || (r == pr && s < ps);
  const protocol::Address x = protocol::AddressOf(AsBytes(std::string_view("x")));
  if (client::rollbackRefusal(x, pr, ps, r, s).ok() == below) std::abort();

  const size_t cut = in.find('\0');
  const std::string_view kept = in.substr(0, cut);
  const std::string_view served = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  const protocol::Address address = protocol::AddressOf(AsBytes(served));
  Result<client::PeerRecord> record = client::readPeer(kept, address);
  if (record.ok() && protocol::AddressOf(record->Identity.span()) != address) std::abort();

  for (const protocol::Address& to : {address, x}) {
    Result<protocol::Identity> id = client::identityOf(*Box(), served, to);
    if (!id.ok()) continue;
    if (id->Address() != to || id->Document() != served || to == x) std::abort();
  }
  return 0;
}
