/*
 * Resolves a command line to one command of a tree, sets its flags and runs its functions. Find
 * walks down from the root and takes each command name out of the words; ParseFlags works on what
 * remains, stores values in the Flag objects and collects the other words; Execute joins the two
 * and then calls the handlers. Flags and handlers are looked up the other way, along parent_,
 * which Add sets and Remove clears, so a command sees its ancestors' only while it is attached.
 */
#include "cli/command.h"

#include <algorithm>

#include "base/text.h"

namespace nevrik::cli {

namespace {


// Levenshtein distance without regard to ASCII case, by bytes.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: before round i, row[j] is the distance between the
  // first i - 1 bytes of a and the first j bytes of b. "lst" and "list" come out at 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the old row[j - 1], which the inner loop has already overwritten when it needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// An empty prefix fits every name, so Suggestions with an empty word returns all available
// sub-commands.
bool HasPrefixFolded(std::string_view name, std::string_view prefix) {
  if (prefix.size() > name.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiLower(name[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

Error BadFlag(std::string words) { return Reworded(words, Error(ErrBadFlag)); }

Error BadValue(std::string_view flag, const Error& cause) {
  return Reworded("invalid value for " + std::string(flag) + ": " + cause.message(),
                  Join({Error(ErrBadFlag), cause}));
}

// Walks from c to the root and returns the first handler that is set; an empty std::function tests
// false and is passed over. The result points into the command that holds it, so it is valid only
// while that command lives, and is null when none is set.
template <class T, class Member>
const T* Nearest(const Command* c, Member member) {
  for (; c != nullptr; c = c->parent())
    if (c->*member) return &(c->*member);
  return nullptr;
}

// The number of words a flag word takes from the list while the leading
// command words are searched: 2 for a known flag that takes a value given
// without "=", else 1.
size_t FlagWords(Command& c, std::string_view s) {
  if (s.find('=') != std::string_view::npos) return 1;
  const Flag* f = nullptr;
  // Of the single-dash words only a lone "-x" is looked up; a longer one such as "-xv" counts as
  // one word.
  if (s.size() > 2 && s[1] == '-') {
    f = c.LookupFlag(s.substr(2));
  } else if (s.size() == 2) {
    f = c.LookupShorthand(s[1]);
  }
  return f != nullptr && f->TakesValue() ? 2 : 1;
}

}  // namespace

// child must not be null. The returned reference outlasts later additions, because the vector
// holds pointers and only those move when it grows.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return *commands_.back();
}

std::unique_ptr<Command> Command::Remove(std::string_view name) {
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if ((*it)->Name() != name) continue;
    // Ownership is moved out before the erase, which would otherwise destroy the command.
    // Returning at once also avoids using the iterator that erase made invalid.
    std::unique_ptr<Command> out = std::move(*it);
    commands_.erase(it);
    out->parent_ = nullptr;
    return out;
  }
  return nullptr;
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : commands_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

// The view points into use, so it must not be kept across a change of that string. A use line
// without a blank is the name as a whole.
std::string_view Command::Name() const {
  std::string_view u = use;
  return u.substr(0, u.find(' '));
}

std::string Command::Path() const {
  std::string path(Name());
  for (const Command* c = parent_; c != nullptr; c = c->parent_) path = std::string(c->Name()) + " " + path;
  return path;
}

std::string Command::UseLine() const { return parent_ == nullptr ? use : parent_->Path() + " " + use; }

bool Command::Available() const {
  if (hidden || !deprecated.empty()) return false;
  if (Runnable()) return true;
  return std::any_of(commands_.begin(), commands_.end(), [](const auto& c) { return c->Available(); });
}

std::vector<std::string> Command::Suggestions(std::string_view word, size_t distance) const {
  std::vector<std::string> out;
  for (const auto& c : commands_) {
    if (!c->Available()) continue;
    std::string_view name = c->Name();
    if (EditDistance(word, name) <= distance || HasPrefixFolded(name, word)) out.emplace_back(name);
  }
  return out;
}

Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = flags_.Find(name)) return f;
  // The loop starts at this command, so its own persistent flags come before its ancestors' and
  // hide any of the same name there. Plain flags of an ancestor are not searched.
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (Flag* f = c->persistent_.Find(name)) return f;
  return nullptr;
}

Flag* Command::LookupShorthand(char letter) {
  if (Flag* f = flags_.FindShorthand(letter)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (Flag* f = c->persistent_.FindShorthand(letter)) return f;
  return nullptr;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_.all()) out.push_back(&f);
  for (const Flag& f : persistent_.all()) out.push_back(&f);
  return out;
}

Found Find(Command& root, std::span<const std::string> args) {
  Found found{&root, {args.begin(), args.end()}};
  // Each round scans again from the first word, because which flags take a value depends on the
  // command reached. With "-x v send", where -x takes a value, "send" is found at index 2 and
  // removed, leaving "-x v" for the next round and for ParseFlags.
  for (;;) {
    Command& c = *found.command;
    // The first word that is not a flag, before any "--".
    size_t at = found.args.size();
    for (size_t i = 0; i < found.args.size(); ++i) {
      const std::string& s = found.args[i];
      if (s == "--") break;
      if (s.size() > 1 && s[0] == '-') {
        // The loop's own ++i covers the flag word, so only its value is added here. If that value
        // is missing, i passes the end and no name is found.
        i += FlagWords(c, s) - 1;
        continue;
      }
      at = i;
      break;
    }
    if (at == found.args.size()) return found;
    Command* next = c.Child(found.args[at]);
    // A word that names no child stays in the list as an argument, and later words are not tried
    // as commands.
    if (next == nullptr) return found;
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(at));
    found.command = next;
  }
}

Error ParseFlags(Command& command, std::span<const std::string> args, const Command::WarnFn& warn,
                 std::vector<std::string>* rest) {
  // Cleared before args is read, so args must not be a view of *rest.
  rest->clear();
  command.dash_ = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" count as arguments, not flags.
    if (s.size() < 2 || s[0] != '-') {
      rest->push_back(s);
      continue;
    }
    if (s == "--") {
      // For "a b -- c", dash_ is 2 and *rest ends as a, b, c; flags after the mark are copied
      // unread.
      command.dash_ = static_cast<int>(rest->size());
      rest->insert(rest->end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      // body has at least one character, since "--" alone was handled above.
      if (body[0] == '-' || body[0] == '=') return BadFlag("bad flag syntax: " + Quote(s));
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = command.LookupFlag(name);
      if (f == nullptr) {
        // The flag word alone is dropped. A value given as the next word is not recognised as one
        // and is treated as any other word.
        if (command.unknown_flags_ok) continue;
        return BadFlag("unknown flag: --" + std::string(name));
      }
      std::string_view value;
      // The "=" form is tested first, so "--name=" passes an empty value and a flag that needs
      // none can still be given one.
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (!f->TakesValue()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return BadFlag("flag needs a value: --" + std::string(name));
      }
      if (Error e = f->Set(value); !e.ok()) return BadValue("--" + f->name(), e);
      continue;
    }
    // One or more shorthands: "-x", "-x=v", "-xv", "-x v", "-xy".
    std::string_view letters = std::string_view(s).substr(1);
    while (!letters.empty()) {
      const char c = letters[0];
      std::string_view after = letters.substr(1);
      // Ends the loop unless a branch below puts the remaining letters back. In "-xy", y is read
      // as a flag when x takes no value; otherwise it is the value of x.
      letters = {};
      Flag* f = command.LookupShorthand(c);
      if (f == nullptr) {
        if (command.unknown_flags_ok) {
          // After an unknown letter the rest of the word is read as more flags, unless it starts
          // with "=": then it is dropped as that letter's value.
          if (after.empty() || after[0] != '=') letters = after;
          continue;
        }
        return BadFlag("unknown shorthand flag: -" + std::string(1, c) + " in " + Quote(s));
      }
      std::string_view value;
      if (!after.empty() && after[0] == '=') {
        value = after.substr(1);
      } else if (!f->TakesValue()) {
        value = "true";
        letters = after;
      } else if (!after.empty()) {
        value = after;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return BadFlag("flag needs a value: -" + std::string(1, c));
      }
      if (!f->shorthand_deprecated().empty() && warn) {
        warn("flag -" + std::string(1, c) + " is deprecated: " + f->shorthand_deprecated() + "\n");
      }
      if (Error e = f->Set(value); !e.ok()) return BadValue("-" + std::string(1, c), e);
    }
  }
  return {};
}

Error Execute(Command& root, std::span<const std::string> args, const Command::WarnFn& warn) {
  Found found = Find(root, args);
  Command& c = *found.command;
  // Given before the flags are parsed, so the warning appears even when parsing fails.
  if (!c.deprecated.empty() && warn) warn(c.Path() + " is deprecated: " + c.deprecated + "\n");

  std::vector<std::string> rest;
  if (Error e = ParseFlags(c, found.args, warn, &rest); !e.ok()) {
    const Command::FlagErrorFn* turn = Nearest<Command::FlagErrorFn>(&c, &Command::flag_error);
    // Whatever the handler returns becomes the result, even a success.
    return turn != nullptr ? (*turn)(c, e) : e;
  }

  const Flag* help = c.LookupFlag("help");
  const bool wants_help = help != nullptr && help->kind() == FlagKind::kBool && help->ValueText() == "true";
  // Help comes before the argument check, so it works with missing or surplus arguments. Stopping
  // here without a run function also protects the last line, as calling an empty std::function
  // throws.
  if (wants_help || !c.Runnable()) {
    const Command::HelpFn* show = Nearest<Command::HelpFn>(&c, &Command::help);
    return show != nullptr ? (*show)(c) : Error();
  }

  if (c.args) {
    if (Error e = c.args(c, rest); !e.ok()) return e;
  }
  // Only the nearest one is called; a command that wants an ancestor's as well must call it
  // itself.
  if (const Command::RunFn* pre = Nearest<Command::RunFn>(&c, &Command::persistent_pre_run)) {
    if (Error e = (*pre)(c, rest); !e.ok()) return e;
  }
  return c.run(c, rest);
}

}  // namespace nevrik::cli
