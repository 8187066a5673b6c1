/*
 * Makes, loads and deletes a mailbox's working keys, one set of files per serial. makeWork
 * generates a key, has the identity certify it, writes the files and then returns what worker
 * reads back, so a new key passes the same checks as one loaded later. worker joins the private
 * key with its certificate into a signer. dropWork clears older sets, which it finds by their
 * certificate files. The functions agree on file names through workStem and kCertSuffix.
 */
#include "client/work.h"

#include <dirent.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/syserror.h"
#include "client/errors.h"
#include "client/files.h"
#include "client/identitykey.h"
#include "client/keyfile.h"
#include "client/mailbox.h"
#include "client/readfile_internal.h"
#include "client/rekey.h"
#include "protocol/keytypes.h"
#include "ssh/private_key.h"
#include "ssh/public_key.h"

namespace nevrik::client {

namespace {

// Key and certificate files are a few hundred bytes.
constexpr size_t kMaxWorkFile = 64 * 1024;
constexpr std::string_view kCertSuffix = "-cert.pub";

std::string num(uint64_t n) { return std::to_string(n); }

// A view into b, not a copy: b must outlive its use, and the key text gains no second copy here.
std::string_view textOf(const crypto::SecretBuffer& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The private key of a working-key file, the bytes read wiped afterwards.
Result<ssh::PrivateKey> parseKeyFile(FileBytes& file) {
  Result<ssh::PrivateKey> key = ssh::ParsePrivateKey(AsBytes(file.data));
  // Wiped before anyone looks at the result, so the bytes of a key that did not parse are wiped
  // too.
  crypto::Wipe(file.data.data(), file.data.size());
  return key;
}

}  // namespace

std::string workStem(const Mailbox& m, uint64_t serial) { return m.path({"work", num(serial)}); }

Result<Worker> makeWork(Mailbox& m, uint64_t serial, Duration lifetime) {
  if (!m.identity || !m.id) return Error::New("this mailbox has no identity to certify a working key");
  NEVRIK_TRY(makeDir(m.path({"work"})));
  const std::string_view type = protocol::WorkingKeyType(m.id->Type());
  if (type.empty()) return Error::New("this mailbox's identity type " + m.id->Type() + " certifies no working key");
  Result<ssh::PrivateKey> key = newKey(type);
  if (!key.ok()) return key.error();
  Result<crypto::SecretBuffer> file = ssh::MarshalPrivateKey(*key);
  if (!file.ok()) return file.error();
  // Key and certificate are both ready before the first file is written, so a failure to certify
  // leaves no new key file behind.
  Result<protocol::Certificate> cert =
      m.identity->Certify(*m.id, key->public_key(), serial, m.now->Now(), lifetime);
  if (!cert.ok()) return cert.error();
  const std::string stem = workStem(m, serial);
  // The certificate goes last, so a failed earlier write never leaves a new certificate beside a
  // missing key.
  NEVRIK_TRY(writeWith(stem, textOf(*file), newKeyTemp));
  NEVRIK_TRY(writeWith(stem + ".pub", ssh::PublicKeyLineOf(key->public_key()), NewPrivateTemp));
  NEVRIK_TRY(writeWith(stem + std::string(kCertSuffix), ssh::PublicKeyLineOf(cert->PublicKey()), NewPrivateTemp));
  return worker(m, serial);
}

Result<Worker> worker(Mailbox& m, uint64_t serial) {
  if (!m.id) return Error::New("this mailbox has no identity to check a working key against");
  const std::string n = num(serial);
  const std::string stem = workStem(m, serial);
  Result<FileBytes> file = readFile(stem, kMaxWorkFile);
  if (!file.ok())
    return Wrap("this mailbox holds no working key " + n + ": nevrik prekey renew makes one", file.error());
  // Owner and mode are judged before the bytes are parsed. Refused bytes are wiped here because
  // parseKeyFile, which wipes them otherwise, is not reached.
  if (Error e = checkPrivateFile(stem, file->owner, file->mode); !e.ok()) {
    crypto::Wipe(file->data.data(), file->data.size());
    return e;
  }
  Result<ssh::PrivateKey> key = parseKeyFile(*file);
  if (!key.ok()) return Wrap("working key " + n, key.error());
  Result<std::unique_ptr<ssh::Signer>> plain = key->NewSigner();
  if (!plain.ok()) return Wrap("working key " + n, plain.error());

  Result<FileBytes> certFile = readFile(stem + std::string(kCertSuffix), kMaxWorkFile);
  if (!certFile.ok()) return certFile.error();
  Result<ssh::PublicKeyLine> line = ssh::ParsePublicKeyLine(certFile->data);
  if (!line.ok()) return Wrap("working key " + n + "'s certificate", line.error());
  Result<protocol::Certificate> cert = protocol::CheckCertificate(*m.id, line->key, m.now->Now());
  if (!cert.ok()) {
    if (Is(cert.error(), protocol::ErrCertificateNotBegun()))
      return refuseNotReady(
          "this mailbox's certificate has not begun, by this machine's clock: the clock reads earlier than when the "
          "certificate was made. Check this machine's clock against a time source you trust. If the clock is right "
          "now and was ahead then, nevrik prekey renew makes a new working key, certificate and prekey");
    if (Is(cert.error(), protocol::ErrCertificateEnded()))
      return refuse("this mailbox's certificate has ended: nevrik prekey renew makes a new working key, certificate "
                    "and prekey");
    return Wrap("working key " + n + "'s certificate", cert.error());
  }
  Result<std::unique_ptr<ssh::Signer>> joined = cert->Signer(std::shared_ptr<ssh::Signer>(std::move(*plain)));
  if (!joined.ok()) return Wrap("working key " + n + " does not match its certificate", joined.error());
  // The callback holds m by reference, so the mailbox must outlive the Work object and whoever
  // shares it.
  auto work = std::make_shared<sign::Work>(std::shared_ptr<ssh::Signer>(std::move(*joined)),
                                           [&m]() { return m.finished(); });
  return Worker{std::move(work), std::move(*cert)};
}

Error dropWork(Mailbox& m, uint64_t serial) {
  const std::string dir = m.path({"work"});
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return SysError("open", errno, dir);
  }
  // Serials are collected first and files removed only after closedir, so the directory does not
  // change under its own listing.
  std::vector<uint64_t> below;
  int readErr = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      readErr = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (!name.ends_with(kCertSuffix)) continue;
    name.remove_suffix(kCertSuffix.size());
    // Only the one decimal form of a serial names a set: "007" and "0" do
    // not, so they can never lead to work/7 or work/0.
    std::optional<uint64_t> n = ParseDecimal(name, kMaxSerial);
    if (n && *n >= 1 && *n < serial) below.push_back(*n);
  }
  ::closedir(d);
  if (readErr != 0) return SysError("read", readErr, dir);
  for (uint64_t n : below) {
    const std::string stem = workStem(m, n);
    // The certificate file goes last because it is what names the set: if removing an earlier file
    // fails, a later call still finds this serial and tries again.
    for (const std::string& p : {stem, stem + ".pub", stem + std::string(kCertSuffix)})
      NEVRIK_TRY(removeIfExists(p));
  }
  return {};
}

}  // namespace nevrik::client
