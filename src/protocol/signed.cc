#include "protocol/signed.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "protocol/armor.h"
#include "protocol/certificate.h"
#include "protocol/envelope_internal.h"
#include "protocol/namespaces.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol {

namespace {

// The one text a string member holds, null reading as empty; false for any
// other kind.
bool StringMember(const std::optional<json::Value>& v, std::string* out) {
  out->clear();
  if (!v || v->is_null()) return true;
  if (v->kind() != json::Kind::kString) return false;
  *out = v->text();
  return true;
}

void RecordSigner(const Signer& signer, const EnvelopeFields& fields, Findings* f) {
  f->Signed = true;
  f->Rank = signer.Rank();
  if (const Certificate* cert = signer.Certificate()) {
    f->Began = cert->NotBefore();
    f->Ends = cert->NotAfter();
  }
  std::optional<json::Value> sent_at = fields.Find("sent_at");
  if (sent_at && sent_at->kind() == json::Kind::kString) {
    if (Result<Time> t = ParseTime(sent_at->text()); t.ok()) f->SentAt = *t;
  }
  std::optional<json::Value> msg_id = fields.Find("msg_id");
  if (msg_id && msg_id->kind() == json::Kind::kString) {
    std::string id = msg_id->text();
    if (IsMsgID(id)) f->MsgID = std::move(id);
  }
}

std::string_view SignatureWords(const Error& err) {
  if (Is(err, ErrCertificateNotBegun()))
    return "the certificate of the key that signed it has not begun, by this machine's clock";
  if (Is(err, ErrCertificateEnded())) return "the certificate of the key that signed it has ended";
  if (Is(err, ErrBadCertificate)) return "it is not signed under a certificate of the sender's identity";
  return "the signature does not verify for its sender and this mailbox";
}

// Splits a sealed plaintext into the envelope line (through its first LF)
// and the armored signature after it; the rest is padding.
bool splitPlaintext(std::string_view plaintext, std::string_view* line, std::string_view* signature) {
  size_t lf = plaintext.find('\n');
  if (lf == std::string_view::npos) return false;
  std::string_view rest = plaintext.substr(lf + 1);
  if (rest.size() < kArmorBegin.size() + 1 || !rest.starts_with(kArmorBegin) || rest[kArmorBegin.size()] != '\n') {
    return false;
  }
  std::string end = "\n" + std::string(kArmorEnd);
  size_t at = rest.find(end);
  if (at == std::string_view::npos) return false;
  size_t close = at + end.size();
  if (close >= rest.size() || rest[close] != '\n') return false;
  *line = plaintext.substr(0, lf + 1);
  *signature = rest.substr(0, close + 1);
  return true;
}

// The most the digest's thread hashes between looks at a stop: a stop
// waits for at most this much hashing.
constexpr size_t kPiece = 256u << 10;

}  // namespace

struct LineDigest::State {
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  const uint8_t* base = nullptr;  // the plaintext's start, from the first prefix
  size_t opened = 0;              // bytes from base the thread may read
  size_t hashed = 0;              // bytes from base it hashed
  bool asked = false;             // Of waits: end once opened is hashed
  bool stop = false;              // end now
  bool ended = false;             // the thread reads no more
  bool found = false;             // it hashed through the first LF
  crypto::Digest512 digest{};     // of [base, base + hashed) once found
  std::optional<std::pair<ByteSpan, crypto::Digest512>> kept;  // Of's last answer

  void Run() {
    crypto::Hasher h(crypto::HashAlgorithm::kSha512);
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stop || opened > hashed || asked; });
      if (stop || opened == hashed) break;
      const uint8_t* from = base + hashed;
      size_t n = std::min(opened - hashed, kPiece);
      lock.unlock();
      // Read outside the lock: these bytes are opened and never written
      // again while the thread runs.
      const void* lf = std::memchr(from, '\n', n);
      if (lf != nullptr) n = static_cast<size_t>(static_cast<const uint8_t*>(lf) - from) + 1;
      h.Update(ByteSpan(from, n));
      lock.lock();
      hashed += n;
      if (lf != nullptr) {
        h.Final(digest);
        found = true;
        break;
      }
    }
    ended = true;
    cv.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

LineDigest::LineDigest() : s_(std::make_unique<State>()) {}

LineDigest::~LineDigest() { s_->Stop(); }

age::OpenedWatch LineDigest::Watch() {
  return [this](ByteSpan prefix) { Opened(prefix); };
}

void LineDigest::Opened(ByteSpan prefix) {
  State& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.stop) return;
    if (!prefix.empty() && s.base == nullptr) {
      s.base = prefix.data();
      s.opened = prefix.size();
      // Without a thread (ulimit -u) the line is hashed where it is asked.
      try {
        s.thread = std::thread([&s] { s.Run(); });
      } catch (const std::system_error&) {
        s.stop = true;
      }
      return;
    }
    if (!prefix.empty() && prefix.data() == s.base && prefix.size() >= s.opened) {
      s.opened = prefix.size();
      s.cv.notify_all();
      return;
    }
  }
  // Empty, or not the plaintext it began on: what the thread reads may
  // change now.
  s.Stop();
}

crypto::Digest512 LineDigest::Of(ByteSpan line) {
  State& s = *s_;
  if (s.kept && s.kept->first.data() == line.data() && s.kept->first.size() == line.size()) return s.kept->second;
  std::optional<crypto::Digest512> got;
  {
    std::unique_lock lock(s.mu);
    if (s.thread.joinable() && !s.stop) {
      s.asked = true;
      s.cv.notify_all();
      s.cv.wait(lock, [&s] { return s.ended; });
      if (s.found && s.base == line.data() && s.hashed == line.size()) got = s.digest;
    }
  }
  if (!got) got = crypto::Sha512(line);
  s.kept.emplace(line, *got);
  return *got;
}

Result<Signed> Examine(ByteSpan plaintext, Time now, const Address& own, Findings* findings, LineDigest* digest,
                       BodyIn body, const EnvelopeRead& read) {
  Findings& f = *findings;
  f = Findings{};
  f.At = now;

  std::string_view line, armored;
  if (!splitPlaintext(AsText(plaintext), &line, &armored)) {
    return envelopeError(kMalformedMessage, "what was decrypted is not an envelope line and then a signature block");
  }
  if (!ValidUTF8(line)) return envelopeError(kInvalidEnvelope, "the envelope is not UTF-8");
  Result<EnvelopeFields> fields = objectFields(line);
  if (!fields.ok()) return fields.error();

  std::string from;
  if (!StringMember(fields->Find("from"), &from)) {
    return envelopeError(kInvalidEnvelope, "the envelope is malformed: its from is not what that field holds");
  }
  std::optional<json::Value> carried = fields->Find("identity");
  if (!carried) return envelopeError(kInvalidIdentity, "the envelope carries no identity document");
  std::optional<Buffer> document;
  if (carried->kind() == json::Kind::kString) document = Base64Decode(carried->text(), Base64::kStd);
  if (!document || document->empty()) {
    return envelopeError(kInvalidIdentity, "the envelope's identity is not base64 of an identity document");
  }
  // A parsed identity holds the address of its document: hash it here only
  // when parsing fails.
  Result<Identity> identity = ParseIdentity(AsText(*document));
  f.Identity = identity.ok() ? identity->Address() : AddressOf(*document);
  if (!identity.ok()) {
    if (Is(identity.error(), ErrUnverifiedKeyType)) {
      if (from != f.Identity->String()) {
        return envelopeError(kSenderMismatch, "the envelope's from is not the address of the identity it carries");
      }
      return envelopeError(kUnsupportedKeyType, "the sender's identity is of a key type this client does not verify");
    }
    return envelopeError(kInvalidIdentity, "the envelope's identity document breaks its format or its key checks");
  }
  if (from != identity->Address().String()) {
    return envelopeError(kSenderMismatch, "the envelope's from is not the address of the identity it carries");
  }

  // Opened here for read, the envelope's own refusal still waits for the
  // signature's check below.
  std::optional<Result<Envelope>> opened;
  if (read) {
    opened.emplace(openEnvelopeFields(*fields, now, identity->Address(), own, body == BodyIn::kEnvelope));
    if (opened->ok()) read(**opened, fields->Find("body")->raw());
  }

  std::string ns = MessageNamespace(own);
  // One SHA-512 of the line for both looks at the signature below.
  LineDigest here;
  LineDigest& taken = digest != nullptr ? *digest : here;
  const sshsig::Sha512Of sha512 = [&taken, line] { return taken.Of(AsBytes(line)); };
  Result<ReadSignature> sig = ReadStatementSignature(*identity, armored);
  Result<Signer> signer =
      sig.ok() ? VerifySigned(*identity, AsBytes(line), *sig, ns, now, sha512) : Result<Signer>(sig.error());
  if (!signer.ok()) {
    if (Is(signer.error(), ErrCertificateNotValid)) {
      // Whether it verifies at all shows at the certificate's own start.
      if (Result<Time> began = CertificateBegan(*sig); began.ok()) {
        if (Result<Signer> then = VerifySigned(*identity, AsBytes(line), *sig, ns, *began, sha512); then.ok()) {
          RecordSigner(*then, *fields, &f);
        }
      }
    }
    return envelopeError(kInvalidSignature, std::string(SignatureWords(signer.error())));
  }
  RecordSigner(*signer, *fields, &f);

  // The line was checked and parsed above: read its members from there.
  Result<Envelope> envelope = opened ? std::move(*opened)
                                     : openEnvelopeFields(*fields, now, identity->Address(), own, body == BodyIn::kEnvelope);
  if (!envelope.ok()) return envelope.error();
  // An envelope that opened has a body.
  const std::string_view raw = fields->Find("body")->raw();
  return Signed{std::move(*envelope), line, armored, raw, std::move(*identity), std::move(*signer)};
}

}  // namespace nevrik::protocol
