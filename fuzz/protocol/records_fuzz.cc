// Arbitrary bytes into every server record, the access-list reader and the
// version and header readers: nothing may crash; a record that reads
// writes back to a text that reads again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.h"
#include "protocol/acl.h"
#include "protocol/api.h"
#include "protocol/errors.h"
#include "protocol/version.h"

namespace {

using namespace nevrik;

template <class R>
void Record(std::string_view text) {
  R r;
  if (!json::Unmarshal(text, &r).ok()) return;
  std::string out = json::Marshal(r);
  R again;
  if (!json::Unmarshal(out, &again).ok()) std::abort();
  if (json::Marshal(again) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Record<protocol::MessageList>(text);
  Record<protocol::Receipt>(text);
  Record<protocol::RegisterRequest>(text);
  Record<protocol::PrekeyRequest>(text);
  Record<protocol::MailboxResponse>(text);
  Record<protocol::AdoptRequest>(text);
  Record<protocol::AccountResponse>(text);
  Record<protocol::Problem>(text);
  Record<protocol::ServerDocument>(text);
  Record<protocol::ACLDocument>(text);

  protocol::ACLDocument doc;
  if (json::Unmarshal(text, &doc).ok()) {
    if (auto acl = protocol::CheckACL(doc, 0); acl.ok()) {
      protocol::ACLDocument back = protocol::Document(&*acl);
      auto again = protocol::CheckACL(back, 0);
      if (!again.ok() || !protocol::SameLists(&*acl, &*again)) std::abort();
    }
  }
  (void)protocol::ParseVersion(text);
  (void)protocol::ParsePolicyVersion(text);
  (void)protocol::ParseDeprecation(text);
  (void)protocol::ParseSunset(text);
  (void)protocol::PollInterval(text);
  (void)protocol::CheckCursor(text);
  return 0;
}
