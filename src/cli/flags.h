// Command-line flags: booleans, texts and durations (the common syntax),
// each bound to a variable that holds its default until a value is set.
//
//   FlagSet flags;
//   flags.Text("subject", &subject, "", "the message's `subject`");
//   flags.Bool("help", &help, false, "print this help, and run nothing").Shorthand('h', "use --help");
//
// Each flag records where its value came from: `given()` when the command
// line set it, `changed()` when the command line or the config file did.
#ifndef NEVRIK_CLI_FLAGS_H_
#define NEVRIK_CLI_FLAGS_H_

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace nevrik::cli {

enum class FlagKind { kBool, kText, kDuration };

// Where a value came from.
enum class FlagSource { kCommandLine, kFile };

inline constexpr Sentinel ErrFlagValue{"not a value this flag takes"};

class Flag {
 public:
  Flag(std::string name, FlagKind kind, void* target, std::string usage);

  const std::string& name() const { return name_; }
  FlagKind kind() const { return kind_; }
  const std::string& usage() const { return usage_; }
  // 0 when the flag has no shorthand.
  char shorthand() const { return shorthand_; }
  // The words of the warning printed when the shorthand is used; empty when
  // the shorthand is not deprecated.
  const std::string& shorthand_deprecated() const { return shorthand_deprecated_; }
  bool hidden() const { return hidden_; }
  bool given() const { return given_; }
  bool changed() const { return changed_; }

  // A boolean stands alone ("--flag" is true; "--flag=false" sets it);
  // the others take a value.
  bool TakesValue() const { return kind_ != FlagKind::kBool; }

  // Parses and stores a value: a boolean by Go's strconv.ParseBool (1, t,
  // T, TRUE, true, True and their false forms), a duration by
  // ParseDuration.  A bad value changes nothing and is ErrFlagValue.
  Error Set(std::string_view value, FlagSource source = FlagSource::kCommandLine);

  // The value's text: "true"/"false", the text, or the duration's common form.
  std::string ValueText() const;
  // The default's text, or "" when the default is the zero value.
  const std::string& DefaultText() const { return default_text_; }

  // The placeholder shown after a flag that takes a value: the first word
  // that the usage sets between backquotes, else "string" or "duration";
  // "" for a boolean.
  std::string Placeholder() const;
  // The usage with its backquotes removed.
  std::string UsageText() const;

  Flag& Shorthand(char letter, std::string deprecated = {});
  Flag& Hidden(bool hidden = true);

 private:
  friend class FlagSet;

  std::string name_;
  FlagKind kind_;
  void* target_;  // bool*, std::string* or Duration*, by kind_
  std::string usage_;
  std::string default_text_;
  char shorthand_ = 0;
  std::string shorthand_deprecated_;
  bool hidden_ = false;
  bool given_ = false;
  bool changed_ = false;
};

// Flags by name; they keep their addresses for the life of the set.
class FlagSet {
 public:
  Flag& Bool(std::string name, bool* target, bool def, std::string usage);
  Flag& Text(std::string name, std::string* target, std::string def, std::string usage);
  Flag& Duration(std::string name, nevrik::Duration* target, nevrik::Duration def, std::string usage);

  Flag* Find(std::string_view name);
  const Flag* Find(std::string_view name) const;
  Flag* FindShorthand(char letter);

  // In the order they were added.
  const std::deque<Flag>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag& Add(Flag flag);
  std::deque<Flag> flags_;
};

// The table of flags that help shows, one line per flag that is not hidden,
// sorted by name: two blanks, "-x, " for a shorthand that is not deprecated
// (else four blanks), "--name", a blank and the placeholder for a flag that
// takes a value, blanks up to three places past the longest of these, the
// usage, and " (default ...)" when the default is not the zero value (a
// text's default quoted).  Each line ends with a line feed.
std::string FlagTable(const std::vector<const Flag*>& flags);

// Go's strconv.ParseBool.
bool ParseBool(std::string_view text, bool* value);

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_FLAGS_H_
