/*
 * Takes in the messages waiting for a mailbox, prints what happens as lines of JSON and can run a
 * program for each message. Options are settled in two stages: check looks at the command line
 * alone, then fromConfig picks the program once the configuration is known, and the command's run
 * step gathers both into one recvOptions for recv. recv gives client::Follow a recvRun, whose
 * handle turns events into lines and passes a message on to callback and runOnce. Trouble that
 * does not end the loop is kept in recvRun's fields, which recv reads after Follow returns to
 * choose how the command ends.
 */
#include "cmd/nevrik/recv.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "cli/duration.h"
#include "cli/line.h"
#include "cli/process.h"
#include "client/errors.h"
#include "client/rekey.h"
#include "client/transient.h"
#include "cmd/nevrik/config.h"

namespace nevrik::cmd {

namespace {

using cli::Command;

Error usage(const Command& c, std::string_view words) { return wrong(c, c.Path() + std::string(words)); }

// Asks whether the command line itself carried the flag; an unknown name counts as not given. The
// cast is there because LookupFlag is not const, and the flag is only read.
bool given(const Command& c, std::string_view flag) {
  const cli::Flag* f = const_cast<Command&>(c).LookupFlag(flag);
  return f != nullptr && f->given();
}
// Unlike given, this also covers a value set by the config file, so the two are not
// interchangeable: the choice decides whether a file's wait counts.
bool changed(const Command& c, std::string_view flag) {
  const cli::Flag* f = const_cast<Command&>(c).LookupFlag(flag);
  return f != nullptr && f->changed();
}

// The words after "--", when there is one.
Command::Args afterDash(const Command& c, Command::Args args) {
  // A negative dash() means no "--" was written.
  if (c.dash() < 0) return {};
  // The clamp keeps subspan within bounds: a dash() of 2 with one word left gives an empty span,
  // not an offset past the end.
  return args.subspan(std::min(static_cast<size_t>(c.dash()), args.size()));
}

}  // namespace

Error recvOptions::takesArguments(const Command& command, Command::Args args) const {
  // dash() counts the words before "--". "recv -- a" has 0 and passes, "recv a -- b" has 1 and is
  // refused, and "recv a" has no dash but one word, so it is refused too.
  if ((command.dash() < 0 && !args.empty()) || command.dash() > 0) {
    return usage(command, " takes arguments only after --, for --exec");
  }
  return {};
}

Error recvOptions::check(const Command& command, const std::string& program, Command::Args args,
                         Duration drainTime) const {
  // Runs first because the later tests take args to hold nothing but words after "--".
  NEVRIK_TRY(takesArguments(command, args));
  if (drainTime <= Duration::zero()) return usage(command, " --drain-time takes a duration above zero, such as 15m");
  // Tests the flag and not the text, so that --exec "" is refused below and not taken for a
  // command without --exec.
  const bool execGiven = given(command, "exec");
  if (execGiven && program.empty()) return usage(command, " --exec takes a program");
  if (!execGiven) {
    // Words after "--" belong to --exec alone: they are refused here even when the config file
    // names a program, since its list carries its own arguments.
    if (!afterDash(command, args).empty()) return usage(command, " takes arguments only after --, for --exec");
    return {};
  }
  if (!given(command, "follow") && !given(command, "wait")) return usage(command, " --exec goes with --wait or --follow");
  if (execTimeout <= Duration::zero()) {
    return usage(command, " --exec-timeout takes a duration above zero, such as 5m");
  }
  // Only whether the program can be found matters here, so that a mistyped name fails before the
  // configuration is used or a mailbox opened. fromConfig looks it up again and keeps the path.
  if (Result<std::string> found = cli::FindProgram(program); !found.ok()) {
    return usage(command, " --exec: " + found.error().message());
  }
  return {};
}

Result<std::vector<std::string>> recvOptions::fromConfig(const Command& command, const Config& cfg,
                                                         const std::string& program, Command::Args args) const {
  std::vector<std::string> out;
  // Uses changed, so a wait from the config file is enough to bring recv.exec into play.
  const bool waits = follow || changed(command, "wait");
  // --exec on the command line wins over the file's list. Without a wait or --follow the list is
  // passed over, and the function goes on to return an empty result, which means no program runs.
  if (!given(command, "exec") && cfg.exec && !cfg.exec->empty() && waits) {
    Result<std::string> found = cli::FindProgram(cfg.exec->front());
    if (!found.ok()) {
      return configError(cfg.file, "recv.exec", cfg.file + ": recv.exec: " + found.error().message(), found.error());
    }
    out.push_back(std::move(*found));
    // begin() + 1 is valid because the condition above has ruled out an empty list. The first
    // element is left out since its resolved path is already in place.
    out.insert(out.end(), cfg.exec->begin() + 1, cfg.exec->end());
    return out;
  }
  if (!program.empty()) {
    // The path the check found is the one run.
    Result<std::string> found = cli::FindProgram(program);
    if (!found.ok()) return usage(command, " --exec: " + found.error().message());
    out.push_back(std::move(*found));
    Command::Args rest = afterDash(command, args);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // Reached only when no program will run. A recv.exec that is set but unused for want of a wait
  // still lets --exec-timeout through.
  if (given(command, "exec-timeout") && !cfg.exec) {
    return usage(command, " --exec-timeout goes with --exec, or with recv.exec in the config file");
  }
  return out;
}

void recvRun::print(std::string_view line) {
  // The failure is not returned to the caller: handle passes writeErr on when the pass is done, so
  // a message still gets its callback after its line failed to print.
  if (Error e = cli_.out(line); !e.ok() && writeErr.ok()) writeErr = e;
}

void recvRun::print(std::initializer_list<std::string_view> pieces) {
  if (Error e = cli_.out(std::span<const std::string_view>(pieces.begin(), pieces.size())); !e.ok() && writeErr.ok()) {
    writeErr = e;
  }
}

Error recvRun::handle(const Context& ctx, const client::FollowEvent& ev) {
  using namespace client;
  switch (ev.Kind) {
    case eventMessage: {
      // Read at the end of the pass, where it ends a run without --follow.
      delivered = true;
      // Names are loaded at the first message of a pass and reused for the rest of it.
      // eventPassDone sets the flag again, so a long --follow picks up aliases changed between
      // passes, and a pass without messages loads nothing.
      if (reloadNames_) {
        names_ = namesOf(ctx, m_);
        reloadNames_ = false;
      }
      const Delivery& d = *ev.Delivery;
      if (o_.headers) print(messageHeaders(names_, d));
      if (o_.exec.empty()) {
        // Written from where the kept line lies: no copy of a line that
        // may be 16 MiB is joined only to be written.
        if (!o_.headers) print({messageHead(names_, d), d.Line, kMessageTail});
        return {};
      }
      // The callback needs the whole line as one string, so here it is joined. It is built under
      // --headers as well, because that option changes only what is printed, not what the program
      // reads.
      const std::string line = message(names_, d);
      if (!o_.headers) print(line);
      return callback(ctx, d.ID, line);
    }
    case eventDuplicate:
      print(cli::line({{"type", "duplicate"},
                       {"id", ev.ID},
                       {"detail", "a retry of a message already delivered: not delivered again"}}));
      return {};
    case eventRefused:
      print(cli::line({{"type", "refused"},
                       {"id", ev.Refusal->ID},
                       {"code", ev.Refusal->Code},
                       {"detail", ev.Refusal->Reason}}));
      return {};
    case eventHeld: {
      const std::string from = ev.Delivery->Envelope.From.String();
      print(cli::line({{"type", "held"},
                       {"id", ev.Delivery->ID},
                       {"from", from},
                       {"detail",
                        "from a sender this mailbox has not allowed: kept in held/ (nevrik held list lists it, "
                        "and nevrik peer allow delivers it)"}}));
      return {};
    }
    case eventDropped:
      print(cli::line({{"type", "dropped"}, {"id", ev.ID}, {"detail", "from a sender this mailbox blocked: dropped"}}));
      return {};
    case eventMore: {
      const Received& r = *ev.Result;
      // Paced tells the two reasons for stopping apart: zero or less means the drain reached its
      // own limit, anything above means the server asked for a pause.
      if (r.Paced <= Duration::zero()) {
        print(cli::line({{"type", "more"},
                         {"detail",
                          "this run stopped at the most one drain takes: run recv again for the rest, which is "
                          "still on the server"}}));
        return {};
      }
      // The longer of the two delays is given: a Paced of 20 seconds with a PollAfter of 60 prints
      // 60.
      const int64_t after = cli::seconds(std::max<Duration>(r.Paced, std::chrono::seconds(r.PollAfter)));
      const std::string detail =
          "the server paces how many messages this mailbox takes out: the rest is still on the server; run recv "
          "again in " +
          std::to_string(after) + " seconds or later";
      print(cli::line({{"type", "rate_limited"}, {"retry_after", after}, {"detail", detail}}));
      return {};
    }
    case eventRenewed:
      // A renewal that goes through wipes out an earlier failure, so a following run that
      // recovered does not end with needsALook on its account.
      renewErr = Error();
      return {};
    case eventRenewalFailed:
      renewErr = ev.Err;
      print(failureLine({{"type", "renewal_failed"}},
                        Wrap("the prekey is due for renewal and was not renewed: recv tries again within the hour, "
                             "and nevrik status says whether it went through",
                             ev.Err)));
      return {};
    case eventNotMade:
      // Prints only; the value that counts for the run's end is taken at eventPassDone.
      if (ev.Result->NotMade) print(prekeyNotMadeLine(*ev.Result->NotMade));
      return {};
    case eventACLFailed:
      print(failureLine(
          {{"type", "acl_sync_failed"}},
          Wrap("the next recv sends this mailbox's ACL, and nevrik status says whether it went through", ev.Err)));
      return {};
    case eventACLReplaced:
      aclReplaced = true;
      print(cli::line({{"type", "acl_replaced"},
                       {"detail",
                        "this mailbox's server held an ACL other than the one this mailbox last sent it, which "
                        "another machine of this mailbox, someone holding its pass or the server itself wrote: "
                        "this mailbox sent its own in its place"}}));
      return {};
    case eventPassDone:
      // These two are overwritten at each pass, so the last finished pass decides. aclReplaced and
      // gaveUp, by contrast, stay set once raised.
      notMade = ev.Result->NotMade;
      aclErr = ev.Result->ACLErr;
      reloadNames_ = true;
      // Tested before the normal stop below, so that a run whose output failed ends with that
      // error and not as a plain stop.
      if (!writeErr.ok()) return writeErr;
      // Without --follow, the first pass that delivered something ends the run. A pass that
      // delivered nothing returns no error, which leaves the remaining wait to Follow.
      if (delivered && !o_.follow) return ErrHandlerStopped();
      return {};
    case eventWaiting:
      // Waiting and transient notices go through say and not print, so failing to write one never
      // sets writeErr.
      cli_.say(cli::line({{"type", "waiting"},
                          {"reason", "connection"},
                          {"held_seconds", cli::seconds(ev.Hold->After)},
                          {"wait_seconds", cli::seconds(ev.Hold->Wait)},
                          {"keep_alive_seconds", cli::seconds(ev.Hold->KeepAlive)},
                          {"detail",
                           "the connection dropped while the list was held: the next one keeps alive, and the wait "
                           "shortens only if that one drops too"}}));
      return {};
    case eventTransient:
      if (NotReady(ev.Err)) {
        cli_.say(failureLine({{"type", "error"}}, ev.Err));
      } else {
        cli_.say(failureLine({{"type", "waiting"}, {"reason", "server"}}, ev.Err));
      }
      return {};
    case eventExecSkipped:
      print(cli::line({{"type", "exec_skipped"},
                       {"id", ev.ID},
                       {"detail",
                        "this message was owed its callback, and inbox/ no longer keeps it as recv wrote it: the "
                        "callback did not run"}}));
      return {};
    default:
      return {};
  }
}

Error recvRun::callback(const Context& ctx, const std::string& id, const std::string& line) {
  // The line as printed carries its line feed: the program reads one line.
  for (int attempt = 1; attempt <= kCallbackTries; attempt++) {
    // With three tries, a program that keeps failing gives three exec_attempt_failed lines, two
    // pauses and one exec_failed line. One that exits with 100 at its first try gives one line of
    // each kind, with attempts 1 and no pause.
    Attempt a = runOnce(ctx, line);
    // Cut short: the message stays owed, and the next recv runs it again.
    if (ctx.Done()) return ctx.Cause();
    if (a.ok) return {};
    const std::string detail =
        "the callback failed at try " + std::to_string(attempt) + " of at most " + std::to_string(kCallbackTries);
    print(cli::line({{"type", "exec_attempt_failed"},
                     {"id", id},
                     {"attempt", attempt},
                     {"timed_out", a.timedOut},
                     {"signal", a.signal},
                     {"exit_status", a.exitStatus},
                     {"start_error", a.startError},
                     {"detail", detail}}));
    if (a.forGood || attempt == kCallbackTries) {
      // Remembered for recv, which ends with needsALook even if later messages went well.
      gaveUp = true;
      print(cli::line({{"type", "exec_failed"},
                       {"id", id},
                       {"attempts", attempt},
                       {"detail",
                        "the callback has no try left: inbox/ keeps the message, nothing tries it again, and nevrik "
                        "status lists it until nevrik inbox clear-failed"}}));
      return client::ErrHandlerGaveUp();
    }
    // Sleep fails when the run ends during the pause; the cause is returned without an exec_failed
    // line, as the tries are not used up.
    if (Error e = ctx.Sleep(pause); !e.ok()) return ctx.Cause();
  }
  return {};
}

Attempt recvRun::runOnce(const Context& ctx, const std::string& input) {
  static constexpr Sentinel kTryTimedOut{"the callback's time is up"};
  // The try's context hangs from the run's, so either the time-out or the end of the run stops the
  // program.
  auto [tctx, stop] = WithTimeout(ctx, o_.execTimeout, Error(kTryTimedOut));
  cli::Process p;
  p.program = o_.exec.front();
  p.args.assign(o_.exec.begin() + 1, o_.exec.end());
  p.in = cli::Input::Bytes(input);
  p.kill = cli::Kill::kAtOnce;
  p.drain = drain;
  cli::Outcome o = cli::RunProcess(tctx, p);
  // tctx is also done when the run itself ends, so ctx is tested too: only the try's own limit
  // counts as a time-out. The value is taken before stop(), while tctx still shows how the try
  // ended.
  const bool timedOut = tctx.Done() && !ctx.Done();
  stop();
  Attempt a;
  // A program that could not start is not marked forGood, so callback tries it again like any
  // other failure.
  if (!o.startError.ok()) {
    a.startError = o.startError.message();
    return a;
  }
  // Comes before the time-out is recorded: a program that exited with 0 just as its time ran out
  // counts as done.
  if (o.exited && o.exitStatus == 0) {
    a.ok = true;
    return a;
  }
  if (timedOut) a.timedOut = true;
  if (o.exited) {
    a.exitStatus = o.exitStatus;
    a.forGood = o.exitStatus == kGiveUpStatus;
  } else {
    a.signal = cli::SignalWords(o.signal);
  }
  return a;
}

Error recv(Cli& cli, client::Mailbox& m, const recvOptions& o) {
  // An empty Time stands for no end. The saturating sum keeps a very long wait from overflowing
  // into a moment in the past.
  const Time until = o.endless ? Time{} : AddSaturating(m.now->Now(), o.wait);
  recvRun run(cli, m, o);
  run.pause = cli.callbackPause;
  Error err = client::Follow(m, cli.ctx, until, !o.exec.empty(),
                             [&run](const Context& ctx, const client::FollowEvent& ev) { return run.handle(ctx, ev); });
  // An interrupt or SIGTERM ends a following recv as it should.
  if (o.follow && !err.ok() && cli.ctx.Done() && (Is(err, cli.ctx.Err()) || Is(err, cli.ctx.Cause()))) err = Error();
  // An error from the loop takes precedence over the kept troubles below, which matter only when
  // the loop ended well.
  if (!err.ok()) return client::Fatal(err) ? fatalEnd(err) : err;
  if (!run.renewErr.ok() || !run.aclErr.ok() || run.notMade || run.aclReplaced || run.gaveUp) return needsALook();
  return {};
}

std::unique_ptr<Command> Cli::recvCmd() {
  // The figures in the help text come from the same functions and constants the code uses, so
  // changing kCallbackTries changes the text as well.
  const std::string within = cli::formatTime(client::RecvWithin(std::chrono::hours(24 * 8)));
  const std::string hour = cli::formatTime(std::chrono::hours(1));
  const std::string tries = std::to_string(kCallbackTries);
  const std::string pause = FormatDuration(kCallbackPause);
  auto c = command(
      "recv [flags] [-- <argument>...]", "receive, verify and ack every message: one line of JSON each",
      "Receive, verify and ack every message waiting on the server, and print a\n"
      "\"message\" line for each, with this mailbox's alias of the sender when it named\n"
      "one. recv also renews the prekey once a day, so run it at least every " + within + ".\n"
      "A message it refused or held gets a \"refused\" or \"held\" line, and stays in\n"
      "refused/ or held/.\n\n"
      "With --headers a \"message_headers\" line takes each \"message\" line's place: the\n"
      "checked fields and the body's size, none of the sender's own text. The callback\n"
      "still gets the \"message\" line, and nevrik inbox show prints it.\n\n"
      "One drain runs for at most --drain-time under the mailbox's lock, then stops\n"
      "with a \"more\" line; what it read of a message is kept for the next recv.\n\n"
      "--wait holds the list until a message arrives, for at most that long; --follow\n"
      "goes on after each message, without end or for --wait's duration, and an\n"
      "interrupt or SIGTERM ends it with exit status 0. The lock is free between\n"
      "drains. Calls that may mend are tried again with a \"waiting\" line; a missing\n"
      "folder or a clock behind the server's is tried again every " + hour + " with an\n"
      "\"error\" line. Exit status 1 is a failure waiting does not mend; 4 is a refusal\n"
      "of the server's or this mailbox's that no wait mends.\n\n"
      "--exec runs a program for each message, with the arguments after -- as its own,\n"
      "without a shell, one at a time in delivery order with the lock free: the\n"
      "\"message\" line on its standard input, its output discarded. The config file's\n"
      "[recv] exec, one list of the program and its arguments, is used only with\n"
      "--wait or --follow and only when the command line gives no --exec; its\n"
      "exec-timeout goes only beside it. A message is kept in inbox/ before its program\n"
      "runs, and held messages run none.\n\n"
      "A program's exit status 0 is done and 100 failed for good; anything else is\n"
      "tried again, up to " + tries + " tries " + pause + " apart, with \"exec_attempt_failed\" and\n"
      "\"exec_failed\" lines; a message that failed for good is listed by nevrik status\n"
      "until nevrik inbox clear-failed, and recv ends with exit status 3. A program cut\n"
      "short by a killed process runs again when recv next starts, so it should take\n"
      "the message's \"id\" as its name.",
      {}, {});
  // The flags write through raw pointers into this struct, so it must live as long as the command:
  // c->keep and both lambdas share its ownership.
  struct Targets {
    recvOptions o;
    std::string program;
    Duration drainTime{std::chrono::minutes(15)};
  };
  auto t = std::make_shared<Targets>();
  c->keep.push_back(t);
  cli::FlagSet& f = c->flags();
  f.Duration("wait", &t->o.wait, Duration::zero(),
             "hold the list until a message arrives, for at most this long, however many held requests it takes");
  f.Bool("follow", &t->o.follow, false, "go on after each message, without end or for --wait's duration");
  f.Text("exec", &t->program, "",
         "run this `program` for each message, with its line on stdin, and the arguments after -- as its own");
  f.Duration("exec-timeout", &t->o.execTimeout, std::chrono::minutes(5),
             "kill --exec's program when one run takes this long");
  f.Duration("drain-time", &t->drainTime, std::chrono::minutes(15),
             "how long one drain runs before it stops for the next recv");
  f.Bool("headers", &t->o.headers, false,
         "print each message's checked fields and its body's size, without its body or subject");
  c->args = [t](const Command& command, Args args) {
    return t->o.check(command, t->program, args, t->drainTime);
  };
  c->run = [this, t](Command& command, Args args) -> Error {
    opt.DrainTime = t->drainTime;
    // cfg is dereferenced just below, so a missing configuration has to end the command here.
    if (!cfg) return Error::New("no configuration was resolved");
    // Settled before the mailbox is opened, so a program that cannot be found ends the command
    // first.
    Result<std::vector<std::string>> exec = t->o.fromConfig(command, *cfg, t->program, args);
    if (!exec.ok()) return exec.error();
    Result<std::unique_ptr<client::Mailbox>> opened = mailbox();
    if (!opened.ok()) return opened.error();
    // A copy, which leaves the flags' targets as parsed. recvRun holds only a reference to it, so
    // it has to outlive the call to recv.
    recvOptions o = t->o;
    o.exec = std::move(*exec);
    // changed and not given: a wait from the config file also puts an end to --follow.
    o.endless = o.follow && !changed(command, "wait");
    return recv(*this, **opened, o);
  };
  requests(*c);
  return c;
}

}  // namespace nevrik::cmd
