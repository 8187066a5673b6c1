/*
 * Builds the strict reader's error values: each pairs a message assembled from sentinel texts with
 * the list of causes it can be matched against.
 */
#include "json/errors.h"

#include <vector>

#include "base/text.h"

namespace nevrik::json {

namespace {

// An error whose text is given and whose causes are all searched.
class Chain final : public ErrorValue {
 public:
  Chain(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

std::string MemberError::Message() const {
  std::string text(ErrMemberValue.text);
  text += ": ";
  text += Quote(name_);
  return text;
}

// The name shows up in the message alone; as a cause there is just the shared sentinel, so errors
// for different members match alike.
std::vector<Error> MemberError::Causes() const { return {Error(ErrMemberValue)}; }

Error memberError(std::string_view name) { return MakeError<MemberError>(std::string(name)); }

Error decodeError(const Sentinel& cls, std::string_view name) {
  Error member = memberError(name);
  std::string text(ErrNotJSONText.text);
  text += ": ";
  text += cls.text;
  text += ": ";
  text += member.message();
  // The member error is itself a cause, so ErrMemberValue is reached through its Causes(), one
  // level further down than the other two.
  return MakeError<Chain>(std::move(text), std::vector<Error>{Error(ErrNotJSONText), Error(cls), member});
}

Error decodeError(const Sentinel& cls) {
  std::string text(ErrNotJSONText.text);
  text += ": ";
  text += cls.text;
  return MakeError<Chain>(std::move(text), std::vector<Error>{Error(ErrNotJSONText), Error(cls)});
}

}  // namespace nevrik::json
