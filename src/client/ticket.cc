/*
 * Keeps the TLS 1.3 session for one server in a private file, so that a later process can resume
 * it instead of making a full handshake. The cache wraps an in-memory one and passes keys other
 * than its own host straight through. For its own host, Put writes the session and the time of the
 * last verified full handshake to the file, and Get falls back to that file when memory has no
 * session or that time is not fresh. handshakeDone sets the time, so it has to run before Put for
 * the file to carry it. The time is the state shared between calls, and mu_ guards it.
 */
#include "client/ticket.h"

#include <openssl/x509v3.h>

#include <ctime>

#include "base/decimal.h"
#include "client/files.h"
#include "client/keyfile.h"
#include "client/ticket_internal.h"
#include "client/readfile_internal.h"
#include "crypto/hash.h"
#include "http/url.h"

namespace nevrik::client {
namespace {

// The length goes before the bytes, so a value may hold newlines or text that looks like a label
// and needs no escaping: "base" with the value "ab" gives "base 2", a newline, then "ab".
void AppendField(std::string& out, std::string_view label, std::string_view value) {
  out.append(label);
  out += ' ';
  out += std::to_string(value.size());
  out += '\n';
  out.append(value);
}

// "label " canonical-decimal "\n" at the front of *in.
std::optional<uint64_t> TakeNumberLine(std::string_view* in, std::string_view label, uint64_t max) {
  std::string_view s = *in;
  // The size test comes before the index, and the space after the label keeps "base" from matching
  // a longer word such as "bases 3".
  if (!s.starts_with(label) || s.size() <= label.size() || s[label.size()] != ' ') return std::nullopt;
  s.remove_prefix(label.size() + 1);
  std::optional<uint64_t> n = ConsumeDecimal(&s, max);
  if (!n || s.empty() || s[0] != '\n') return std::nullopt;
  s.remove_prefix(1);
  *in = s;
  return n;
}

// "label " length "\n" and that many bytes.
std::optional<std::string_view> TakeField(std::string_view* in, std::string_view label, size_t max) {
  // Works on a copy and moves *in only on success, so a failed call leaves the caller's view where
  // it was.
  std::string_view s = *in;
  std::optional<uint64_t> n = TakeNumberLine(&s, label, max);
  // substr would quietly shorten a length that runs past the end, so a truncated file has to be
  // refused here.
  if (!n || s.size() < *n) return std::nullopt;
  std::string_view value = s.substr(0, *n);
  s.remove_prefix(value.size());
  *in = s;
  return value;
}

bool TakeNewline(std::string_view* in) {
  if (in->empty() || (*in)[0] != '\n') return false;
  in->remove_prefix(1);
  return true;
}

// When t lies within the certificate's validity: a -2 of the compare (an
// unreadable time) fails.
bool WithinValidity(X509* cert, Time now) {
  const time_t t = UnixSeconds(now);
  int after_start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), t);
  int before_end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), t);
  // Both ends count as valid: a time equal to notBefore or notAfter passes.
  return (after_start == -1 || after_start == 0) && (before_end == 1 || before_end == 0);
}

}  // namespace

std::string encodeTicketFile(const TicketFile& file) {
  std::string out(kTicketMagic);
  AppendField(out, "base", file.base);
  out += '\n';
  AppendField(out, "roots", file.roots);
  out += '\n';
  // The line is left out when no full handshake is known, which the decoder accepts as an unset
  // time. The order of the fields is fixed, since the decoder takes them in this same order.
  if (file.full) out += "full " + std::to_string(*file.full) + "\n";
  AppendField(out, "session", file.session);
  return out;
}

std::optional<TicketFile> decodeTicketFile(std::string_view data) {
  if (data.size() > kMaxTicketFile || !data.starts_with(kTicketMagic)) return std::nullopt;
  data.remove_prefix(kTicketMagic.size());
  TicketFile out;
  std::optional<std::string_view> base = TakeField(&data, "base", kMaxTicketField);
  if (!base || !TakeNewline(&data)) return std::nullopt;
  std::optional<std::string_view> roots = TakeField(&data, "roots", kMaxTicketField);
  if (!roots || !TakeNewline(&data)) return std::nullopt;
  if (data.starts_with("full ")) {
    data.remove_prefix(5);
    bool negative = data.starts_with('-');
    if (negative) data.remove_prefix(1);
    // A "-" must be followed by a number above 0: "-0" is not canonical.
    std::optional<uint64_t> s = ConsumeDecimal(&data, negative ? uint64_t{1} << 63 : INT64_MAX);
    if (!s || (negative && *s == 0) || !TakeNewline(&data)) return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow at the lowest value: 2^63 maps to
    // itself and casts to INT64_MIN, while "-5" gives 2^64 - 5, which casts to -5.
    out.full = negative ? static_cast<int64_t>(~*s + 1) : static_cast<int64_t>(*s);
  }
  std::optional<std::string_view> session = TakeField(&data, "session", kMaxTicketSession);
  // The session is the last field and has no newline after it, so any byte left over refuses the
  // file.
  if (!session || !data.empty()) return std::nullopt;
  out.base = std::string(*base);
  out.roots = std::string(*roots);
  out.session = std::string(*session);
  return out;
}

std::optional<std::string> encodeSession(SSL_SESSION* session) {
  if (session == nullptr || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION ||
      SSL_SESSION_has_ticket(session) != 1)
    return std::nullopt;
  // The first call only measures. The second writes through p and advances it, which is why p is a
  // separate pointer and not the string's own.
  int n = i2d_SSL_SESSION(session, nullptr);
  if (n <= 0 || static_cast<size_t>(n) > kMaxTicketSession) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_SSL_SESSION(session, &p) != n) return std::nullopt;
  return out;
}

http::SessionPtr decodeSession(std::string_view der) {
  if (der.empty() || der.size() > kMaxTicketSession) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  http::SessionPtr s(d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed, so p short of the end means trailing bytes, and those are
  // refused.
  if (!s || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
      SSL_SESSION_get_protocol_version(s.get()) != TLS1_3_VERSION || SSL_SESSION_has_ticket(s.get()) != 1)
    return nullptr;
  // Nothing is ever sent before the handshake completes.
  if (SSL_SESSION_set_max_early_data(s.get(), 0) != 1) return nullptr;
  return s;
}

std::string RootsDigest(std::string_view ca_pem) {
  // A digest result starts with "sha256:", so it can never equal this word. Changing even one byte
  // of the PEM text gives another value, and read then rejects the tickets stored under the old
  // one.
  if (ca_pem.empty()) return "system";
  crypto::Digest256 d = crypto::Sha256(AsBytes(ca_pem));
  return "sha256:" + HexEncode(d);
}

ticketCache::ticketCache(std::shared_ptr<http::SessionCache> inner, std::string file, std::string base,
                         std::string roots, std::shared_ptr<const Clock> now, TicketWriter write)
    : inner_(inner ? std::move(inner) : std::make_shared<http::LruSessionCache>(64)),
      file_(std::move(file)),
      base_(std::move(base)),
      roots_(std::move(roots)),
      now_(now ? std::move(now) : SystemClock::Shared()),
      write_(write ? std::move(write) : TicketWriter(writeKey)) {
  // If base does not parse, name_ stays empty, and Get and Put then use the inner cache alone and
  // never touch the file.
  if (Result<http::Url> url = http::ParseUrl(base_); url.ok()) {
    name_ = url->host;
    name_is_address_ = url->host_kind != http::HostKind::kName;
  }
}

std::optional<Time> ticketCache::full() const {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

bool ticketCache::fresh(Time now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!full_) return false;
  // A negative age means the clock went back behind the handshake, and it counts as not fresh. An
  // age of exactly kTicketLifetime still passes.
  Duration age = now - *full_;
  return age >= Duration::zero() && age <= kTicketLifetime;
}

void ticketCache::learn(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  // Moves only forward, so an older time read from the file cannot replace a later one from this
  // process.
  if (!full_ || t > *full_) full_ = t;
}

bool ticketCache::validFor(X509* cert) const {
  if (cert == nullptr) return false;
  // An address must be matched against the certificate's IP entries, which the host check does not
  // look at. Both checks return negative numbers on errors, so only 1 counts as a match.
  if (name_is_address_) return X509_check_ip_asc(cert, name_.c_str(), 0) == 1;
  return X509_check_host(cert, name_.data(), name_.size(), 0, nullptr) == 1;
}

bool ticketCache::usable(SSL_SESSION* session, Time now) const {
  // OpenSSL resumes whatever leaf a session holds: a session whose leaf has
  // expired since, or that names another host, is not offered.
  X509* leaf = SSL_SESSION_get0_peer(session);
  return leaf != nullptr && WithinValidity(leaf, now) && validFor(leaf);
}

// A failed removal is ignored, because read judges the file again from the start the next time.
void ticketCache::remove() const { (void)removeIfExists(file_); }

http::SessionPtr ticketCache::read() {
  http::SessionPtr session;
  // The file is judged by what was opened: a refusal, like a file that
  // is not there, only means no ticket.
  Result<FileBytes> data = readFile(file_, kMaxTicketFile);
  if (data.ok() && checkPrivateFile(file_, data->owner, data->mode).ok()) {
    std::optional<TicketFile> f = decodeTicketFile(data->data);
    // Only a file of this server under these roots, with its ticket,
    // teaches anything.
    if (f && f->base == base_ && f->roots == roots_) session = decodeSession(f->session);
    if (session && f->full) learn(FromUnixSeconds(*f->full));
  }
  // Whatever gave no session is deleted, including a file written for another base or other roots.
  if (!session) remove();
  return session;
}

http::SessionPtr ticketCache::Get(std::string_view key) {
  http::SessionPtr session = inner_->Get(key);
  if (name_.empty() || key != name_) return session;
  const Time now = now_->Now();
  if (session && fresh(now)) {
    if (usable(session.get(), now)) return session;
    Put(key, nullptr);
    return nullptr;
  }
  // Another process may have made a full handshake since. With full_ at 1000 and 1500 in the file,
  // learn raises it to 1500 and the freshness test below counts from there.
  session = read();
  if (!session) return nullptr;
  if (!fresh(now)) {
    remove();
    return nullptr;
  }
  if (!usable(session.get(), now)) {
    // Putting null makes encodeSession fail, which removes the file as well as passing the null to
    // the inner cache.
    Put(key, nullptr);
    return nullptr;
  }
  // Goes to the inner cache directly, since this class's own Put would write the file just read
  // once more.
  inner_->Put(key, session.get());
  return session;
}

void ticketCache::Put(std::string_view key, SSL_SESSION* session) {
  inner_->Put(key, session);
  if (name_.empty() || key != name_) return;
  std::optional<std::string> der = encodeSession(session);
  if (!der) {
    remove();
    return;
  }
  TicketFile f{.base = base_, .roots = roots_, .full = std::nullopt, .session = std::move(*der)};
  // Without a known time the line is missing, and a process that has no fresh time of its own will
  // then discard the file.
  if (std::optional<Time> t = full()) f.full = UnixSeconds(*t);
  (void)write_(file_, encodeTicketFile(f));
}

void ticketCache::handshakeDone(const http::TlsState& state) {
  // A resumed handshake does not verify the chain anew, so it must not renew the time. Otherwise a
  // chain of resumptions could put off the next full verification without end.
  if (state.resumed || state.verify_result != X509_V_OK || state.verified_chain == nullptr ||
      sk_X509_num(state.verified_chain) < 1)
    return;
  X509* first = state.peer_chain != nullptr && sk_X509_num(state.peer_chain) > 0
                    ? sk_X509_value(state.peer_chain, 0)
                    : state.leaf;
  // Also covers a missing certificate, for which validFor returns false.
  if (!validFor(first)) return;
  const Time now = now_->Now();
  std::lock_guard<std::mutex> lock(mu_);
  full_ = now;  // even after the clock went back: this handshake verified
}

std::shared_ptr<ticketCache> newTicketCache(std::shared_ptr<http::SessionCache> inner, std::string file,
                                            std::string base, std::string roots, std::shared_ptr<const Clock> now,
                                            TicketWriter write) {
  return std::make_shared<ticketCache>(std::move(inner), std::move(file), std::move(base), std::move(roots),
                                       std::move(now), std::move(write));
}

}  // namespace nevrik::client
