/*
 * Judges files and directories by owner and permission bits. A check either stats the path itself
 * or takes the owner and mode of a file already open, and both forms reach the same judgement.
 * judgeFiles walks the mailbox's folders and private files in a fixed order, stops at the first
 * refusal and can note in a Judged what it found. The free functions return a failed stat as it
 * is; the Mailbox methods let a missing file pass and turn other failures into FileRefused.
 */
#include "client/keyfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/syserror.h"
#include "base/text.h"
#include "client/layout.h"
#include "client/mailbox.h"

namespace nevrik::client {
namespace {

Result<struct stat> examine(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat " + path, errno, path);
  return st;
}

// The program's user, asked once: a listing judges each kept file by it.
uid_t self() {
  // Initialised on the first call and kept for the life of the process, so a later change of user
  // id would go unnoticed.
  static const uid_t uid = ::getuid();
  return uid;
}

// Root's files pass because root can read and change the files anyway. For uid 1000, owners 1000
// and 0 pass and 1001 does not.
bool anotherUser(const struct stat& st) { return st.st_uid != self() && st.st_uid != 0; }

std::string octal(const struct stat& st) {
  char buf[16];
  // The mask drops the file type and the setuid, setgid and sticky bits: a st_mode of 0100644
  // prints as 0644.
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 0777u);
  return buf;
}

std::string uid(const struct stat& st) { return std::to_string(st.st_uid); }

// A missing file passes; any other failure is a refusal of its own kind.
Error judged(const Error& err) {
  // Relies on the errno that examine put in the error: ENOENT becomes success, while EACCES, say,
  // becomes a refusal.
  if (err.ok() || IsErrno(err, ENOENT)) return {};
  return MakeError<FileRefused>(err);
}

}  // namespace

namespace {

// The status a descriptor's fstat gave, as far as the judgements look.
struct stat statusOf(uid_t owner, mode_t mode) {
  // The other fields stay zero, so a judgement given this status may look at the owner and mode
  // only.
  struct stat st{};
  st.st_uid = owner;
  st.st_mode = mode;
  return st;
}

Error judgeKeyFile(const std::string& path, const struct stat& st) {
  // 0600 & 077 is 0 and passes; 0640 & 077 is 040 and is refused. The owner takes no part in this
  // judgement.
  if ((st.st_mode & 077) != 0)
    return Error::New("the private key " + path + " is accessible by others (mode " + octal(st) +
                      "): ssh would refuse it too. chmod 600 it, or set the mode of the mount it comes from: a "
                      "Kubernetes volume's defaultMode: 0400, a Compose secret's mode: 0400.");
  return {};
}

}  // namespace

Error checkKeyFile(const std::string& path) {
  Result<struct stat> st = examine(path);
  if (!st.ok()) return st.error();
  return judgeKeyFile(path, *st);
}

Error checkKeyFile(const std::string& path, uid_t owner, mode_t mode) {
  return judgeKeyFile(path, statusOf(owner, mode));
}

namespace {

Error checkPrivate(const std::string& path, const struct stat& st) {
  // The owner comes before the mode: another user's file with mode 0600 would pass the mode test,
  // though its owner can read it.
  if (anotherUser(st))
    return Error::New("the mailbox's file " + path + " is owned by another user (uid " + uid(st) +
                      "), who can read and change it: chown it to yourself if you made it, and otherwise delete it");
  if ((st.st_mode & 077) != 0)
    return Error::New("the mailbox's file " + path + " is accessible by others (mode " + octal(st) +
                      "), and it is private as a key is. Run: chmod 600 " + Quote(path));
  return {};
}

}  // namespace

Error checkPrivateFile(const std::string& path) {
  Result<struct stat> st = examine(path);
  if (!st.ok()) return st.error();
  return checkPrivate(path, *st);
}

Error checkPrivateFile(const std::string& path, uid_t owner, mode_t mode) {
  return checkPrivate(path, statusOf(owner, mode));
}

namespace {

// checkDir's judgement of st, the status of the directory path.
Error judgeDir(const std::string& path, const struct stat& st, std::string_view could) {
  if (anotherUser(st))
    return Error::New("the mailbox's directory " + path + " is owned by another user (uid " + uid(st) + "), who could " +
                      std::string(could) + ": chown it to yourself if you made it");
  // Reading by others is allowed, writing is not: 0755 & 022 is 0, while 0775 & 022 is 020. The
  // sticky bit does not help, so 01777 is refused as well.
  if ((st.st_mode & 022) != 0)
    return Error::New("the mailbox's directory " + path + " is writable by others (mode " + octal(st) +
                      "), who could " + std::string(could) + ". Run: chmod go-w " + Quote(path));
  return {};
}

constexpr std::string_view kDelivered = "put a message in it that reads as delivered";

}  // namespace

Error checkDir(const std::string& path, std::string_view could) {
  Result<struct stat> st = examine(path);
  if (!st.ok()) return st.error();
  return judgeDir(path, *st, could);
}

Error checkKeptDir(const std::string& path) { return checkDir(path, kDelivered); }

Error checkEntry(const std::string& path, uid_t owner, mode_t mode) {
  struct stat st{};
  st.st_uid = owner;
  st.st_mode = mode;
  // Needs the file type bits, so the caller must pass the whole st_mode: a bare 0600 would be
  // refused as not regular.
  if (!S_ISREG(st.st_mode)) return SysError("read", EINVAL, path);
  if (anotherUser(st))
    return Error::New("the outbox entry " + path + " is owned by another user (uid " + uid(st) +
                      "), who could have written any message into it for this mailbox to sign: it is not sent. "
                      "Delete it unless you wrote it");
  // Only write bits count here, so an entry of mode 0644 passes where checkPrivate would refuse
  // it.
  if ((st.st_mode & 022) != 0)
    return Error::New("the outbox entry " + path + " is writable by others (mode " + octal(st) +
                      "), who could have written any message into it for this mailbox to sign: it is not sent. Run: "
                      "chmod go-w " + Quote(path) + " if you wrote it, and otherwise delete it");
  return {};
}

Error CheckConfigFile(const std::string& path, uid_t owner, mode_t mode) {
  const struct stat st = statusOf(owner, mode);
  // The mode is judged before the owner, the reverse of checkPrivate, so a file wrong in both is
  // reported for its mode.
  if ((st.st_mode & 022) != 0)
    return Error::New(path + " is writable by others (mode " + octal(st) + "): chmod go-w it");
  if (anotherUser(st))
    return Error::New(path + " is owned by another user (uid " + uid(st) + "): chown it to yourself");
  return {};
}

Error CheckConfigFile(const std::string& path) {
  Result<struct stat> st = examine(path);
  if (!st.ok()) return st.error();
  return CheckConfigFile(path, st->st_uid, st->st_mode);
}

Error Mailbox::judgeFiles() const { return judgeFiles(nullptr); }

namespace {

// A ninth name would need 1u << 8, which the cast to uint8_t turns into 0, and its absence would
// be lost.
static_assert(privateFiles.size() <= 8, "one bit of Judged::missing a private file");

// The bit of a private file's name; none for another name.
uint8_t privateBit(std::string_view name) {
  // The bit follows the name's place in the array: the third name, i = 2, gives 4.
  for (size_t i = 0; i < privateFiles.size(); i++)
    if (privateFiles[i] == name) return static_cast<uint8_t>(1u << i);
  return 0;
}

}  // namespace

// A name outside privateFiles has no bit and so does not read as missing.
bool Mailbox::judgedMissing(std::string_view name) const { return (missing & privateBit(name)) != 0; }

// Clears the one bit, so that a file about to be written no longer counts as absent: 5 with the
// third name's bit, 4, cleared is 1. Another name changes nothing.
void Mailbox::writing(std::string_view name) const { missing &= static_cast<uint8_t>(~privateBit(name)); }

Error Mailbox::judgeFiles(Judged* seen) const {
  if (dir.empty()) return {};
  // checkDir, each status found kept in seen.
  auto folder = [seen](const std::string& path, std::string_view could) -> Error {
    Result<struct stat> st = examine(path);
    // A missing folder passes and leaves no entry in seen.
    if (!st.ok()) return judged(st.error());
    // Kept before the judgement, so a folder that is then refused is in seen too.
    if (seen != nullptr) seen->folders.insert_or_assign(path, Looked::of(*st));
    return judged(judgeDir(path, *st, could));
  };
  // The two flags are independent: this one skips the base directory, outbox/ and the private
  // files, and unsafeInbox skips inbox/ and held/.
  if (!unsafeState) {
    // Whoever can write to the base directory can swap any of its files or
    // folders for one of their own, and whoever can write to outbox/ can put
    // in a message that this mailbox signs and sends.
    NEVRIK_TRY(folder(path({}), "swap its files and folders for their own, outbox/ among them"));
    constexpr std::string_view kSigned = "put a message in it that this mailbox signs and sends";
    NEVRIK_TRY(folder(path({"outbox"}), kSigned));
    NEVRIK_TRY(folder(path({"outbox", "failed"}), kSigned));
    for (size_t i = 0; i < privateFiles.size(); i++) {
      const std::string_view name = privateFiles[i];
      // These two names are not judged, so their bits are not set in missing.
      if (name == "identity.doc" || name == "address") continue;
      Error e = checkPrivateFile(path({name}));
      // Must come before judged, which turns ENOENT into success. The index has to be the one
      // privateBit finds for the same name.
      if (seen != nullptr && IsErrno(e, ENOENT)) seen->missing |= static_cast<uint8_t>(1u << i);
      NEVRIK_TRY(judged(e));
    }
  }
  if (!unsafeInbox) {
    NEVRIK_TRY(folder(path({"inbox"}), kDelivered));
    NEVRIK_TRY(folder(path({"held"}), kDelivered));
  }
  return {};
}

Error Mailbox::judgeKept(const std::string& file) const {
  if (unsafeInbox) return {};
  return judged(checkPrivateFile(file));
}

Error Mailbox::judgeKept(const std::string& file, uid_t owner, mode_t mode) const {
  if (unsafeInbox) return {};
  struct stat st{};
  st.st_uid = owner;
  st.st_mode = mode;
  // No stat happens here, so there is no ENOENT to let pass: a failure of checkPrivate becomes a
  // FileRefused.
  return judged(checkPrivate(file, st));
}

}  // namespace nevrik::client
