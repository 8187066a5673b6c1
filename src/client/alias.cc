/*
 * Reads and rewrites the mailbox's aliases file. aliasLines gives the raw lines and parseAlias
 * picks out those that are aliases; aliases, aliased and alias narrow them to a sorted list, the
 * addresses of one name, and a single address. The writers edit the raw lines instead, so that
 * text parseAlias rejects survives, and writeAliases puts the whole file back. setAlias also adds
 * the address to the allowed file.
 */
#include "client/alias.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "base/syserror.h"
#include "base/text.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/mailbox.h"
#include "client/readfile_internal.h"
#include "client/senders.h"

namespace nevrik::client {

namespace {

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and is defined for
// negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Error ValidAlias(std::string_view name) {
  if (RE2::FullMatch(name, AliasNamePattern())) return {};
  // The name is outside input of any length: shown cut and quoted.
  return refuse("not an alias: " + QuotePrefix(name, 40) +
                " (1 to 32 of a-z, 0-9, '.', '_' and '-', starting with a letter or a digit)");
}

Result<std::vector<std::string>> aliasLines(const Mailbox& m) {
  if (m.judgedMissing(kAliases)) return std::vector<std::string>();
  Result<std::optional<FileBytes>> file = readFileIfThere(m.path({kAliases}));
  if (!file.ok()) return file.error();
  if (!*file) return std::vector<std::string>();
  std::vector<std::string> lines;
  std::string_view rest = (*file)->data;
  // For example "a x\r\n\nb y" gives "a x", an empty line and "b y". A final LF leaves rest empty
  // and adds no further line, so reading and writing back does not make the file grow.
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Copied, because line points into the file's bytes, which are freed on return.
    lines.emplace_back(line);
  }
  return lines;
}

std::optional<Alias> parseAlias(std::string_view line) {
  std::string_view fields[2];
  size_t n = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    // A third field makes the whole line no alias, so a note after the address is not accepted.
    // The test has to come before the store below, which would otherwise write past the end of
    // fields.
    if (n == 2) return std::nullopt;
    fields[n++] = line.substr(i, j - i);
    i = j;
  }
  if (n != 2 || !RE2::FullMatch(fields[0], AliasNamePattern())) return std::nullopt;
  Result<protocol::Address> address = protocol::ParseAddress(fields[1]);
  if (!address.ok()) return std::nullopt;
  return Alias{std::string(fields[0]), *address};
}

Result<std::vector<Alias>> aliases(const Mailbox& m) {
  Result<std::vector<std::string>> lines = aliasLines(m);
  if (!lines.ok()) return lines.error();
  std::vector<Alias> out;
  for (const std::string& line : *lines) {
    if (std::optional<Alias> a = parseAlias(line)) out.push_back(std::move(*a));
  }
  // Stable, so that lines sharing a name keep the file's order and aliased returns their addresses
  // in it.
  std::stable_sort(out.begin(), out.end(), [](const Alias& a, const Alias& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<protocol::Address>> aliased(const Mailbox& m, std::string_view name) {
  Result<std::vector<Alias>> all = aliases(m);
  if (!all.ok()) return all.error();
  std::vector<protocol::Address> out;
  for (const Alias& a : *all) {
    // A pair repeated in the file counts once, so a duplicated line does not make alias refuse the
    // name as having several addresses.
    if (a.Name == name && std::find(out.begin(), out.end(), a.Address) == out.end()) out.push_back(a.Address);
  }
  return out;
}

Result<protocol::Address> alias(const Mailbox& m, std::string_view name) {
  Result<std::vector<protocol::Address>> named = aliased(m, name);
  if (!named.ok()) return named.error();
  if (named->size() == 1) return named->front();
  if (named->empty()) {
    return refuse("no alias named " + std::string(name) +
                  ": nevrik alias list lists them, and nevrik alias add names one");
  }
  return refuse("alias " + std::string(name) + " names " + std::to_string(named->size()) + " addresses in " +
                m.path({kAliases}) + ": keep one line");
}

Error setAlias(const Mailbox& m, std::string_view name, const protocol::Address& address) {
  m.writing(kAliases);  // the lines written back are the file's as read now
  Result<std::vector<protocol::Address>> named = aliased(m, name);
  if (!named.ok()) return named.error();
  if (named->size() == 1 && named->front() == address) return {};
  if (!named->empty()) {
    const std::string n(name);
    return refuse("alias " + n + " already names " + named->front().String() + ": remove it first (nevrik alias rm " +
                  n + ")");
  }
  Result<std::vector<std::string>> lines = aliasLines(m);
  if (!lines.ok()) return lines.error();
  lines->push_back(std::string(name) + " " + address.String());
  if (Error e = writeAliases(m, *lines); !e.ok()) return e;
  return addTo(m, kAllowed, address);
}

Error removeAlias(const Mailbox& m, std::string_view name) {
  m.writing(kAliases);  // the lines written back are the file's as read now
  Result<std::vector<std::string>> lines = aliasLines(m);
  if (!lines.ok()) return lines.error();
  const size_t before = lines->size();
  std::erase_if(*lines, [&](const std::string& line) {
    std::optional<Alias> a = parseAlias(line);
    return a && a->Name == name;
  });
  // An unchanged count means that no line matched, and the file is left as it is.
  if (lines->size() == before) return refuse("no alias named " + std::string(name));
  return writeAliases(m, *lines);
}

Error writeAliases(const Mailbox& m, const std::vector<std::string>& lines) {
  // The exact size of the text, one byte per line for its LF: "a x" and an empty line need 4 + 1 =
  // 5 bytes. Reserving it spares the appends below from growing the string.
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string data;
  data.reserve(size);
  for (const std::string& line : lines) {
    data += line;
    // Lines that were read with CR LF endings go back with LF alone, since aliasLines has stripped
    // the CR.
    data += '\n';
  }
  m.writing(kAliases);
  return writeFile(m.path({kAliases}), data);
}

}  // namespace nevrik::client
