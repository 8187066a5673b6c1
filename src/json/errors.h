// The error kinds of the strict reader.  A decoding failure reads
//   not a JSON text as the protocol reads one: <class>: <member error>
// and tests as ErrNotJSONText, as its class and as ErrMemberValue.
#ifndef NEVRIK_JSON_ERRORS_H_
#define NEVRIK_JSON_ERRORS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nevrik::json {

inline constexpr Sentinel ErrNotJSONText{"not a JSON text as the protocol reads one"};
inline constexpr Sentinel ErrMemberType{"a member is not of the type the protocol gives it"};
inline constexpr Sentinel ErrIntegerMember{"an integer member is not an integer from 0 to 2^53 − 1, written as one"};
inline constexpr Sentinel ErrByteField{"a byte field is not standard base64 of the exact bytes, in its one encoding"};
inline constexpr Sentinel ErrMemberValue{"a member holds a value the protocol does not take there"};

// The error that names one member; tests as ErrMemberValue.
class MemberError final : public ErrorValue {
 public:
  explicit MemberError(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string Message() const override;
  std::vector<Error> Causes() const override;

 private:
  std::string name_;
};

// ErrMemberValue's text, ": " and the name quoted: ... there: "size".
Error memberError(std::string_view name);

// The reader's error for a decoding failure of class cls (one of the three
// classes) in the top-level member named name.
Error decodeError(const Sentinel& cls, std::string_view name);
// The same for a failure that lies in no member.
Error decodeError(const Sentinel& cls);

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_ERRORS_H_
