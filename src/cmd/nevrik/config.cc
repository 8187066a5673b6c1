#include "cmd/nevrik/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/fd.h"
#include "base/syserror.h"
#include "base/text.h"
#include "cli/line.h"
#include "client/files.h"
#include "cmd/nevrik/toml_internal.h"
#include "crypto/random.h"
#include "json/writer.h"

namespace nevrik::cmd {

std::vector<Error> ConfigError::Causes() const {
  if (cause.ok()) return {};
  return {cause};
}

Error configError(std::string file, std::string key, std::string msg, Error cause) {
  return MakeError<ConfigError>(std::move(file), std::move(key), std::move(msg), std::move(cause));
}

namespace {

struct FieldDef {
  ConfigField field;
  void* (*target)(FileConfig&);  // null for a table
};

// FileConfig's keys in its declaration order; each table precedes its keys,
// so the walk has checked a table's type before it looks inside it.
constexpr FieldDef kFields[] = {
    {{"base-dir", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.baseDir; }},
    {{"mail-dir", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.mailDir; }},
    {{"identity-file", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.identityFile; }},
    {{"rotating-keys-dir", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.rotatingKeysDir; }},
    {{"inbox-dir", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.inboxDir; }},
    {{"server", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.server; }},
    {{"ca-file", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.caFile; }},
    {{"prekey-lifetime", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.prekeyLifetime; }},
    {{"certificate-lifetime", FieldKind::kText},
     [](FileConfig& c) -> void* { return &c.certificateLifetime; }},
    {{"agent", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.agent; }},
    {{"askpass", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.askpass; }},
    {{"no-prompt", FieldKind::kBool}, [](FileConfig& c) -> void* { return &c.noPrompt; }},
    {{"add-keys-to-agent", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.addKeysToAgent; }},
    {{"unsafe-inbox-permissions", FieldKind::kBool},
     [](FileConfig& c) -> void* { return &c.unsafeInboxPermissions; }},
    {{"unsafe-state-permissions", FieldKind::kBool},
     [](FileConfig& c) -> void* { return &c.unsafeStatePermissions; }},
    {{"policy", FieldKind::kTable}, nullptr},
    {{"policy.unknown", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.policy.unknown; }},
    {{"policy.admit", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.policy.admit; }},
    {{"recv", FieldKind::kTable}, nullptr},
    {{"recv.wait", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.recv.wait; }},
    {{"recv.drain-time", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.recv.drainTime; }},
    {{"recv.headers", FieldKind::kBool}, [](FileConfig& c) -> void* { return &c.recv.headers; }},
    {{"recv.exec", FieldKind::kTextList}, [](FileConfig& c) -> void* { return &c.recv.exec; }},
    {{"recv.exec-timeout", FieldKind::kText}, [](FileConfig& c) -> void* { return &c.recv.execTimeout; }},
    {{"inbox", FieldKind::kTable}, nullptr},
    {{"inbox.list", FieldKind::kTable}, nullptr},
    {{"inbox.list.headers", FieldKind::kBool},
     [](FileConfig& c) -> void* { return &c.inbox.list.headers; }},
    {{"inbox.show", FieldKind::kTable}, nullptr},
    {{"inbox.show.headers", FieldKind::kBool},
     [](FileConfig& c) -> void* { return &c.inbox.show.headers; }},
};

constexpr size_t kFieldCount = std::size(kFields);

constexpr std::array<ConfigField, kFieldCount> kFieldList = [] {
  std::array<ConfigField, kFieldCount> list{};
  for (size_t i = 0; i < kFieldCount; ++i) list[i] = kFields[i].field;
  return list;
}();

struct FormerKey {
  std::string_view key, now;
};
constexpr FormerKey kFormerKeys[] = {{"policy.server", "policy.admit"}};

// No config file comes near this; the bound keeps a mistaken --config
// (a disk image, /dev/zero) from being read into memory.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// toml++ nests a table per part of a dotted key and recurses over them, so
// a key of some ten thousand parts overflows the stack; values are bounded
// by toml++ itself.  Every such part needs a point, and a config file of
// this client needs a few dozen, so counting points anywhere in the text
// bounds the depth without reading TOML twice.
constexpr size_t kMaxPoints = 4096;

constexpr std::string_view kBackslashAdvice =
    "; a backslash in a \"...\" string is an escape, so write a Windows path in single quotes";

std::string_view TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "a list";
    case toml::node_type::string: return "a text";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number with a point";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time of day";
    case toml::node_type::date_time: return "a date and time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string_view Wanted(FieldKind kind) {
  switch (kind) {
    case FieldKind::kTable: return "a table of keys";
    case FieldKind::kText: return "a text in quotes";
    case FieldKind::kBool: return "true or false";
    case FieldKind::kTextList: return "a list of texts";
  }
  return "";
}

std::string At(const std::string& path, const toml::source_position& p) {
  return path + ": line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": ";
}

Error WrongType(const std::string& path, const ConfigField& f, const toml::node& node) {
  return configError(path, std::string(f.key),
                     At(path, node.source().begin) + std::string(f.key) + " is " +
                         std::string(TypeName(node.type())) + ", and it takes " + std::string(Wanted(f.kind)));
}

// A string may spell a NUL as \u0000, which no path, duration or program
// name can hold: every system call would read the text only up to it, so
// the checks and the call would see two different values.
Error HoldsNul(const std::string& path, const ConfigField& f, const toml::node& node) {
  return configError(path, std::string(f.key),
                     At(path, node.source().begin) + std::string(f.key) +
                         " holds a NUL character (\\u0000), which none of its values can");
}

struct PlacedKey {
  toml::source_position at;
  std::string key;
};

bool IsKnownTable(std::string_view key) {
  return std::any_of(std::begin(kFields), std::end(kFields),
                     [&](const FieldDef& f) { return f.field.kind == FieldKind::kTable && f.field.key == key; });
}

// Every key of the table, dotted, with where the file writes it, and the
// keys inside each table this client reads.  Nothing below any other key
// is entered: that key is written before anything in it, so it is the one
// reported, and the walk stays two tables deep whatever the file nests.
// Lists are not entered either: a list of tables under a key this client
// reads is a wrong type.
void CollectKeys(const toml::table& table, const std::string& prefix, std::vector<PlacedKey>* out) {
  for (auto&& [k, node] : table) {
    std::string key = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    const toml::table* t = node.as_table();
    bool enter = t != nullptr && IsKnownTable(key);
    out->push_back({k.source().begin, key});
    if (enter) CollectKeys(*t, key, out);
  }
}

// The node at a known key, or null; each table on the way was checked by
// the walk before.
const toml::node* Lookup(const toml::table& root, std::string_view key) {
  const toml::table* table = &root;
  for (;;) {
    size_t dot = key.find('.');
    const toml::node* node = table->get(key.substr(0, dot));
    if (node == nullptr || dot == std::string_view::npos) return node;
    table = node->as_table();
    if (table == nullptr) return nullptr;
    key.remove_prefix(dot + 1);
  }
}

// Places each known key's value in *out, in FileConfig's order; the first
// value of another type fails.
Error Walk(const std::string& path, const toml::table& root, FileConfig* out, ConfigKeys* keys) {
  for (const FieldDef& def : kFields) {
    const ConfigField& f = def.field;
    const toml::node* node = Lookup(root, f.key);
    if (node == nullptr) continue;
    switch (f.kind) {
      case FieldKind::kTable:
        if (!node->is_table()) return WrongType(path, f, *node);
        break;
      case FieldKind::kText:
        if (const auto* s = node->as_string()) {
          if (s->get().find('\0') != std::string::npos) return HoldsNul(path, f, *node);
          *static_cast<std::string*>(def.target(*out)) = s->get();
        } else {
          return WrongType(path, f, *node);
        }
        break;
      case FieldKind::kBool:
        if (const auto* b = node->as_boolean()) {
          *static_cast<std::optional<bool>*>(def.target(*out)) = b->get();
        } else {
          return WrongType(path, f, *node);
        }
        break;
      case FieldKind::kTextList: {
        const toml::array* a = node->as_array();
        if (a == nullptr) return WrongType(path, f, *node);
        std::vector<std::string> list;
        list.reserve(a->size());
        size_t item = 0;
        for (const toml::node& el : *a) {
          ++item;
          const auto* s = el.as_string();
          if (s == nullptr) {
            return configError(path, std::string(f.key),
                               At(path, el.source().begin) + "item " + std::to_string(item) + " of " +
                                   std::string(f.key) + " is " + std::string(TypeName(el.type())) +
                                   ", and it takes " + std::string(Wanted(f.kind)));
          }
          if (s->get().find('\0') != std::string::npos) return HoldsNul(path, f, el);
          list.push_back(s->get());
        }
        *static_cast<std::optional<std::vector<std::string>>*>(def.target(*out)) = std::move(list);
        break;
      }
    }
    keys->placed.emplace_back(f.key);
  }
  return {};
}

bool Contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

std::span<const ConfigField> configFields() { return kFieldList; }

bool ConfigKeys::Defines(std::string_view key) const { return Contains(defined, key); }

Error unknownKey(const std::string& path, const std::string& key) {
  for (const FormerKey& former : kFormerKeys) {
    if (former.key == key) {
      return configError(path, key, path + ": " + key + " is now " + std::string(former.now) + ": rename it");
    }
  }
  return configError(path, key, path + ": this client reads no key " + key);
}

Error checkKeys(const std::string& path, const FileConfig& file, const ConfigKeys& keys) {
  FileConfig& c = const_cast<FileConfig&>(file);  // read only; the table's targets are not const
  for (const FieldDef& def : kFields) {
    if (def.field.kind != FieldKind::kText) continue;
    const std::string& text = *static_cast<const std::string*>(def.target(c));
    if (text.empty() && keys.Defines(def.field.key)) {
      std::string key(def.field.key);
      return configError(path, key, path + ": " + key + " is empty: give it a value, or remove it for its default");
    }
  }
  for (const std::string& key : keys.defined) {
    bool known = std::any_of(kFieldList.begin(), kFieldList.end(),
                             [&](const ConfigField& f) { return f.key == key; });
    if (!known) return unknownKey(path, key);
  }
  return {};
}

Error parseConfig(const std::string& path, std::string_view text, FileConfig* out) {
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '.')) > kMaxPoints) {
    return configError(path, "",
                       path + " holds more than " + std::to_string(kMaxPoints) +
                           " points (.), and no config file of this client nests so deep");
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    std::string words = At(path, e.source().begin) + std::string(e.description());
    if (text.find('\\') != std::string_view::npos) words += kBackslashAdvice;
    return configError(path, "", std::move(words));
  }
  const toml::table& root = parsed.table();

  ConfigKeys keys;
  std::vector<PlacedKey> placed;
  CollectKeys(root, "", &placed);
  // File order; a table's key comes before the keys in it, since its
  // name is written first.
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedKey& a, const PlacedKey& b) {
    if (a.at.line != b.at.line) return a.at.line < b.at.line;
    return a.at.column < b.at.column;
  });
  keys.defined.reserve(placed.size());
  for (PlacedKey& p : placed) keys.defined.push_back(std::move(p.key));

  FileConfig decoded;
  NEVRIK_TRY(Walk(path, root, &decoded, &keys));
  for (const std::string& key : keys.defined) {
    if (!Contains(keys.placed, key)) return unknownKey(path, key);
  }
  NEVRIK_TRY(checkKeys(path, decoded, keys));
  *out = std::move(decoded);
  return {};
}

Error readConfig(const std::string& path, FileConfig* out) {
  // One descriptor for the checks and the read, so the file checked is the
  // file read.  O_NONBLOCK keeps a FIFO without a writer from stalling the
  // open; it is cleared before reading.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    Error e = SysError("opening " + path, errno, path);
    return configError(path, "", e.message(), e);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    Error e = SysError("examining " + path, errno, path);
    return configError(path, "", e.message(), e);
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 0777u);
  if ((st.st_mode & 022) != 0) {
    return configError(path, "", path + " is writable by others (mode " + mode + "): chmod go-w it");
  }
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return configError(path, "",
                       path + " is owned by another user (uid " + std::to_string(st.st_uid) +
                           "): chown it to yourself");
  }
  if (S_ISDIR(st.st_mode)) {
    Error e = SysError("reading " + path, EISDIR, path);
    return configError(path, "", e.message(), e);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Error e = SysError("reading " + path, errno, path);
    return configError(path, "", e.message(), e);
  }

  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(std::min(static_cast<size_t>(st.st_size), kMaxConfigBytes) + 1);
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = SysError("reading " + path, errno, path);
      return configError(path, "", e.message(), e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxConfigBytes) {
      return configError(path, "", path + " is larger than 1 MiB, which no config file is");
    }
  }
  return parseConfig(path, text, out);
}

bool isProfileName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
  });
}

Error checkProfile(std::string_view name) {
  if (isProfileName(name)) return {};
  return configError("", "profile", QuotePrefix(name, 60) + " names no profile: one is letters, digits, - and _");
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error::New("$HOME is not defined");
  if (home[0] != '/') return Error::New(std::string("the home directory is not an absolute path: ") + home);
  return std::string(home);
}

Result<std::string> configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return joinPath(xdg, "nevrik");
  Result<std::string> home = homeDir();
  if (!home.ok()) return home.error();
  return joinPath(*home, ".config/nevrik");
}

Result<std::string> profileFile(std::string_view profile) {
  Result<std::string> dir = configDir();
  if (!dir.ok()) return dir.error();
  return joinPath(*dir, std::string(profile) + ".toml");
}

std::string tomlString(std::string_view text) {
  // A literal string holds its text as it is, but it cannot hold an
  // apostrophe, a control character (tab included) or DEL.
  bool literal = text.find('\\') != std::string_view::npos && ValidUTF8(text) &&
                 std::none_of(text.begin(), text.end(), [](char ch) {
                   auto b = static_cast<unsigned char>(ch);
                   return b == '\'' || b < 0x20 || b == 0x7f;
                 });
  if (literal) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
  }
  std::string json;
  json::AppendString(&json, text, json::Style::kRecord);
  // JSON leaves DEL as it is; a TOML basic string takes it only escaped.
  // The writer's output is UTF-8, where a 0x7F byte is DEL itself.
  if (json.find('\x7f') == std::string::npos) return json;
  std::string out;
  out.reserve(json.size() + 8);
  for (char ch : json) {
    if (ch == '\x7f') {
      out += "\\u007f";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

namespace {

// A flag's place: absolute from the current directory, unless it begins
// with "~", which the reader expands.
std::string FlagPlace(const std::string& value, const std::string& cwd) {
  if (value.front() == '~') return value;
  if (value.front() == '/') return cleanPath(value);
  return joinPath(cwd, value);
}

// A place below another: "~/" places by plain joining, as the reader
// expands them; others by path joining, which cleans them.
std::string Below(const std::string& place, std::string_view rest) {
  if (place.starts_with("~/")) return place + "/" + std::string(rest);
  return joinPath(place, rest);
}

}  // namespace

Result<std::string> templateFor(const TemplateInput& in) {
  auto place = [&](const std::string& flag, auto fallback) -> std::string {
    return flag.empty() ? fallback() : FlagPlace(flag, in.cwd);
  };
  std::string dataHome = in.xdgDataHome.starts_with('/') ? in.xdgDataHome : "~/.local/share";
  std::string stateHome = in.xdgStateHome.starts_with('/') ? in.xdgStateHome : "~/.local/state";
  std::string base = place(in.baseDir, [&] { return Below(dataHome, "nevrik/" + in.profile); });
  std::string mail = place(in.mailDir, [&] { return Below(base, "mail"); });
  std::string identity = place(in.identityFile, [&] { return Below(base, "identity"); });
  std::string keys = place(in.rotatingKeysDir, [&] { return Below(stateHome, "nevrik/" + in.profile + "/keys"); });

  struct Line {
    std::string_view key;
    std::string value;
    bool set;
  };
  const Line lines[] = {
      {"base-dir", base, true},
      {"mail-dir", mail, true},
      {"identity-file", identity, true},
      {"rotating-keys-dir", keys, true},
      {"inbox-dir", in.inbox.empty() ? Below(mail, "inbox") : FlagPlace(in.inbox, in.cwd), !in.inbox.empty()},
      {"server", in.server.empty() ? in.defaultServer : in.server, !in.server.empty()},
      {"ca-file", in.caFile.empty() ? "" : FlagPlace(in.caFile, in.cwd), !in.caFile.empty()},
      {"prekey-lifetime", in.prekeyLifetime.empty() ? "8d" : in.prekeyLifetime, !in.prekeyLifetime.empty()},
      {"certificate-lifetime", in.certLifetime.empty() ? "45d1h" : in.certLifetime, !in.certLifetime.empty()},
  };
  // A file holds UTF-8 only: a value that is not would be written with
  // U+FFFD in place of its bad bytes and name another place than this run
  // uses, so it is refused before anything is written.
  for (const Line& l : lines) {
    if (!ValidUTF8(l.value)) {
      std::string key(l.key);
      return configError(in.file, key,
                         in.file + ": " + key + " " + QuotePrefix(l.value, 60) +
                             " is not UTF-8 text, which a config file cannot hold");
    }
  }

  std::string out;
  out.reserve(1024);
  out += "# nevrik profile " + Quote(in.profile) + ". Commented lines show the default: uncomment to change.\n";
  out += "# `nevrik config` prints every value as resolved.\n";
  size_t i = 0;
  for (; i < 4; ++i) out += std::string(lines[i].key) + " = " + tomlString(lines[i].value) + "\n";
  out += "\n";
  for (; i < std::size(lines); ++i) {
    const Line& l = lines[i];
    if (l.set) {
      out += std::string(l.key) + " = " + tomlString(l.value) + "\n";
    } else if (l.key != "ca-file") {
      out += "# " + std::string(l.key) + " = " + tomlString(l.value) + "\n";
    }
  }
  out += "\n# [policy]\n# unknown = \"held\"\n# admit = \"all\"\n";
  out += "\n# [recv]\n# drain-time = \"15m\"\n# headers = false\n";
  return out;
}

Result<FoundConfig> findConfig(const ConfigChoice& choice, TemplateInput tmpl) {
  if (choice.configFlag.empty() && choice.profileFlag.empty() && !choice.envConfig.empty() &&
      !choice.envProfile.empty()) {
    return configError("", "", "$NEVRIK_CONFIG and $NEVRIK_PROFILE each name a config file: set one");
  }
  FoundConfig found;
  std::string named = !choice.configFlag.empty()  ? choice.configFlag
                      : choice.profileFlag.empty() ? choice.envConfig
                                                   : "";
  bool profileNamed = false;
  if (named.empty()) {
    profileNamed = !choice.profileFlag.empty() || !choice.envProfile.empty();
    found.profile = !choice.profileFlag.empty() ? choice.profileFlag
                    : profileNamed              ? choice.envProfile
                                                : std::string(kDefaultProfile);
    NEVRIK_TRY(checkProfile(found.profile));
    Result<std::string> file = profileFile(found.profile);
    if (!file.ok()) return found;  // no usable home: the run goes on without a file
    found.file = std::move(*file);
  } else if (named.front() == '/') {
    found.file = cleanPath(named);
  } else if (!choice.cwd.starts_with('/')) {
    return configError(named, "", "the current directory is unknown, so " + named + " has no absolute path");
  } else {
    found.file = joinPath(choice.cwd, named);
  }

  Error err = readConfig(found.file, &found.values);
  if (err.ok()) return found;
  if (!IsErrno(err, ENOENT)) return err;
  if (!named.empty()) return configError(found.file, "", "no config file at " + found.file, err);
  if (choice.init) {
    tmpl.file = found.file;
    tmpl.profile = found.profile;
    Result<std::string> text = templateFor(tmpl);
    if (!text.ok()) return text.error();
    NEVRIK_TRY(parseConfig(found.file, *text, &found.values));
    found.pending = std::move(*text);
    return found;
  }
  if ((choice.mayRunWithout && !profileNamed) || choice.baseAndMailGiven) {
    found.file.clear();
    return found;
  }
  return configError(found.file, "", "no config file at " + found.file + ": nevrik init makes one", err);
}

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(std::string_view(path).substr(0, slash));
}

// mkdir -p with mode 0700 for the directories it makes, whatever the
// umask (one of 0777 would leave them, and every later read, refused).
Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("making the directory " + dir, ENOTDIR, dir);
  }
  if (errno != ENOENT) return SysError("making the directory " + dir, errno, dir);
  std::string parent = DirOf(dir);
  if (parent != dir) NEVRIK_TRY(MakeDirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return SysError("making the directory " + dir, errno, dir);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return SysError("making the directory " + dir, errno, dir);
  return {};
}

}  // namespace

Error writeConfigFile(const std::string& path, std::string_view text) {
  std::string dir = DirOf(path);
  NEVRIK_TRY(MakeDirs(dir));
  client::sweepTemps(dir);  // what an earlier write, stopped, left here

  std::string temp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    std::array<uint8_t, 8> random;
    NEVRIK_TRY(crypto::RandomBytes(random));
    char suffix[17];
    for (size_t k = 0; k < random.size(); ++k) std::snprintf(suffix + 2 * k, 3, "%02x", random[k]);
    temp = joinPath(dir, std::string(".tmp-") + suffix);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && (errno != EEXIST || attempt >= 8)) {
      return SysError("making a temporary file in " + dir, errno, dir);
    }
  }
  Fd fd(raw);
  auto fail = [&](Error e) {
    ::unlink(temp.c_str());
    return e;
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(SysError("making a temporary file in " + dir, errno, dir));
  if (Error e = cli::WriteAll(fd.get(), text, temp); !e.ok()) return fail(e);
  // The content reaches the disk before the name does: a crash after the
  // rename must not leave an empty file under the profile's name.
  if (::fsync(fd.get()) != 0) return fail(SysError("flushing " + temp, errno, temp));
  if (Error e = fd.Close(); !e.ok()) return fail(SysError("closing " + temp, As<SystemError>(e)->errnum, temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(SysError("renaming " + temp + " to " + path, errno, path));
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return SysError("flushing the directory " + dir, errno, dir);
  return {};
}

}  // namespace nevrik::cmd
