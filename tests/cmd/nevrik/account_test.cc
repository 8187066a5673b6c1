// The adopt key and the revocation record file, as the account and
// revocation commands read them.
#include "cmd/nevrik/account.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/syserror.h"
#include "box_testing.h"
#include "protocol/api.h"
#include "support/testing.h"

namespace nevrik::cmd {
namespace {

// A descriptor that reads back bytes.
int Reading(std::string_view bytes) {
  const int fd = memfd_create("stdin", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string Key(size_t body) { return std::string(protocol::kAdoptKeyPrefix) + std::string(body, 'A'); }

TEST(AdoptKey, Form) {
  struct Case {
    std::string name;
    std::string input;
    std::string key;  // "" when refused
  };
  const Case cases[] = {
      {"a line", "adk1_AAAA\n", "adk1_AAAA"},
      {"no line end", "adk1_Zz09-_", "adk1_Zz09-_"},
      {"CR LF taken off", "adk1_AAAA\r\n", "adk1_AAAA"},
      {"a lone CR taken off", "adk1_AAAA\r", "adk1_AAAA"},
      {"two LFs", "adk1_AAAA\n\n", ""},
      {"LF CR", "adk1_AAAA\n\r", ""},
      {"last group of two", "adk1_AAAAAA", "adk1_AAAAAA"},
      {"last group of three", "adk1_AAA", "adk1_AAA"},
      {"last group of one", "adk1_AAAAA", ""},
      {"one character", "adk1_A", ""},
      {"nothing after the prefix", "adk1_\n", ""},
      {"empty", "", ""},
      {"a line end alone", "\r\n", ""},
      {"another prefix", "adk2_AAAA", ""},
      {"the prefix in capitals", "ADK1_AAAA", ""},
      {"padding", "adk1_AA==", ""},
      {"standard base64", "adk1_AA+/", ""},
      {"a blank inside", "adk1_AA AA", ""},
      {"a blank before", " adk1_AAAA", ""},
      {"a NUL", std::string("adk1_AA\0A", 9), ""},
      {"1024 characters", Key(1019), Key(1019)},
      {"1024 characters and CR LF", Key(1019) + "\r\n", Key(1019)},
      {"1025 characters", Key(1020), ""},
      {"1025 characters and CR LF", Key(1020) + "\r\n", ""},
      {"1024 characters, CR LF and more", Key(1019) + "\r\nA", ""},
      {"far longer", Key(100000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Reading(c.input);
    Result<crypto::SecretBuffer> got = adoptKey(Context::Background(), fd);
    close(fd);
    if (c.key.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Is(got.error(), ErrNotAdoptKey));
      EXPECT_EQ(got.error().message(),
                "stdin does not hold an adopt key, one line of \"adk1_\" and base64url: nothing is sent, and what "
                "was read is not shown");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(AsText(got->span()), c.key);
    }
  }
}

// What was read is never in the words, and a read error comes back as it is.
TEST(AdoptKey, ShowsNothingOfWhatWasRead) {
  const std::string secret = "adk1_SecretSecretSecret=";
  Result<crypto::SecretBuffer> got = adoptKeyOf(crypto::SecretBuffer(AsBytes(secret)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find("Secret"), std::string::npos);

  got = adoptKey(Context::Background(), -1);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsErrno(got.error(), EBADF));
  EXPECT_FALSE(Is(got.error(), ErrNotAdoptKey));
}

// A key or record that comes through a pipe is read beside the run's end:
// a signal while the writer holds the pipe open ends the read with the
// signal's cause, nothing taken of what came.
TEST(AdoptKey, AReadFromAPipeEndsWithTheRun) {
  static constexpr Sentinel kSignal{"interrupted"};
  for (bool record : {false, true}) {
    SCOPED_TRACE(record ? "a record" : "a key");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fd in(fds[0]), feed(fds[1]);
    ASSERT_EQ(write(feed.get(), "adk1_AA", 7), 7);
    auto [ctx, stop] = WithCancel(Context::Background());
    std::atomic<bool> back{false};
    // A read that goes on past the signal ends at the pipe's end instead,
    // some seconds later, and fails the test rather than hang it.
    std::thread stopper([&stop = stop, &back, &feed] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop(WithWords(kSignal, "SIGTERM"));
      for (int i = 0; i < 50 && !back; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!back) (void)feed.Close();
    });
    Error err = record ? readRecord(ctx, "/proc/self/fd/" + std::to_string(in.get())).error()
                       : adoptKey(ctx, in.get()).error();
    back = true;
    stopper.join();
    EXPECT_TRUE(Is(err, kSignal)) << err.message();
  }
}

// The identity and signature bytes are not checked here: any base64 will do.
constexpr std::string_view kRecord = R"({"type":"revocation_record","identity":"aWQ=","revocation_signature":"c2ln"})";

TEST(ReadRecord, TheFileAndItsBound) {
  testing::TempDir dir;
  // A record padded with blanks to exactly the bound is taken; one byte
  // more is refused, whatever it holds.
  std::string padded(kRecord);
  padded.insert(1, kMaxRecordFile - padded.size(), ' ');
  ASSERT_EQ(padded.size(), 65536u);
  dir.Write("at", padded);
  Result<protocol::Revocations> r = readRecord(Context::Background(), dir.File("at"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(AsText(r->Identity.span()), "id");
  EXPECT_EQ(AsText(r->RevocationSignature.span()), "sig");

  padded.insert(1, " ");
  dir.Write("over", padded);
  r = readRecord(Context::Background(), dir.File("over"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotRecordFile));

  r = readRecord(Context::Background(), dir.File("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsErrno(r.error(), ENOENT));
  EXPECT_FALSE(Is(r.error(), ErrNotRecordFile));
  r = readRecord(Context::Background(), dir.path());  // a directory: its read fails
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsErrno(r.error(), EISDIR));
}

TEST(ReadRecord, WhatIsARecord) {
  struct Case {
    std::string name;
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"as revocation make prints it", std::string(kRecord) + "\n", true},
      {"no type", R"({"identity":"aWQ=","revocation_signature":"c2ln"})", true},
      {"unknown members ignored", R"({"identity":"aWQ=","revocation_signature":"c2ln","later":[1,{}]})", true},
      {"certificates only", R"({"identity":"aWQ=","revoked_certificates":"c3Q=","revoked_certificates_signature":"c2ln"})",
       true},
      {"identity only", R"({"identity":"aWQ="})", false},
      {"empty identity", R"({"identity":"","revocation_signature":"c2ln"})", false},
      {"no identity", R"({"revocation_signature":"c2ln"})", false},
      {"another type", R"({"type":"mailbox","identity":"aWQ=","revocation_signature":"c2ln"})", false},
      {"not base64", R"({"identity":"id!","revocation_signature":"c2ln"})", false},
      {"two records", std::string(kRecord) + std::string(kRecord), false},
      {"a list", "[" + std::string(kRecord) + "]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<protocol::Revocations> r = recordOf(c.text);
    EXPECT_EQ(r.ok(), c.taken) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_TRUE(Is(r.error(), ErrNotRecordFile));
      EXPECT_EQ(r.error().message(),
                "the file is not a revocation record: one is a line of JSON with \"identity\" and "
                "\"revocation_signature\", as nevrik revocation make prints, or with a revocation of its "
                "certificates");
    }
  }
}

namespace e2e = testing::e2e;

constexpr std::string_view kAdoptWords =
    "stdin does not hold an adopt key, one line of \"adk1_\" and base64url: nothing is sent, and what was read is "
    "not shown";

TEST(AccountCommands, JoinAndLeave) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  const std::string key = "adk1_S3cr3tAdoptKey0";
  w.server().AddAdoptKey(key, "acme");

  // A wrong key goes nowhere, and is never shown.
  for (const std::string& in : {std::string(), std::string(protocol::kAdoptKeyPrefix) + std::string(1020, 'S'),
                                key + "\n\n"}) {
    e2e::Ran r = w.Run(box, {"account", "join"}, e2e::RunOptions().Input(in));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e2e::Detail(r), kAdoptWords);
    EXPECT_EQ(r.err.find("SSSS"), std::string::npos);
    EXPECT_EQ(r.err.find("S3cr3t"), std::string::npos);
  }
  EXPECT_FALSE(e2e::Sent(w, "PUT", "/account"));

  e2e::Ran r = w.Run(box, {"account", "join"}, e2e::RunOptions().Input(key + "\r\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"account\",\"account\":\"acme\"}\n");
  EXPECT_EQ(w.server().Mailbox(box.address).account, "acme");
  // The key is the holder's secret: in no output and nowhere in the mailbox.
  EXPECT_EQ(r.err.find("S3cr3t"), std::string::npos);
  EXPECT_EQ(e2e::Dump(box).find("S3cr3t"), std::string::npos);

  r = w.Run(box, {"account", "leave"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"account\",\"account\":null,\"detail\":\"in no account\"}\n");
  EXPECT_EQ(w.server().Mailbox(box.address).account, "");
}

TEST(RevocationCommands, KeepAndAsk) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  e2e::Box peer = e2e::MakeMailbox(w, "b");

  e2e::Ran r = w.Run(box, {"revocation", "ask", peer.address});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"not_revoked\",\"address\":\"" + peer.address +
                       "\",\"detail\":\"no revocation shown. That is the server's word, and it can keep a record "
                       "back: a record from the mailbox's owner settles it (nevrik revocation keep <file>).\"}\n");

  // A record of the peer's certificates alone, then one whose revocation
  // of the address does not verify: what verified is kept and said
  // before the failure.
  r = w.Run(box, {"revocation", "keep", e2e::RecordFile(box, e2e::Record(peer, false, 5))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"certificates_revoked\",\"address\":\"" + peer.address + "\",\"revocation_serial\":5}\n");
  protocol::Revocations mixed = e2e::Record(peer, true, 9);
  mixed.RevocationSignature = e2e::Record(box, true).RevocationSignature;  // another identity's
  r = w.Run(box, {"revocation", "keep", e2e::RecordFile(box, mixed)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"type\":\"certificates_revoked\",\"address\":\"" + peer.address + "\",\"revocation_serial\":9}\n");

  // A file that is no record touches nothing.
  const std::string dump = e2e::Dump(box);
  protocol::Revocations bare;
  bare.Identity = mixed.Identity;
  r = w.Run(box, {"revocation", "keep", e2e::RecordFile(box, bare, "bare.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::Dump(box), dump);

  r = w.Run(box, {"revocation", "keep", e2e::RecordFile(box, e2e::Record(peer, true))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"revoked\",\"address\":\"" + peer.address + "\"}\n");
  r = w.Run(box, {"revocation", "ask", peer.address});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"revoked\",\"address\":\"" + peer.address + "\"}\n");
}

TEST(RevocationCommands, MakePrintsTheRecordAndChangesNothing) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  const std::string dump = e2e::Dump(box), requests = e2e::Requests(w);
  e2e::Ran r = w.Run(box, {"revocation", "make"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u);
  EXPECT_EQ(e2e::Field(r.out, "keys_unsorted | join(\",\")"), "type,identity,revocation_signature");
  EXPECT_EQ(e2e::Field(r.out, ".type"), "revocation_record");
  EXPECT_EQ(e2e::Dump(box), dump);
  EXPECT_EQ(e2e::Requests(w), requests);
  // What it printed is a record readRecord takes, of this very address.
  Result<protocol::Revocations> record = recordOf(r.out);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(protocol::AddressOf(record->Identity.span()).String(), box.address);
}

TEST(RevocationCommands, PublishConfirmations) {
  e2e::World w;
  e2e::Box box = e2e::MakeMailbox(w, "a");
  e2e::Box peer = e2e::MakeMailbox(w, "b");
  const std::string takes =
      "nevrik revocation publish takes the 66-character address, in full: it is the confirmation, and a "
      "revocation cannot be undone";

  // A text that is no address, or none, or two: a usage error with the
  // same words, before any config is read.
  e2e::Home bare = w.NewHome("bare");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{box.address.substr(0, 65)}, {box.address + "A"}, {}, {box.address, box.address}}) {
    std::vector<std::string> line = {"revocation", "publish"};
    line.insert(line.end(), args.begin(), args.end());
    e2e::Ran r = w.Run(bare, line);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(e2e::Detail(r), takes);
  }

  // Another mailbox's address, and a record of another address than the
  // one named: nothing changes here or on the server.
  const std::string peerRecord = e2e::RecordFile(box, e2e::Record(peer, true));
  const std::string dump = e2e::Dump(box), requests = e2e::Requests(w);
  e2e::Ran r = w.Run(box, {"revocation", "publish", peer.address});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::Detail(r),
            "that is not this mailbox's address: nothing was published. nevrik revocation publish takes this "
            "mailbox's own address, or a record of another with --record");
  r = w.Run(box, {"revocation", "publish", "--record", peerRecord, box.address});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::Detail(r), "the record is a revocation of another address than the one named: nothing was published");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::Dump(box), dump);
  EXPECT_EQ(e2e::Requests(w), requests);
  EXPECT_FALSE(w.server().Mailbox(peer.address).revoked);

  // With --record, no config file and no mailbox: the record goes out.
  e2e::Home elsewhere = w.NewHome("elsewhere");
  const std::string copy = e2e::RecordFile(elsewhere, e2e::Record(peer, true));
  r = w.Run(elsewhere, {"revocation", "publish", "--record", copy, peer.address, "--server", w.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"revoked\",\"address\":\"" + peer.address + "\",\"detail\":\"published to the server\"}\n");
  EXPECT_TRUE(w.server().Mailbox(peer.address).revoked);
  // Another mailbox asks, and keeps what verifies.
  r = w.Run(box, {"revocation", "ask", peer.address});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"revoked\",\"address\":\"" + peer.address + "\"}\n");

  // The own address, by this mailbox's identity: kept here, and the
  // mailbox signs nothing more.
  r = w.Run(box, {"revocation", "publish", box.address});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"revoked\",\"address\":\"" + box.address + "\",\"detail\":\"published to the server\"}\n");
  EXPECT_TRUE(w.server().Mailbox(box.address).revoked);
  r = w.Run(box, {"prekey", "renew"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace nevrik::cmd
