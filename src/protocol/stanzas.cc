/*
 * Lists a file's hybrid stanza types by running age's decryption with an identity that records the
 * stanzas it is offered and declines them.
 */
#include "protocol/stanzas.h"

#include "age/age.h"
#include "age/hybrid.h"

namespace nevrik::protocol {

namespace {

// Notes the stanzas it is shown and declines them all.
class Lister final : public age::Identity {
 public:
  explicit Lister(std::vector<std::string>* types) : types_(types) {}
  Result<age::FileKey> Unwrap(std::span<const age::Stanza> stanzas) const override {
    for (const age::Stanza& s : stanzas) {
      if (s.type == age::kHybridStanzaType) types_->push_back(s.type);
    }
    return age::ErrIncorrectIdentity;
  }

 private:
  std::vector<std::string>* types_;
};

}  // namespace

Result<std::vector<std::string>> ReadStanzas(ByteSpan ciphertext) {
  std::vector<std::string> types;
  Lister lister(&types);
  Result<Buffer> plain = age::Decrypt(lister, ciphertext);
  // Declining makes "no identity matched" the successful outcome here; any other error, or a
  // decryption that succeeds, is reported as ErrAgeHeader.
  if (plain.ok() || !Is(plain.error(), age::ErrNoIdentityMatched)) return ErrAgeHeader;
  return types;
}

}  // namespace nevrik::protocol
