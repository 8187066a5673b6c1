// The list and aliases readers on any file: no crash; the allowed reader
// either fails or reads addresses; an aliases rewrite keeps every line
// that is not an alias, and reads back the same aliases.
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
#include "client/senders.h"
#include "scratch.h"

namespace {

nevrik::client::Mailbox* Box() {
  static std::unique_ptr<nevrik::client::Mailbox> box = [] {
    const std::string tmpl = nevrik::fuzz::ScratchDir("lists");
    auto m = nevrik::client::newMailbox(tmpl, {});
    if (!m.ok()) std::abort();
    return std::move(*m);
  }();
  return box.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik::client;
  Mailbox& m = *Box();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!writeFile(m.Path({kAllowed}), text).ok() || !writeFile(m.Path({kAliases}), text).ok()) std::abort();
  (void)addresses(m, kAllowed);

  auto lines = aliasLines(m);
  auto before = aliases(m);
  if (!lines.ok() || !before.ok()) std::abort();
  if (!writeAliases(m, *lines).ok()) std::abort();
  auto again = aliasLines(m);
  auto after = aliases(m);
  if (!again.ok() || !after.ok() || *again != *lines || after->size() != before->size()) std::abort();
  for (size_t i = 0; i < after->size(); ++i) {
    if ((*after)[i].Name != (*before)[i].Name || (*after)[i].Address != (*before)[i].Address) std::abort();
  }
  return 0;
}
