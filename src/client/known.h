// The mailbox's own record as its server serves it, and the not-made record.
//
// Reading its own record tells the mailbox whether the server knows it,
// whether its address is revoked, and which prekey statement the server
// serves in its name.  A statement it did not make means that someone else
// holds its identity key or a copy of its working key: the not-made record
// (box/not-made) keeps that, for the status report and the prekey commands.
#ifndef NEVRIK_CLIENT_KNOWN_H_
#define NEVRIK_CLIENT_KNOWN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "json/record.h"
#include "protocol/prekey.h"
#include "protocol/revokedcerts.h"
#include "protocol/signer.h"

namespace nevrik::client {

class Mailbox;

inline constexpr std::string_view kNotMadeKey = "not-made";

// How one read of the own record went.
enum class At {
  kUnread = 0,     // the record could not be read
  kNoMailbox = 1,  // the server holds no mailbox at the address
  kServed = 2,     // the server served the record
  kRevoked = 3,    // the server answered mailbox_revoked
};

// The outcome of one read of the own record.
struct Own {
  At at = At::kUnread;
  std::optional<protocol::Prekey> statement;  // the served prekey, when its record verified
  protocol::Signer signer;                    // who signed it
  Error bad;                                  // why the served prekey record did not verify
  std::optional<protocol::RevokedCertificates> certs;  // served, verified for the own address
  bool notMade = false;  // the served statement is not one this mailbox made
  Error err;             // what ended the read of the record or its revocation
};

// A statement served in this mailbox's name that it did not make.
struct NotMade {
  uint64_t Serial = 0;
  uint64_t CertificateSerial = 0;  // 0: the identity signed it
  bool OwnCertificate = false;     // its certificate certifies this mailbox's working key of that serial
  std::string ReadAt;              // UTC time stamp of the read
  uint64_t RenewedAbove = 0;       // a later own serial the server took

  static constexpr auto JSONFields() {
    using N = NotMade;
    using json::kOmitEmpty;
    return json::Fields(json::Member("serial", &N::Serial),
                        json::Member("certificate_serial", &N::CertificateSerial, kOmitEmpty),
                        json::Member("own_certificate", &N::OwnCertificate),
                        json::Member("read_at", &N::ReadAt),
                        json::Member("renewed_above", &N::RenewedAbove, kOmitEmpty));
  }

  // What it means and what to do, for the user.
  std::string Words() const;
};

// Reads this mailbox's own record from its server and records the
// statement of its own that the server took, so that the next pass is
// signed by that statement's signer.  The error is a RevokedError (the own
// address revoked by a revocation that verifies, or the mailbox ended in
// this call) or a failure to keep what was read; a failure to read the
// record itself is left in own->err.
Error known(Mailbox& m, const Context& ctx, Own* own);
Error known(Mailbox& m, const Context& ctx);

// Judges a served statement that verified against the own identity.
Error noteServed(Mailbox& m, Own& own, std::string_view statement);
// Whether work/<serial>-cert.pub certifies the key certificate certifies.
bool certifiedHere(Mailbox& m, const protocol::Certificate& certificate);
// A kept value read as the not-made record.
Result<NotMade> readNotMadeRecord(std::string_view raw);
// box/not-made, read in a view; none when absent.
Result<std::optional<NotMade>> notMade(Mailbox& m);
// notMade under the reading wrapper.
Partial<std::optional<NotMade>> readNotMade(Mailbox& m, const Context& ctx);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_KNOWN_H_
