// Outside text as a config file, resolved into a run's settings: nothing
// may crash, every refusal is a ConfigError or the layout's own fault, and
// what resolves is recorded with one of the four sources, every place an
// absolute, clean path.
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/layout.h"
#include "cmd/nevrik/config.h"
#include "cmd/nevrik/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nevrik;
  using namespace nevrik::cmd;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FileConfig file;
  if (!parseConfig("/fuzz/nevrik/default.toml", text, &file).ok()) return 0;
  // A directory that does not exist keeps the layout walk off the real
  // file system's contents.
  Surroundings s;
  s.cwd = "/nonexistent-fuzz/work";
  s.getenv = [](std::string_view name) -> std::string {
    if (name == "HOME") return "/nonexistent-fuzz/home";
    if (name == "MY_SOCK") return "/run/sock";
    return "";
  };
  Config cfg;
  cfg.file = "/fuzz/nevrik/default.toml";
  Error e = cfg.resolve(Globals{}, file, "/nonexistent-fuzz/nevrik", size % 2 == 0, s);
  if (!e.ok()) {
    if (As<ConfigError>(e) == nullptr && As<client::LayoutFault>(e) == nullptr) std::abort();
    return 0;
  }
  for (const auto& [key, setting] : cfg.values) {
    if (setting.From != "flag" && setting.From != "environment" && setting.From != "file" &&
        setting.From != "default") {
      std::abort();
    }
  }
  for (const std::string* place : {&cfg.dir, &cfg.layout.Mail, &cfg.layout.IdentityFile, &cfg.layout.RotatingKeys,
                                   &cfg.layout.Inbox}) {
    if (!cfg.dir.empty() && (place->empty() || place->front() != '/' || cleanPath(*place) != *place)) std::abort();
  }
  return 0;
}
