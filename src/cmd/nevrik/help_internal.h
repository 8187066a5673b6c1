// Texts of the program's own help.
#ifndef NEVRIK_CMD_NEVRIK_HELP_INTERNAL_H_
#define NEVRIK_CMD_NEVRIK_HELP_INTERNAL_H_

namespace nevrik::cmd {

// The end of the root's help: the config file, output and exit statuses.
extern const char kRootClosing[];

}  // namespace nevrik::cmd

#endif  // NEVRIK_CMD_NEVRIK_HELP_INTERNAL_H_
