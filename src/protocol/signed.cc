#include "protocol/signed.h"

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

}  // namespace

Result<Signed> Examine(ByteSpan plaintext, Time now, const Address& own, Findings* findings) {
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

  std::string ns = MessageNamespace(own);
  Result<ReadSignature> sig = ReadStatementSignature(*identity, armored);
  Result<Signer> signer = sig.ok() ? VerifySigned(*identity, AsBytes(line), *sig, ns, now) : Result<Signer>(sig.error());
  if (!signer.ok()) {
    if (Is(signer.error(), ErrCertificateNotValid)) {
      // Whether it verifies at all shows at the certificate's own start.
      if (Result<Time> began = CertificateBegan(*sig); began.ok()) {
        if (Result<Signer> then = VerifySigned(*identity, AsBytes(line), *sig, ns, *began); then.ok()) {
          RecordSigner(*then, *fields, &f);
        }
      }
    }
    return envelopeError(kInvalidSignature, std::string(SignatureWords(signer.error())));
  }
  RecordSigner(*signer, *fields, &f);

  // The line was checked and parsed above: read its members from there.
  Result<Envelope> envelope = openEnvelopeFields(*fields, now, identity->Address(), own);
  if (!envelope.ok()) return envelope.error();
  return Signed{std::move(*envelope), line, armored, std::move(*identity), std::move(*signer)};
}

}  // namespace nevrik::protocol
