// Prekey statements: which age recipient a mailbox asks to be encrypted to,
// and until when.  Six lines, each ending in LF:
//
//   nevrik-prekey-v1
//   <the mailbox's address>
//   <rank: 0 when the identity signs, else the serial of the certificate>
//   <the prekey serial>
//   <the hybrid age recipient, age1pq1...>
//   <not_after, YYYY-MM-DDTHH:MM:SSZ>
//
// signed under "nevrik-prekey-v1:" and the address.
#ifndef NEVRIK_PROTOCOL_PREKEY_H_
#define NEVRIK_PROTOCOL_PREKEY_H_

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "age/hybrid.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/address.h"
#include "protocol/identity.h"
#include "protocol/signer.h"

namespace nevrik::protocol {

inline constexpr std::string_view kPrekeyHeader = "nevrik-prekey-v1";

// The parse, first failure first.
inline constexpr Sentinel ErrPrekeyLines{"a prekey statement is six lines, each ending in LF"};
inline constexpr Sentinel ErrPrekeyHeader{"a prekey statement starts with \"nevrik-prekey-v1\""};
inline constexpr Sentinel ErrPrekeyRank{
    "a prekey statement's rank is 0, or a decimal integer with no leading zero, from 1 to 2^53 − 1"};
inline constexpr Sentinel ErrPrekeySerial{
    "a prekey serial is a decimal integer with no leading zero, from 1 to 2^53 − 1"};
// The recipient rules.
inline constexpr Sentinel ErrNotAgeRecipient{"the prekey is not an age recipient"};
inline constexpr Sentinel ErrPrekeyNotEncryptable{"the prekey cannot be encrypted to"};
inline constexpr Sentinel ErrPrekeyTypeUnsupported{
    "the prekey is an age recipient of a type this client cannot encrypt to"};
// The verification.
inline constexpr Sentinel ErrPrekeyNotSigned{
    "the prekey is not signed by its identity or a working key its identity certified"};
inline constexpr Sentinel ErrPrekeyOtherMailbox{"the prekey statement names another mailbox"};
inline constexpr Sentinel ErrPrekeyRankNotSigner{"the prekey statement names a rank that is not its signer's"};
inline constexpr Sentinel ErrPrekeyOrder{"the prekey statement or its signature does not parse"};

inline constexpr std::string_view kPrekeyNotBegunWords = "the certificate the prekey is signed under has not begun";
inline constexpr std::string_view kPrekeyEndedWords = "the certificate the prekey is signed under has ended";

struct Prekey {
  protocol::Address Address;
  uint64_t Rank = 0;
  uint64_t Serial = 0;
  std::string Key;  // the recipient's Bech32 text
  Time NotAfter{};

  // The six lines; NotAfter to the second.
  std::string Statement() const;
  // Whether now is at or past NotAfter.
  bool Expired(Time now) const { return now >= NotAfter; }
  // The hybrid recipient that Key names.
  Result<age::HybridRecipient> Recipient() const;
};

// The six lines, then the recipient rules.
Result<Prekey> ParsePrekey(std::string_view statement);

struct VerifiedPrekey {
  Prekey prekey;
  protocol::Signer signer;
};

// ErrPrekeyTypeUnsupported as a verification gives it: it still carries
// the prekey and its signer, so that a caller can record what a mailbox
// serves.  Found with As<UnsupportedPrekey>(err).
class UnsupportedPrekey final : public ErrorValue {
 public:
  explicit UnsupportedPrekey(VerifiedPrekey verified) : verified_(std::move(verified)) {}
  const VerifiedPrekey& verified() const { return verified_; }
  std::string Message() const override { return std::string(ErrPrekeyTypeUnsupported.text); }
  std::vector<Error> Causes() const override { return {ErrPrekeyTypeUnsupported}; }

 private:
  VerifiedPrekey verified_;
};

// The statement and its signature by identity, a certificate judged at now.
Result<VerifiedPrekey> VerifyPrekey(const Identity& identity, std::string_view statement, std::string_view armored,
                                    Time now);
// The same with certificates judged by the record rule (no clock).
Result<VerifiedPrekey> VerifyPrekeyRecord(const Identity& identity, std::string_view statement,
                                          std::string_view armored);

// How prekeys of one mailbox order: certificate serial (0 for the
// identity), prekey serial, then SHA-256 of the signing key.
struct PrekeyOrderKey {
  uint64_t certificate = 0;
  uint64_t serial = 0;
  std::array<uint8_t, 32> key{};
  friend auto operator<=>(const PrekeyOrderKey&, const PrekeyOrderKey&) = default;
};

// The ordering key, read without verifying the signature.
Result<PrekeyOrderKey> PrekeyOrder(std::string_view statement, std::string_view armored);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_PREKEY_H_
