/*
 * Converts between certificate blobs and their fields, and decides whether a certificate is
 * acceptable for a principal at a given time. Reading goes through KeyParser::Cert, which copies
 * out the fields and remembers where the signed part ends. Writing goes through Unsigned, to which
 * Assemble and SignCertificate append a signature before parsing the result again, so the reader's
 * rules also bind the writer. Parsing does not verify the signature; only CheckCertificateAtUnix
 * does.
 */
#include "ssh/certificate.h"

#include "base/text.h"
#include "crypto/random.h"
#include "ssh/key_parser.h"
#include "ssh/signer.h"
#include "ssh/wire.h"

namespace nevrik::ssh {

namespace {

Error Bad(std::string_view words) { return WithWords(ErrBadCertificate, words); }

// The sequence of strings inside the principals string.
Error ReadPrincipals(ByteSpan packed, std::vector<std::string>* out) {
  // An empty string yields an empty list and no error; CheckCertificateAtUnix then matches no
  // principal.
  Reader r(packed);
  while (!r.empty()) {
    std::string_view p;
    if (!r.ReadText(&p).ok()) return Bad("the principals are truncated");
    out->emplace_back(p);
  }
  return {};
}

// (string name, string data) pairs.  Names are strictly increasing in byte
// order, so each appears once; data that is not empty is one string.
Error ReadOptions(ByteSpan packed, std::string_view what, std::vector<CertOption>* out) {
  Reader r(packed);
  while (!r.empty()) {
    std::string_view name;
    ByteSpan data;
    if (!r.ReadText(&name).ok() || !r.ReadString(&data).ok()) return Bad(std::string("the ") + std::string(what) + " are truncated");
    // Comparing with the previous name is enough to catch repeats anywhere: in "a", "b", "a" the
    // third name fails against "b".
    if (!out->empty() && !(out->back().name < name))
      return Bad(std::string("the ") + std::string(what) + " are not in order, or one is repeated");
    // The inner string is only checked here. The data is stored with its length prefix, so a
    // two-byte value is kept as six bytes and WriteOptions reproduces it unchanged.
    if (!data.empty()) {
      Reader inner(data);
      ByteSpan value;
      if (!inner.ReadString(&value).ok() || !inner.empty())
        return Bad(std::string("a value among the ") + std::string(what) + " is not one string");
    }
    out->push_back(CertOption{std::string(name), Buffer(data.begin(), data.end())});
  }
  return {};
}

void WriteOptions(Writer& w, const std::vector<CertOption>& options) {
  Buffer packed;
  Writer inner(&packed);
  for (const auto& o : options) inner.PutString(o.name).PutString(o.data);
  w.PutString(packed);
}

// The blob up to and including the signature key: the bytes an authority signs.
Buffer Unsigned(const std::string& cert_type, const CertificateFields& f, const PublicKey& signature_key) {
  Buffer out;
  Writer w(&out);
  w.PutString(cert_type).PutString(f.nonce);
  // The key's fields as they stand in its own encoding, after its type string.
  w.PutBytes(f.key.wire().subspan(4 + f.key.type().size()));
  w.PutUint64(f.serial).PutUint32(f.cert_type).PutString(f.key_id);
  Buffer principals;
  Writer p(&principals);
  for (const auto& name : f.principals) p.PutString(name);
  w.PutString(principals);
  w.PutUint64(f.valid_after).PutUint64(f.valid_before);
  WriteOptions(w, f.critical_options);
  WriteOptions(w, f.extensions);
  w.PutString(f.reserved).PutString(signature_key.wire());
  return out;
}

// Must pass before Unsigned runs: a certificate used as the key would gain a second suffix on its
// type and have its whole body written as key fields.
Error CheckFieldsKey(const CertificateFields& f) {
  if (f.key.empty()) return Bad("it certifies no key");
  if (f.key.is_certificate()) return Bad("it certifies a certificate");
  return {};
}

}  // namespace

Result<Certificate> KeyParser::Cert(ByteSpan blob) {
  Reader r(blob);
  std::string_view type;
  if (!r.ReadText(&type).ok()) return Bad("truncated");
  if (!type.ends_with(kCertSuffix)) return WithWords(ErrUnknownKeyType, type);
  std::string_view base = type.substr(0, type.size() - kCertSuffix.size());

  Certificate c;
  c.type_ = std::string(type);
  CertificateFields& f = c.fields_;
  ByteSpan nonce;
  if (!r.ReadString(&nonce).ok()) return Bad("truncated");
  f.nonce.assign(nonce.begin(), nonce.end());
  // Continues on the same reader, so it has to consume exactly the key's fields for the serial to
  // be read next.
  auto key = Fields(base, r);
  if (!key.ok()) {
    // Reports the full certificate type the blob carried, not the shortened base name.
    if (Is(key.error(), ErrUnknownKeyType)) return WithWords(ErrUnknownKeyType, type);
    return Wrap("ssh: the certified key", key.error());
  }
  f.key = std::move(*key);

  ByteSpan key_id, principals, critical, extensions, reserved, signature_key, signature;
  if (!r.ReadUint64(&f.serial).ok() || !r.ReadUint32(&f.cert_type).ok() || !r.ReadString(&key_id).ok() ||
      !r.ReadString(&principals).ok() || !r.ReadUint64(&f.valid_after).ok() || !r.ReadUint64(&f.valid_before).ok() ||
      !r.ReadString(&critical).ok() || !r.ReadString(&extensions).ok() || !r.ReadString(&reserved).ok() ||
      !r.ReadString(&signature_key).ok())
    return Bad("truncated");
  // Taken after the signature key and before the signature, the same point where Unsigned stops.
  // Moving it would change what signed_bytes() returns and make verification fail.
  c.signed_size_ = r.position();
  if (!r.ReadString(&signature).ok()) return Bad("truncated");
  if (!r.empty()) return Bad("trailing data");

  f.key_id = std::string(AsText(key_id));
  NEVRIK_TRY(ReadPrincipals(principals, &f.principals));
  NEVRIK_TRY(ReadOptions(critical, "critical options", &f.critical_options));
  NEVRIK_TRY(ReadOptions(extensions, "extensions", &f.extensions));
  f.reserved.assign(reserved.begin(), reserved.end());

  auto ca = PublicKey::Parse(signature_key);
  if (!ca.ok()) return Wrap("ssh: the certificate's signature key", ca.error());
  if (ca->is_certificate()) return ErrCertificateAuthority;
  c.signature_key_ = std::move(*ca);
  auto sig = ParseSignature(signature);
  if (!sig.ok()) return Wrap("ssh: the certificate's signature", sig.error());
  c.signature_ = std::move(*sig);
  c.wire_.assign(blob.begin(), blob.end());
  return c;
}

Result<Certificate> Certificate::Parse(ByteSpan blob) { return KeyParser::Cert(blob); }

Result<Certificate> Certificate::Assemble(const CertificateFields& fields, const PublicKey& signature_key,
                                          const Signature& signature) {
  NEVRIK_TRY(CheckFieldsKey(fields));
  if (signature_key.empty()) return Bad("it has no signature key");
  Buffer blob = Unsigned(fields.key.type() + std::string(kCertSuffix), fields, signature_key);
  // Appends to the blob. The signature is not checked against the fields, so a mismatched one
  // still assembles.
  Writer(&blob).PutString(MarshalSignature(signature));
  // Parsing what was written checks the fields as a reader would (options in
  // order, an authority that is no certificate) and keeps the blob.
  return Parse(blob);
}

PublicKey Certificate::AsPublicKey() const { return KeyParser::FromCertificate(*this); }

Result<Certificate> SignCertificate(CertificateFields fields, Signer& authority) {
  NEVRIK_TRY(CheckFieldsKey(fields));
  const PublicKey& ca = authority.public_key();
  if (ca.empty()) return Bad("the authority has no key");
  if (ca.is_certificate()) return ErrCertificateAuthority;
  // Sizes the buffer that RandomBytes fills and drops any nonce the caller set; fields is a
  // by-value copy, so the caller's own is untouched.
  fields.nonce.assign(kCertNonceSize, 0);
  NEVRIK_TRY(crypto::RandomBytes(fields.nonce));
  Buffer tbs = Unsigned(fields.key.type() + std::string(kCertSuffix), fields, ca);
  auto sig = authority.Sign(tbs);
  if (!sig.ok()) return sig.error();
  Writer(&tbs).PutString(MarshalSignature(*sig));
  // Misordered options are reported here, after the authority has already signed.
  return Certificate::Parse(tbs);
}

Error CheckCertificate(const Certificate& cert, std::string_view principal, Time now) {
  return CheckCertificateAtUnix(cert, principal, UnixSeconds(now));
}

// The order of the checks decides which refusal is returned: an expired certificate with a bad
// signature gives ErrCertExpired.
Error CheckCertificateAtUnix(const Certificate& cert, std::string_view principal, int64_t t) {
  if (cert.cert_type() != kUserCert) return ErrCertNotUser;
  for (const auto& o : cert.critical_options()) {
    if (o.name != "force-command" && o.name != "source-address" && o.name != "verify-required")
      return WithWords(ErrCertCriticalOption, Quote(o.name));
  }
  bool listed = false;
  for (const auto& p : cert.principals()) listed = listed || p == principal;
  if (!listed) return WithWords(ErrCertPrincipal, Quote(principal));
  // Negative times are refused before the cast, which would turn -1 into 2^64 - 1, later than
  // nearly every valid_after.
  if (t < 0 || static_cast<uint64_t>(t) < cert.valid_after()) return ErrCertNotYetValid;
  // The end is exclusive: with valid_before 2000, 1999 passes and 2000 is expired.
  if (cert.valid_before() != kCertTimeInfinity && static_cast<uint64_t>(t) >= cert.valid_before())
    return ErrCertExpired;
  // The key comes from the certificate itself, so success shows only that its holder signed these
  // bytes; the caller still has to compare signature_key() with the authorities it accepts.
  if (!cert.signature_key().Verify(cert.signed_bytes(), cert.signature()).ok()) return ErrCertSignature;
  return {};
}

}  // namespace nevrik::ssh
