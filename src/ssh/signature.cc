/*
 * Converts signature records and ECDSA blobs to and from wire bytes. ParseSignature copies its
 * fields, so its result outlives the record, while ParseEcdsaSignatureBlob returns views into the
 * blob.
 */
#include "ssh/signature.h"

#include "ssh/wire.h"

namespace nevrik::ssh {

Result<Signature> ParseSignature(ByteSpan record) {
  Reader r(record);
  std::string_view format;
  ByteSpan blob;
  if (!r.ReadText(&format).ok() || !r.ReadString(&blob).ok()) return Error(ErrMalformedSignature);
  ByteSpan rest = r.rest();
  return Signature{std::string(format), Buffer(blob.begin(), blob.end()), Buffer(rest.begin(), rest.end())};
}

Buffer MarshalSignature(const Signature& sig) {
  Writer w;
  w.PutString(sig.format).PutString(sig.blob).PutBytes(sig.rest);
  return w.Take();
}

Buffer EcdsaSignatureBlob(ByteSpan r, ByteSpan s) {
  Writer w;
  w.PutMpint(r).PutMpint(s);
  return w.Take();
}

Result<EcdsaRS> ParseEcdsaSignatureBlob(ByteSpan blob) {
  Reader rd(blob);
  EcdsaRS rs;
  // ReadMpint takes minimal forms only, so a given r and s have a single accepted encoding.
  if (!rd.ReadMpint(&rs.r).ok() || !rd.ReadMpint(&rs.s).ok() || !rd.ExpectEnd().ok()) return Error(ErrMalformedSignature);
  return rs;
}

}  // namespace nevrik::ssh
