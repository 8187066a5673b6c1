// Working keys, certificates, signers and passes.
//
// A working key lives in three files of the rotating-keys directory, one
// set per serial n, n being the serial of the prekey it was made for and of
// its certificate:
//
//   work/<n>            the private key, unencrypted OpenSSH form, no comment
//   work/<n>.pub        its public key line
//   work/<n>-cert.pub   the identity's certificate of it
//
// A working key is used only as it reads back from its files (worker).
#ifndef NEVRIK_CLIENT_WORK_H_
#define NEVRIK_CLIENT_WORK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "client/sign/work.h"
#include "protocol/certificate.h"

namespace nevrik::client {

class Mailbox;

// The path of work/<n>.
std::string workStem(const Mailbox& m, uint64_t serial);

// A working key joined with its certificate, and that certificate.
struct Worker {
  std::shared_ptr<sign::Work> work;
  protocol::Certificate certificate;
};

// Makes the working key of serial, its certificate by the identity for
// lifetime from the mailbox's clock, writes its three files in order (the
// first failure returned; files already written stay), then reads it back.
Result<Worker> makeWork(Mailbox& m, uint64_t serial, Duration lifetime);
// The working key of serial from its files, its certificate checked at the
// mailbox's clock: one that has not begun is a not-ready refusal, one that
// has ended a plain refusal.
Result<Worker> worker(Mailbox& m, uint64_t serial);
// Removes the sets of every serial below serial that has a certificate
// file (a missing file of a set is no error).
Error dropWork(Mailbox& m, uint64_t serial);

// The Authorization value of this mailbox's pass: the kept one while it
// lasts, else a fresh one signed and kept.  Runs inside a writer lock call.
// (signer.cc)
Result<std::string> pass(Mailbox& m, const Context& ctx);
// Deletes the kept pass in one state update, so that the next pass is new.
Error dropPass(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_WORK_H_
