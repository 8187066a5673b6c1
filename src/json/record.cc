/*
 * Reads parsed JSON values into C++ scalars, strings, byte fields and raw values for the templates
 * of the header. A failing reader returns just a class of error; Decode later maps it through
 * ClassOf and adds the member's name. Null is never an error here.
 */
#include "json/record.h"

#include "base/base64.h"
#include "base/decimal.h"

namespace nevrik::json {

bool integer(Value v, uint64_t* out) {
  if (v.is_null()) {
    *out = 0;
    return true;
  }
  if (v.kind() != Kind::kNumber) return false;
  // A number token is already in JSON's form, which has no leading zero, so
  // the canonical decimal reader takes exactly the integers it allows.
  std::optional<uint64_t> n = ParseDecimal(v.number(), (uint64_t{1} << 53) - 1);
  // On failure out keeps its old value: 9007199254740991 is stored, 9007199254740992 is refused.
  if (!n) return false;
  *out = *n;
  return true;
}

Error Codec<std::string>::Read(Value v, std::string* out) {
  // Null leaves out untouched, so the caller's initial value stands.
  if (v.is_null()) return {};
  if (v.kind() != Kind::kString) return ErrMemberType;
  std::string_view t = v.text(out);
  // A view starting at out's own buffer is already in place; any other is copied.
  if (t.data() != out->data()) out->assign(t);
  return {};
}

Error Codec<bool>::Read(Value v, bool* out) {
  switch (v.kind()) {
    case Kind::kNull: return {};
    case Kind::kTrue: *out = true; return {};
    case Kind::kFalse: *out = false; return {};
    default: return ErrMemberType;
  }
}

Error Codec<uint64_t>::Read(Value v, uint64_t* out) {
  if (!integer(v, out)) return ErrIntegerMember;
  return {};
}

Error Codec<int64_t>::Read(Value v, int64_t* out) {
  uint64_t n = 0;
  // The result is below 2^53, so the cast to signed keeps its value.
  if (!integer(v, &n)) return ErrIntegerMember;
  *out = static_cast<int64_t>(n);
  return {};
}

Error Codec<Bytes>::Read(Value v, Bytes* out) {
  if (v.is_null()) {
    *out = Bytes();
    return {};
  }
  if (v.kind() != Kind::kString) return ErrByteField;
  // The view from text may point into scratch, which must outlive the decoding.
  std::string scratch;
  auto decoded = Base64Decode(v.text(&scratch), Base64::kStd);
  if (!decoded) return ErrByteField;
  *out = Bytes(std::move(*decoded));
  return {};
}

void Codec<Bytes>::Write(Writer& w, const Bytes& b) { w.String(Base64Encode(b.span(), Base64::kStd)); }

Error Codec<RawValue>::Read(Value v, RawValue* out) {
  out->bytes.assign(v.raw());
  return {};
}

namespace detail {

const Sentinel& ClassOf(const Error& err) {
  if (Is(err, ErrIntegerMember)) return ErrIntegerMember;
  if (Is(err, ErrByteField)) return ErrByteField;
  return ErrMemberType;
}

}  // namespace detail

}  // namespace nevrik::json
