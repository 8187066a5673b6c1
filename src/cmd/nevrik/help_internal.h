// Texts of the program's own help.
#ifndef NEVRIK_CMD_NEVRIK_HELP_INTERNAL_H_
#define NEVRIK_CMD_NEVRIK_HELP_INTERNAL_H_

#include <string_view>

namespace nevrik::cmd {

// The end of the root's help: the config file, output and exit statuses.
extern const char kRootClosing[];

// A group's short help (one line, for listings) and long help.
struct GroupText {
  std::string_view name;
  std::string_view short_help;
  std::string_view long_help;
};
// The text of the group of that name; null for none.
const GroupText* groupText(std::string_view name);

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_HELP_INTERNAL_H_
