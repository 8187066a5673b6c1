// Fixtures for the statement and message tests: age recipients, working
// keys under certificates, and a fixed clock reading.
#ifndef NEVRIK_TESTS_PROTOCOL_STATEMENTS_H_
#define NEVRIK_TESTS_PROTOCOL_STATEMENTS_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "age/hybrid.h"
#include "age/x25519.h"
#include "fixtures.h"
#include "protocol/certificate.h"
#include "protocol/timestamp.h"

namespace nevrik::protocol::testing {

inline Time At(std::string_view stamp) {
  Result<Time> t = ParseTime(stamp);
  EXPECT_TRUE(t.ok()) << stamp;
  return t.ok() ? *t : Time{};
}

inline const Time kNow = At("2025-06-01T12:00:00Z");

// One hybrid identity for the whole test run.
inline const age::HybridIdentity& HybridKey() {
  static const age::HybridIdentity* key = [] {
    Result<age::HybridIdentity> id = age::HybridIdentity::Generate();
    EXPECT_TRUE(id.ok());
    return new age::HybridIdentity(std::move(*id));
  }();
  return *key;
}
inline std::string HybridRecipientText() { return HybridKey().ToRecipient().String(); }

inline std::string X25519RecipientText() {
  Result<age::X25519Identity> id = age::X25519Identity::Generate();
  EXPECT_TRUE(id.ok());
  return id->ToRecipient().String();
}

// A working key certified by the identity's signer.
struct Work {
  Certificate cert;
  std::shared_ptr<ssh::Signer> signer;  // signs with the working key, presents the certificate
};
inline Work MakeWork(const Identity& identity, ssh::Signer& identity_signer, uint64_t serial, Time now,
                     Duration lifetime = std::chrono::hours(24 * 30), uint8_t seed = 0x77) {
  std::shared_ptr<ssh::Signer> key = Ed25519Signer(seed);
  Result<Certificate> cert = NewCertificate(identity, identity_signer, key->public_key(), serial, now, lifetime);
  EXPECT_TRUE(cert.ok()) << cert.error().message();
  Result<std::unique_ptr<ssh::Signer>> signer = cert->Signer(key);
  EXPECT_TRUE(signer.ok()) << signer.error().message();
  return Work{std::move(*cert), std::shared_ptr<ssh::Signer>(std::move(*signer))};
}

}  // namespace nevrik::protocol::testing

#endif  // NEVRIK_TESTS_PROTOCOL_STATEMENTS_H_
