/*
 * Turns what a run produced into JSON lines, and the error it ended with into an exit status. An
 * error goes from report to outcome, which picks the status by the kinds in the chain, and on
 * through errorLine and failureLine to failure, which supplies the members describing it. Message
 * lines take the stored envelope text as raw JSON, while header lines build a small envelope from
 * single fields through appendHeaders. Nothing is held between calls: the builders return or
 * append text, namesOf reads the mailbox, and report does the writing.
 */
#include "cmd/nevrik/output.h"

#include <algorithm>
#include <optional>

#include "cli/line.h"
#include "cmd/nevrik/config.h"
#include "client/alias.h"
#include "client/errors.h"
#include "client/lock.h"
#include "client/format.h"
#include "client/identitykey.h"
#include "client/kept.h"
#include "client/known.h"
#include "base/timefmt.h"
#include "protocol/prekey.h"
#include "client/recv.h"
#include "protocol/envelope.h"
#include "protocol/timestamp.h"
#include "protocol/keytypes.h"

namespace nevrik::cmd {

Error usageError(std::string msg, std::string usage, std::string help) {
  return MakeError<UsageError>(std::move(msg), std::move(usage), std::move(help));
}

// The wrapper names err as its cause, so outcome finds the FatalEnd while failure still finds,
// say, the APIError inside it and shows its status and code.
Error fatalEnd(Error err) { return MakeError<FatalEnd>(std::move(err)); }

namespace {

// An absent value adds no member, so callers can pass optional ones untested. The value becomes
// JSON bytes here, and failureLine splices them in as they are.
void add(std::vector<Field>* out, std::string key, const cli::Value& v) {
  if (v.absent()) return;
  out->push_back({std::move(key), cli::value(v)});
}

// The members of a server answer; only what this client knows of its
// problem, since the rest is the server's to say and not this client's.
void apiMembers(const client::APIError& api, std::vector<Field>* out) {
  add(out, "status", api.Status);
  const protocol::Problem& p = api.Problem;
  // With a code this client does not know, the other fields of the problem are left out too, and
  // only the status, a retry_after and the detail remain.
  if (p.Code.Known()) {
    add(out, "code", p.Code.str());
    add(out, "limit", p.Limit);
    add(out, "quota_value", p.QuotaValue);
    add(out, "prekey_serial", p.PrekeySerial);
    add(out, "certificate_serial", p.CertificateSerial);
    add(out, "revocation_serial", p.Through);
    if (p.QuotaID.Known()) add(out, "quota_id", p.QuotaID.str());
    if (p.Subject.Known()) add(out, "subject", p.Subject.str());
    const std::vector<std::string> known = protocol::IdentityTypes();
    auto knows = [&](const std::string& t) { return std::find(known.begin(), known.end(), t) != known.end(); };
    std::vector<std::string> types;
    for (const std::string& t : p.KeyTypes) {
      // Keeps the server's order and drops unknown types and repeats: with a and b known, the list
      // a, x, a, b becomes a, b. If nothing is left, the member is omitted rather than shown
      // empty.
      if (knows(t) && std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
    if (!types.empty()) add(out, "key_types", types);
    if (!p.KeyType.empty() && knows(p.KeyType)) add(out, "key_type", p.KeyType);
    add(out, "min_version", client::MinVersion(p));
  }
  if (api.RetryAfter.count() > 0) add(out, "retry_after", api.RetryAfter.count());
}

std::string errorLine(bool fatal, const Error& err) {
  // When the error is not fatal the value is absent, so the line has no "fatal" member at all
  // instead of a false one.
  return failureLine({{"type", "error"}, {"fatal", fatal ? cli::Value(true) : cli::Value()}}, err);
}

}  // namespace

// At most one branch applies, so the order of the tests decides for a chain that holds several of
// these kinds. A RefusedError with an empty code matches none and leaves "detail" alone.
std::vector<Field> failure(const Error& err) {
  std::vector<Field> out;
  if (const auto* api = As<client::APIError>(err)) {
    apiMembers(*api, &out);
  } else if (const auto* locked = As<client::IdentityLockedError>(err)) {
    add(&out, "code", "identity_locked");
    add(&out, "identity_file", locked->File);
    add(&out, "agent", locked->Agent.empty() ? std::string_view("none") : std::string_view(locked->Agent));
  } else if (const auto* format = As<client::FormatError>(err)) {
    add(&out, "code", format->Code());
    add(&out, "format", format->Format);
    add(&out, "client_format", format->Client);
  } else if (const auto* refused = As<client::RefusedError>(err); refused != nullptr && !refused->Code.empty()) {
    add(&out, "code", refused->Code);
  }
  add(&out, "detail", err.message());
  return out;
}

std::string failureLine(std::initializer_list<cli::Member> head, const Error& err) {
  std::string out = cli::object(head);
  // Reopens the object so that members can follow. Each one is written with a comma before it, so
  // head must hold at least one present member, or the line would start with "{,". A head of
  // {"type":"error"} and a status of 404 give {"type":"error","status":404, and so on.
  out.pop_back();  // its "}"
  for (const Field& f : failure(err)) {
    out += ',';
    out += cli::value(cli::Value(f.key));
    out += ':';
    out += f.json;
  }
  out += "}\n";
  return out;
}

// The first match wins and the whole chain is searched, so a FatalEnd around a ConfigError ends
// with 2, not 4.
Outcome outcome(const Error& err) {
  if (err.ok()) return {0, {}};
  if (const auto* c = As<ConfigError>(err)) {
    return {2, cli::line({{"type", "config_error"},
                          {"file", cli::omit(c->file)},
                          {"key", cli::omit(c->key)},
                          {"detail", err.message()}})};
  }
  if (const auto* u = As<UsageError>(err)) {
    return {2, cli::line({{"type", "usage_error"},
                          {"usage", cli::omit(u->usage)},
                          {"help", cli::omit(u->help)},
                          {"detail", err.message()}})};
  }
  if (Is(err, ErrNeedsALook)) return {3, {}};
  const auto* refused = As<client::RefusedError>(err);
  // A refusal with the code restore_required counts as fatal even when nobody wrapped it in a
  // FatalEnd.
  if (As<FatalEnd>(err) != nullptr || (refused != nullptr && refused->Code == "restore_required")) {
    return {4, errorLine(true, err)};
  }
  return {1, errorLine(false, err)};
}

Names namesOf(const Context& ctx, client::Mailbox& m) {
  Partial<std::vector<client::Alias>> read =
      client::reading(ctx, m, [&]() -> Result<std::vector<client::Alias>> { return client::aliases(m); });
  Names names;
  // The read error is dropped, so a caller cannot tell unreadable aliases from none: either way
  // nameOf finds nothing and the lines go without "alias".
  if (!read.error.ok()) return names;
  // aliases() sorts by name, so the first name met is the one kept.
  for (client::Alias& a : read.value) names.emplace(std::move(a.Address), std::move(a.Name));
  return names;
}

std::string prekeyLine(const protocol::Prekey& prekey) {
  return cli::line({{"type", "prekey"}, {"serial", prekey.Serial}, {"not_after", FormatUTC(prekey.NotAfter)}});
}

std::string prekeyNotMadeLine(const client::NotMade& record) {
  // "own_certificate" says whose working key the certificate is of, so it
  // goes with "certificate_serial" and only with it.
  const bool certified = record.CertificateSerial != 0;
  // A zero serial stands for no certificate. With serial 7 and OwnCertificate false, both members
  // appear, the second as false; with serial 0 neither does.
  const std::optional<uint64_t> certificate = certified ? std::optional(record.CertificateSerial) : std::nullopt;
  const std::optional<bool> own = certified ? std::optional(record.OwnCertificate) : std::nullopt;
  const std::optional<uint64_t> above = record.RenewedAbove != 0 ? std::optional(record.RenewedAbove) : std::nullopt;
  return cli::line({{"type", "prekey_not_made"},
                    {"serial", record.Serial},
                    {"certificate_serial", certificate},
                    {"own_certificate", own},
                    {"renewed_above", above},
                    {"read_at", record.ReadAt},
                    {"detail", record.Words()}});
}

namespace {

// The pointer leads into names and holds only while that entry stays. Null makes the "alias"
// member absent.
const std::string* nameOf(const Names& names, const protocol::Address& from) {
  auto it = names.find(from);
  return it == names.end() ? nullptr : &it->second;
}

}  // namespace

std::string messageHead(const Names& names, const client::Delivery& d) {
  // The envelope is the last member and raw: the object with it empty is
  // the head and the tail's closing brace.
  std::string head = cli::object({{"type", "message"},
                                  {"id", d.ID},
                                  {"alias", nameOf(names, d.Envelope.From)},
                                  {"envelope", cli::raw("")}});
  head.pop_back();
  return head;
}

std::string message(const Names& names, const client::Delivery& d) {
  std::string line = messageHead(names, d);
  // Sets aside the exact final length, so the two appends below need no further growth and a large
  // line is not copied again on the way.
  line.reserve(line.size() + d.Line.size() + kMessageTail.size());
  line += d.Line;
  line += kMessageTail;
  return line;
}

void appendMessage(std::string* out, const Names& names, const client::keptMessage& k) {
  cli::appendLine(out, {{"type", "message"},
                        {"id", k.ID},
                        {"alias", nameOf(names, k.From)},
                        {"envelope", cli::raw(k.Line)}});
}

namespace {

// What a "message_headers" line shows, from a delivery or a kept message.
struct Headers {
  // Holds views and references only, so the texts behind them must outlive the appendHeaders call.
  // It is filled by position, and the compiler would not notice two of the string views swapped.
  std::string_view id;
  const protocol::Address& from;
  const protocol::Address& to;
  std::string_view sent_at, msg_id, in_reply_to, supersedes;
  size_t body_size;
};

void appendHeaders(std::string* out, const Names& names, const Headers& h) {
  // A text that is not in a message id's form, the empty one of a message that answers nothing
  // included, becomes an absent member.
  auto msgID = [](std::string_view id) { return protocol::IsMsgID(id) ? cli::Value(id) : cli::Value(); };
  const std::string from = h.from.String();
  const std::string to = h.to.String();
  const std::string envelope = cli::object({{"v", 1},
                                            {"from", from},
                                            {"to", to},
                                            {"sent_at", h.sent_at},
                                            {"msg_id", h.msg_id},
                                            {"in_reply_to", msgID(h.in_reply_to)},
                                            {"supersedes", msgID(h.supersedes)}});
  cli::appendLine(out, {{"type", "message_headers"},
                        {"id", h.id},
                        {"alias", nameOf(names, h.from)},
                        {"envelope", cli::raw(envelope)},
                        {"body_size", h.body_size}});
}

}  // namespace

std::string messageHeaders(const Names& names, const client::Delivery& d) {
  const protocol::Envelope& e = d.Envelope;
  // Kept in a local because Headers holds only a view of it.
  const std::string sent = protocol::FormatTime(e.SentAt);
  std::string out;
  appendHeaders(&out, names, {d.ID, e.From, e.To, sent, e.MsgID, e.InReplyTo, e.Supersedes, e.Body.size()});
  return out;
}

void appendMessageHeaders(std::string* out, const Names& names, const client::keptMessage& k,
                          const protocol::Address& to) {
  // A kept line's texts are written as the envelope's writer writes them,
  // so in_reply_to and supersedes are msg ids as written exactly when
  // they are as read.
  appendHeaders(out, names,
                {k.ID, k.From, to, k.SentAt(), k.MsgID(), k.InReplyTo(), k.Supersedes(), k.Body().size()});
}

int report(const Error& err, int fd) {
  Outcome o = outcome(err);
  // Statuses 0 and 3 come with an empty line, so nothing is written for them.
  if (!o.line.empty()) (void)cli::WriteAll(fd, o.line, "standard error");
  return o.status;
}

}  // namespace nevrik::cmd
