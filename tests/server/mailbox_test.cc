// The test server's routes, driven by real requests that carry statements,
// passes and ciphertexts made with the protocol module and client/sign.
#include <thread>

#include "client/sign/identity.h"
#include "protocol/ranges.h"
#include "protocol/revocation.h"
#include "protocol/revokedcerts.h"
#include "server/exchange.h"
#include "support/testing.h"

namespace nevrik::testserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Reply;
using testing::TestBox;

// The cases run a real server in the test's own process and reach it over loopback HTTP with a
// libcurl client. The fixture gives both sides one fake clock, so that prekeys and passes age only
// as a case decides. A case usually registers a_'s mailbox, sends requests whose statements and
// passes a TestBox signs, and compares the answer's problem code. It then often reads the server's
// state directly, to show that a refusal changed nothing or that a lost answer still had its
// effect. Settings are read whole, changed in one field and set back, so the other fields keep
// their values.
Time WholeSecond(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

class MailboxTest : public ::testing::Test {
 protected:
  // libcurl's global set-up is done once, before any Client exists and before the long poll case
  // starts its second thread. Left out, the first handle would do it implicitly, at a moment
  // nobody controls.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void SetUp() override {
    Options o;
    // The server shares this object, not a copy, so an Advance in a case moves the time it judges
    // requests by. Its watchdog for idle connections runs on the steady clock and is not affected.
    o.clock = clock_;
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->Start().ok());
    // This must follow Start: the port is an ephemeral one, known only once the listener is bound.
    // Passes are made out to this name, and one for another name is refused.
    name_ = testing::NameOf(server_->http_url());
  }

  Time now() const { return clock_->Now(); }
  // The path is appended to a URL that ends in the port, so it must begin with a slash. Requests
  // share client_ and may reuse its kept connection; a case that needs a new connection makes its
  // own Client.
  Reply Do(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt,
           std::vector<std::string> headers = {}) {
    return client_.Do(method, server_->http_url() + std::string(path), headers, body);
  }
  // The rest brings its own slash or question mark: "/acl" gives /v1/, the address, then /acl.
  std::string Path(const TestBox& b, std::string_view rest = {}) const { return "/v1/" + b.text() + std::string(rest); }
  // Returns a whole header line, ready for Do's header list. It is signed at the current fake time
  // on each call, so a request made after the clock was advanced still carries a fresh pass.
  std::string Pass(const TestBox& b, ssh::Signer* signer = nullptr) const { return b.Pass(name_, now(), signer); }

  // Registers b with a prekey of that serial, signed by signer (the identity when null).
  TestBox::Signed Register(const TestBox& b, uint64_t serial = 1, uint64_t rank = 0, ssh::Signer* signer = nullptr) {
    // Seven days lies within the longest period the server takes, and the posting case later steps
    // one second past it to see the prekey expire. The same signer signs the statement and the
    // pass.
    TestBox::Signed s = b.Prekey(serial, now() + 24h * 7, rank, signer);
    Reply r = Do("PUT", Path(b), b.RegisterBody(s), {Pass(b, signer)});
    // A fatal assertion cannot be used in a function that returns a value, so a failed
    // registration is recorded and the case runs on.
    EXPECT_EQ(r.status, 200) << r.body;
    return s;
  }
  // The sender's pass goes with a request on the recipient's mailbox. The hash in the query says
  // which prekey statement the ciphertext was made for, and the server compares it with the one it
  // holds.
  Reply Post(const TestBox& from, const TestBox& to, const TestBox::Signed& prekey, std::string ciphertext) {
    return Do("POST", Path(to, "/messages?prekey_sha256=" + prekey.hash()), std::move(ciphertext),
              {Pass(from), "Content-Type: application/vnd.age"});
  }
  protocol::MessageList List(const TestBox& b, std::string_view query = {}) {
    Reply r = Do("GET", Path(b, "/messages" + std::string(query)), std::nullopt, {Pass(b)});
    protocol::MessageList list;
    EXPECT_TRUE(json::Unmarshal(r.body, &list).ok()) << r.status << " " << r.body;
    return list;
  }
  // Checks only that the body decodes; callers compare the problem's code first, then read the
  // members that belong to that code.
  static protocol::Problem ProblemOf(const Reply& r) {
    protocol::Problem p;
    EXPECT_TRUE(json::Unmarshal(r.body, &p).ok()) << r.body;
    return p;
  }

  // Starting on a whole second keeps every end computed from it, such as now() + 24h, free of a
  // fraction: 12:00:00.7 becomes 12:00:00.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(WholeSecond(SystemClock().Now()));
  // Destroying it stops the server and joins its threads. Members go in reverse order, so client_
  // is gone before that and the clock outlives both.
  std::unique_ptr<Server> server_;
  std::string name_;
  Client client_;
  // Three different identities. Making statements with a box registers nothing; c_ is never
  // registered and serves as the stranger.
  TestBox a_{1}, b_{2}, c_{3};
};

TEST_F(MailboxTest, RegistersOnceAndServesTheRecordThatVerifies) {
  TestBox::Signed s = Register(a_);
  Reply got = Do("GET", Path(a_));
  ASSERT_EQ(got.status, 200);
  protocol::MailboxResponse m;
  ASSERT_TRUE(json::Unmarshal(got.body, &m).ok());
  EXPECT_EQ(AsText(m.Identity.span()), a_.identity.Document());
  // Verified against the identity the test already holds, not the one in the answer, so a server
  // that swapped both would be caught.
  Result<protocol::VerifiedPrekey> v = protocol::VerifyPrekey(a_.identity, AsText(m.Prekey.span()),
                                                              AsText(m.PrekeySignature.span()), now());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->prekey.Serial, 1u);

  // The same registration again is taken; another statement is not.
  EXPECT_EQ(Do("PUT", Path(a_), a_.RegisterBody(s), {Pass(a_)}).status, 200);
  // Serial 2 is above the held 1 and the signer is right, yet it is refused: this route only
  // registers, and a renewal goes to /prekey.
  Reply other = Do("PUT", Path(a_), a_.RegisterBody(a_.Prekey(2, now() + 24h)), {Pass(a_)});
  EXPECT_EQ(other.Code(), "mailbox_already_exists");
  EXPECT_TRUE(server_->Mailbox(a_.text()).registered);
  // A well-formed address without a mailbox and a malformed address get different codes.
  EXPECT_EQ(Do("GET", Path(b_)).Code(), "mailbox_not_found");
  EXPECT_EQ(Do("GET", "/v1/n_short").Code(), "invalid_address");
}

TEST_F(MailboxTest, RefusesClientsBelowTheVersionItServes) {
  Settings s = server_->GetSettings();
  s.min_client_version = "0.7";
  server_->SetSettings(s);
  // a_ is not registered, so this code shows that the version is judged before the mailbox is
  // looked up. The same request from 0.7.0 passes that check, 0.7.0 counting as no older than 0.7,
  // and then fails on the missing mailbox.
  Reply old = Do("GET", Path(a_), std::nullopt, {"Nevrik-Version: 0.6.0"});
  ASSERT_EQ(old.Code(), "client_version_unsupported");
  EXPECT_EQ(ProblemOf(old).MinVersion, "0.7");
  EXPECT_EQ(Do("GET", Path(a_), std::nullopt, {"Nevrik-Version: 0.7.0"}).Code(), "mailbox_not_found");
  // The server's own route still answers an old client.
  EXPECT_EQ(Do("GET", "/v1/", std::nullopt, {"Nevrik-Version: 0.6.0"}).status, 200);
}

TEST_F(MailboxTest, RefusesRegistrationsByTheirProblem) {
  auto good = [&] { return a_.Prekey(1, now() + 24h); };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    std::string code;
  };
  std::string signed_by_b;
  {
    TestBox::Signed s = good();
    // The statement and the namespace are a_'s and only the key is b_'s, so nothing but the
    // signature's key can be the reason for the refusal.
    s.signature = *protocol::Sign(*b_.signer, AsBytes(s.statement), protocol::PrekeyNamespace(a_.address()));
    signed_by_b = a_.RegisterBody(s);
  }
  std::string other_server = a_.Pass("elsewhere.example", now());
  // Each row departs from a good registration at one point. The upper limit is met exactly: 8 days
  // and an hour are 694,800 seconds, and the row asks for 694,801. In the first row body and pass
  // agree with each other, but not with the address in the path.
  const Case cases[] = {
      {"another identity", b_.RegisterBody(b_.Prekey(1, now() + 24h)), {Pass(b_)}, "identity_mismatch"},
      {"an ended prekey", a_.RegisterBody(a_.Prekey(1, now() - 1s)), {Pass(a_)}, "invalid_validity_period"},
      {"a prekey past 8 days and an hour",
       a_.RegisterBody(a_.Prekey(1, now() + 24h * 8 + 1h + 1s)),
       {Pass(a_)},
       "invalid_validity_period"},
      {"a signature by another key", signed_by_b, {Pass(a_)}, "invalid_key"},
      {"no pass", a_.RegisterBody(good()), {}, "invalid_pass"},
      {"another mailbox's pass", a_.RegisterBody(good()), {Pass(b_)}, "invalid_pass"},
      {"a pass for another server", a_.RegisterBody(good()), {other_server}, "invalid_pass"},
      {"a body that is not JSON", "{", {Pass(a_)}, "invalid_request"},
  };
  for (const Case& c : cases) {
    Reply r = Do("PUT", Path(a_), c.body, c.headers);
    EXPECT_EQ(r.Code(), c.code) << c.name << ": " << r.status << " " << r.body;
  }
  // Checked after all the rows, since any one of them could have left a mailbox behind.
  EXPECT_FALSE(server_->Mailbox(a_.text()).registered);

  // A type the server does not register names the ones it does.
  Settings s = server_->GetSettings();
  s.key_types = {"ecdsa-sha2-nistp256"};
  server_->SetSettings(s);
  // Body and pass are good in every other respect, so the refusal comes from the list of key types
  // alone.
  Reply r = Do("PUT", Path(a_), a_.RegisterBody(good()), {Pass(a_)});
  ASSERT_EQ(r.Code(), "unsupported_key_type");
  EXPECT_EQ(ProblemOf(r).KeyTypes, std::vector<std::string>{"ecdsa-sha2-nistp256"});
}

TEST_F(MailboxTest, RenewsThePrekeyOnlyAboveItsSerialAndWithANewKey) {
  TestBox::Signed first = Register(a_, 10);
  // Taken out of the signed statement, so that a later prekey can carry the very same key under a
  // higher serial.
  std::string reused_key = protocol::ParsePrekey(first.statement)->Key;
  struct Case {
    uint64_t serial;
    std::string key;
    std::string code;
  };
  // With 10 held, 9 is below and 10 is equal, and both are too low: a renewal must be strictly
  // above. 11 passes that test and fails on its key alone.
  const Case cases[] = {
      {9, "", "serial_too_low"},
      {10, "", "serial_too_low"},
      {11, reused_key, "prekey_already_used"},
  };
  for (const Case& c : cases) {
    Reply r = Do("PUT", Path(a_, "/prekey"), a_.PrekeyBody(a_.Prekey(c.serial, now() + 24h, 0, nullptr, c.key)),
                 {Pass(a_)});
    EXPECT_EQ(r.Code(), c.code) << c.serial;
    if (c.code == "serial_too_low") {
      // The problem names the held serial, which tells a client what its next one must exceed.
      EXPECT_EQ(ProblemOf(r).PrekeySerial, 10u);
    }
  }
  // Serial 11 was refused a moment ago for its key, and that attempt did not use the serial up.
  EXPECT_EQ(Do("PUT", Path(a_, "/prekey"), a_.PrekeyBody(a_.Prekey(11, now() + 24h)), {Pass(a_)}).status, 200);
  EXPECT_EQ(server_->Mailbox(a_.text()).prekey_serial, 11u);
  // A renewal does not create a mailbox.
  EXPECT_EQ(Do("PUT", Path(b_, "/prekey"), b_.PrekeyBody(b_.Prekey(1, now() + 24h)), {Pass(b_)}).Code(),
            "mailbox_not_found");
}

TEST_F(MailboxTest, TakesPassesOnlyFromTheSignerOfTheHeldPrekey) {
  using protocol::testing::MakeWork;
  // Two working keys certified by the same identity for 30 days, with certificate serials 5 and 3.
  // Only their order against the held prekey's rank tells them apart.
  protocol::testing::Work w5 = MakeWork(a_.identity, *a_.signer, 5, now(), 24h * 30, 0x55);
  protocol::testing::Work w3 = MakeWork(a_.identity, *a_.signer, 3, now(), 24h * 30, 0x33);
  // The rank given is the serial of the certificate that signs, 5, and becomes the mark that later
  // passes are measured against.
  Register(a_, 5, 5, w5.signer.get());
  EXPECT_EQ(server_->Mailbox(a_.text()).prekey_rank, 5u);

  std::string acl = Path(a_, "/acl");
  EXPECT_EQ(Do("GET", acl, std::nullopt, {Pass(a_, w5.signer.get())}).status, 200);
  EXPECT_EQ(Do("GET", acl, std::nullopt, {Pass(a_)}).status, 200);  // the identity outranks its keys
  // Certificate 3 is genuine and has not ended, but 3 is below the held rank 5. The problem
  // returns that 5.
  Reply superseded = Do("GET", acl, std::nullopt, {Pass(a_, w3.signer.get())});
  ASSERT_EQ(superseded.Code(), "certificate_superseded");
  EXPECT_EQ(ProblemOf(superseded).CertificateSerial, 5u);

  // A certificate longer than the server enforces, apart from its document.
  Settings s = server_->GetSettings();
  // One day is 86,400 seconds, while certificate 6 runs for 30 days, or 2,592,000. The prekey it
  // signs lasts only a day, so the certificate's length is what is refused.
  s.max_certificate_lifetime = 24 * 3600;
  server_->SetSettings(s);
  protocol::testing::Work w6 = MakeWork(a_.identity, *a_.signer, 6, now(), 24h * 30, 0x66);
  Reply too_long = Do("PUT", Path(a_, "/prekey"), a_.PrekeyBody(a_.Prekey(6, now() + 24h, 6, w6.signer.get())),
                      {Pass(a_, w6.signer.get())});
  ASSERT_EQ(too_long.Code(), "certificate_lifetime_too_long");
  EXPECT_EQ(ProblemOf(too_long).MaxCertificateLifetime, 24u * 3600);

  // Revoking certificates through 5 ends the passes of certificate 5.
  Result<protocol::RevokedCertificates> through = protocol::NewRevokedCertificates(a_.address(), 5);
  protocol::Revocations rec;
  rec.Identity = json::Bytes(AsBytes(a_.identity.Document()));
  rec.RevokedCertificates = json::Bytes(AsBytes(through->Statement()));
  rec.RevokedCertificatesSignature = json::Bytes(AsBytes(*protocol::SignRevokedCertificates(*a_.signer, *through)));
  ASSERT_EQ(Do("PUT", Path(a_, "/revocation"), rec.MarshalJSON()).status, 200);
  EXPECT_EQ(Do("GET", acl, std::nullopt, {Pass(a_, w5.signer.get())}).Code(), "certificate_revoked");

  // Passes: the clock and the server's name.
  EXPECT_EQ(Do("GET", acl, std::nullopt, {a_.Pass(name_, now() - 11min)}).Code(), "pass_expired");
  EXPECT_EQ(Do("GET", acl, std::nullopt, {a_.Pass(name_, now() + 5min)}).Code(), "pass_expired");
  EXPECT_EQ(Do("GET", acl, std::nullopt, {a_.Pass("elsewhere.example", now())}).Code(), "invalid_pass");
  EXPECT_EQ(Do("GET", acl, std::nullopt, {"Authorization: nevrik-pass address=\"x\""}).Code(), "invalid_pass");
}

TEST_F(MailboxTest, KeepsRevocationsThatVerifyAndServesThemAsProof) {
  Register(a_);
  EXPECT_EQ(Do("GET", Path(a_, "/revocation")).Code(), "revocation_not_found");
  // Builds a signed record that revokes a_'s certificates up to and including the given serial. It
  // carries no revocation of the address.
  auto certs = [&](uint64_t through) {
    Result<protocol::RevokedCertificates> r = protocol::NewRevokedCertificates(a_.address(), through);
    protocol::Revocations rec;
    rec.Identity = json::Bytes(AsBytes(a_.identity.Document()));
    rec.RevokedCertificates = json::Bytes(AsBytes(r->Statement()));
    rec.RevokedCertificatesSignature = json::Bytes(AsBytes(*protocol::SignRevokedCertificates(*a_.signer, *r)));
    return rec;
  };
  ASSERT_EQ(Do("PUT", Path(a_, "/revocation"), certs(7).MarshalJSON()).status, 200);
  // 5 is below the held 7. The refusal carries the held record, and the checks below verify its
  // signature, so a client need not take the server's word for it.
  Reply lower = Do("PUT", Path(a_, "/revocation"), certs(5).MarshalJSON());
  ASSERT_EQ(lower.Code(), "serial_too_low");
  protocol::Problem p = ProblemOf(lower);
  EXPECT_EQ(p.Through, 7u);
  ASSERT_TRUE(p.Record.has_value());
  EXPECT_TRUE(protocol::VerifyRevokedCertificates(a_.identity.Document(), AsText(p.Record->RevokedCertificates.span()),
                                                  AsText(p.Record->RevokedCertificatesSignature.span()), a_.address())
                  .ok());
  protocol::Revocations forged = certs(9);
  // Both signatures are by the right key, but this one was made over the statement for 8 and now
  // stands beside the one for 9.
  forged.RevokedCertificatesSignature = certs(8).RevokedCertificatesSignature;
  EXPECT_EQ(Do("PUT", Path(a_, "/revocation"), forged.MarshalJSON()).Code(), "invalid_revocation");
  EXPECT_EQ(server_->Mailbox(a_.text()).revoked_through, 7u);

  // The address's own revocation ends the mailbox; every answer about it
  // carries the record that proves it.
  protocol::Revocations end;
  end.Identity = json::Bytes(AsBytes(a_.identity.Document()));
  // Revoking the address takes only the identity and a signature; there is no separate statement
  // to send.
  end.RevocationSignature = json::Bytes(AsBytes(*protocol::SignRevocation(*a_.signer, a_.address())));
  ASSERT_EQ(Do("PUT", Path(a_, "/revocation"), end.MarshalJSON()).status, 200);
  // Both requests are sent before the loop body first runs. One has no pass and the other a good
  // one, and the revocation answers both.
  for (const Reply& r : {Do("GET", Path(a_)), Do("GET", Path(a_, "/messages"), std::nullopt, {Pass(a_)})}) {
    ASSERT_EQ(r.Code(), "mailbox_revoked") << r.body;
    protocol::Problem revoked = ProblemOf(r);
    ASSERT_TRUE(revoked.Record.has_value());
    // The identity comes from the record too, so the record proves the revocation to someone who
    // knows only the address.
    EXPECT_TRUE(protocol::VerifyRevocation(AsText(revoked.Record->Identity.span()),
                                           AsText(revoked.Record->RevocationSignature.span()), a_.address())
                    .ok());
  }
  // After it, a revocation of certificates alone is answered with the proof.
  EXPECT_EQ(Do("PUT", Path(a_, "/revocation"), certs(9).MarshalJSON()).Code(), "mailbox_revoked");
  Reply kept = Do("GET", Path(a_, "/revocation"));
  protocol::Revocations got;
  ASSERT_TRUE(json::Unmarshal(kept.body, &got).ok());
  // Revoking the address was added to the kept record: the earlier revocation of certificates is
  // still in it.
  EXPECT_FALSE(got.RevocationSignature.empty());
  EXPECT_FALSE(got.RevokedCertificates.empty());
}

TEST_F(MailboxTest, PostsListsFetchesByRangeAndDeletes) {
  TestBox::Signed prekey = Register(a_);
  Register(b_);
  std::string ciphertext = testing::Seal(prekey.statement, "hello");
  Reply posted = Post(b_, a_, prekey, ciphertext);
  ASSERT_EQ(posted.status, 201) << posted.body;
  protocol::Receipt receipt;
  ASSERT_TRUE(json::Unmarshal(posted.body, &receipt).ok());
  // The id is the hash of the ciphertext, so the sender can work it out and compare it with the
  // receipt.
  EXPECT_EQ(receipt.ID, protocol::StatementHash(AsBytes(ciphertext)));

  Reply listed = Do("GET", Path(a_, "/messages"), std::nullopt, {Pass(a_)});
  protocol::MessageList list;
  ASSERT_TRUE(json::Unmarshal(listed.body, &list).ok());
  ASSERT_EQ(list.Messages.size(), 1u);
  EXPECT_EQ(list.Messages[0].ID, receipt.ID);
  EXPECT_EQ(list.Messages[0].Size, ciphertext.size());
  EXPECT_EQ(listed.Header("Retry-After"), "60");
  std::string tag = listed.Header("ETag");
  // If-None-Match compares weakly in HTTP, so the W/ form of the tag must match as well. The 304
  // has no body but repeats the tag and the polling interval.
  Reply same = Do("GET", Path(a_, "/messages"), std::nullopt, {Pass(a_), "If-None-Match: W/" + tag});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.Header("ETag"), tag);
  EXPECT_EQ(same.Header("Retry-After"), "60");

  std::string message = Path(a_, "/messages/" + receipt.ID);
  Reply whole = Do("GET", message, std::nullopt, {Pass(a_)});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, ciphertext);
  // Asks for byte 10 up to the end. For a ciphertext of 300 bytes the true header would be bytes
  // 10-299/300.
  Reply rest = Do("GET", message, std::nullopt, {Pass(a_), "Range: " + protocol::RangeAsk(10)});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, ciphertext.substr(10));
  std::vector<std::string> range{rest.Header("Content-Range")};
  EXPECT_TRUE(protocol::IsContentRange(range, 10, ciphertext.size())) << range[0];
  // The last byte stands at size - 1, so a range that starts at size has nothing to send. A client
  // that already holds the whole message meets this answer.
  EXPECT_EQ(Do("GET", message, std::nullopt, {Pass(a_), "Range: " + protocol::RangeAsk(ciphertext.size())}).status,
            416);
  // A scripted Content-Range goes out in place of the true one.
  Fault wrong;
  wrong.route = std::string(kRouteFetch);
  // The range is given as starting at 11 while the bytes sent start at 10. The status stays 206,
  // so only a check of this header can notice.
  wrong.headers = {"Content-Range: bytes 11-" + std::to_string(ciphertext.size() - 1) + "/" +
                   std::to_string(ciphertext.size())};
  ASSERT_TRUE(server_->AddFault(wrong).ok());
  Reply lying = Do("GET", message, std::nullopt, {Pass(a_), "Range: " + protocol::RangeAsk(10)});
  EXPECT_EQ(lying.status, 206);
  EXPECT_FALSE(protocol::IsContentRange(std::vector<std::string>{lying.Header("Content-Range")}, 10,
                                        ciphertext.size()));
  // Only the owner reads its messages.
  EXPECT_EQ(Do("GET", message, std::nullopt, {Pass(b_)}).Code(), "invalid_pass");

  EXPECT_EQ(Do("DELETE", message, std::nullopt, {Pass(a_)}).status, 204);
  // A second delete is reported and does not repeat the 204.
  EXPECT_EQ(Do("DELETE", message, std::nullopt, {Pass(a_)}).Code(), "message_not_found");
  EXPECT_EQ(Do("GET", message, std::nullopt, {Pass(a_)}).Code(), "message_not_found");
  EXPECT_EQ(List(a_).TotalCount, 0u);
  // A delete moves the tag too, so a client that polls with the old one learns of the change.
  EXPECT_NE(server_->Mailbox(a_.text()).etag, tag);

  // A post whose answer is lost was still taken.  (On a fresh connection:
  // on a kept one libcurl itself would send the post again.)
  Fault lose;
  lose.route = std::string(kRoutePost);
  // The server handles the request in full and then closes without sending a byte, which libcurl
  // reports as CURLE_GOT_NOTHING.
  lose.action = "lose_answer";
  ASSERT_TRUE(server_->AddFault(lose).ok());
  Client fresh;
  Reply lost = fresh.Do("POST", server_->http_url() + Path(a_, "/messages?prekey_sha256=" + prekey.hash()), {Pass(b_)},
                        testing::Seal(prekey.statement, "again"));
  EXPECT_EQ(lost.code, CURLE_GOT_NOTHING);
  // The first message was deleted above, so the one counted here is the post whose answer was
  // lost.
  EXPECT_EQ(server_->Mailbox(a_.text()).messages, 1u);
}

// A message's id is the SHA-256 of its body however the body came: by its
// length, a large one hashed while it is read, or in chunks, hashed once
// read.  The same body sent the other way is the same message.
TEST_F(MailboxTest, NamesAMessageByTheSHA256OfItsBodyHoweverItCame) {
  TestBox::Signed prekey = Register(a_);
  Register(b_);
  const std::string path = Path(a_, "/messages?prekey_sha256=" + prekey.hash());
  uint64_t held = 0;
  // The sizes lie on either side of the 1 MiB from which the server hashes a body of known length
  // while reading it: 5 bytes, and 3 MiB and 7, which is 3,145,735. Sealing adds some bytes to
  // each.
  for (size_t size : {size_t{5}, size_t{(3u << 20) + 7}}) {
    std::string ciphertext = testing::Seal(prekey.statement, std::string(size, 'm'));
    // Raised once per size, not per request: the chunked repeat is answered 201 again but stored
    // once, so the count runs 1, 1, 2, 2.
    ++held;
    for (bool chunked : {false, true}) {
      std::vector<std::string> headers{Pass(b_), "Content-Type: application/vnd.age"};
      // With this header libcurl sends no Content-Length, so the server cannot know the size
      // beforehand and hashes after the last chunk.
      if (chunked) headers.push_back("Transfer-Encoding: chunked");
      Reply posted = Do("POST", path, ciphertext, headers);
      ASSERT_EQ(posted.status, 201) << size << (chunked ? " chunked: " : ": ") << posted.body;
      protocol::Receipt receipt;
      ASSERT_TRUE(json::Unmarshal(posted.body, &receipt).ok());
      EXPECT_EQ(receipt.ID, protocol::StatementHash(AsBytes(ciphertext))) << size << (chunked ? " chunked" : "");
      EXPECT_EQ(server_->Mailbox(a_.text()).messages, held) << size << (chunked ? " chunked" : "");
      // The server completes its log entry before the first byte of the answer goes out, so the
      // last entry is already this request's.
      EXPECT_EQ(server_->Log().back().body_size, ciphertext.size());
    }
  }
}

TEST_F(MailboxTest, RefusesPostsByTheirProblem) {
  TestBox::Signed prekey = Register(a_);
  Register(b_);
  std::string sealed = testing::Seal(prekey.statement, "hi");
  Result<age::X25519Identity> x = age::X25519Identity::Generate();
  // A proper age file, but made for an X25519 recipient and not for the mailbox's prekey.
  std::string classic = ToString(*age::Encrypt(x->ToRecipient(), AsBytes(std::string_view("hi"))));
  // It has the registered prekey's serial but ends sooner and was never sent to the server, so its
  // statement has a different hash.
  TestBox::Signed stale = a_.Prekey(1, now() + 24h);

  struct Case {
    const char* name;
    const TestBox* from;
    const TestBox::Signed* prekey;
    std::string body;
    std::string code;
  };
  // The last body is 16,777,217 bytes, below the 32 MiB at which the server stops reading, so it
  // gets an answer and not a closed connection. It is no age file either: its size is judged
  // first.
  const Case cases[] = {
      {"another statement's hash", &b_, &stale, sealed, "prekey_superseded"},
      {"a classic recipient", &b_, &prekey, classic, "invalid_recipients"},
      {"no age file", &b_, &prekey, "not age", "invalid_recipients"},
      {"an unregistered sender", &c_, &prekey, sealed, "sender_not_registered"},
      {"16 MiB and a byte", &b_, &prekey, std::string((16u << 20) + 1, 'x'), "content_too_large"},
  };
  for (const Case& c : cases) {
    Reply r = Post(*c.from, a_, *c.prekey, c.body);
    EXPECT_EQ(r.Code(), c.code) << c.name << ": " << r.status << " " << r.body;
  }

  // The access list, then the prekey's end.
  ASSERT_EQ(Do("PUT", Path(a_, "/acl"), R"({"allow":["*"],"deny":[")" + b_.text() + R"("]})", {Pass(a_)}).status,
            200);
  EXPECT_EQ(Post(b_, a_, prekey, sealed).Code(), "sender_not_allowed");
  // The document is replaced whole, so leaving deny out lifts the ban.
  ASSERT_EQ(Do("PUT", Path(a_, "/acl"), R"({"allow":["*"]})", {Pass(a_)}).status, 200);
  Settings full = server_->GetSettings();
  // Zero is a real limit, not a sign for no limit: the first message is already too many.
  full.max_messages = 0;
  server_->SetSettings(full);
  EXPECT_EQ(Post(b_, a_, prekey, sealed).Code(), "mailbox_full");
  // One second past the seven days Register gave the prekey. The mailbox still counts as full, so
  // the answer below shows that the prekey's end is judged first. Post signs a new pass, which is
  // why the pass has not expired.
  clock_->Advance(24h * 7 + 1s);
  Reply expired = Post(b_, a_, prekey, sealed);
  EXPECT_EQ(expired.Code(), "prekey_expired") << expired.body;
  EXPECT_EQ(server_->Mailbox(a_.text()).messages, 0u);
}

TEST_F(MailboxTest, PagesTheListByCursor) {
  Settings s = server_->GetSettings();
  s.page_size = 2;
  server_->SetSettings(s);
  TestBox::Signed prekey = Register(a_);
  Register(b_);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Post(b_, a_, prekey, testing::Seal(prekey.statement, std::to_string(i))).status, 201);
  // Oldest first, then newest first: the same pages, in the other order.
  std::vector<std::string> oldest;
  for (bool newest : {false, true}) {
    SCOPED_TRACE(newest ? "newest first" : "oldest first");
    // s still holds the page size of 2, so setting it again changes the order alone.
    s.newest_first = newest;
    server_->SetSettings(s);
    std::vector<size_t> sizes;
    std::vector<std::string> ids;
    std::string query;
    // Three pages are expected; the bound keeps a server that always gives a next cursor from
    // looping forever.
    for (int page = 0; page < 5; ++page) {
      protocol::MessageList list = List(a_, query);
      // The total counts the whole mailbox, not the page.
      EXPECT_EQ(list.TotalCount, 5u);
      sizes.push_back(list.Messages.size());
      for (const protocol::MessageInfo& m : list.Messages) ids.push_back(m.ID);
      if (!list.NextCursor) break;
      query = "?cursor=" + *list.NextCursor;
    }
    // Five messages at two a page. The set below shows that no message comes twice across pages.
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
    if (newest) {
      EXPECT_EQ(ids, std::vector<std::string>(oldest.rbegin(), oldest.rend()));
    } else {
      oldest = ids;
    }
  }
  // A cursor that cannot be read is refused, not taken as the first page.
  EXPECT_EQ(Do("GET", Path(a_, "/messages?cursor=nope"), std::nullopt, {Pass(a_)}).Code(), "invalid_request");
}

TEST_F(MailboxTest, ALongPollAnswersWhenTheListMovesOrItsWaitEnds) {
  TestBox::Signed prekey = Register(a_);
  Register(b_);
  std::string tag = Do("GET", Path(a_, "/messages"), std::nullopt, {Pass(a_)}).Header("ETag");
  ASSERT_FALSE(tag.empty());

  auto start = std::chrono::steady_clock::now();
  Reply unchanged = Do("GET", Path(a_, "/messages?wait=1"), std::nullopt, {Pass(a_), "If-None-Match: " + tag});
  EXPECT_EQ(unchanged.status, 304);
  // Measured on the steady clock, since the wait is real time. The 100 ms below the full second
  // allow for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  Reply moved;
  // Signed before the thread starts, and the thread has its own Client, so the main thread can
  // post with client_ while the poll hangs.
  std::string pass = Pass(a_);
  std::thread poll([&] {
    Client c;
    moved = c.Do("GET", server_->http_url() + Path(a_, "/messages?wait=20"), {pass, "If-None-Match: " + tag});
  });
  // Gives the poll time to reach the server and wait there. Should it arrive after the post, its
  // tag is already out of date and it is answered at once, so the checks still hold.
  std::this_thread::sleep_for(200ms);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(Post(b_, a_, prekey, testing::Seal(prekey.statement, "wake")).status, 201);
  // The thread writes moved, which may be read only after the join.
  poll.join();
  // Five seconds is far below the poll's wait of 20, so it was the post that ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(moved.status, 200);
  protocol::MessageList list;
  ASSERT_TRUE(json::Unmarshal(moved.body, &list).ok());
  EXPECT_EQ(list.Messages.size(), 1u);
  EXPECT_NE(moved.Header("ETag"), tag);
}

TEST_F(MailboxTest, KeepsTheAccessListAndTheAccount) {
  Register(a_);
  std::string acl = Path(a_, "/acl");
  // A new mailbox takes messages from everyone until its owner says otherwise.
  EXPECT_EQ(Do("GET", acl, std::nullopt, {Pass(a_)}).body, R"({"allow":["*"],"deny":[]})");
  std::string doc = R"({"allow":[")" + b_.text() + R"(",")" + b_.text() + R"("]})";
  // The list is stored in normal form: the address given twice is kept once, and the absent deny
  // comes back empty.
  Reply put = Do("PUT", acl, doc, {Pass(a_)});
  EXPECT_EQ(put.body, R"({"allow":[")" + b_.text() + R"("],"deny":[]})");
  EXPECT_EQ(Do("GET", acl, std::nullopt, {Pass(a_)}).body, put.body);
  EXPECT_EQ(Do("PUT", acl, R"({"allow":["someone"]})", {Pass(a_)}).Code(), "invalid_request");
  Settings s = server_->GetSettings();
  s.max_acl_entries = 1;
  server_->SetSettings(s);
  // One entry in allow and one in deny make two against a limit of 1, so the lists are counted
  // together.
  Reply too_long = Do("PUT", acl, R"({"allow":["*"],"deny":[")" + c_.text() + R"("]})", {Pass(a_)});
  ASSERT_EQ(too_long.Code(), "invalid_request");
  EXPECT_EQ(ProblemOf(too_long).Limit, 1u);

  std::string account = Path(a_, "/account");
  // The key has the right form but is not known yet; the same request succeeds once it has been
  // added.
  EXPECT_EQ(Do("PUT", account, R"({"key":"adk1_AAAA"})", {Pass(a_)}).Code(), "invalid_adopt_key");
  server_->AddAdoptKey("adk1_AAAA", "acme");
  Reply joined = Do("PUT", account, R"({"key":"adk1_AAAA"})", {Pass(a_)});
  EXPECT_EQ(joined.body, R"({"account":"acme"})");
  EXPECT_EQ(server_->Mailbox(a_.text()).account, "acme");
  // Only a key of the service's form joins, whatever the test added.
  server_->AddAdoptKey("adk1_A", "short");
  EXPECT_EQ(Do("PUT", account, R"({"key":"adk1_A"})", {Pass(a_)}).Code(), "invalid_adopt_key");
  // The failed attempt leaves the mailbox in the account it had joined.
  EXPECT_EQ(server_->Mailbox(a_.text()).account, "acme");
  EXPECT_EQ(Do("DELETE", account, std::nullopt, {Pass(a_)}).status, 204);
  EXPECT_EQ(server_->Mailbox(a_.text()).account, "");
}

// The pass a client's signer makes is an SSH signature that ssh-keygen
// verifies, and the server takes it.
TEST_F(MailboxTest, AClientPassVerifiesWithSshKeygenAndAtTheServer) {
  Register(a_);
  std::shared_ptr<ssh::Signer> key = a_.signer;
  // The first callback hands out the key already unlocked, and its captured pointer keeps the
  // signer alive. The second has nothing to do and reports no error.
  std::unique_ptr<client::sign::Identity> signer = client::sign::NewIdentity(
      key->public_key(), [key]() -> Result<client::sign::Unlocked> { return client::sign::Unlocked{key, {}}; },
      [] { return Error(); });
  Result<protocol::NewPassResult> pass = signer->Pass(a_.address(), name_, now());
  ASSERT_TRUE(pass.ok()) << pass.error().message();
  // authorization is the header's value alone, so its name is put in front here.
  EXPECT_EQ(Do("GET", Path(a_, "/acl"), std::nullopt, {"Authorization: " + pass->authorization}).status, 200);

  Result<protocol::Pass> parsed = protocol::ParsePass(pass->authorization);
  ASSERT_TRUE(parsed.ok());
  nevrik::testing::TempDir dir;
  std::string doc = a_.identity.Document();
  // The key is what follows the document's first line. Its final newline is dropped because the
  // allowed signers line adds its own.
  std::string key_line = doc.substr(doc.find('\n') + 1);
  key_line.pop_back();
  std::string ns = protocol::PassNamespace(a_.address());
  // An allowed signers line is a principal, options and a key. The namespace option makes
  // ssh-keygen refuse this key for signatures made for another purpose.
  dir.Write("allowed", "mailbox namespaces=\"" + ns + "\" " + key_line + "\n");
  // The signed text is rebuilt from the address, the server's name and the end time read from the
  // pass. One byte of difference would fail the verification.
  dir.Write("statement", protocol::PassStatement(a_.address(), name_, parsed->not_after()));
  dir.Write("pass.sig", parsed->signature());
  std::string out;
  // The name after -I must be the principal in the allowed file, and the signed text is read from
  // standard input. The exit status is zero only when the signature verifies.
  int status = dir.Run("ssh-keygen -Y verify -f allowed -I mailbox -n " + nevrik::testing::ShellQuote(ns) +
                           " -s pass.sig < statement",
                       &out);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace nevrik::testserver
