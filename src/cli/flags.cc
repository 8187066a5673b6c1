/*
 * Ties named flags to variables the caller owns, parses text into those variables and lays out the
 * help table. The FlagSet adders store the default in the variable and keep its text for help;
 * Flag::Set later writes through the same untyped pointer, cast according to kind_. Kind and
 * pointer type must therefore agree, and the variable must outlive the flag's use. The usage
 * string serves twice: its backquoted word becomes the placeholder, and the rest of the table row
 * shows it without the quotes.
 */
#include "cli/flags.h"

#include <algorithm>

#include "base/text.h"
#include "base/timefmt.h"

namespace nevrik::cli {

// The result tells whether the text was recognized, not what it means. Spellings match exactly, so
// "tRUE" or an empty text returns false and leaves *value untouched.
bool ParseBool(std::string_view text, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) {
      *value = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      *value = false;
      return true;
    }
  }
  return false;
}

Flag::Flag(std::string name, FlagKind kind, void* target, std::string usage)
    : name_(std::move(name)), kind_(kind), target_(target), usage_(std::move(usage)) {}

// Parsing goes into a local first, so a failed parse returns before the target or either mark is
// touched.
Error Flag::Set(std::string_view value, FlagSource source) {
  switch (kind_) {
    case FlagKind::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) {
        return Reworded(QuotePrefix(value, 40) + " is no boolean: one is true or false", Error(ErrFlagValue));
      }
      *static_cast<bool*>(target_) = b;
      break;
    }
    case FlagKind::kText:
      static_cast<std::string*>(target_)->assign(value);
      break;
    case FlagKind::kDuration: {
      Result<nevrik::Duration> d = ParseDuration(value);
      if (!d.ok()) return d.error();
      *static_cast<nevrik::Duration*>(target_) = *d;
      break;
    }
  }
  changed_ = true;
  // Sources are not ranked here: a later call overwrites an earlier one, and a file value leaves
  // given_ as it was. Precedence is up to the caller.
  if (source == FlagSource::kCommandLine) given_ = true;
  return {};
}

// Reads the bound variable itself, so a change made to it without Set shows here too.
std::string Flag::ValueText() const {
  switch (kind_) {
    case FlagKind::kBool:
      return *static_cast<const bool*>(target_) ? "true" : "false";
    case FlagKind::kText:
      return *static_cast<const std::string*>(target_);
    case FlagKind::kDuration:
      return FormatDuration(*static_cast<const nevrik::Duration*>(target_));
  }
  return {};
}

namespace {
// The first backquoted word of a usage: [open, close) of the quotes, or
// npos when there is no pair.
std::pair<size_t, size_t> Backquoted(std::string_view usage) {
  size_t open = usage.find('`');
  if (open == std::string_view::npos) return {open, open};
  size_t close = usage.find('`', open + 1);
  // A lone backquote also reports npos as open, so callers need to test only that half.
  if (close == std::string_view::npos) return {close, close};
  return {open, close};
}
}  // namespace

std::string Flag::Placeholder() const {
  if (!TakesValue()) return {};
  auto [open, close] = Backquoted(usage_);
  // For "the message's `subject`" open is 14 and close is 22, so this takes 7 characters from 15:
  // "subject".
  if (open != std::string::npos) return usage_.substr(open + 1, close - open - 1);
  return kind_ == FlagKind::kDuration ? "duration" : "string";
}

std::string Flag::UsageText() const {
  auto [open, close] = Backquoted(usage_);
  if (open == std::string::npos) return usage_;
  std::string out = usage_;
  // The later quote goes first; erasing the earlier one would shift close by one.
  out.erase(close, 1);
  out.erase(open, 1);
  return out;
}

Flag& Flag::Shorthand(char letter, std::string deprecated) {
  shorthand_ = letter;
  shorthand_deprecated_ = std::move(deprecated);
  return *this;
}

Flag& Flag::Hidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

// Growing a deque at its end leaves references to its elements valid, so flags handed out earlier
// survive later additions. Duplicate names are not refused; Find returns the first added.
Flag& FlagSet::Add(Flag flag) { return flags_.emplace_back(std::move(flag)); }

Flag& FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Flag& f = Add(Flag(std::move(name), FlagKind::kBool, target, std::move(usage)));
  if (def) f.default_text_ = "true";
  return f;
}

Flag& FlagSet::Text(std::string name, std::string* target, std::string def, std::string usage) {
  Flag& f = Add(Flag(std::move(name), FlagKind::kText, target, std::move(usage)));
  // The text must be taken before def is moved into the target.
  if (!def.empty()) f.default_text_ = Quote(def);
  *target = std::move(def);
  return f;
}

Flag& FlagSet::Duration(std::string name, nevrik::Duration* target, nevrik::Duration def, std::string usage) {
  *target = def;
  Flag& f = Add(Flag(std::move(name), FlagKind::kDuration, target, std::move(usage)));
  if (def != nevrik::Duration::zero()) f.default_text_ = FormatDuration(def);
  return f;
}

Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name() == name) return &f;
  return nullptr;
}

const Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name() == name) return &f;
  return nullptr;
}

Flag* FlagSet::FindShorthand(char letter) {
  // Zero marks a flag without a shorthand, so searching for it would match the first such flag.
  if (letter == 0) return nullptr;
  for (Flag& f : flags_)
    if (f.shorthand() == letter) return &f;
  return nullptr;
}

std::string FlagTable(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> shown;
  for (const Flag* f : flags)
    if (!f->hidden()) shown.push_back(f);
  std::stable_sort(shown.begin(), shown.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });

  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : shown) {
    std::string head = "  ";
    if (f->shorthand() != 0 && f->shorthand_deprecated().empty()) {
      head += '-';
      head += f->shorthand();
      head += ", ";
    } else {
      head += "    ";
    }
    head += "--" + f->name();
    if (std::string p = f->Placeholder(); !p.empty()) head += " " + p;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    out += heads[i];
    // Heads "      --help" (12 bytes) and "      --subject subject" (23) give width 23, so they
    // get 14 and 3 blanks and both usages start at the same column.
    out.append(width - heads[i].size() + 3, ' ');
    out += shown[i]->UsageText();
    if (!shown[i]->DefaultText().empty()) out += " (default " + shown[i]->DefaultText() + ")";
    out += '\n';
  }
  return out;
}

}  // namespace nevrik::cli
