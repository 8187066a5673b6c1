/*
 * Checks how an error chain becomes the program's exit status and its one JSON line on the error
 * stream, and how a few other output lines are built. The table test calls outcome(), which
 * returns status and line without writing; a later test sends errors through report() into a pipe
 * to see what reaches a descriptor. The remaining tests cover the names shown for addresses and
 * the prekey lines. Expected lines are compared as exact text, so member order and omitted members
 * count as part of the format, and jq, where installed, reads the detail back independently.
 */
#include "cmd/nevrik/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/syserror.h"
#include "cmd/nevrik/config.h"
#include "client/errors.h"
#include "client/format.h"
#include "client/identitykey.h"
#include "cli/line.h"
#include "client/known.h"
#include "client/mailbox.h"
#include "jq.h"
#include "protocol/identity.h"
#include "protocol/prekey.h"
#include "ssh/signer.h"

namespace nevrik::cmd {
namespace {

using testing::Jq;

// Builds a server answer as an error. The optional callback runs before the value is moved into
// the Error, so a case can fill in further problem fields in place.
Error api(int status, std::string code, std::function<void(client::APIError&)> more = {}) {
  client::APIError e;
  e.Status = status;
  e.Problem.Code = protocol::Code(std::move(code));
  if (more) more(e);
  return MakeError<client::APIError>(std::move(e));
}

inline constexpr Sentinel ErrCause{"the cause"};

// One row of the table: the error given, and the exit status and line expected for it. An empty
// head means that no line at all is printed, not a line without members.
struct ReportCase {
  const char* name;
  Error err;
  int status;
  // The line up to its "detail" member (the rest is the message).
  std::string head;
};

TEST(Report, ErrorChains) {
  // Its code alone makes the end fatal: the case using it gets status 4 and "fatal":true through a
  // plain Wrap, without fatalEnd, while another code from the same function gives status 1.
  const Error refused = client::refuseWithCode("restore_required", "a restore is to be acknowledged");
  const ReportCase cases[] = {
      {"none", Error(), 0, ""},
      {"config", Wrap("reading", configError("/c/default.toml", "server", "bad server")), 2,
       R"({"type":"config_error","file":"/c/default.toml","key":"server",)"},
      {"config without file or key", configError("", "", "two profiles"), 2, R"({"type":"config_error",)"},
      {"usage", usageError("nevrik addr takes no arguments, and was given 1", "nevrik addr", "nevrik addr --help"), 2,
       R"({"type":"usage_error","usage":"nevrik addr","help":"nevrik addr --help",)"},
      {"usage without a use line", usageError("nevrik takes a command", "", "nevrik --help"), 2,
       R"({"type":"usage_error","help":"nevrik --help",)"},
      {"needs a look, wrapped", Wrap("recv", needsALook()), 3, ""},
      {"fatal end", fatalEnd(Wrap("recv", Error(ErrCause))), 4, R"({"type":"error","fatal":true,)"},
      {"restore required", Wrap("send", refused), 4, R"({"type":"error","fatal":true,"code":"restore_required",)"},
      {"refusal with a code", client::refuseWithCode("unsupported_prekey_type", "no"), 1,
       R"({"type":"error","code":"unsupported_prekey_type",)"},
      {"refusal without a code", client::refuse("no"), 1, R"({"type":"error",)"},
      {"plain", SysError("opening", ENOENT, "/x"), 1, R"({"type":"error",)"},
      {"format above the client's", Wrap("opening", MakeError<client::FormatError>(3, 2)), 1,
       R"({"type":"error","code":"unsupported_mailbox_format","format":3,"client_format":2,)"},
      {"format below the client's", MakeError<client::FormatError>(1, 2), 1,
       R"({"type":"error","code":"mailbox_upgrade_required","format":1,"client_format":2,)"},
      {"answer with an unknown code", api(418, "no_such_code", [](auto& e) {
         e.RetryAfter = std::chrono::seconds(2);
         // Set so that its absence can be seen: with a code that is not known, the expected line
         // keeps the status and retry_after but has neither "code" nor "limit".
         e.Problem.Limit = 5;
       }),
       1, R"({"type":"error","status":418,"retry_after":2,)"},
      {"answer with a known code", api(429, "rate_limited", [](auto& e) {
         e.Problem.Limit = 10;
         e.Problem.QuotaValue = 3;
         // An unknown quota name is left out, though the quota's value beside it is still printed.
         e.Problem.QuotaID = protocol::Quota("no_such_quota");
         e.Problem.Subject = protocol::Subject("mailbox");
         // The expected list is just ["ssh-ed25519"]: ssh-rsa is dropped and the repeated entry
         // appears once. The single KeyType below, ssh-dss, gets no member either.
         e.Problem.KeyTypes = {"ssh-rsa", "ssh-ed25519", "ssh-ed25519"};
         e.Problem.KeyType = "ssh-dss";
       }),
       1, R"({"type":"error","status":429,"code":"rate_limited","limit":10,"quota_value":3,"subject":"mailbox","key_types":["ssh-ed25519"],)"},
      {"serials beyond a double's precision", api(409, "rate_limited", [](auto& e) {
         // This is 2^64 - 1, and the next value is 2^53 + 1, the first whole number a double
         // cannot hold. Both must come out digit for digit, which the text comparison shows and a
         // reader that goes through doubles might not.
         e.Problem.PrekeySerial = 18446744073709551615u;
         e.Problem.Through = 9007199254740993u;
       }),
       1, R"({"type":"error","status":409,"code":"rate_limited","prekey_serial":18446744073709551615,"revocation_serial":9007199254740993,)"},
      {"identity locked, no agent", Wrap("send", MakeError<client::IdentityLockedError>("/m/identity", "", "no passphrase")), 1,
       R"({"type":"error","code":"identity_locked","identity_file":"/m/identity","agent":"none",)"},
      {"identity locked over a format",
       WrapAll("both", {MakeError<client::FormatError>(3, 2),
                        MakeError<client::IdentityLockedError>("/m/identity", "/run/a.sock", "locked")}),
       1, R"({"type":"error","code":"identity_locked","identity_file":"/m/identity","agent":"/run/a.sock",)"},
      {"answer over a locked identity",
       WrapAll("both", {MakeError<client::IdentityLockedError>("/m/identity", "", "locked"), api(401, "")}), 1,
       R"({"type":"error","status":401,)"},
      // The server's answer decides, over what the chain holds beneath it.
      {"answer over a format", WrapAll("both", {MakeError<client::FormatError>(3, 2), api(500, "")}), 1,
       R"({"type":"error","status":500,)"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = outcome(c.err);
    EXPECT_EQ(o.status, c.status);
    if (c.head.empty()) {
      EXPECT_EQ(o.line, "");
      continue;
    }
    // The detail is the message of the whole chain, wrapping words included, and is the last
    // member. For the plain usage case the line is the head, then "detail":, the quoted message, a
    // closing brace and a newline.
    std::string want = c.head + R"("detail":)";
    json::AppendString(&want, c.err.message(), json::Style::kPlain);
    want += "}\n";
    EXPECT_EQ(o.line, want);
    testing::ExpectLines(o.line);
    if (testing::HaveJq()) {
      EXPECT_EQ(Jq(o.line, ".detail"), c.err.message());
    }
  }
}

TEST(Report, DetailEscapesReadBack) {
  if (!testing::HaveJq()) GTEST_SKIP() << "jq is not installed";
  // "<>&" as themselves, U+2028 and controls escaped, DEL kept, a bad byte
  // as U+FFFD: jq reads each back as the text it was, bad byte aside.
  const std::string words = "a<b>&c \u2028 \x01\t\"\\ \x7f end";
  // The bad byte is added only here, so words stays valid UTF-8 and can be compared with what jq
  // returns.
  Outcome o = outcome(Error::New(words + " \xff"));
  EXPECT_NE(o.line.find("a<b>&c \\u2028 \\u0001\\t\\\"\\\\ \x7f end"), std::string::npos) << o.line;
  EXPECT_EQ(Jq(o.line, ".detail"), words + " \uFFFD");
}

TEST(Report, WritesOneLineAndIgnoresAFailedWrite) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(report(usageError("u", "", "h"), p[1]), 2);
  EXPECT_EQ(report(Error(), p[1]), 0);
  EXPECT_EQ(report(needsALook(), p[1]), 3);
  // With the write end closed, the read below returns 0 if nothing was written, instead of
  // blocking. All three reports are done by then, so a stray line from the second or third would
  // show up in the comparison.
  close(p[1]);
  char buf[256];
  ssize_t n = read(p[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"type\":\"usage_error\",\"help\":\"h\",\"detail\":\"u\"}\n");
  close(p[0]);
  EXPECT_EQ(report(Error::New("x"), -1), 1);  // a stream that takes nothing
}

// Each address under the first of its names by sort order; lines that are
// not aliases pass unread; an aliases file that cannot be read gives no
// names and no failure.
TEST(NamesOf, FirstNameByOrder) {
  auto address = [] {
    auto signer = ssh::GenerateEd25519Signer();
    return protocol::IdentityOf((*signer)->public_key())->Address();
  };
  // Each call generates a fresh key, so the two addresses differ and can serve as separate map
  // keys.
  const protocol::Address a = address(), b = address();
  testing::TempDir dir;
  Result<std::unique_ptr<client::Mailbox>> m = client::newMailbox(dir.path(), {});
  ASSERT_TRUE(m.ok()) << m.error().message();
  // zed stands before bob in the file, so expecting bob for the first address tells sort order
  // from file order.
  dir.Write("aliases", "zed " + a.String() + "\n# note\nbob " + a.String() + "\namy " + b.String() +
                           "\nnot an alias line\n");
  chmod(dir.File("aliases").c_str(), 0600);
  std::map<protocol::Address, std::string> names = namesOf(Context::Background(), **m);
  EXPECT_EQ(names, (std::map<protocol::Address, std::string>{{a, "bob"}, {b, "amy"}}));

  unlink(dir.File("aliases").c_str());
  // A directory in the file's place cannot be read as a file even by root, whom permission bits
  // would not stop.
  ASSERT_EQ(mkdir(dir.File("aliases").c_str(), 0700), 0);
  EXPECT_TRUE(namesOf(Context::Background(), **m).empty());
}

// "own_certificate" goes with "certificate_serial", and both with
// "renewed_above" are left out at 0; the detail is the record's words.
TEST(PrekeyLines, NotMadeMembers) {
  client::NotMade identity;
  identity.Serial = 7;
  identity.ReadAt = "2026-03-01T12:00:00Z";
  EXPECT_EQ(prekeyNotMadeLine(identity), "{\"type\":\"prekey_not_made\",\"serial\":7,\"read_at\":"
                                         "\"2026-03-01T12:00:00Z\",\"detail\":" +
                                             cli::value(identity.Words()) + "}\n");
  // The copy keeps serial 7 and the read time, so the two lines differ only by the certificate
  // members and the detail. Since own_certificate is false here and still printed, it is the
  // nonzero certificate serial that brings it out.
  client::NotMade certified = identity;
  certified.CertificateSerial = 9;
  certified.OwnCertificate = false;
  certified.RenewedAbove = 12;
  EXPECT_EQ(prekeyNotMadeLine(certified),
            "{\"type\":\"prekey_not_made\",\"serial\":7,\"certificate_serial\":9,\"own_certificate\":false,"
            "\"renewed_above\":12,\"read_at\":\"2026-03-01T12:00:00Z\",\"detail\":" +
                cli::value(certified.Words()) + "}\n");

  protocol::Prekey p;
  p.Serial = 1772366400;
  // 691200 seconds are 8 days: the serial, read as Unix time, is 2026-03-01T12:00:00Z, which gives
  // the 2026-03-09 expected below.
  p.NotAfter = Time(std::chrono::seconds(1772366400 + 691200));
  EXPECT_EQ(prekeyLine(p), "{\"type\":\"prekey\",\"serial\":1772366400,\"not_after\":\"2026-03-09T12:00:00Z\"}\n");
}

}  // namespace
}  // namespace nevrik::cmd
