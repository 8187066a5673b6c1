// The mailbox logic of the test server: every route's checks, in the order
// a server makes them, with the protocol module's verifiers, and the
// in-memory state they change.
#include <algorithm>
#include <chrono>

#include "base/bytes.h"
#include "base/decimal.h"
#include "crypto/hash.h"
#include "json/record.h"
#include "protocol/api.h"
#include "protocol/errors.h"
#include "protocol/keytypes.h"
#include "protocol/namespaces.h"
#include "protocol/pass.h"
#include "protocol/prekey.h"
#include "protocol/ranges.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"
#include "protocol/servername.h"
#include "protocol/stanzas.h"
#include "protocol/timestamp.h"
#include "server/internal.h"

namespace nevrik::testserver {

using protocol::Address;

namespace {

constexpr std::string_view kJSON = "application/json";

Answer JSONAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = std::string(kJSON);
  a.body = std::move(body);
  return a;
}

Answer NoContent() {
  Answer a;
  a.status = 204;
  return a;
}

// Turns a problem code into its readable title: underscores become spaces and a leading lowercase
// ASCII letter is raised, so "mailbox_not_found" gives "Mailbox not found". An empty code stays
// empty.
std::string Title(std::string_view code) {
  std::string t(code);
  for (char& c : t)
    if (c == '_') c = ' ';
  if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

// Builds one bare JSON member with no braces or comma, the form ProblemAnswer takes as extra:
// Member("limit", 5) gives "limit":5. The name is not escaped, so it must need no escaping.
std::string Member(std::string_view name, uint64_t v) {
  return "\"" + std::string(name) + "\":" + std::to_string(v);
}

// The hex text of the SHA-256. Post compares a sender's prekey_sha256 with this text as it stands,
// so a change of form here would make current hashes look superseded.
std::string Hash(std::string_view data) {
  crypto::Digest256 d = crypto::Sha256(AsBytes(data));
  return HexEncode(d);
}

// The value of name in a query of name=value pairs joined by "&".
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The weak comparison of two tags: a leading W/ plays no part.
bool SameTag(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  return !a.empty() && strip(a) == strip(b);
}

std::string BytesText(const json::Bytes& b) { return std::string(AsText(b.span())); }

}  // namespace

// The single maker of refusals. The status and type URI come from the code, so callers pick only a
// code and a detail. A non-empty extra must be one or more JSON members already written out and
// joined by commas, without braces, as it is spliced in unparsed.
Answer ProblemAnswer(std::string_view code, std::string_view detail, std::string_view extra) {
  protocol::Code c{std::string(code)};
  protocol::Problem p;
  p.Type = c.TypeURI();
  p.Title = Title(code);
  p.Status = c.Status();
  p.Detail = std::string(detail);
  p.Code = c;
  std::string body = json::Marshal(p);
  if (!extra.empty()) {
    // The marshalled problem ends in its closing brace. Taking that off, adding a comma and the
    // extra, then closing again keeps one object: {"code":"x"} with "limit":5 becomes
    // {"code":"x","limit":5}.
    body.pop_back();  // "}"
    body += ",";
    body += extra;
    body += "}";
  }
  Answer a;
  a.status = c.Status();
  a.content_type = "application/problem+json";
  a.body = std::move(body);
  a.problem = std::string(code);
  return a;
}

// Splices the members of one object into another as text: {"a":1} and {"b":2} give {"a":1,"b":2}.
// Names are not compared, so a name in both would appear twice. If object_text has no members, or
// body does not end in a brace, body comes back unchanged.
std::string WithMembers(std::string body, std::string_view object_text) {
  // object_text is a checked JSON object: its members go in after ours.
  size_t open = object_text.find('{');
  size_t close = object_text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return body;
  std::string_view inner = object_text.substr(open + 1, close - open - 1);
  bool blank = inner.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank || body.empty() || body.back() != '}') return body;
  body.pop_back();
  // After the pop a body that was "{}" is just "{", and a comma there would make bad JSON, so it
  // is left out: "{}" with {"b":2} gives {"b":2}.
  body += body.back() == '{' ? "" : ",";
  body += inner;
  body += "}";
  return body;
}

// The certificate limit is copied from default settings. A later SetSettings changes what is
// enforced but not what the document says; SetDocument has to be called to keep the two alike.
protocol::ServerDocument DefaultDocument() {
  protocol::ServerDocument d;
  d.MaxCertificateLifetime = Settings{}.max_certificate_lifetime;
  d.Server = protocol::Implementation{"nevrik-testserver", "0.1.0", ""};
  return d;
}

Mailboxes::Mailboxes() : document_(DefaultDocument()) {}

// The flag is set under the lock so that a poll in List either sees it before it sleeps or is
// already asleep and gets the notify. Without the lock the wake could fall between its test and
// its wait, and the poll would run to its deadline.
void Mailboxes::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  moved_.notify_all();
}

// Forgets mailboxes, revocations, used prekeys and adopt keys, so the same prekey can be
// registered again afterwards. Settings, the server document and the stopping flag stay. Polls are
// woken to find their mailbox gone and answer mailbox_not_found.
void Mailboxes::Reset() {
  {
    std::lock_guard lock(mu_);
    boxes_.clear();
    revoked_.clear();
    seen_keys_.clear();
    adopt_keys_.clear();
  }
  moved_.notify_all();
}

void Mailboxes::SetSettings(Settings s) {
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
}
Settings Mailboxes::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}
void Mailboxes::SetDocument(protocol::ServerDocument d) {
  std::lock_guard lock(mu_);
  document_ = std::move(d);
}
protocol::ServerDocument Mailboxes::Document() const {
  std::lock_guard lock(mu_);
  return document_;
}
void Mailboxes::AddAdoptKey(std::string key, std::string account) {
  std::lock_guard lock(mu_);
  adopt_keys_[std::move(key)] = std::move(account);
}

// A snapshot for the caller. An address that does not parse gives the default state, the same as
// one the server has not seen. The two lookups are independent, as an address can have a
// revocation record without a mailbox.
MailboxState Mailboxes::State(std::string_view address) const {
  std::lock_guard lock(mu_);
  MailboxState s;
  Result<Address> a = protocol::ParseAddress(address);
  if (!a.ok()) return s;
  if (auto it = revoked_.find(*a); it != revoked_.end()) {
    // A record may hold revoked certificates alone. Only a revocation signature means that the
    // address itself is revoked, the same test that RevokedAnswer makes.
    s.revoked = !it->second.revocation_signature.empty();
    s.revoked_through = it->second.through;
  }
  if (auto it = boxes_.find(*a); it != boxes_.end()) {
    s.registered = true;
    s.messages = it->second.messages.size();
    s.prekey_serial = it->second.serial;
    s.prekey_rank = it->second.rank;
    s.account = it->second.account;
    s.etag = ETag(it->second);
  }
  return s;
}

// Takes the lock once for the whole request, and the handlers below work under it. A std::mutex
// cannot be taken twice by one thread, so a handler must not call State, GetSettings or another
// method that locks. List alone receives the lock, to let go of it while it waits.
Answer Mailboxes::Handle(Request& r) {
  std::unique_lock lock(mu_);
  std::string route = RouteOf(r.method, r.path);
  if (route.empty()) return ProblemAnswer("invalid_request", "no call of this server has that method and path");
  // Answered before the version check, so a client that is too old for the other calls can still
  // read the document.
  if (route == kRouteDocument) return JSONAnswer(200, json::Marshal(document_));
  if (!settings_.min_client_version.empty()) {
    Result<protocol::PolicyVersion> min = protocol::ParsePolicyVersion(settings_.min_client_version);
    Result<protocol::Version> v = protocol::ParseVersion(r.Header("Nevrik-Version"));
    // A minimum that does not parse turns the check off, while a client version that does not
    // parse is refused just like one that is too old.
    if (min.ok() && (!v.ok() || min->Upgrade(*v))) {
      std::string member = "\"min_version\":" + json::Marshal(settings_.min_client_version);
      return ProblemAnswer("client_version_unsupported", "this server no longer serves that version", member);
    }
  }

  // Every other route names an address first.
  std::string_view rest = std::string_view(r.path).substr(4);
  // The address is the text from the fifth character of the path to the next slash, or to the end
  // if there is none. It and id are views into r.path, so the path must stay unchanged while a
  // handler runs; Post moves only the body out.
  std::string_view first = rest.substr(0, rest.find('/'));
  Result<Address> a = protocol::ParseAddress(first);
  if (!a.ok()) return ProblemAnswer("invalid_address", "the path does not name an address");
  std::string_view id;
  if (route == kRouteFetch || route == kRouteDelete) id = rest.substr(rest.rfind('/') + 1);

  if (route == kRouteRegister) return Register(r, *a);
  if (route == kRoutePrekey) return PutPrekey(r, *a);
  if (route == kRouteMailbox) return GetMailbox(*a);
  if (route == kRouteRevocation) return GetRevocation(*a);
  if (route == kRoutePutRevocation) return PutRevocation(r, *a);
  if (route == kRouteList) return List(r, *a, lock);
  if (route == kRouteFetch) return Fetch(r, *a, id);
  if (route == kRouteDelete) return Delete(r, *a, id);
  if (route == kRoutePost) return Post(r, *a);
  if (route == kRouteACL) return GetACL(r, *a);
  if (route == kRoutePutACL) return PutACL(r, *a);
  if (route == kRouteAdopt) return Adopt(r, *a);
  // The fall-through: a route that matched no test above ends here. A new route needs its own test
  // before this line, or its requests would detach the mailbox from its account.
  return Leave(r, *a);
}

// --- shared checks ---------------------------------------------------------

std::string Mailboxes::RecordJSON(const Revoked& rev) const {
  protocol::Revocations rec;
  rec.Identity = json::Bytes(AsBytes(rev.identity));
  if (!rev.revocation_signature.empty()) rec.RevocationSignature = json::Bytes(AsBytes(rev.revocation_signature));
  if (!rev.revoked_certificates.empty()) {
    rec.RevokedCertificates = json::Bytes(AsBytes(rev.revoked_certificates));
    rec.RevokedCertificatesSignature = json::Bytes(AsBytes(rev.revoked_certificates_signature));
  }
  return rec.MarshalJSON();
}

// Gives an answer only if the address itself is revoked; a record of revoked certificates alone
// gives nullopt and the request goes on. The refusal carries the whole record as its proof.
std::optional<Answer> Mailboxes::RevokedAnswer(const Address& a) const {
  auto it = revoked_.find(a);
  if (it == revoked_.end() || it->second.revocation_signature.empty()) return std::nullopt;
  return ProblemAnswer("mailbox_revoked", "the address is revoked", "\"record\":" + RecordJSON(it->second));
}

// The highest certificate serial revoked for the address; that one and all below it count as
// revoked. No record gives 0, so a certificate with serial 1 still passes.
uint64_t Mailboxes::Through(const Address& a) const {
  auto it = revoked_.find(a);
  return it == revoked_.end() ? 0 : it->second.through;
}

// Checks that the request's pass is for who, is current and is signed for this server by the
// identity or a key it certified. It writes *signer only on success, and says nothing about
// whether that signer may still act for the mailbox: callers follow up with CheckSigner or
// SameSigner.
std::optional<Answer> Mailboxes::CheckPass(const Request& r, const Address& who, const protocol::Identity& identity,
                                           protocol::Signer* signer) const {
  std::string_view auth = r.Header("Authorization");
  if (auth.empty()) return ProblemAnswer("invalid_pass", "the request carries no pass");
  Result<protocol::Pass> pass = protocol::ParsePass(auth);
  if (!pass.ok()) return ProblemAnswer("invalid_pass", pass.error().message());
  if (pass->address() != who) return ProblemAnswer("invalid_pass", "the pass names another mailbox");
  int64_t now = UnixSeconds(r.now);
  // A pass runs ten minutes; a minute more is allowed for clocks that differ.
  if (pass->not_after_unix() <= now) return ProblemAnswer("pass_expired", "the pass has ended");
  if (pass->not_after_unix() > now + 660) return ProblemAnswer("pass_expired", "the pass ends later than a pass runs");
  // The server's name is part of the signed statement, so a pass made out for another name fails
  // the signature check. The Host header supplies the name only if the settings fix none.
  std::string name = settings_.server_name.empty() ? protocol::ServerName(r.Header("Host")) : settings_.server_name;
  std::string statement = protocol::PassStatement(who, name, pass->not_after());
  Result<protocol::Signer> s = protocol::VerifySigned(identity, AsBytes(statement), pass->signature(),
                                                      protocol::PassNamespace(who), r.now);
  if (!s.ok()) {
    // A certificate outside its validity period is reported as an expired pass, apart from a bad
    // signature, so the client can tell the two cases apart.
    if (Is(s.error(), protocol::ErrCertificateNotValid))
      return ProblemAnswer("pass_expired", "the pass's certificate is not valid now");
    return ProblemAnswer("invalid_pass", s.error().message());
  }
  *signer = *s;
  return std::nullopt;
}

// Decides whether a signer that passed CheckPass may act for this mailbox now. Revocation is
// tested before supersession, so a certificate that is both is reported as revoked.
std::optional<Answer> Mailboxes::CheckSigner(const Box& box, const protocol::Signer& signer) const {
  // The identity signs for its mailbox whatever its prekey is under; a
  // working key only while the prekey it was certified for is the one held.
  if (signer.Rank() == 0) return std::nullopt;
  // The bound includes the revoked serial itself: with certificates revoked through 3, rank 3 is
  // refused and rank 4 goes on to the next test.
  if (signer.Rank() <= Through(box.identity.Address()))
    return ProblemAnswer("certificate_revoked", "the certificate is revoked");
  // Rank and working key must both match those of the held prekey's signer. If that signer has no
  // certificate, no working key can match, and the null test stops the comparison before it reads
  // one.
  bool same = signer.Rank() == box.rank && box.signer.Certificate() != nullptr &&
              signer.Certificate()->WorkingKey() == box.signer.Certificate()->WorkingKey();
  if (!same)
    return ProblemAnswer("certificate_superseded", "the mailbox's prekey is under another signer",
                         Member("certificate_serial", box.rank));
  return std::nullopt;
}

// The gate for calls that only the mailbox's owner may make: not revoked, registered, a good pass,
// then a current signer. *box is set only if nullopt is returned. It points into boxes_, so it is
// good only until the lock is dropped or the map is cleared.
std::optional<Answer> Mailboxes::Owner(const Request& r, const Address& a, Box** box) {
  if (auto revoked = RevokedAnswer(a)) return revoked;
  auto it = boxes_.find(a);
  if (it == boxes_.end()) return ProblemAnswer("mailbox_not_found", "no mailbox is registered at that address");
  protocol::Signer signer;
  if (auto refused = CheckPass(r, a, it->second.identity, &signer)) return refused;
  if (auto refused = CheckSigner(it->second, signer)) return refused;
  *box = &it->second;
  return std::nullopt;
}

// The checks Register and PutPrekey share on a signed prekey: signature, end date, then the limits
// on its certificate. *out is filled only after all of them pass. Uniqueness of the key and the
// order of serials are left to the callers, which must first recognise a repeat.
std::optional<Answer> Mailboxes::CheckStatement(const protocol::Identity& identity, std::string statement,
                                                std::string signature, Time now, Statement* out) const {
  Result<protocol::VerifiedPrekey> v = protocol::VerifyPrekey(identity, statement, signature, now);
  if (!v.ok()) {
    if (Is(v.error(), protocol::ErrCertificateNotValid))
      return ProblemAnswer("invalid_validity_period", v.error().message());
    return ProblemAnswer("invalid_key", v.error().message());
  }
  const protocol::Prekey& p = v->prekey;
  if (p.Expired(now)) return ProblemAnswer("invalid_validity_period", "the prekey has ended");
  // The prekey may end exactly max_prekey_lifetime seconds from now; one that ends later is
  // refused.
  if (p.NotAfter > now + std::chrono::seconds(settings_.max_prekey_lifetime))
    return ProblemAnswer("invalid_validity_period", "the prekey runs longer than this server takes");
  // A prekey signed by the identity itself has no certificate, so the lifetime and revocation
  // tests do not apply to it.
  if (const protocol::Certificate* cert = v->signer.Certificate()) {
    int64_t lifetime = cert->valid_before() - cert->valid_after();
    if (lifetime < 0 || static_cast<uint64_t>(lifetime) > settings_.max_certificate_lifetime)
      return ProblemAnswer("certificate_lifetime_too_long", "the certificate runs longer than this server takes",
                           Member("max_certificate_lifetime_seconds", settings_.max_certificate_lifetime));
    // Refuses a new prekey under a certificate already revoked: with certificates revoked through
    // 3, serial 3 fails and serial 4 passes.
    if (cert->Serial() <= Through(identity.Address()))
      return ProblemAnswer("certificate_revoked", "the prekey is signed under a revoked certificate");
  }
  out->statement = std::move(statement);
  out->signature = std::move(signature);
  out->signer = v->signer;
  out->rank = p.Rank;
  out->serial = p.Serial;
  out->key = p.Key;
  out->not_after = p.NotAfter;
  return std::nullopt;
}

namespace {

// Ties a pass to the statement it comes with. Working keys are compared, not whole certificates,
// so two certificates of equal rank for one key count as the same signer.
bool SameSigner(const protocol::Signer& a, const protocol::Signer& b) {
  if (a.Rank() != b.Rank()) return false;
  // With at least one pointer null, comparing the pointers is true only if both are null, that is,
  // if neither signer has a certificate. It also keeps the next line from reading through a null
  // pointer.
  if (a.Certificate() == nullptr || b.Certificate() == nullptr) return a.Certificate() == b.Certificate();
  return a.Certificate()->WorkingKey() == b.Certificate()->WorkingKey();
}

}  // namespace

// What a sender needs to seal to this mailbox, in the signed form it can verify. Revoked
// certificates are added if there are any; a revoked address does not get this far, as callers ask
// RevokedAnswer first.
std::string Mailboxes::MailboxJSON(const Box& box, const Address& a) const {
  protocol::MailboxResponse m;
  m.Identity = json::Bytes(AsBytes(box.identity.Document()));
  m.Prekey = json::Bytes(AsBytes(box.prekey));
  m.PrekeySignature = json::Bytes(AsBytes(box.prekey_signature));
  m.SenderKeyTypes = box.sender_key_types;
  if (auto it = revoked_.find(a); it != revoked_.end() && !it->second.revoked_certificates.empty()) {
    m.RevokedCertificates = json::Bytes(AsBytes(it->second.revoked_certificates));
    m.RevokedCertificatesSignature = json::Bytes(AsBytes(it->second.revoked_certificates_signature));
  }
  return json::Marshal(m);
}

// --- registration and prekey ----------------------------------------------

Answer Mailboxes::Register(const Request& r, const Address& a) {
  protocol::RegisterRequest req;
  if (Error e = json::Unmarshal(r.body, &req); !e.ok()) return ProblemAnswer("invalid_request", e.message());
  if (auto revoked = RevokedAnswer(a)) return *revoked;
  std::string document = BytesText(req.Identity);
  // The address is the hash of the identity document, which is what binds the two. It is tested on
  // the raw bytes before they are parsed.
  if (protocol::AddressOf(AsBytes(document)) != a)
    return ProblemAnswer("identity_mismatch", "the identity document does not hash to the address");
  Result<protocol::Identity> identity = protocol::ParseIdentity(document);
  // Writes the types this server takes as a JSON member for the refusal: types a and b give
  // "key_types":["a","b"], and an empty list gives "key_types":[].
  auto key_types = [&] {
    std::string list = "\"key_types\":[";
    for (size_t i = 0; i < settings_.key_types.size(); ++i)
      list += (i ? ",\"" : "\"") + settings_.key_types[i] + "\"";
    return list + "]";
  };
  if (!identity.ok()) {
    if (Is(identity.error(), protocol::ErrUnverifiedKeyType))
      return ProblemAnswer("unsupported_key_type", identity.error().message(), key_types());
    if (Is(identity.error(), protocol::ErrBadIdentityKey)) return ProblemAnswer("invalid_key", identity.error().message());
    return ProblemAnswer("identity_mismatch", identity.error().message());
  }
  if (std::find(settings_.key_types.begin(), settings_.key_types.end(), identity->Type()) == settings_.key_types.end())
    return ProblemAnswer("unsupported_key_type", "this server registers no identity of that type", key_types());
  Statement st;
  if (auto refused = CheckStatement(*identity, BytesText(req.Prekey), BytesText(req.PrekeySignature), r.now, &st))
    return *refused;
  protocol::Signer signer;
  if (auto refused = CheckPass(r, a, *identity, &signer)) return *refused;
  // There is no mailbox yet for CheckSigner to compare with. Requiring the statement's own signer
  // does that work: CheckStatement has already refused revoked certificates, so the pass cannot be
  // under one either.
  if (!SameSigner(signer, st.signer)) return ProblemAnswer("invalid_pass", "the pass is not by the statement's signer");

  // A repeat of the same statement and signature is answered as a success, so a client that lost
  // the first answer can try again. This must come before the seen_keys_ test, which would refuse
  // the repeat for its own key. The stored sender key types are not changed by a repeat.
  if (auto it = boxes_.find(a); it != boxes_.end()) {
    if (it->second.prekey == st.statement && it->second.prekey_signature == st.signature)
      return JSONAnswer(200, MailboxJSON(it->second, a));
    return ProblemAnswer("mailbox_already_exists", "the address is registered with another prekey");
  }
  // Used keys are shared by all addresses and kept when a prekey is replaced, so a prekey serves
  // one registration on the whole server until Reset.
  if (seen_keys_.count(st.key) != 0) return ProblemAnswer("prekey_already_used", "that prekey was registered before");
  Box box(*identity);
  box.prekey = st.statement;
  box.prekey_signature = st.signature;
  box.prekey_hash = Hash(st.statement);
  box.sender_key_types = req.SenderKeyTypes;
  box.signer = st.signer;
  box.rank = st.rank;
  box.serial = st.serial;
  box.prekey_not_after = st.not_after;
  seen_keys_.insert(st.key);
  auto [it, _] = boxes_.emplace(a, std::move(box));
  return JSONAnswer(200, MailboxJSON(it->second, a));
}

// Replaces the prekey of a registered mailbox. It does not go through Owner, because CheckSigner
// would refuse a newly certified working key as superseded, and this call is how such a key takes
// over.
Answer Mailboxes::PutPrekey(const Request& r, const Address& a) {
  if (auto revoked = RevokedAnswer(a)) return *revoked;
  auto it = boxes_.find(a);
  if (it == boxes_.end()) return ProblemAnswer("mailbox_not_found", "no mailbox is registered at that address");
  Box& box = it->second;
  protocol::PrekeyRequest req;
  if (Error e = json::Unmarshal(r.body, &req); !e.ok()) return ProblemAnswer("invalid_request", e.message());
  Statement st;
  if (auto refused = CheckStatement(box.identity, BytesText(req.Prekey), BytesText(req.PrekeySignature), r.now, &st))
    return *refused;
  protocol::Signer signer;
  if (auto refused = CheckPass(r, a, box.identity, &signer)) return *refused;
  if (!SameSigner(signer, st.signer)) return ProblemAnswer("invalid_pass", "the pass is not by the statement's signer");
  // A repeat of the held prekey succeeds without a change. It has to be caught before the serial
  // test, where its equal serial would be refused as too low.
  if (st.statement == box.prekey && st.signature == box.prekey_signature) return JSONAnswer(200, MailboxJSON(box, a));
  // The rank may not fall and the serial must rise. With rank 2 and serial 5 held, rank 2 serial 6
  // is taken, but rank 3 serial 5 and rank 1 serial 9 are both refused.
  if (st.rank < box.rank || st.serial <= box.serial)
    return ProblemAnswer("serial_too_low", "the server holds a higher prekey", Member("prekey_serial", box.serial));
  if (seen_keys_.count(st.key) != 0) return ProblemAnswer("prekey_already_used", "that prekey was registered before");
  box.earlier_hashes.insert(box.prekey_hash);
  box.prekey = st.statement;
  box.prekey_signature = st.signature;
  // The hash has to change together with the prekey: Post compares it with the one the sender
  // names, and a stale hash would refuse senders who sealed to the new prekey. Queued messages and
  // the list's tag are left as they are.
  box.prekey_hash = Hash(st.statement);
  box.sender_key_types = req.SenderKeyTypes;
  box.signer = st.signer;
  box.rank = st.rank;
  box.serial = st.serial;
  box.prekey_not_after = st.not_after;
  seen_keys_.insert(st.key);
  return JSONAnswer(200, MailboxJSON(box, a));
}

// Needs no pass, as anyone who wants to write to the address has to read its keys first.
Answer Mailboxes::GetMailbox(const Address& a) {
  if (auto revoked = RevokedAnswer(a)) return *revoked;
  auto it = boxes_.find(a);
  if (it == boxes_.end()) return ProblemAnswer("mailbox_not_found", "no mailbox is registered at that address");
  return JSONAnswer(200, MailboxJSON(it->second, a));
}

// --- revocations -----------------------------------------------------------

Answer Mailboxes::GetRevocation(const Address& a) {
  auto it = revoked_.find(a);
  if (it == revoked_.end()) return ProblemAnswer("revocation_not_found", "the server holds no revocation of that address");
  return JSONAnswer(200, RecordJSON(it->second));
}

// Takes no pass, since the signatures inside the record are the proof. The address need not be
// registered. A record may revoke the address, certificates through a serial, or both at once.
Answer Mailboxes::PutRevocation(const Request& r, const Address& a) {
  protocol::Revocations rec;
  if (Error e = json::Unmarshal(r.body, &rec); !e.ok()) return ProblemAnswer("invalid_request", e.message());
  if (Error e = rec.Check(); !e.ok()) return ProblemAnswer("invalid_revocation", e.message());
  std::string document = BytesText(rec.Identity);
  if (protocol::AddressOf(AsBytes(document)) != a)
    return ProblemAnswer("invalid_revocation", "the identity does not hash to the address");
  if (auto box = boxes_.find(a); box != boxes_.end() && box->second.identity.Document() != document)
    return ProblemAnswer("invalid_revocation", "the identity is not the registered one");
  // Changes are made on a copy that is stored only at the end. If a body holds a good revocation
  // and a bad certificate statement, neither is kept.
  Revoked next;
  if (auto it = revoked_.find(a); it != revoked_.end()) next = it->second;
  next.identity = document;
  if (rec.RevocationSignature.present() && !rec.RevocationSignature.empty()) {
    std::string sig = BytesText(rec.RevocationSignature);
    if (Result<protocol::Identity> v = protocol::VerifyRevocation(document, sig, a); !v.ok())
      return ProblemAnswer("invalid_revocation", v.error().message());
    // The first revocation is kept. A later one is still verified but does not replace it, so
    // sending a revocation again does no harm.
    if (next.revocation_signature.empty()) next.revocation_signature = sig;
  }
  if (!rec.RevokedCertificates.empty()) {
    std::string statement = BytesText(rec.RevokedCertificates);
    std::string sig = BytesText(rec.RevokedCertificatesSignature);
    Result<protocol::RevokedCertificates> v = protocol::VerifyRevokedCertificates(document, statement, sig, a);
    if (!v.ok()) return ProblemAnswer("invalid_revocation", v.error().message());
    auto held = revoked_.find(a);
    // Once the address is revoked nothing but that revocation is taken.
    if (held != revoked_.end() && !held->second.revocation_signature.empty() && rec.RevocationSignature.empty())
      return *RevokedAnswer(a);
    // Serials only go up. With 5 held, a statement through 4 is refused, one through 5 succeeds
    // but leaves the held text in place, and one through 7 replaces it. The refusal sends the held
    // record, which exists here because next.through was copied from it.
    if (v->Through < next.through)
      return ProblemAnswer("serial_too_low", "the server holds a revocation of certificates through a higher serial",
                           Member("revocation_serial", next.through) + ",\"record\":" + RecordJSON(held->second));
    if (v->Through > next.through) {
      next.through = v->Through;
      next.revoked_certificates = statement;
      next.revoked_certificates_signature = sig;
    }
  }
  // The mailbox and its messages stay in boxes_ after a revocation. They are closed off only
  // because the handlers ask RevokedAnswer before they use the box, so a new handler has to do the
  // same.
  revoked_[a] = next;
  moved_.notify_all();
  return JSONAnswer(200, RecordJSON(next));
}

// --- messages --------------------------------------------------------------

std::string Mailboxes::ETag(const Box& box) const {
  return "\"" + box.identity.Address().String().substr(2, 8) + "-" + std::to_string(box.generation) + "\"";
}

Answer Mailboxes::ListPage(const Box& box, std::string_view cursor, Time) const {
  // The cursor names the last seq listed: the next page starts past it, in
  // the list's order.
  std::optional<uint64_t> after;
  if (!cursor.empty()) {
    // A cursor is "c" and a decimal seq, such as c12. It is compared with seqs and not looked up,
    // so it still works after the message it names has been deleted.
    after = cursor.substr(0, 1) == "c" ? ParseDecimal(cursor.substr(1)) : std::nullopt;
    if (!after) return ProblemAnswer("invalid_request", "the cursor is not one this server gave");
  }
  const bool newest = settings_.newest_first;
  protocol::MessageList list;
  list.TotalCount = box.messages.size();
  // A page size of 0 is raised to 1. Otherwise the page would count as full before anything was
  // listed, and there would be no last seq to make a cursor from.
  uint64_t page = std::max<uint64_t>(settings_.page_size, 1);
  // Returns false to end the walk. At first after holds the client's cursor, then the last seq
  // listed. The next cursor is set only when one more message turns up past a full page: seqs 1 to
  // 5 in pages of two give 1, 2 with c2, then 3, 4 with c4, then 5 with none.
  auto add = [&](const Message& m) {
    if (after && (newest ? m.seq >= *after : m.seq <= *after)) return true;
    if (list.Messages.size() == page) {
      list.NextCursor = "c" + std::to_string(*after);
      return false;
    }
    list.Messages.push_back({m.id, m.data.size(), protocol::FormatTime(m.received),
                             protocol::FormatTime(m.received + std::chrono::seconds(settings_.retention_seconds))});
    after = m.seq;
    return true;
  };
  // Post appends with rising seqs and Delete keeps the order, so walking from either end gives the
  // messages sorted by seq without a sort.
  if (newest) {
    for (auto m = box.messages.rbegin(); m != box.messages.rend() && add(*m);) ++m;
  } else {
    for (auto m = box.messages.begin(); m != box.messages.end() && add(*m);) ++m;
  }
  Answer a = JSONAnswer(200, json::Marshal(list));
  a.headers.emplace_back("ETag", ETag(box));
  a.headers.emplace_back("Retry-After", std::to_string(settings_.poll_interval));
  return a;
}

// Answers at once, or with wait holds the request until the list's tag differs from the client's.
// The owner is checked once, before any waiting. The box pointer from that check is used only on
// the path that does not wait.
Answer Mailboxes::List(const Request& r, const Address& a, std::unique_lock<std::mutex>& lock) {
  Box* box = nullptr;
  if (auto refused = Owner(r, a, &box)) return *refused;
  std::string cursor = QueryValue(r.query, "cursor").value_or("");
  std::optional<std::string> wait = QueryValue(r.query, "wait");
  std::string tag(r.Header("If-None-Match"));
  auto not_modified = [&](const Box& b) {
    Answer n;
    n.status = 304;
    n.headers.emplace_back("ETag", ETag(b));
    n.headers.emplace_back("Retry-After", std::to_string(settings_.poll_interval));
    return n;
  };
  if (wait) {
    std::optional<uint64_t> seconds = ParseDecimal(*wait, 86400);
    if (!seconds) return ProblemAnswer("invalid_request", "wait is whole seconds");
    // Hold while the list has the tag the client holds; the box may go
    // (a reset) while the lock is dropped, so it is looked up again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
    while (true) {
      auto it = boxes_.find(a);
      if (it == boxes_.end()) return ProblemAnswer("mailbox_not_found", "the mailbox went while the poll waited");
      if (!SameTag(tag, ETag(it->second))) return ListPage(it->second, cursor, r.now);
      // The stopping test comes first, so that no wait begins once Stop has run. The wait releases
      // the lock, which lets a Post or Delete change the list meanwhile, so after a timeout the
      // tag is compared once more before a 304 is sent.
      if (stopping_ || moved_.wait_until(lock, deadline) == std::cv_status::timeout) {
        it = boxes_.find(a);
        if (it == boxes_.end()) return ProblemAnswer("mailbox_not_found", "the mailbox went while the poll waited");
        if (SameTag(tag, ETag(it->second))) return not_modified(it->second);
        return ListPage(it->second, cursor, r.now);
      }
    }
  }
  // Without wait, only a request for the first page can be answered 304. A request with a cursor
  // asks for a part of the list the client may not have yet, even if the tag is the same.
  if (cursor.empty() && SameTag(tag, ETag(*box))) return not_modified(*box);
  return ListPage(*box, cursor, r.now);
}

namespace {

// The answer keeps a copy of its own, as the message stays queued until
// it is deleted; a big one is faulted in by huge pages.
void CopyInto(std::string* out, std::string_view data) {
  // The order matters: reserve fixes the buffer, the advice is given while its pages are still
  // untouched, and assign then fits in the capacity without moving to another buffer.
  out->reserve(data.size());
  AdviseHugePages(out->data(), out->capacity());
  out->assign(data);
}

}  // namespace

// Reading does not remove the message; the client deletes it in a separate call, so a broken
// download can be resumed with a range.
Answer Mailboxes::Fetch(const Request& r, const Address& a, std::string_view id) {
  Box* box = nullptr;
  if (auto refused = Owner(r, a, &box)) return *refused;
  auto m = std::find_if(box->messages.begin(), box->messages.end(), [&](const Message& x) { return x.id == id; });
  if (m == box->messages.end()) return ProblemAnswer("message_not_found", "no message has that id");
  Answer ans;
  ans.content_type = "application/vnd.age";
  std::string_view range = r.Header("Range");
  constexpr std::string_view kBytes = "bytes=";
  // Only the open form "bytes=N-" is honoured; others, such as bytes=0-99 or bytes=-500, get the
  // whole message with 200. Since the prefix ends in "=", a final "-" means at least one more
  // character, so the length worked out below cannot wrap.
  if (range.substr(0, kBytes.size()) == kBytes && !range.empty() && range.back() == '-') {
    std::optional<uint64_t> from = ParseDecimal(range.substr(kBytes.size(), range.size() - kBytes.size() - 1));
    uint64_t total = m->data.size();
    // For a message of 100 bytes, bytes=40- gives 206 with the last 60 bytes, while bytes=100-
    // gives 416, as no byte is left to send.
    if (from && *from >= total) {
      ans.status = 416;
      ans.content_type.clear();
      ans.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      return ans;
    }
    if (from) {
      ans.status = 206;
      ans.headers.emplace_back("Content-Range", protocol::ContentRange(*from, total));
      CopyInto(&ans.body, std::string_view(m->data).substr(*from));
      return ans;
    }
  }
  ans.status = 200;
  CopyInto(&ans.body, m->data);
  return ans;
}

Answer Mailboxes::Delete(const Request& r, const Address& a, std::string_view id) {
  Box* box = nullptr;
  if (auto refused = Owner(r, a, &box)) return *refused;
  auto m = std::find_if(box->messages.begin(), box->messages.end(), [&](const Message& x) { return x.id == id; });
  if (m == box->messages.end()) return ProblemAnswer("message_not_found", "no message has that id");
  box->messages.erase(m);
  // The new generation changes the ETag. Without it a poll woken by the notify would see its old
  // tag and go back to sleep. Deleting the same id again gives message_not_found.
  ++box->generation;
  moved_.notify_all();
  return NoContent();
}

// Two mailboxes take part: the recipient in the path and the sender in the pass. The recipient
// must exist, then the sender must be proved and admitted, and only then are the prekey and the
// body looked at. The request is not const because the body is moved into the queue.
Answer Mailboxes::Post(Request& r, const Address& a) {
  if (auto revoked = RevokedAnswer(a)) return *revoked;
  auto rit = boxes_.find(a);
  if (rit == boxes_.end()) return ProblemAnswer("mailbox_not_found", "no mailbox is registered at that address");
  Box& to = rit->second;
  std::optional<std::string> hash = QueryValue(r.query, "prekey_sha256");
  if (!hash) return ProblemAnswer("invalid_request", "a post names the prekey it is sealed to");

  // The sender: the mailbox its pass names.
  std::string_view auth = r.Header("Authorization");
  Result<protocol::Pass> pass = protocol::ParsePass(auth);
  if (auth.empty() || !pass.ok()) return ProblemAnswer("invalid_pass", auth.empty() ? "the request carries no pass"
                                                                                    : pass.error().message());
  const Address& from = pass->address();
  // The same test as RevokedAnswer but with a code of its own, so the client can tell its own
  // revoked address from a recipient's.
  if (auto it = revoked_.find(from); it != revoked_.end() && !it->second.revocation_signature.empty())
    return ProblemAnswer("sender_revoked", "the sender's address is revoked", "\"record\":" + RecordJSON(it->second));
  auto sit = boxes_.find(from);
  if (sit == boxes_.end()) return ProblemAnswer("sender_not_registered", "the sender is not registered here");
  protocol::Signer signer;
  // The address was read from the pass itself, so its match proves nothing here. What proves the
  // sender is that the pass verifies against the identity registered at that address.
  if (auto refused = CheckPass(r, from, sit->second.identity, &signer)) return *refused;
  if (auto refused = CheckSigner(sit->second, signer)) return *refused;
  if (!protocol::AcceptsSender(sit->second.identity.Type(), to.sender_key_types))
    return ProblemAnswer("unsupported_sender_key_type", "the recipient does not take senders of that key type");
  if (!protocol::Admits(to.acl ? &*to.acl : nullptr, from))
    return ProblemAnswer("sender_not_allowed", "the recipient's ACL does not admit the sender");
  // The hash must be that of the prekey held now. One that was replaced and one that was never
  // registered get the same answer, and the sender has to fetch the mailbox again.
  if (*hash != to.prekey_hash) return ProblemAnswer("prekey_superseded", "the mailbox has a newer prekey");
  if (to.prekey_not_after <= r.now) return ProblemAnswer("prekey_expired", "the mailbox's prekey has ended");
  if (r.body.size() > protocol::kMaxMessageSize)
    return ProblemAnswer("content_too_large", "a message is at most 16 MiB", Member("limit", protocol::kMaxMessageSize));
  Result<std::vector<std::string>> stanzas = protocol::ReadStanzas(AsBytes(r.body));
  if (!stanzas.ok() || stanzas->size() != 1)
    return ProblemAnswer("invalid_recipients", "a message is sealed to one post-quantum recipient");
  // The id is the hash of the body, so the same body posted twice is one message. The repeat gets
  // 201 with the time of the first receipt, and is recognised before the limit is tested, so a
  // full mailbox still confirms what it holds.
  std::string id = HexEncode(r.body_sha256);
  auto same = std::find_if(to.messages.begin(), to.messages.end(), [&](const Message& m) { return m.id == id; });
  if (same == to.messages.end()) {
    if (to.messages.size() >= settings_.max_messages)
      return ProblemAnswer("mailbox_full", "the mailbox holds as many messages as it may");
    // Moved, not copied: a message may be 16 MiB, and the request is done.
    to.messages.push_back({id, std::move(r.body), r.now, to.next_seq++});
    ++to.generation;
    // push_back may move the vector's storage and always invalidates the end iterator that same
    // held, so it is pointed at the new last element before the receipt reads from it.
    same = to.messages.end() - 1;
    moved_.notify_all();
  }
  protocol::Receipt receipt{id, protocol::FormatTime(same->received),
                            protocol::FormatTime(same->received + std::chrono::seconds(settings_.retention_seconds))};
  return JSONAnswer(201, json::Marshal(receipt));
}

// --- access list and account -----------------------------------------------

Answer Mailboxes::GetACL(const Request& r, const Address& a) {
  Box* box = nullptr;
  if (auto refused = Owner(r, a, &box)) return *refused;
  return JSONAnswer(200, json::Marshal(protocol::Document(box->acl ? &*box->acl : nullptr)));
}

// Replaces the whole list. The held one stays in force until the new one has passed every check,
// and the limit is named in the refusal only if length was the reason.
Answer Mailboxes::PutACL(const Request& r, const Address& a) {
  Box* box = nullptr;
  if (auto refused = Owner(r, a, &box)) return *refused;
  protocol::ACLDocument doc;
  if (Error e = json::Unmarshal(r.body, &doc); !e.ok()) return ProblemAnswer("invalid_request", e.message());
  Result<protocol::ACL> acl = protocol::CheckACL(doc, settings_.max_acl_entries);
  if (!acl.ok()) {
    std::string extra = Is(acl.error(), protocol::ErrACLTooLong) ? Member("limit", settings_.max_acl_entries) : "";
    return ProblemAnswer("invalid_request", acl.error().message(), extra);
  }
  box->acl = std::move(*acl);
  return JSONAnswer(200, json::Marshal(protocol::Document(&*box->acl)));
}

// Attaches the mailbox to the account the adopt key stands for, in place of an earlier one. The
// key is not used up: other mailboxes can adopt with it too, until Reset clears it.
Answer Mailboxes::Adopt(const Request& r, const Address& a) {
  Box* box = nullptr;
  if (auto refused = Owner(r, a, &box)) return *refused;
  protocol::AdoptRequest req;
  if (Error e = json::Unmarshal(r.body, &req); !e.ok()) return ProblemAnswer("invalid_request", e.message());
  auto it = protocol::IsAdoptKey(req.Key) ? adopt_keys_.find(req.Key) : adopt_keys_.end();
  if (it == adopt_keys_.end()) return ProblemAnswer("invalid_adopt_key", "the server holds no such adopt key");
  box->account = it->second;
  return JSONAnswer(200, json::Marshal(protocol::AccountResponse{it->second}));
}

// Detaches the mailbox from its account and nothing more: it stays registered with its messages.
// Without an account the answer is still 204, so the call can be repeated.
Answer Mailboxes::Leave(const Request& r, const Address& a) {
  Box* box = nullptr;
  if (auto refused = Owner(r, a, &box)) return *refused;
  box->account.clear();
  return NoContent();
}

}  // namespace nevrik::testserver
