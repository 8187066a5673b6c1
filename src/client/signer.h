// Which key signs for the mailbox, how long a new certificate runs, and the
// pass that authorizes the mailbox's requests.
//
// The signer follows the prekey statement published last (box/serial): a
// statement signed by the identity makes the identity the signer; one
// signed under a certificate makes that certificate's working key (work/<n>
// of the same serial) the signer.
//
// The pass is kept in box/pass as the server name, LF and the Authorization
// value, and reused while more than 30 seconds and at most 10 minutes of it
// remain by the mailbox's clock.
#ifndef NEVRIK_CLIENT_SIGNER_H_
#define NEVRIK_CLIENT_SIGNER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "client/sign/signer.h"
#include "client/sign/work.h"
#include "protocol/address.h"
#include "protocol/certificate.h"

namespace nevrik::client {

class Mailbox;

// A signer of the mailbox: the identity (no certificate) or a working key
// with its certificate.  `signer` points at the mailbox's identity or into
// `work`, so it stays valid while this value and the mailbox live.
struct MailboxSigner {
  sign::Signer* signer = nullptr;
  std::shared_ptr<sign::Work> work;                 // null for the identity
  std::optional<protocol::Certificate> certificate;  // none for the identity
};

// The signer of the prekey of serial: finished first, then its rank.
Result<MailboxSigner> signerOf(Mailbox& m, uint64_t serial);
// signerOf the published serial; a refusal to sign when none is published.
Result<MailboxSigner> currentSigner(Mailbox& m);
// The serial of the certificate the statement of serial is signed under;
// 0 for the identity.
Result<uint64_t> rankOf(Mailbox& m, uint64_t serial);

// Whether the published statement is under a certificate.
Result<bool> certified(Mailbox& m);
// Whether any kept statement is under a certificate.
Result<bool> madeCertificate(Mailbox& m);
// Whether the published statement's certificate is covered by the own
// kept revocation of certificates; false on any read failure.
bool usesRevoked(Mailbox& m);

// The lifetime of a certificate made in this writer call, from the server's
// document (read once a call) and the configured lifetime.
Result<Duration> certificateLifetime(Mailbox& m, const Context& ctx);

// The server name a pass names, from a base URL.
Result<std::string> serverNameOf(std::string_view url);
Result<std::string> serverName(const Mailbox& m);

// The pass of a kept pass record when it may be used again: made for
// server and address, with more than 30 seconds and at most 10 minutes
// left at now.
std::optional<std::string_view> reusablePass(std::string_view record, std::string_view server,
                                             const protocol::Address& address, Time now);
// A new pass by signer for this mailbox at its server.
Result<std::string> signPass(Mailbox& m, sign::Signer& signer);
// Keeps text as the pass, in one state update.
Error keepPass(Mailbox& m, std::string_view text);
// The record box/pass keeps: the server name, LF, the pass.
Result<std::string> passRecord(const Mailbox& m, std::string_view text);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_SIGNER_H_
