/*
 * Tests the three sender files of a mailbox (allowed, blocked, aliases), the policy for unknown
 * senders, and the moving or dropping of held messages that follows from them. Each test works on
 * real files in its own temporary directory and mostly compares the bytes left on disk, not just
 * the returned values. Fault hooks sit between the code and the file steps: they count renames, or
 * make a chosen step fail with EIO so that the state left behind can be checked. The list and move
 * functions are mostly called directly; the last test goes through the wrappers that take a
 * context.
 */
#include "client/senders.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/syserror.h"
#include "client/alias.h"
#include "client/errors.h"
#include "client/faults_internal.h"
#include "client/files.h"
#include "client/kept.h"
#include "client/lock.h"
#include "client/readfile_internal.h"
#include "client_testing.h"

namespace nevrik::client {
namespace {

using protocol::Address;
using testing::TempDir;

// The tests tell senders apart by address alone, so they depend on each call giving a different
// one.
Address NewAddress() { return testing::NewIdentity().Address(); }

// The order of the members matters: m is built from dir.path(), so dir must come first, and since
// members are destroyed in reverse the mailbox goes away before its directory.
class ListsTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper only. After a failed write the test is marked as failed
  // but its body carries on.
  void Write(std::string_view name, std::string_view data) { ASSERT_TRUE(writeFile(m->Path({name}), data).ok()); }
  // Any read error gives "<missing>", not just an absent file. The tests compare against that text
  // to show that a file was never created.
  std::string Read(std::string_view name) {
    Result<FileBytes> f = readFile(m->Path({name}));
    return f.ok() ? f->data : "<missing>";
  }

  TempDir dir;
  std::unique_ptr<Mailbox> m = testing::MustMailbox(dir.path());
  Address a = NewAddress(), b = NewAddress(), c = NewAddress();
};

TEST_F(ListsTest, ReadsAddressesAndNamesTheBadLine) {
  EXPECT_TRUE(addresses(*m, kAllowed)->empty());  // no file

  // One file with everything a reader must pass over: blank lines, a comment, blanks around an
  // address, a CR before the newline, and a last line without a newline.
  Write(kAllowed, "\n# peers\n   " + a.String() + " \t\n\n" + b.String() + "\r\n" + a.String());
  Result<std::vector<Address>> got = addresses(*m, kAllowed);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // File order and duplicates survive reading: a stands twice in the file and comes back twice.
  EXPECT_EQ(*got, (std::vector<Address>{a, b, a}));

  struct Case {
    std::string data;
    int line;
  } bad[] = {
      {"# x\n" + a.String() + " # a friend\n", 2},
      {"\n\n" + a.String().substr(1) + "\n", 3},
      {a.String() + " " + b.String(), 1},
      {"\n\n\nn_", 4},
  };
  // The loop variable is c2 so that the fixture's address c stays visible for the append below.
  for (const Case& c2 : bad) {
    Write(kBlocked, c2.data);
    Result<std::vector<Address>> r = addresses(*m, kBlocked);
    ASSERT_FALSE(r.ok()) << c2.data;
    ASSERT_NE(As<RefusedError>(r.error()), nullptr);
    EXPECT_EQ(As<RefusedError>(r.error())->Reason,
              m->Path({kBlocked}) + ", line " + std::to_string(c2.line) +
                  ": not an address (\"n_\" and 64 characters of base64url)");
    // The bad line fails an append before anything is written.
    EXPECT_FALSE(addTo(*m, kBlocked, c).ok());
    EXPECT_EQ(Read(kBlocked), c2.data);
  }
}

TEST_F(ListsTest, AppendsKeepTheBytesAndAddOnlyWhatIsNew) {
  // The return value counts addresses really added: {a, b, a} into an empty file gives 2, and {b,
  // a, c} into a file holding a gives 2, in the order asked. A last line without a newline gets
  // one first, so that the new address does not run into it; odd spacing and CRs stay as they
  // were.
  struct Case {
    std::string before;
    std::vector<Address> add;
    int added;
    std::string after;
  } cases[] = {
      {"<missing>", {a}, 1, a.String() + "\n"},
      {"", {a, b, a}, 2, a.String() + "\n" + b.String() + "\n"},
      {"# mine  \r\n  " + a.String(), {b}, 1, "# mine  \r\n  " + a.String() + "\n" + b.String() + "\n"},
      {" " + a.String() + " \n", {a}, 0, " " + a.String() + " \n"},
      {a.String() + "\n\n", {b, a, c}, 2, a.String() + "\n\n" + b.String() + "\n" + c.String() + "\n"},
  };
  for (const Case& k : cases) {
    // The same marker that Read returns stands for "no file" here. Cases share one mailbox, so
    // each must set or remove the file itself.
    if (k.before == "<missing>") {
      (void)removeIfExists(m->Path({kAllowed}));
    } else {
      Write(kAllowed, k.before);
    }
    int writes = 0;
    // Installed after Write, so that the setup's own rename is not counted. It returns no error,
    // which lets every step go ahead.
    faults::ScopedHook hook([&](faults::Step s, std::string_view) -> Error {
      if (s == faults::Step::kRename) ++writes;
      return {};
    });
    Result<int> n = addAll(*m, kAllowed, k.add);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, k.added) << k.before;
    // One rename however many addresses are added, so they appear together; when nothing is new
    // the file is not replaced at all.
    EXPECT_EQ(writes, k.added > 0 ? 1 : 0) << k.before;
    EXPECT_EQ(Read(kAllowed), k.after);
  }
}

TEST_F(ListsTest, AnInterruptedAppendLeavesTheOldFile) {
  Write(kBlocked, a.String());
  // Each pass fails a different step of the replacement. The old bytes must survive every time,
  // which also gives the next pass the same starting file.
  for (faults::Step step : {faults::Step::kWrite, faults::Step::kFsync, faults::Step::kRename}) {
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      return s == step ? SysError("interrupted", EIO, path) : Error();
    });
    EXPECT_TRUE(IsErrno(addTo(*m, kBlocked, b), EIO)) << faults::StepName(step);
    EXPECT_EQ(Read(kBlocked), a.String());
  }
  // A failed append must also clean up after itself: no temporary file may remain in the mailbox
  // directory.
  Result<std::vector<std::string>> left = matching(dir.path() + "/.tmp-*");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

// A write lock that found a list missing reads it as missing for the rest
// of its call without opening it, as if read when the lock was taken; this
// program's own write of a list reads and writes the file as it is then,
// and the next lock call reads what was written meanwhile.
TEST_F(ListsTest, AListTheLockFoundMissingReadsAsMissingUntilWritten) {
  const std::string edit = a.String() + "\n";
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&]() -> Error {
                 Write(kAllowed, edit);  // as another process would, after the lock's look
                 Write(kBlocked, edit);
                 EXPECT_FALSE(allowed(*m)->Has(a));
                 EXPECT_FALSE(blocked(*m)->Has(a));
                 EXPECT_TRUE(aliases(*m)->empty());
                 // The append has to start from the file as it is now. If it relied on the earlier
                 // finding that the list was missing, it would replace the other writer's line for
                 // a with b alone.
                 EXPECT_TRUE(addTo(*m, kAllowed, b).ok());
                 EXPECT_EQ(Read(kAllowed), edit + b.String() + "\n");
                 EXPECT_TRUE(allowed(*m)->Has(a));
                 EXPECT_TRUE(allowed(*m)->Has(b));
                 // Naming c also puts it on the allowed list, which the second lock call below
                 // checks.
                 EXPECT_TRUE(setAlias(*m, "cy", c).ok());
                 Result<std::vector<Alias>> named = aliases(*m);
                 EXPECT_TRUE(named.ok() && named->size() == 1 && (*named)[0].Address == c);
                 EXPECT_FALSE(blocked(*m)->Has(a));  // not written by this call
                 return {};
               }).ok());
  // A second lock call looks at the files afresh, so the blocked list written during the first one
  // now counts.
  ASSERT_TRUE(m->lockedDo(Context::Background(), [&]() -> Error {
                 EXPECT_TRUE(blocked(*m)->Has(a));
                 EXPECT_TRUE(allowed(*m)->Has(c));
                 return {};
               }).ok());
  EXPECT_TRUE(blocked(*m)->Has(a));  // outside a lock call every read opens the file
}

TEST(ParseAlias, Lines) {
  const std::string a = NewAddress().String();
  // The limits in numbers: a name of 32 characters passes and one of 33 does not, and substr(0,
  // 65) cuts an address one character short. Names start with a lowercase letter or digit in the
  // accepted rows; a capital, a leading "-" or "." or text after the address makes the line no
  // alias.
  struct Case {
    std::string line;
    std::string name;  // "" when the line is no alias
  } cases[] = {
      {"bob " + a, "bob"},
      {"  b.o_b-2\t\t" + a + "  ", "b.o_b-2"},
      {"0 " + a, "0"},
      {std::string(32, 'x') + " " + a, std::string(32, 'x')},
      {std::string(33, 'x') + " " + a, ""},
      {"Bob " + a, ""},
      {"-bob " + a, ""},
      {".bob " + a, ""},
      {"bob", ""},
      {"bob " + a + " # friend", ""},
      {"bob " + a.substr(0, 65), ""},
      {"# bob " + a, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::optional<Alias> got = parseAlias(c.line);
    EXPECT_EQ(got ? got->Name : "", c.name) << c.line;
    // This checks the expected name, so every rejected row only tests that "" is invalid. That is
    // why "Bob" is tried separately after the loop.
    EXPECT_EQ(ValidAlias(c.name).ok(), !c.name.empty());
  }
  EXPECT_NE(As<RefusedError>(ValidAlias("Bob")), nullptr);
}

TEST_F(ListsTest, AliasLinesKeepWhatIsNotAnAlias) {
  // Four lines that are not aliases: a comment, a blank, one with a word too many, and one with
  // two CRs before its newline. All trailing CRs are dropped on reading, so the last comes back as
  // "broken".
  const std::string keep = "# bob " + a.String() + "\r\n\nbob is " + b.String() + "\nbroken\r\r\n";
  Write(kAliases, keep + "zed " + c.String() + "\r\nbob " + a.String());
  Result<std::vector<std::string>> lines = aliasLines(*m);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"# bob " + a.String(), "", "bob is " + b.String(), "broken",
                                              "zed " + c.String(), "bob " + a.String()}));
  Result<std::vector<Alias>> all = aliases(*m);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Aliases come back sorted by name, not in file order: zed stands before bob in the file.
  EXPECT_EQ((*all)[0].Name, "bob");
  EXPECT_EQ((*all)[1].Name, "zed");

  // The same address again changes nothing; another is refused.
  const std::string before = Read(kAliases);
  EXPECT_TRUE(setAlias(*m, "bob", a).ok());
  // The CRs are still there, which shows that the file was not rewritten with the same content.
  EXPECT_EQ(Read(kAliases), before);
  Error other = setAlias(*m, "bob", b);
  ASSERT_NE(As<RefusedError>(other), nullptr);
  EXPECT_EQ(As<RefusedError>(other)->Reason,
            "alias bob already names " + a.String() + ": remove it first (nevrik alias rm bob)");
  EXPECT_EQ(Read(kAliases), before);
  // Neither call touched the allowed list: repeating an existing alias does not add its address
  // there, and a refused one leaves no trace.
  EXPECT_EQ(Read(kAllowed), "<missing>");

  // A new alias: a rewrite keeps every other line (trailing CR dropped),
  // and the address becomes allowed.
  ASSERT_TRUE(setAlias(*m, "carl", b).ok());
  EXPECT_EQ(Read(kAliases), "# bob " + a.String() + "\n\nbob is " + b.String() + "\nbroken\nzed " + c.String() +
                                "\nbob " + a.String() + "\ncarl " + b.String() + "\n");
  EXPECT_EQ(Read(kAllowed), b.String() + "\n");
  Result<Address> carl = alias(*m, "carl");
  ASSERT_TRUE(carl.ok());
  EXPECT_EQ(*carl, b);

  // Removing leaves the comment and the broken line that mention the name.
  ASSERT_TRUE(removeAlias(*m, "bob").ok());
  EXPECT_EQ(Read(kAliases),
            "# bob " + a.String() + "\n\nbob is " + b.String() + "\nbroken\nzed " + c.String() + "\ncarl " +
                b.String() + "\n");
  EXPECT_NE(As<RefusedError>(removeAlias(*m, "bob")), nullptr);
  // "broken" is a line in the file but not an alias, so there is nothing by that name to remove.
  EXPECT_NE(As<RefusedError>(removeAlias(*m, "broken")), nullptr);
  EXPECT_NE(As<RefusedError>(alias(*m, "bob").error()), nullptr);
}

TEST_F(ListsTest, AnAliasOfTwoAddressesIsRefusedAndBothAllowed) {
  Write(kAliases, "bob " + a.String() + "\nbob " + b.String() + "\nbob " + a.String() + "\n");
  Result<std::vector<Address>> named = aliased(*m, "bob");
  ASSERT_TRUE(named.ok());
  // Three lines name bob but only two different addresses, so the repeated a is folded. The
  // refusal below counts addresses in the same way, hence "2 addresses".
  EXPECT_EQ(*named, (std::vector<Address>{a, b}));
  Result<Address> r = alias(*m, "bob");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<RefusedError>(r.error()), nullptr);
  EXPECT_EQ(As<RefusedError>(r.error())->Reason,
            "alias bob names 2 addresses in " + m->Path({kAliases}) + ": keep one line");

  Write(kAllowed, c.String() + "\n");
  Result<protocol::ACLList> all = allowed(*m);
  ASSERT_TRUE(all.ok());
  // The allowed list is the union of its own file, which holds only c, and every address named by
  // an alias. A name too ambiguous to look up still allows both of its addresses.
  EXPECT_EQ(all->Addrs, protocol::NewACLList(false, std::vector<Address>{a, b, c}).Addrs);
}

TEST_F(ListsTest, LandingByListsAndPolicy) {
  Write(kAllowed, a.String() + "\n" + b.String() + "\n");
  Write(kBlocked, b.String() + "\n");
  const Address stranger = NewAddress();
  for (std::string unknown : {"held", "inbox"}) {
    // Only the stranger's landing depends on this setting; a and b are decided by the lists under
    // either value.
    m->policySet.Unknown = unknown;
    Result<senders> s = readSenders(*m);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->land(a), Landing::kInbox);
    EXPECT_EQ(s->land(b), Landing::kDropped);  // blocking wins
    EXPECT_EQ(s->land(stranger), unknown == "inbox" ? Landing::kInbox : Landing::kHeld);
  }
  // A bad line in a list fails the whole read, so no landing is decided from a list that was only
  // partly understood.
  Write(kBlocked, "oops\n");
  EXPECT_FALSE(readSenders(*m).ok());
}

TEST(Policy, KeptRecordIsReadStrictly) {
  // Each field is settled on its own: a value in set wins, then the kept record, then the defaults
  // "held" and "all". With {"server":"allowed"} kept and {"held", ""} set, the result is held and
  // allowed. An empty string in set means not set, but in the record it is an error. Null counts
  // as absent and other members are ignored, while a repeated member, a wrong type or an unknown
  // value fails.
  struct Case {
    std::optional<std::string> record;
    Policy set;
    bool ok;
    Policy want;
  } cases[] = {
      {std::nullopt, {}, true, {"held", "all"}},
      {std::nullopt, {"inbox", "allowed"}, true, {"inbox", "allowed"}},
      {R"({"unknown":"inbox"})", {}, true, {"inbox", "all"}},
      {R"({"server":"allowed","other":1})", {"held", ""}, true, {"held", "allowed"}},
      {R"({"unknown":null})", {}, true, {"held", "all"}},
      {R"({"unknown":"inbox"})", {"held", ""}, true, {"held", "all"}},
      {R"({"unknown":"Inbox"})", {}, false, {}},
      {R"({"server":"none"})", {}, false, {}},
      {R"({"server":""})", {}, false, {}},
      {R"({"server":1})", {}, false, {}},
      {R"({"unknown":"held","unknown":"inbox"})", {}, false, {}},
      {R"(["held"])", {}, false, {}},
      {"", {}, false, {}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one case's record from being read by the next.
    TempDir dir;
    Options options;
    options.Policy = c.set;
    std::unique_ptr<Mailbox> m = testing::MustMailbox(dir.path(), options);
    m->setIdentityForTest(testing::NewIdentity());
    // Starts as an error whose text lacks "box/policy", so a lock call that never ran its function
    // cannot pass for a rejected record.
    Result<Policy> got = Error::New("the policy was not read");
    Error e = m->lockedDo(Context::Background(), [&]() -> Error {
      if (c.record) {
        // The record goes into the store as raw text, which is how malformed JSON gets as far as
        // policy.
        NEVRIK_TRY(m->update([&](Store& s) { return s.put("box", "policy", *c.record); }));
      }
      // The result is kept outside instead of being returned, so a rejected record does not fail
      // the lock call: e reports trouble with the lock or the store, got that of the policy.
      got = policy(*m);
      return {};
    });
    ASSERT_TRUE(e.ok()) << e.message();
    ASSERT_EQ(got.ok(), c.ok) << c.record.value_or("none");
    if (!c.ok) {
      EXPECT_NE(got.error().message().find("box/policy"), std::string::npos) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->Unknown, c.want.Unknown) << c.record.value_or("none");
    EXPECT_EQ(got->Server, c.want.Server) << c.record.value_or("none");
  }
}

// Adds to a bare mailbox what moving messages needs: an identity of its own, the message folders,
// and two senders x and y.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol::Identity mine = testing::NewIdentity();
    // The address is copied out before the identity is moved into the mailbox.
    own = mine.Address();
    m->setIdentityForTest(std::move(mine));
    for (std::string_view folder : {"held", "inbox", "sent"}) ASSERT_TRUE(makeDir(m->Path({folder})).ok());
  }

  // Keeps a held message of sender under the id.
  std::string Hold(const protocol::Identity& sender, char id) {
    Result<protocol::Envelope> e = protocol::NewEnvelope("hi", FromUnixSeconds(1767225600), sender.Address(), own);
    EXPECT_TRUE(e.ok());
    Result<std::string> line = keptLineOf(*e);
    // The file name is the message's ID plus ".json". Repeating one character 64 times makes the
    // IDs sort by that character, so 'a' comes before 'b'.
    const std::string name = std::string(64, id) + ".json";
    EXPECT_TRUE(writeFile(m->Path({"held"}) + "/" + name, *line).ok());
    return name;
  }

  TempDir dir;
  std::unique_ptr<Mailbox> m = testing::MustMailbox(dir.path());
  Address own;
  protocol::Identity x = testing::NewIdentity(), y = testing::NewIdentity();
};

TEST_F(MoveTest, AllowMovesHeldAndBlockDropsThem) {
  // The message from y lies between the two from x, so the move must pick by sender and not stop
  // at the first one that differs.
  const std::string x1 = Hold(x, 'a'), y1 = Hold(y, 'b'), x2 = Hold(x, 'c');
  const std::string inbox = m->Path({"inbox"}) + "/", held = m->Path({"held"}) + "/";
  // The line is read before the move, to check afterwards that the inbox copy has the same bytes.
  Result<FileBytes> line = readFile(held + x1);
  ASSERT_TRUE(line.ok());

  Partial<std::vector<keptMessage>> moved = allow(*m, x.Address());
  ASSERT_TRUE(moved.ok()) << moved.error.message();
  ASSERT_EQ(moved.value.size(), 2u);
  EXPECT_EQ(moved.value[0].ID + ".json", x1);
  EXPECT_EQ(readFile(inbox + x1)->data, line->data);
  EXPECT_TRUE(IsErrno(readFile(held + x1).error(), ENOENT));
  EXPECT_TRUE(IsErrno(readFile(held + x2).error(), ENOENT));
  EXPECT_TRUE(readFile(held + y1).ok());
  EXPECT_EQ(addresses(*m, kAllowed).value_or({}), std::vector<Address>{x.Address()});

  // Blocking drops what is held and leaves the inbox; blocking wins.
  Partial<int> n = block(*m, x.Address());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 0);
  EXPECT_TRUE(readFile(inbox + x1).ok());
  n = block(*m, y.Address());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 1);
  EXPECT_TRUE(IsErrno(readFile(held + y1).error(), ENOENT));

  // A message held from a sender already blocked: allow refuses, moves nothing and leaves the
  // allowed list at its one entry, x.
  const std::string y2 = Hold(y, 'd');
  moved = allow(*m, y.Address());
  ASSERT_NE(As<RefusedError>(moved.error), nullptr);
  EXPECT_TRUE(moved.value.empty());
  EXPECT_TRUE(readFile(held + y2).ok());
  EXPECT_EQ(addresses(*m, kAllowed)->size(), 1u);
  Result<senders> s = readSenders(*m);
  ASSERT_TRUE(s.ok());
  // x is now on both lists, since blocking it did not make its allowed entry count for anything.
  EXPECT_EQ(s->land(x.Address()), Landing::kDropped);
}

TEST_F(MoveTest, RebuildAddsEachRecipientOnce) {
  const Address to = y.Address();
  ASSERT_TRUE(writeFile(m->Path({kAliases}), "yves " + to.String() + "\n").ok());
  // Two messages sent to the same address at different times. Their content is only "{}", so the
  // recipient has to come from the file name.
  for (std::string_view rest : {".1767225600.json", ".1767225700.json"}) {
    ASSERT_TRUE(writeFile(m->Path({"sent"}) + "/" + to.String() + std::string(rest), "{}").ok());
  }
  // A name that does not start with an address is skipped and does not fail the rebuild.
  ASSERT_TRUE(writeFile(m->Path({"sent"}) + "/nobody.json", "{}").ok());
  Result<int> n = rebuildAllowed(*m);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // One alias and two sent files all give the same address, which counts once; a second run finds
  // it listed and adds 0.
  EXPECT_EQ(*n, 1);
  n = rebuildAllowed(*m);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(addresses(*m, kAllowed).value_or({}), std::vector<Address>{to});
}

TEST_F(MoveTest, AnInterruptedRemovalLeavesACopyTheNextAllowFinishes) {
  const std::string x1 = Hold(x, 'a'), x2 = Hold(x, 'b');
  const std::string inbox = m->Path({"inbox"}) + "/", held = m->Path({"held"}) + "/";
  {
    // Only the removal of x2 from held fails. The inbox copy is made before that removal, so the
    // interruption leaves the message in both folders and never in neither.
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      return s == faults::Step::kRemove && path == held + x2 ? SysError("remove", EIO, path) : Error();
    });
    Partial<std::vector<keptMessage>> moved = allow(*m, x.Address());
    EXPECT_TRUE(IsErrno(moved.error, EIO));
    ASSERT_EQ(moved.value.size(), 1u);  // the first, moved before the failure
  }
  EXPECT_TRUE(readFile(inbox + x2).ok());
  EXPECT_TRUE(readFile(held + x2).ok());
  // The hook is gone with its block. x is already on the allowed list by now, yet allow still goes
  // through held and reports just x2, the one it finishes.
  Partial<std::vector<keptMessage>> again = allow(*m, x.Address());
  ASSERT_TRUE(again.ok()) << again.error.message();
  ASSERT_EQ(again.value.size(), 1u);
  EXPECT_EQ(again.value[0].ID + ".json", x2);
  EXPECT_TRUE(IsErrno(readFile(held + x2).error(), ENOENT));
  EXPECT_TRUE(readFile(inbox + x1).ok());
}

// A block that fails after it removed some held messages says how many,
// whether the next removal or the folder's flush failed.
TEST_F(MoveTest, AFailedBlockCountsWhatItRemoved) {
  const std::string held = m->Path({"held"}) + "/";
  // In the second pass x is already on the blocked list, and block must still clear what is held
  // from it.
  for (faults::Step failing : {faults::Step::kRemove, faults::Step::kDirFsync}) {
    SCOPED_TRACE(faults::StepName(failing));
    const std::string x1 = Hold(x, 'a'), x2 = Hold(x, 'b');
    int removals = 0;
    faults::ScopedHook hook([&](faults::Step s, std::string_view path) -> Error {
      // The order of the conditions matters: removals in held are counted in both passes, but the
      // second one fails only when kRemove is the step under test.
      if (s == faults::Step::kRemove && path.starts_with(held) && ++removals == 2 && failing == s)
        return SysError("remove", EIO, path);
      if (s == faults::Step::kDirFsync && failing == s && path.starts_with(m->Path({"held"})))
        return SysError("sync", EIO, path);
      return {};
    });
    Partial<int> n = block(*m, x.Address());
    EXPECT_TRUE(IsErrno(n.error, EIO)) << n.error.message();
    // When the second removal fails, one message is gone. When the flush fails, both removals have
    // already happened, so the count is 2.
    EXPECT_EQ(n.value, failing == faults::Step::kRemove ? 1 : 2);
    // Clears whatever the failed block left, so that the next pass starts empty. std::remove's
    // result is ignored because some of these files are already gone.
    for (const std::string& name : {x1, x2}) (void)std::remove((held + name).c_str());
  }
}

TEST_F(MoveTest, OperationsRunInTheirWrappers) {
  const Context& ctx = Context::Background();
  EXPECT_NE(As<RefusedError>(SetAlias(*m, ctx, "Yves", y.Address())), nullptr);
  EXPECT_EQ(readFile(m->Path({kAliases})).ok(), false);
  // A revoked mailbox is refused before the alias, or the peer it allows,
  // is written; removing one still works.
  const Error revoked = Error::New("revoked");
  m->hooks.finished = [&] { return revoked; };
  // The caller gets the hook's own error back, and the checks below show that it came before
  // either file was created.
  EXPECT_TRUE(Is(SetAlias(*m, ctx, "yves", y.Address()), revoked));
  EXPECT_TRUE(IsErrno(readFile(m->Path({kAliases})).error(), ENOENT));
  EXPECT_TRUE(IsErrno(readFile(m->Path({kAllowed})).error(), ENOENT));
  m->hooks.finished = nullptr;

  ASSERT_TRUE(SetAlias(*m, ctx, "yves", y.Address()).ok());
  ASSERT_TRUE(writeFile(m->Path({kBlocked}), x.Address().String() + "\n").ok());
  Result<std::vector<Alias>> named = Aliases(*m, ctx);
  ASSERT_TRUE(named.ok()) << named.error().message();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].Address, y.Address());
  EXPECT_EQ(Allowed(*m, ctx).value_or({}), std::vector<Address>{y.Address()});
  EXPECT_EQ(Blocked(*m, ctx).value_or({}), std::vector<Address>{x.Address()});

  // A hand edit counts at the next call; a bad line fails the listing.
  ASSERT_TRUE(writeFile(m->Path({kAllowed}), "nobody\n").ok());
  Result<std::vector<Address>> bad = Allowed(*m, ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find(m->Path({kAllowed}) + ", line 1"), std::string::npos);
  // An empty file is a valid list. It replaces the bad line, which would otherwise make the
  // rebuild fail on reading.
  ASSERT_TRUE(writeFile(m->Path({kAllowed}), "").ok());

  Partial<int> n = RebuildAllowed(*m, ctx);
  ASSERT_TRUE(n.ok()) << n.error.message();
  // No message has been sent here, so the one address added comes from the alias yves.
  EXPECT_EQ(n.value, 1);
  ASSERT_TRUE(RemoveAlias(*m, ctx, "yves").ok());
  EXPECT_NE(As<RefusedError>(RemoveAlias(*m, ctx, "yves")), nullptr);
}

}  // namespace
}  // namespace nevrik::client
