// A command line (words split at NUL bytes) through the parser on a small
// tree: nothing may crash, and the words a command runs with are words of
// the command line, in order, with "--" where it was.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace {

using nevrik::Error;
using nevrik::cli::Command;

struct Tree {
  bool help = false, on = false;
  std::string text;
  nevrik::Duration wait{};
  std::vector<std::string> ran;
  std::unique_ptr<Command> root;

  std::unique_ptr<Command> Make(std::string use) {
    auto c = std::make_unique<Command>(std::move(use));
    c->flags().Bool("help", &help, false, "help").Shorthand('h', "use --help");
    c->run = [this](Command&, Command::Args args) {
      ran.assign(args.begin(), args.end());
      return Error();
    };
    return c;
  }

  Tree() {
    root = Make("root");
    root->unknown_flags_ok = true;
    root->persistent_flags().Text("text", &text, "", "a `word`");
    root->persistent_flags().Bool("on", &on, false, "a boolean").Shorthand('o');
    auto leaf = Make("leaf <x>");
    leaf->flags().Duration("wait", &wait, {}, "a wait").Shorthand('w');
    auto group = Make("group");
    group->unknown_flags_ok = true;
    group->Add(Make("sub"));
    root->Add(std::move(leaf));
    root->Add(std::move(group));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty() && args.size() < 64) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  Tree tree;
  Error e = nevrik::cli::Execute(*tree.root, args, [](std::string_view) {});
  if (!e.ok()) return 0;
  // Every word it ran with is a word of the command line, in order.
  size_t at = 0;
  for (const std::string& word : tree.ran) {
    while (at < args.size() && args[at] != word) ++at;
    if (at == args.size()) std::abort();
    ++at;
  }
  return 0;
}
