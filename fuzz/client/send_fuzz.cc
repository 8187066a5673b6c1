// The destination of a send and the age of an outbox entry, on any text:
// no crash; a destination is an address only when the text is one, a link
// to one on this server, or an alias; an entry's time is read or absent.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "client/alias.h"
#include "client/files.h"
#include "client/mailbox.h"
#include "client/send.h"
#include "protocol/address.h"
#include "scratch.h"

namespace {

nevrik::client::Mailbox* Box() {
  static std::unique_ptr<nevrik::client::Mailbox> box = [] {
    const std::string tmpl = nevrik::fuzz::ScratchDir("send");
    nevrik::client::Options o;
    o.Base = "https://mail.example:8443/n";
    auto m = nevrik::client::newMailbox(tmpl, o);
    if (!m.ok()) std::abort();
    const std::string a = "n_" + std::string(64, 'A');
    if (!nevrik::client::writeFile((*m)->Path({nevrik::client::kAliases}), "bob " + a + "\n").ok()) std::abort();
    return std::move(*m);
  }();
  return box.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  client::Mailbox& m = *Box();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<protocol::Address> to = client::Destination(m, text);
  Result<protocol::Address> bare = protocol::ParseAddress(text);
  if (bare.ok() && (!to.ok() || *to != *bare)) std::abort();
  if (to.ok() && !bare.ok() && text != "bob" && text.find("/to/") == std::string_view::npos) std::abort();

  const std::string entry = m.Path({"entry"});
  if (!client::writeFile(entry + ".P", text).ok()) std::abort();
  (void)client::sentAt(m, entry);
  (void)client::expired(m, entry);
  return 0;
}
