// Outside text as a config file: nothing may crash, every refusal is a
// ConfigError, and a file that reads, written back key by key with
// tomlString, reads as the same settings.  The text as one value also
// reads back through tomlString when it is UTF-8.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cmd/nevrik/config.h"
#include "cmd/nevrik/toml_internal.h"

namespace {

using nevrik::cmd::FileConfig;
using nevrik::cmd::tomlString;

void Text(std::string* out, std::string_view key, const std::string& v) {
  if (!v.empty()) *out += std::string(key) + " = " + tomlString(v) + "\n";
}
void Bool(std::string* out, std::string_view key, const std::optional<bool>& v) {
  if (v) *out += std::string(key) + (*v ? " = true\n" : " = false\n");
}

// Every set key as a dotted key at the top level.
std::string Render(const FileConfig& c) {
  std::string out;
  Text(&out, "base-dir", c.baseDir);
  Text(&out, "mail-dir", c.mailDir);
  Text(&out, "identity-file", c.identityFile);
  Text(&out, "rotating-keys-dir", c.rotatingKeysDir);
  Text(&out, "inbox-dir", c.inboxDir);
  Text(&out, "server", c.server);
  Text(&out, "ca-file", c.caFile);
  Text(&out, "prekey-lifetime", c.prekeyLifetime);
  Text(&out, "certificate-lifetime", c.certificateLifetime);
  Text(&out, "agent", c.agent);
  Text(&out, "askpass", c.askpass);
  Bool(&out, "no-prompt", c.noPrompt);
  Text(&out, "add-keys-to-agent", c.addKeysToAgent);
  Bool(&out, "unsafe-inbox-permissions", c.unsafeInboxPermissions);
  Bool(&out, "unsafe-state-permissions", c.unsafeStatePermissions);
  Text(&out, "policy.unknown", c.policy.unknown);
  Text(&out, "policy.admit", c.policy.admit);
  Text(&out, "recv.wait", c.recv.wait);
  Text(&out, "recv.drain-time", c.recv.drainTime);
  Bool(&out, "recv.headers", c.recv.headers);
  if (c.recv.exec) {
    out += "recv.exec = [";
    for (const std::string& arg : *c.recv.exec) out += tomlString(arg) + ",";
    out += "]\n";
  }
  Text(&out, "recv.exec-timeout", c.recv.execTimeout);
  Bool(&out, "inbox.list.headers", c.inbox.list.headers);
  Bool(&out, "inbox.show.headers", c.inbox.show.headers);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "/fuzz.toml";
  FileConfig first;
  nevrik::Error err = nevrik::cmd::parseConfig(path, text, &first);
  if (!err.ok()) {
    const auto* ce = nevrik::As<nevrik::cmd::ConfigError>(err);
    if (ce == nullptr || ce->file != path || err.message().empty()) std::abort();
  } else {
    std::string rendered = Render(first);
    FileConfig second;
    if (!nevrik::cmd::parseConfig(path, rendered, &second).ok()) std::abort();
    if (Render(second) != rendered) std::abort();
  }

  if (nevrik::ValidUTF8(text)) {
    toml::parse_result r = toml::parse("k = " + tomlString(text) + "\n");
    if (!r) std::abort();
    const toml::node* v = r.table().get("k");
    if (v == nullptr || !v->is_string() || v->as_string()->get() != text) std::abort();
  }
  return 0;
}
