/*
 * Pins the exact text and the classification of the client's errors: the words for a server's
 * answer, the wait and clock notes added to them, the client's own refusals, and the patterns that
 * names, ids and tags must match. The tests work mainly from tables: Make builds an APIError from
 * a status, a code and an optional callback, Api gets it back out of the Error, and its words,
 * message or clock note is compared with a literal. BaseWords is shared by three tests, so an edit
 * there changes what all three expect. The later tests check that kinds, codes and identity
 * survive wrapping and joining.
 */
#include "client/errors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/context.h"
#include "base/timefmt.h"

namespace nevrik::client {
namespace {

using protocol::Problem;

// 9007199254740992, the first value the words leave out. The cases below use it as an exclusive
// bound: k2p53 - 1 is printed as 9007199254740991, while k2p53 gives the same sentence as an
// absent member.
constexpr uint64_t k2p53 = uint64_t{1} << 53;

// A server's answer as the exchange would keep it.
struct ProblemAnswer {
  // Zero means "the status the code table gives this code", which Make looks up. A row whose code
  // is not in the table has to name its status.
  int status = 0;
  std::string code;
  // Sets the optional members of the answer. It may be left empty, as the {} in many rows does.
  std::function<void(APIError&)> more;
};

// Fills the status and the code first and runs the callback last, so the callback can add to or
// overwrite what is already there. The callback has finished by the time Make returns, which is
// why callers may pass lambdas that capture their locals by reference.
Error Make(const ProblemAnswer& a) {
  APIError e;
  e.Status = a.status != 0 ? a.status : protocol::Code(a.code).Status();
  e.Problem.Code = protocol::Code(a.code);
  // Calling an empty std::function throws std::bad_function_call, hence the test.
  if (a.more) a.more(e);
  return MakeError<APIError>(std::move(e));
}

// Gets the APIError back out of an Error, through wrapping if there is any. Use the reference only
// while e is alive: in Api(Make(x)).words() the temporary lasts until the end of the full
// expression, which is long enough.
const APIError& Api(const Error& e) {
  const APIError* a = As<APIError>(e);
  // ASSERT_NE cannot be used here, since gtest's fatal assertions need a function that returns
  // void. Aborting ends the whole test program instead of going on with a null reference.
  if (a == nullptr) std::abort();
  return *a;
}

// The sentence of every code whose words depend on nothing else in the
// answer, or with every optional member absent.
const std::map<std::string, std::string>& BaseWords() {
  // Built at the first call and returned by reference, so iterators from separate calls belong to
  // one map. The comparison of find() with end() in the first test depends on that.
  static const std::map<std::string, std::string> words = {
      {"certificate_lifetime_too_long",
       "the server takes no certificate that runs longer than its maximum: a certificate this client makes runs for "
       "the maximum the server's document names, which may have changed since, so nevrik prekey renew makes one "
       "again"},
      {"certificate_revoked",
       "the server holds the certificate this mailbox signs under as one its identity revoked, at or below its "
       "revocation of certificates: nevrik prekey renew certifies a new working key above it"},
      {"certificate_superseded",
       "the server takes this mailbox's pass by another signer than the one it signs with, as after a restore or a "
       "renewal on another machine: nevrik prekey renew publishes a statement above it"},
      {"client_version_unsupported", "this server no longer takes this client's version: upgrade this client"},
      {"concurrent_modification",
       "the mailbox changed on the server while the request was handled: send it again as it is"},
      {"content_too_large", "too large for the server"},
      {"fetch_rate_limited",
       "the server paces the messages the mailbox fetches, new ones and ones fetched before: the rest wait on the "
       "server"},
      {"identity_mismatch",
       "the server finds that the identity document does not hash to the address, or is not in its one form"},
      {"invalid_address",
       "the server does not take that as an address, which is \"n_\" and 64 characters of base64url"},
      {"invalid_adopt_key",
       "the server refused the adopt key as spent, expired, revoked or not its own: ask the account for a new one"},
      {"invalid_key",
       "the server refused a key, certificate or prekey statement this mailbox sent, as malformed or not verifying: "
       "nevrik prekey renew signs a new statement, and a mailbox that cannot register needs a new identity (nevrik "
       "init)"},
      {"invalid_pass",
       "the server refused this mailbox's pass, and a new one: check that the server's URL names the mailbox's own "
       "server"},
      {"invalid_recipients",
       "the server finds the ciphertext not encrypted to one recipient of the type of the mailbox's prekey: a "
       "prekey is post-quantum, which needs age 1.3 or later"},
      {"invalid_request",
       "the server could not read the request: a bug in this client, or a server that reads the protocol "
       "otherwise"},
      {"invalid_revocation",
       "the server does not take that record as a revocation its address's own identity signed"},
      {"invalid_validity_period",
       "the server finds the prekey statement, or the certificate it is under, not valid at its clock: not begun, "
       "or ended"},
      {"mailbox_already_exists",
       "the server holds this address registered with another prekey: nevrik prekey renew replaces a registered "
       "mailbox's prekey"},
      {"mailbox_full", "the recipient's mailbox is full"},
      {"mailbox_not_found", "the server holds no mailbox at that address: never registered, or forgotten"},
      {"mailbox_rate_limited",
       "the recipient's mailbox has taken all the new messages it takes for now: nevrik outbox flush posts it "
       "again"},
      {"mailbox_revoked",
       "the server answers that that mailbox is revoked: this client takes that only from a revocation that "
       "verifies"},
      {"message_not_found", "the server holds no message with that id: acked or expired"},
      {"pass_expired", "the server refused this mailbox's pass, and a new one, as not valid at its clock"},
      {"precondition_failed", "what the server holds no longer has the tag the request's If-Match named"},
      {"prekey_already_used",
       "the server has seen that prekey before, and every prekey is a new key: nevrik prekey renew makes one"},
      {"prekey_expired",
       "the mailbox's prekey has expired at the server, so it takes no messages until its owner renews it"},
      {"prekey_superseded", "the mailbox has a newer prekey than the one the message was encrypted to"},
      {"rate_limited", "the server takes no more calls of this kind for now"},
      {"request_timeout",
       "the server stopped waiting for the request's body, which arrived too slowly for it: send it again"},
      {"revocation_not_found", "the server holds no revocation of that address"},
      {"sender_not_allowed",
       "the recipient's ACL does not let this mailbox write to it: only the recipient can change that"},
      {"sender_not_registered",
       "the server does not know this mailbox: it is not registered there, or was forgotten there (nevrik init "
       "registers a mailbox, and nevrik prekey renew registers one again)"},
      {"sender_revoked",
       "the server answers that this mailbox is revoked: this client takes that only from a revocation that "
       "verifies"},
      {"serial_too_low", "the server holds a higher serial than the one sent"},
      {"unavailable", "the server is not ready to answer"},
      {"unsupported_key_type",
       "the server does not register identities of this mailbox's key type. nevrik init makes an ssh-ed25519 "
       "identity unless told otherwise"},
      {"unsupported_sender_key_type",
       "the recipient's client does not verify identities of this mailbox's key type: a mailbox with an "
       "ssh-ed25519 identity can write to any mailbox"},
  };
  return words;
}

// Holds BaseWords and the protocol's code table to the same set of codes. The size check fails
// when either side gains or loses a code alone, and the lookup then names a table code that has no
// sentence here.
TEST(APIErrorWords, EveryCodeOfTheTable) {
  ASSERT_EQ(BaseWords().size(), protocol::codeTable().size());
  for (const protocol::CodeStatus& c : protocol::codeTable()) {
    auto it = BaseWords().find(std::string(c.code));
    // Fatal, because the lines after it dereference the iterator.
    ASSERT_NE(it, BaseWords().end()) << c.code;
    Error e = Make({c.status, std::string(c.code), {}});
    EXPECT_EQ(Api(e).words(), it->second) << c.code;
    // The whole message is the status, the code and the words, such as "ERROR 429 rate_limited:
    // ..." for a code whose status is 429. Nothing follows the words, because this answer has no
    // wait and neither of the two clock times.
    EXPECT_EQ(e.message(), "ERROR " + std::to_string(c.status) + " " + std::string(c.code) + ": " + it->second);
  }
}

// Covers the parts of a sentence that appear only when the answer carries a usable value, with the
// edge values where such a part is dropped again.
TEST(APIErrorWords, BracketedParts) {
  // These three helpers return a callback for ProblemAnswer::more. The inner lambdas capture by
  // value because the helper's parameter is gone by the time Make runs them.
  auto max = [](std::optional<uint64_t> v) { return [v](APIError& e) { e.Problem.MaxCertificateLifetime = v; }; };
  auto cert = [](std::optional<uint64_t> v) { return [v](APIError& e) { e.Problem.CertificateSerial = v; }; };
  // The words name only key types the client knows, each once. Of ssh-rsa, ecdsa-sha2-nistp256,
  // ssh-ed25519 and two repeats, "ecdsa-sha2-nistp256, ssh-ed25519" remains. When nothing remains,
  // as with ssh-rsa and ssh-dss, the whole "it registers" part goes.
  auto types = [](std::vector<std::string> t) { return [t](APIError& e) { e.Problem.KeyTypes = t; }; };
  // Each head and tail pair joined together is the code's sentence in BaseWords, cut where the
  // optional part goes in. An edit to one of those sentences has to be made in both places.
  const std::string superseded_head = "the server takes this mailbox's pass by another signer than the one it signs with";
  const std::string superseded_tail =
      ", as after a restore or a renewal on another machine: nevrik prekey renew publishes a statement above it";
  const std::string lifetime_head = "the server takes no certificate that runs longer than its maximum";
  const std::string lifetime_tail =
      ": a certificate this client makes runs for the maximum the server's document names, which may have changed "
      "since, so nevrik prekey renew makes one again";
  const std::string key_head = "the server does not register identities of this mailbox's key type";
  const std::string key_tail = ". nevrik init makes an ssh-ed25519 identity unless told otherwise";
  // Has no tail of its own, because this sentence can grow in two places: the client's version
  // comes before the colon and the oldest version the server takes comes at the end.
  const std::string version_head = "this server no longer takes this client's version";

  // Zero is not treated alike for all members. A maximum lifetime of 0 is printed as "0 seconds"
  // and a limit of 0 as "its limit is 0", but a certificate serial of 0 is left out as if absent,
  // and serial 1 is the first one shown.
  struct Case {
    ProblemAnswer answer;
    std::string words;
  } cases[] = {
      {{0, "certificate_lifetime_too_long", max(0)}, lifetime_head + ", 0 seconds" + lifetime_tail},
      {{0, "certificate_lifetime_too_long", max(86400)}, lifetime_head + ", 86400 seconds" + lifetime_tail},
      {{0, "certificate_lifetime_too_long", max(k2p53 - 1)},
       lifetime_head + ", 9007199254740991 seconds" + lifetime_tail},
      {{0, "certificate_lifetime_too_long", max(k2p53)}, lifetime_head + lifetime_tail},

      {{0, "certificate_superseded", cert(0)}, superseded_head + superseded_tail},
      {{0, "certificate_superseded", cert(1)}, superseded_head + ", certificate 1" + superseded_tail},
      {{0, "certificate_superseded", cert(k2p53 - 1)},
       superseded_head + ", certificate 9007199254740991" + superseded_tail},
      {{0, "certificate_superseded", cert(k2p53)}, superseded_head + superseded_tail},

      {{0, "client_version_unsupported", [](APIError& e) { e.Version = "1.2.3"; }},
       version_head + ", 1.2.3: upgrade this client"},
      {{0, "client_version_unsupported",
        [](APIError& e) {
          // The client's own version is printed as it stands, pre-release suffix included. The
          // server's MinVersion is held to a stricter form, so "v2.0" in a later row adds nothing
          // to the sentence.
          e.Version = "1.2.3-rc.1";
          e.Problem.MinVersion = "1.4";
        }},
       version_head + ", 1.2.3-rc.1: upgrade this client; the oldest it takes is 1.4"},
      {{0, "client_version_unsupported", [](APIError& e) { e.Problem.MinVersion = "2.0.1"; }},
       version_head + ": upgrade this client; the oldest it takes is 2.0.1"},
      {{0, "client_version_unsupported", [](APIError& e) { e.Problem.MinVersion = "v2.0"; }},
       version_head + ": upgrade this client"},

      {{0, "content_too_large", [](APIError& e) { e.Problem.Limit = 4096; }},
       "too large for the server: its limit is 4096"},
      {{0, "content_too_large", [](APIError& e) { e.Problem.Limit = 0; }}, "too large for the server: its limit is 0"},

      {{0, "serial_too_low", [](APIError& e) { e.Problem.PrekeySerial = 17; }},
       "the server holds a higher serial than the one sent: prekey serial 17, which a new prekey statement must "
       "exceed"},
      {{0, "serial_too_low",
        [](APIError& e) {
          // With both members set, Through decides the sentence alone: the expected text speaks of
          // serial 9 and does not mention 17.
          e.Problem.PrekeySerial = 17;
          e.Problem.Through = 9;
        }},
       "the server holds a higher serial than the one sent: a revocation of certificates through serial 9"},

      {{0, "unsupported_key_type", types({})}, key_head + key_tail},
      {{0, "unsupported_key_type", types({"ssh-rsa", "ssh-dss"})}, key_head + key_tail},
      {{0, "unsupported_key_type", types({"ecdsa-sha2-nistp256"})},
       key_head + "; it registers ecdsa-sha2-nistp256" + key_tail},
      {{0, "unsupported_key_type",
        types({"ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-ed25519"})},
       key_head + "; it registers ecdsa-sha2-nistp256, ssh-ed25519" + key_tail},

      // A known code at another status than the table's still has its words.
      {{418, "invalid_pass", {}}, BaseWords().at("invalid_pass")},
      // The server's own words never show.
      {{0, "mailbox_full",
        [](APIError& e) {
          // All three of the server's free-text members are filled in, and the expected words are
          // still the plain sentence from BaseWords.
          e.Problem.Title = "FULL";
          e.Problem.Detail = "detail";
          e.Problem.Hint = "hint";
        }},
       "the recipient's mailbox is full"},
      {{400, "no_such_code", {}}, "an answer this client does not know"},
      {{400, "", {}}, "an answer this client does not know"},
  };
  for (const Case& c : cases) {
    // A failure is labelled with the code alone, and many rows share a code, so tell the rows
    // apart by the expected words in the output.
    EXPECT_EQ(Api(Make(c.answer)).words(), c.words) << c.answer.code;
  }
}

// Tests directly the two helpers whose results show up inside the longer sentences above.
TEST(APIErrorWords, KnownTypesAndMinVersion) {
  std::vector<std::string> none;
  EXPECT_EQ(knownTypes(none), "");
  std::vector<std::string> repeated = {"ssh-ed25519", "ssh-ed25519"};
  // A repeated type is listed once, and an empty list gives an empty string rather than some
  // placeholder.
  EXPECT_EQ(knownTypes(repeated), "ssh-ed25519");

  // A minimum version counts only under client_version_unsupported and only as plain dotted
  // numbers: "1.4" and "1.4.0" pass, while "1", "1.4.0-rc.1" and "latest" do not. What passes
  // comes back as written, so "1.4" is not filled out to "1.4.0".
  struct {
    std::string code, min;
    std::optional<std::string> want;
  } cases[] = {
      {"client_version_unsupported", "1.4", "1.4"},
      {"client_version_unsupported", "1.4.0", "1.4.0"},
      {"client_version_unsupported", "", std::nullopt},
      {"client_version_unsupported", "1", std::nullopt},
      {"client_version_unsupported", "1.4.0-rc.1", std::nullopt},
      {"client_version_unsupported", "latest", std::nullopt},
      {"invalid_request", "1.4", std::nullopt},
  };
  for (const auto& c : cases) {
    Problem p;
    p.Code = protocol::Code(c.code);
    p.MinVersion = c.min;
    // Compares optionals, so an unusable version must come back as no value and not as an empty
    // string.
    EXPECT_EQ(MinVersion(p), c.want) << c.code << " " << c.min;
  }
}

TEST(RateLimitWords, EveryQuotaWithAndWithoutItsValue) {
  // Keyed by the quota's id, with the sentence as it reads without a value. The loop below runs
  // over this map, so the words of a new quota are tested once it has a row here.
  const std::map<std::string, std::string> sentences = {
      {"polls", "the mailbox has polled as often as the server takes for now"},
      {"pages", "the mailbox has listed as many pages after the first as the server takes for now"},
      {"calls", "the mailbox has made as many calls as the server takes for now"},
      {"sends", "the mailbox has sent as many messages as the server takes for now"},
      {"renewals", "the mailbox has renewed its prekey as many times as the server takes for now"},
      {"certificates", "the mailbox's identity has certified as many new working keys as the server takes for now"},
      {"certificate_revocations",
       "the mailbox's identity has raised its revocation of certificates as many times as the server takes for now"},
      {"registrations",
       "as many mailboxes have been registered from this machine's IP address as the server takes for now"},
      {"registrations_range",
       "as many mailboxes have been registered from this machine's IPv6 /48 as the server takes for now"},
      {"misses",
       "this machine's IP address has made as many calls that named no mailbox or carried nothing that verified as "
       "the server takes for now"},
      {"misses_range",
       "this machine's IPv6 /48 has made as many calls that named no mailbox or carried nothing that verified as "
       "the server takes for now"},
      {"sends_before_pass", "this machine's IP address has made as many sends as the server takes for now"},
      {"sends_before_pass_range", "this machine's IPv6 /48 has made as many sends as the server takes for now"},
      {"requests", "this machine's IP address has made as many requests as the server takes for now"},
      {"requests_range", "this machine's IPv6 /48 has made as many requests as the server takes for now"},
  };
  // The table's ids are the quota table's, in its order.
  ASSERT_EQ(quotaWords().size(), protocol::quotaSubjects().size());
  // The assertion before this loop is fatal because both tables are indexed with the same i.
  // Comparing row by row also fixes the order, so a new quota must go in at the same place in
  // both.
  for (size_t i = 0; i < quotaWords().size(); ++i) {
    EXPECT_EQ(quotaWords()[i].quota, protocol::quotaSubjects()[i].quota);
  }
  // The quotas whose sentence simply ends in the value, as in "for now (100 a day)". The value is
  // ignored for the others, apart from "sends", which has its own branch because more words follow
  // the value.
  const std::set<std::string> valued = {"renewals", "certificates", "certificate_revocations"};
  for (const auto& [id, sentence] : sentences) {
    // Runs each quota twice, without a value and with 100, so that a quota outside the valued ones
    // is also shown to stay silent about it.
    for (std::optional<uint64_t> value : {std::optional<uint64_t>(), std::optional<uint64_t>(100)}) {
      Problem p;
      p.Code = protocol::Code("rate_limited");
      p.QuotaID = protocol::Quota(id);
      p.Subject = protocol::Subject("ip");  // the quota's sentence wins over the subject
      p.QuotaValue = value;
      std::string want = sentence;
      // The value goes before the colon, giving "for now (100 a day): an account can lift ...".
      // The advice after the colon is there with or without a value.
      if (id == "sends") {
        want += value ? " (100 a day)" : "";
        want += ": an account can lift a mailbox's limits (nevrik account join)";
      } else if (valued.count(id) && value) {
        want += " (100 a day)";
      }
      EXPECT_EQ(rateLimited(p), want) << id;
    }
  }
  // Without a known quota the subject picks the sentence: "ip" and "mailbox" are named, while
  // "account" and an empty subject give the general one. Quota ids are matched by exact case, so
  // "Sends" is unknown and falls through to its subject.
  struct {
    std::string quota, subject, want;
  } fallbacks[] = {
      {"", "ip", "the server takes no more calls of this kind from this machine's IP address for now"},
      {"unknown", "mailbox", "the server takes no more calls of this kind from this mailbox for now"},
      {"Sends", "account", "the server takes no more calls of this kind for now"},
      {"", "", "the server takes no more calls of this kind for now"},
  };
  for (const auto& f : fallbacks) {
    Problem p;
    p.QuotaID = protocol::Quota(f.quota);
    p.Subject = protocol::Subject(f.subject);
    // Set in every fallback row to show that a value does not appear unless a known quota goes
    // with it.
    p.QuotaValue = 5;
    EXPECT_EQ(rateLimited(p), f.want) << f.quota << "/" << f.subject;
  }
}

// Crosses every form of the message with every wait, since the wait is appended to the finished
// text whatever its form.
TEST(APIErrorText, ThreeFormsAndTheWait) {
  ProblemAnswer sends{429, "rate_limited", [](APIError& e) {
                 e.Problem.QuotaID = protocol::Quota("sends");
                 e.Problem.QuotaValue = 100;
               }};
  const std::string sends_text =
      "ERROR 429 rate_limited: the mailbox has sent as many messages as the server takes for now (100 a day): an "
      "account can lift a mailbox's limits (nevrik account join)";
  const std::string redirect_text =
      "ERROR 302: a redirect, which this client never follows: the API answers where it is called";
  // The rows around the edges fix the redirect range at 300 to 399: 299 and 400 are answers the
  // client does not know. The code appears in the text only when it is known, so 500 with
  // "made_up" reads "ERROR 500: ..." with no code.
  struct {
    ProblemAnswer answer;
    std::string text;
  } forms[] = {
      {sends, sends_text},
      {{302, "", {}}, redirect_text},
      {{300, "", {}}, "ERROR 300: a redirect, which this client never follows: the API answers where it is called"},
      {{399, "", {}}, "ERROR 399: a redirect, which this client never follows: the API answers where it is called"},
      {{400, "", {}}, "ERROR 400: an answer this client does not know"},
      {{299, "", {}}, "ERROR 299: an answer this client does not know"},
      {{500, "made_up", {}}, "ERROR 500: an answer this client does not know"},
      // A known code is read before the status's class.
      {{302, "unavailable", {}}, "ERROR 302 unavailable: the server is not ready to answer"},
  };
  // Zero adds nothing, 1 takes the singular, and longer waits stay in seconds: a day reads "86400
  // seconds".
  const std::pair<int, std::string> waits[] = {
      {0, ""},
      {1, "; the server asks to wait 1 second"},
      {2, "; the server asks to wait 2 seconds"},
      {86400, "; the server asks to wait 86400 seconds"},
  };
  for (const auto& f : forms) {
    for (const auto& [seconds, words] : waits) {
      ProblemAnswer a = f.answer;
      // Copied out before a.more is replaced, so that the new callback can still run the form's
      // own one. Reading a.more inside the new callback would find the new callback itself.
      auto more = a.more;
      // The capture "seconds = seconds" makes a named copy, because C++17 does not let a lambda
      // capture a structured binding directly.
      a.more = [more, seconds = seconds](APIError& e) {
        if (more) more(e);
        e.RetryAfter = std::chrono::seconds(seconds);
      };
      EXPECT_EQ(Make(a).message(), f.text + words);
    }
  }
}

// Checks the note that sets the date of the server's answer beside this machine's clock: which
// codes get it, how the difference is worded, and that it needs both times.
TEST(APIErrorText, ClockNote) {
  const Time dated = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z
  const std::string rest =
      ". A server refuses a pass from a clock 10 minutes or more behind its own, or more than 50 ahead, a "
      "certificate that has not begun or has ended at its clock, and a prekey statement dated more than an hour "
      "ahead of it. Check this machine's clock against a time source you trust, not against the server";
  // The sign of the offset chooses the wording. -1800 puts the clock at 23:30 on the day before,
  // "30m0s behind that"; 0 reads "the same". Units larger than needed are left out, as in "42s",
  // and hours are not folded into days: 26 * 3600 + 3 * 60 + 4 seconds is "26h3m4s".
  struct {
    int64_t offset;  // Read - Dated, in seconds
    std::string read, comparison;
  } offsets[] = {
      {-1800, "2025-12-31T23:30:00Z", "30m0s behind that"},
      {-42, "2025-12-31T23:59:18Z", "42s behind that"},
      {0, "2026-01-01T00:00:00Z", "the same"},
      {300, "2026-01-01T00:05:00Z", "5m0s ahead of that"},
      {26 * 3600 + 3 * 60 + 4, "2026-01-02T02:03:04Z", "26h3m4s ahead of that"},
  };
  for (const char* c : {"pass_expired", "invalid_validity_period", "invalid_pass"}) {
    // invalid_pass is the counterexample: it has both times set like the other two codes, and must
    // still give no note.
    const bool noted = std::string(c) != "invalid_pass";
    for (const auto& o : offsets) {
      const Time read = dated + std::chrono::seconds(o.offset);
      Error both = Make({0, c, [&](APIError& e) {
                           e.Dated = dated;
                           e.Read = read;
                           e.RetryAfter = std::chrono::seconds(2);
                         }});
      const std::string note = "; the server dates its answer 2026-01-01T00:00:00Z, and this machine's clock reads " +
                               o.read + ", " + o.comparison + rest;
      EXPECT_EQ(Api(both).clock(), noted ? note : "") << c << " " << o.offset;
      // Fixes the order of the parts: the words, then the requested wait, then the clock note,
      // which comes last because it is several sentences long.
      EXPECT_EQ(both.message(), "ERROR " + std::to_string(protocol::Code(c).Status()) + " " + c + ": " +
                                    BaseWords().at(c) + "; the server asks to wait 2 seconds" + (noted ? note : ""));
      // Either time alone gives no note.
      EXPECT_EQ(Api(Make({0, c, [&](APIError& e) { e.Dated = dated; }})).clock(), "");
      EXPECT_EQ(Api(Make({0, c, [&](APIError& e) { e.Read = read; }})).clock(), "");
    }
  }
}

// NotReady is true for a refusal marked that way and for an expired pass when this machine's clock
// is behind the server's date. The rows also fix which error decides when several are joined.
TEST(NotReadyTest, RefusalsAndTheClockBehind) {
  const Time dated = FromUnixSeconds(1767225600);
  // Makes an answer whose clock reading is offset seconds from the server's date, negative for
  // behind. With nullopt neither time is set, so there is nothing to compare and the result is
  // false.
  auto expired = [&](std::optional<int64_t> offset, std::string c = "pass_expired") {
    return Make({0, c, [=](APIError& e) {
                   if (!offset) return;
                   e.Dated = dated;
                   e.Read = dated + std::chrono::seconds(*offset);
                 }});
  };
  // One second behind is enough, while an equal clock is not. In a join the first refusal decides:
  // expired(-1800) is true alone but false after refuse("no"), and refuseNotReady("later") stays
  // true although expired(60) after it would be false.
  struct {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"none", Error(), false},
      {"plain", Error::New("no"), false},
      {"refusal", refuse("no"), false},
      {"renews", refuseRenews("no"), false},
      {"not ready", refuseNotReady("later"), true},
      {"not ready, wrapped", Wrap("sending", refuseNotReady("later")), true},
      {"lock held", ErrLockHeld(), false},
      {"coded", refuseWithCode("restore_required", "no"), false},
      {"clock behind", expired(-1800), true},
      {"clock behind, wrapped", Wrap("receiving", expired(-1)), true},
      {"clock same", expired(0), false},
      {"clock ahead", expired(60), false},
      {"no pass", expired(std::nullopt), false},
      {"other code", expired(-1800, "invalid_validity_period"), false},
      {"refusal decides", Join({refuse("no"), expired(-1800)}), false},
      {"first refusal decides", Join({refuse("no"), refuseNotReady("later")}), false},
      {"not ready before answer", Join({refuseNotReady("later"), expired(60)}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(NotReady(c.err), c.want) << c.name;
}

// Checks what each way of making a refusal sets, that a lookup error keeps its cause, and that
// code() finds the server's code wherever it sits in the chain.
TEST(Kinds, RefusalsLookupsAndCodes) {
  struct {
    Error err;
    std::string code, reason;
    bool not_ready, renews;
  } refusals[] = {
      {refuse("a"), "", "a", false, false},
      {refuseNotReady("b"), "", "b", true, false},
      {refuseRenews("c"), "", "c", false, true},
      {refuseWithCode("unsupported_prekey_type", "d"), "unsupported_prekey_type", "d", false, false},
  };
  for (const auto& r : refusals) {
    // Looks through a wrapper on purpose: callers add context with Wrap, and the code and flags
    // must still be reachable.
    const RefusedError* v = As<RefusedError>(Wrap("sending", r.err));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Code, r.code);
    EXPECT_EQ(v->Reason, r.reason);
    EXPECT_EQ(v->notReady, r.not_ready);
    EXPECT_EQ(v->renews, r.renews);
    // The code is kept for programs and left out of the text: the last row reads "REFUSED: d"
    // without unsupported_prekey_type.
    EXPECT_EQ(r.err.message(), "REFUSED: " + r.reason);
  }

  static constexpr Sentinel kCause{"the record could not be read"};
  // WithWords puts the cause's text first and the added words after a colon. lookupError adds no
  // text of its own; it marks the kind, and the cause can still be found with Is.
  Error lookup = lookupError(WithWords(kCause, "why"));
  EXPECT_EQ(lookup.message(), "the record could not be read: why");
  EXPECT_TRUE(Is(lookup, kCause));
  ASSERT_NE(As<LookupError>(Wrap("sending", lookup)), nullptr);
  EXPECT_EQ(As<LookupError>(Error::New("x")), nullptr);

  Error api = Make({0, "mailbox_full", {}});
  EXPECT_EQ(code(Wrap("sending", api)), "mailbox_full");
  EXPECT_EQ(code(lookupError(api)), "mailbox_full");
  // Here the join does not stop at its first error: the refusal has no code, so the answer behind
  // it supplies one. An answer without a code, a plain refusal and an empty error all give an
  // empty string.
  EXPECT_EQ(code(Join({refuse("no"), api})), "mailbox_full");
  EXPECT_EQ(code(Make({302, "", {}})), "");
  EXPECT_EQ(code(refuse("no")), "");
  EXPECT_EQ(code(Error()), "");
}

// These errors are compared by identity, so each must be a single shared object with a fixed text.
// The table splits them into refusals and timeouts.
TEST(Kinds, ErrorsMadeOnce) {
  struct {
    // A reference, so that a row stands for the very error its function returned.
    const Error& err;
    std::string text;
    bool refusal;
  } once[] = {
      {ErrLockHeld(),
       "REFUSED: another command of this mailbox held its lock, its state file, for as long as a command waits for "
       "it: a mailbox's commands write its files one at a time",
       true},
      {ErrFormatUnreadable(),
       "REFUSED: the mailbox's state file records a format that is no decimal number this client writes: something "
       "else wrote it, and nothing of the mailbox is read",
       true},
      {ErrStateEmpty(),
       "REFUSED: the mailbox's state file is empty, which this client never leaves: something else made it, and it "
       "holds none of the mailbox's records; delete it, and the next command makes it again",
       true},
      {ErrStalled(), "no byte moved for as long as a call waits: context deadline exceeded", false},
      {ErrNoAnswer(), "no answer in as long as a call waits: context deadline exceeded", false},
      {ErrHeldOut(), "no answer within the wait: context deadline exceeded", false},
      {ErrDrainTime(), "the drain ran as long as one drain runs: context deadline exceeded", false},
  };
  for (const auto& a : once) {
    EXPECT_EQ(a.err.message(), a.text);
    // Every row is one of two kinds: a refusal, or a timeout that matches ErrDeadlineExceeded, and
    // not both.
    EXPECT_EQ(Is(a.err, ErrDeadlineExceeded), !a.refusal) << a.text;
    const RefusedError* r = As<RefusedError>(a.err);
    EXPECT_EQ(r != nullptr, a.refusal) << a.text;
    // The expectation above does not stop the test, and r is null for the timeouts, so the code is
    // read only when there is a refusal.
    if (r != nullptr) {
      EXPECT_EQ(r->Code, "");
    }
    // Each is one node, found by identity through wrapping and nothing else.
    EXPECT_TRUE(Is(Wrap("reading", a.err), a.err));
    // Compares every row with every other. The four timeouts all match ErrDeadlineExceeded, yet
    // none may match another, so a caller can tell a stalled call from one that had no answer.
    for (const auto& b : once) EXPECT_EQ(Is(a.err, b.err), &a.err == &b.err) << a.text << " / " << b.text;
  }
  // A new refusal with the very same reason is still not ErrLockHeld(): the match is on the object
  // and not on its text. Code that wants to be recognised has to return the shared error itself.
  EXPECT_FALSE(Is(refuse(std::string(As<RefusedError>(ErrLockHeld())->Reason)), ErrLockHeld()));
}

// Tries each pattern at its length limits and with characters just outside its set, such as 32 and
// 33 letters for a name or 40 and 41 for a refusal code.
TEST(Patterns, Anchored) {
  // The bad message ids drop one character before adding "A" or "g", so they keep the length of 64
  // and fail on the character alone.
  const std::string hex64(64, 'a');
  struct {
    // Held by reference because an RE2 object cannot be copied.
    const re2::RE2& re;
    std::string text;
    bool match;
  } cases[] = {
      {AccountNamePattern(), "a", true},
      {AccountNamePattern(), "team-7", true},
      {AccountNamePattern(), std::string(32, 'z'), true},
      {AccountNamePattern(), std::string(33, 'z'), false},
      {AccountNamePattern(), "", false},
      {AccountNamePattern(), "Team", false},
      {AccountNamePattern(), "a\n", false},
      {AliasNamePattern(), "bob", true},
      {AliasNamePattern(), "b.o_b-2", true},
      {AliasNamePattern(), "-bob", false},
      {AliasNamePattern(), ".bob", false},
      {AliasNamePattern(), std::string(32, 'b'), true},
      {AliasNamePattern(), std::string(33, 'b'), false},
      {RefusalCodePattern(), "invalid_signature", true},
      {RefusalCodePattern(), std::string(40, 'x'), true},
      {RefusalCodePattern(), std::string(41, 'x'), false},
      {RefusalCodePattern(), "bad-code", false},
      {MessageIDPattern(), hex64, true},
      {MessageIDPattern(), hex64 + "a", false},
      {MessageIDPattern(), hex64.substr(1) + "A", false},
      {MessageIDPattern(), hex64.substr(1) + "g", false},
      {ListTagPattern(), R"("")", true},
      {ListTagPattern(), R"(W/"abc")", true},
      {ListTagPattern(), "\"" + std::string(128, '~') + "\"", true},
      {ListTagPattern(), "\"" + std::string(129, '~') + "\"", false},
      {ListTagPattern(), R"("a"b")", false},
      {ListTagPattern(), R"("a b")", false},
      {ListTagPattern(), R"(w/"a")", false},
      {ListTagPattern(), R"("a")" "\n", false},
      {ListTagPattern(), "\"\x7f\"", false},
  };
  for (const auto& c : cases) {
    // PartialMatch accepts a match anywhere in the text, so a row that must fail does so only if
    // the pattern carries its own anchors; FullMatch would hide a missing one. The rows ending in
    // a newline check that the end anchor does not let a trailing newline through.
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.match) << c.re.pattern() << " " << c.text;
  }
}

}  // namespace
}  // namespace nevrik::client
