// The test sender: signs envelopes for a mailbox under test and seals
// them as plaintexts.  Its "ciphertexts" are those plaintexts themselves,
// for a judge whose decryption is the identity, so that every check after
// decryption is reached without prekeys.
#ifndef NEVRIK_TESTS_CLIENT_SENDER_TESTING_H_
#define NEVRIK_TESTS_CLIENT_SENDER_TESTING_H_

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/clock.h"
#include "protocol/envelope.h"
#include "protocol/identity.h"
#include "protocol/namespaces.h"
#include "protocol/pad.h"
#include "protocol/signature.h"
#include "ssh/signer.h"

namespace nevrik::client::testing {

struct TestSender {
  std::unique_ptr<ssh::Signer> signer;
  protocol::Identity identity;
  Time sent;  // the sent_at of its envelopes

  explicit TestSender(Time sent_at)
      : signer(std::move(*ssh::GenerateEd25519Signer())),
        identity(*protocol::IdentityOf(signer->public_key())),
        sent(sent_at) {}

  Buffer Seal(const protocol::Address& to, const std::function<void(protocol::Envelope&)>& change = {},
              const std::string& msg_id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
    protocol::Envelope e;
    e.From = identity.Address();
    e.To = to;
    e.SentAt = sent;
    e.MsgID = msg_id;
    e.Body = R"("hello")";
    e.Identity = identity.Document();
    if (change) change(e);
    std::string line = *e.Line();
    Result<std::string> sig = protocol::Sign(*signer, AsBytes(line), protocol::MessageNamespace(to));
    EXPECT_TRUE(sig.ok());
    std::string p = protocol::Plaintext(line, *sig, "mlkem768x25519").plaintext;
    return Buffer(p.begin(), p.end());
  }
};

}  // namespace nevrik::client::testing

#endif  // NEVRIK_TESTS_CLIENT_SENDER_TESTING_H_
