/*
 * Drives a small command tree through Execute and Find and checks which command runs, with which
 * arguments, and in what order its hooks fire. Fixture owns both the tree and the variables its
 * flags write to, and its closures append to one log that tests compare as a joined string. Other
 * tests look at flag state, error words and kinds, warnings, suggestions, the flag table and
 * boolean parsing. Parsing changes the fixture, so a test that runs a second command line builds a
 * second fixture.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace nevrik::cli {
namespace {

using namespace std::chrono_literals;

// A small tree: the root and its groups pass over unknown flags, as a
// program's groups do, and every run, pre-run and help is recorded.
struct Fixture {
  std::string config;
  bool no_prompt = false;
  bool version = false;
  // Storage for one help flag per command. The flags are given raw pointers to these values, and
  // the unique_ptr keeps each address fixed while the vector grows.
  std::vector<std::unique_ptr<bool>> helps;
  std::string subject;
  Duration wait{};
  bool verbose = false;
  bool headers = false;

  std::vector<std::string> log;
  std::vector<std::string> warnings;
  std::unique_ptr<Command> root;

  // Builds a command with its own help flag and, if runnable, a run function that logs its path
  // and arguments. The brackets make an empty argument visible: the words "" and "send" log as
  // "run nevrik [] [send]".
  std::unique_ptr<Command> Make(std::string use, bool runnable = true) {
    auto c = std::make_unique<Command>(std::move(use));
    helps.push_back(std::make_unique<bool>());
    c->flags().Bool("help", helps.back().get(), false, "print this help, and run nothing").Shorthand('h', "use --help");
    if (runnable) {
      // This closure holds the fixture's address, as do the hooks below, and the flags point at
      // its members, so a Fixture must stay where it was constructed.
      c->run = [this](Command& cmd, Command::Args args) {
        std::string entry = "run " + cmd.Path();
        for (const std::string& a : args) entry += " [" + a + "]";
        log.push_back(entry);
        return Error();
      };
    }
    return c;
  }

  Fixture() {
    root = Make("nevrik");
    // send does not set this, so --nosuch is passed over at the root or inbox but is an error
    // after send.
    root->unknown_flags_ok = true;
    // The word in backquotes becomes the placeholder in the flag table: this flag is listed as
    // "--config file".
    root->persistent_flags().Text("config", &config, "", "read the config from `file`");
    root->persistent_flags().Bool("no-prompt", &no_prompt, false, "never ask for a passphrase");
    root->flags().Bool("version", &version, false, "print this client's version");
    // Set on the root alone, yet it runs for subcommands as well and is handed the command that
    // was found, so send logs "pre nevrik send".
    root->persistent_pre_run = [this](Command& cmd, Command::Args) {
      log.push_back("pre " + cmd.Path());
      return Error();
    };
    // Hands the error back unchanged, so the FlagErrors test still sees its words and its kinds.
    root->flag_error = [this](Command& cmd, const Error& e) {
      log.push_back("flag error " + cmd.Path());
      return e;
    };
    root->help = [this](Command& cmd) {
      log.push_back("help " + cmd.Path());
      return Error();
    };

    auto send = Make("send <to>");
    send->short_help = "send a message";
    send->flags().Text("subject", &subject, "", "the message's `text`");
    // The variable itself starts at zero, so the 15min read after a run without --wait comes from
    // this default.
    send->flags().Duration("wait", &wait, 15min, "how long to wait");
    send->flags().Bool("verbose", &verbose, false, "say more").Shorthand('v');
    // The row with only "send --help" expects help and no complaint about a recipient, so help
    // must be settled before this check.
    send->args = [](const Command&, Command::Args args) {
      return args.empty() ? Error::New("send takes a recipient") : Error();
    };
    root->Add(std::move(send));

    auto inbox = Make("inbox");
    inbox->unknown_flags_ok = true;
    auto list = Make("list");
    list->flags().Bool("headers", &headers, false, "print headers only");
    inbox->Add(std::move(list));
    inbox->Add(Make("show <id>"));
    auto old = Make("ls");
    // Being deprecated keeps ls out of the suggestions: even the exact word "ls" must lead to
    // list.
    old->deprecated = "use list";
    inbox->Add(std::move(old));
    root->Add(std::move(inbox));

    auto hidden = Make("debug");
    hidden->hidden = true;
    root->Add(std::move(hidden));
    // Neither this group nor its child has a run function, which gives one case for both the help
    // fallback and Available().
    auto empty_group = Make("empty", false);
    empty_group->Add(Make("never", false));
    root->Add(std::move(empty_group));
  }

  Error Run(const std::vector<std::string>& args) {
    // The callback receives only a view, so the text is copied into an owned string.
    return Execute(*root, args, [this](std::string_view w) { warnings.emplace_back(w); });
  }
};

// An empty vector gives "", which is how a row says that nothing was logged. Empty strings at the
// front leave no separator, so the result is not a faithful picture of such a list.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

TEST(Execute, FindsTheCommandAndParsesItsFlags) {
  // Which command runs depends on which words the flags consume while the tree is searched. In
  // "inbox --headers list" the boolean consumes nothing, so list is still found. In "inbox lsit
  // --headers" the search has stopped at inbox, which does not know that flag, so the flag is
  // dropped and only lsit remains.
  struct Case {
    std::vector<std::string> args;
    std::string log;  // what ran, in order
  } cases[] = {
      {{}, "pre nevrik | run nevrik"},
      {{"send", "bob"}, "pre nevrik send | run nevrik send [bob]"},
      // A persistent flag before the command word, with its value apart.
      {{"--config", "c.toml", "send", "bob"}, "pre nevrik send | run nevrik send [bob]"},
      {{"--config=c.toml", "send", "bob"}, "pre nevrik send | run nevrik send [bob]"},
      // A flag that takes a value takes the next word, whatever it is.
      {{"--config", "send", "bob"}, "pre nevrik | run nevrik [bob]"},
      {{"send", "--subject", "--help", "bob"}, "pre nevrik send | run nevrik send [bob]"},
      // A boolean takes no next word.
      {{"--no-prompt", "send", "bob"}, "pre nevrik send | run nevrik send [bob]"},
      // Flags anywhere, also before the word of the command that knows them.
      {{"inbox", "--headers", "list"}, "pre nevrik inbox list | run nevrik inbox list"},
      {{"send", "bob", "--subject=hi", "carol"}, "pre nevrik send | run nevrik send [bob] [carol]"},
      // "--" ends the search and the flags.
      {{"--", "send"}, "pre nevrik | run nevrik [send]"},
      {{"send", "bob", "--", "--subject", "-v"}, "pre nevrik send | run nevrik send [bob] [--subject] [-v]"},
      // A word that names no command ends the search; the rest are arguments.
      {{"inbox", "lsit", "list"}, "pre nevrik inbox | run nevrik inbox [lsit] [list]"},
      {{"", "send"}, "pre nevrik | run nevrik [] [send]"},
      {{"send", "-", "-v"}, "pre nevrik send | run nevrik send [-]"},
      // A group passes over a flag it does not know, and only the flag.
      {{"inbox", "lsit", "--headers"}, "pre nevrik inbox | run nevrik inbox [lsit]"},
      {{"--nosuch", "inbox", "x"}, "pre nevrik inbox | run nevrik inbox [x]"},
      {{"inbox", "--nosuch", "x"}, "pre nevrik inbox | run nevrik inbox [x]"},
      {{"inbox", "-z", "x"}, "pre nevrik inbox | run nevrik inbox [x]"},
      // Help, by --help or -h anywhere, runs nothing else.
      {{"send", "--help", "x", "y", "z"}, "help nevrik send"},
      {{"send", "--help"}, "help nevrik send"},
      {{"inbox", "list", "-h"}, "help nevrik inbox list"},
      {{"-h"}, "help nevrik"},
      {{"send", "--help=false", "bob"}, "pre nevrik send | run nevrik send [bob]"},
      // A command without a run function shows its help.
      {{"empty"}, "help nevrik empty"},
      // The validator runs before the pre-run hook.
      {{"send"}, ""},
      // A flag error goes through the nearest flag-error function.
      {{"send", "--nosuch", "bob"}, "flag error nevrik send"},
      {{"send", "--subject"}, "flag error nevrik send"},
  };
  for (const Case& c : cases) {
    // A new tree for each row keeps flag values and log entries from leaking into the next one.
    // The returned error is ignored, since some rows fail on purpose and only the log is compared.
    Fixture f;
    (void)f.Run(c.args);
    EXPECT_EQ(Joined(f.log), c.log) << Joined(c.args);
  }
}

TEST(Execute, FlagValuesAndWhereTheyCameFrom) {
  Fixture f;
  // Mixes both ways of writing a value. --wait appears twice and the later one wins, so 1m gives
  // way to 1h30m, which is 90min.
  ASSERT_TRUE(f.Run({"send", "--wait", "1m", "--wait=1h30m", "-v", "--config", "c", "--no-prompt=false", "bob"}).ok());
  EXPECT_EQ(f.wait, 90min);
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.config, "c");
  EXPECT_FALSE(f.no_prompt);
  // Looking up from send also reaches no-prompt, although that flag was declared in the root's
  // persistent set.
  Command& send = *f.root->Child("send");
  EXPECT_TRUE(send.LookupFlag("no-prompt")->given()) << "an explicit false is given";
  EXPECT_TRUE(send.LookupFlag("wait")->given());
  EXPECT_FALSE(send.LookupFlag("subject")->given());
  EXPECT_FALSE(send.LookupFlag("subject")->changed());
  // -1 means the line held no "--". In the second fixture dash() is 1, because one argument, bob,
  // came before it; the command word is not counted.
  EXPECT_EQ(send.dash(), -1);

  // A value from the config file changes the flag without giving it.
  Flag* subject = send.LookupFlag("subject");
  ASSERT_TRUE(subject->Set("from file", FlagSource::kFile).ok());
  EXPECT_TRUE(subject->changed());
  EXPECT_FALSE(subject->given());
  EXPECT_EQ(f.subject, "from file");

  Fixture g;
  ASSERT_TRUE(g.Run({"send", "bob", "--", "x"}).ok());
  EXPECT_EQ(g.root->Child("send")->dash(), 1);
  EXPECT_EQ(g.wait, 15min) << "the default stays";
  EXPECT_FALSE(g.root->Child("send")->LookupFlag("wait")->changed());
}

TEST(Execute, FlagErrors) {
  // In "-vx" the v is known and the x is not, so the message names -x alone but quotes the whole
  // word. Errors about a value repeat the flag as it was typed, hence "-v" and not "--verbose".
  struct Case {
    std::vector<std::string> args;
    std::string words;
    const Sentinel* also;  // a kind the chain holds beside ErrBadFlag
  } cases[] = {
      {{"send", "--nosuch", "bob"}, "unknown flag: --nosuch", nullptr},
      {{"send", "-x", "bob"}, "unknown shorthand flag: -x in \"-x\"", nullptr},
      {{"send", "-vx", "bob"}, "unknown shorthand flag: -x in \"-vx\"", nullptr},
      {{"send", "bob", "--subject"}, "flag needs a value: --subject", nullptr},
      {{"send", "bob", "---subject=x"}, "bad flag syntax: \"---subject=x\"", nullptr},
      {{"send", "bob", "--=x"}, "bad flag syntax: \"--=x\"", nullptr},
      {{"send", "--wait=soon", "bob"},
       "invalid value for --wait: \"soon\" is no duration: one is numbers, each with its unit (ns, us, ms, s, m or "
       "h), as in 1h30m",
       &ErrBadDuration},
      {{"send", "--wait", "1d", "bob"},
       "invalid value for --wait: \"1d\" is no duration: one is numbers, each with its unit (ns, us, ms, s, m or "
       "h), as in 1h30m",
       &ErrBadDuration},
      {{"send", "--no-prompt=yes", "bob"}, "invalid value for --no-prompt: \"yes\" is no boolean: one is true or false",
       &ErrFlagValue},
      {{"send", "-v=2", "bob"}, "invalid value for -v: \"2\" is no boolean: one is true or false", &ErrFlagValue},
  };
  for (const Case& c : cases) {
    Fixture f;
    Error e = f.Run(c.args);
    ASSERT_FALSE(e.ok()) << Joined(c.args);
    EXPECT_EQ(e.message(), c.words);
    EXPECT_TRUE(Is(e, ErrBadFlag)) << c.words;
    // A bad value must match two kinds at once: ErrBadFlag for the flag, and the value parser's
    // own kind beneath it.
    if (c.also != nullptr) {
      EXPECT_TRUE(Is(e, *c.also)) << c.words;
    }
  }
}

TEST(Execute, DeprecatedShorthandWarnsOnce) {
  // The note given to Shorthand in Make is what triggers the warning. The long form and -v,
  // registered without a note, must stay silent.
  Fixture f;
  ASSERT_TRUE(f.Run({"send", "-h"}).ok());
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_EQ(f.warnings[0], "flag -h is deprecated: use --help\n");
  Fixture g;
  ASSERT_TRUE(g.Run({"send", "--help"}).ok());
  EXPECT_TRUE(g.warnings.empty());
  Fixture h;
  ASSERT_TRUE(h.Run({"send", "-v", "bob"}).ok());
  EXPECT_TRUE(h.warnings.empty());
}

TEST(Find, LeavesEveryOtherWordInOrder) {
  Fixture f;
  // Only the words that name commands, inbox and show, are taken out. The x stays because it is
  // the value of --config, the -h stays without stopping the search, and the last list stays
  // because it follows "--".
  Found found = Find(*f.root, std::vector<std::string>{"--config", "x", "inbox", "-h", "show", "id", "--", "list"});
  EXPECT_EQ(found.command->Path(), "nevrik inbox show");
  EXPECT_EQ(Joined(found.args), "--config | x | -h | id | -- | list");
}

TEST(Command, NamesPathsListingsAndSuggestions) {
  Fixture f;
  Command& list = *f.root->Child("inbox")->Child("list");
  EXPECT_EQ(list.Path(), "nevrik inbox list");
  EXPECT_EQ(f.root->Child("send")->UseLine(), "nevrik send <to>");
  EXPECT_EQ(f.root->UseLine(), "nevrik");

  EXPECT_TRUE(f.root->Child("send")->Available());
  EXPECT_FALSE(f.root->Child("debug")->Available()) << "hidden";
  EXPECT_FALSE(f.root->Child("inbox")->Child("ls")->Available()) << "deprecated";
  EXPECT_FALSE(f.root->Child("empty")->Available()) << "nothing in it runs";

  const Command& inbox = *f.root->Child("inbox");
  // A word can match as the start of a name, as "l" does for list, or by lying a few edits away,
  // as "shw" does for show. Case is ignored, and the empty word, which starts every name, brings
  // back both commands that may be offered.
  struct {
    std::string word;
    std::string want;
  } cases[] = {
      {"lsit", "list"},    {"LIST", "list"}, {"l", "list"},   {"sh", "show"},  {"shw", "show"},
      {"xyzzy", ""},       {"lis", "list"},  {"ls", "list"},  {"s", "show"},   {"", "list | show"},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(inbox.Suggestions(c.word, 2)), c.want) << c.word;
  EXPECT_EQ(Joined(f.root->Suggestions("debu", 2)), "") << "a hidden command is never suggested";
  EXPECT_EQ(Joined(f.root->Suggestions("snd", 2)), "send");
}

TEST(FlagTable, TheConventionalLayout) {
  Fixture f;
  // Rows come in name order: verbose precedes wait, though wait was declared first. The deprecated
  // -h is left out while -v is shown, an empty or false default is not printed, and the root's
  // persistent flags do not appear.
  EXPECT_EQ(FlagTable(f.root->Child("send")->LocalFlags()),
            "      --help            print this help, and run nothing\n"
            "      --subject text    the message's text\n"
            "  -v, --verbose         say more\n"
            "      --wait duration   how long to wait (default 15m0s)\n");
  std::vector<const Flag*> globals;
  for (const Flag& flag : f.root->persistent_flags().all()) globals.push_back(&flag);
  EXPECT_EQ(FlagTable(globals),
            "      --config file   read the config from file\n"
            "      --no-prompt     never ask for a passphrase\n");

  // Covers the odd cases of the layout. A text flag with no backquoted word falls back to the
  // placeholder "string", a boolean loses its backquotes but gets no placeholder, a zero duration
  // prints no default, and a hidden flag gets no row.
  FlagSet set;
  std::string text;
  bool on = false;
  Duration d{};
  set.Text("name", &text, "a \"b\"", "who");
  set.Bool("on", &on, true, "a `word` a boolean shows no placeholder for");
  set.Duration("zero", &d, Duration::zero(), "");
  // Bound to the same variable as "name", so its empty default replaces the earlier one. The row
  // for "name" must still print its own default, which therefore cannot be read back from the
  // variable.
  set.Text("secret", &text, "", "hidden").Hidden();
  std::vector<const Flag*> all;
  for (const Flag& flag : set.all()) all.push_back(&flag);
  EXPECT_EQ(FlagTable(all),
            "      --name string     who (default \"a \\\"b\\\"\")\n"
            "      --on              a word a boolean shows no placeholder for (default true)\n"
            "      --zero duration   \n");
  EXPECT_EQ(text, "") << "the last default set wins";
}

TEST(Flag, BooleansByGoRules) {
  // -1 stands for a refusal, 0 and 1 for the parsed value. Besides the digits and single letters,
  // only lower case, upper case and a capital first letter pass, so "tRUE" is refused.
  const std::pair<const char*, int> cases[] = {
      {"1", 1},  {"t", 1},  {"T", 1},  {"TRUE", 1},  {"true", 1},  {"True", 1},  {"0", 0},   {"f", 0},
      {"F", 0},  {"FALSE", 0}, {"false", 0}, {"False", 0}, {"tRUE", -1}, {"yes", -1}, {"", -1}, {" true", -1},
      {"2", -1}, {"on", -1},
  };
  for (const auto& [text, want] : cases) {
    bool v = false;
    bool ok = ParseBool(text, &v);
    EXPECT_EQ(ok ? static_cast<int>(v) : -1, want) << text;
  }
}

}  // namespace
}  // namespace nevrik::cli
