#include "client/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "age/identityfile.h"
#include "base/bytes.h"
#include "base/text.h"

#include "client/errors.h"
#include "client/files.h"
#include "client/identitykey.h"
#include "client/identitykey_internal.h"
#include "client/layout.h"
#include "client/mailbox.h"
#include "client/memo_internal.h"
#include "client/prekeys.h"
#include "client/rekey.h"
#include "client/signer.h"
#include "client/store.h"

namespace nevrik::client {

Error notTheKeys(int n, const std::vector<std::string>& open) {
  std::string why =
      "this mailbox's state does not match its prekeys: prekeys/ holds " + std::to_string(n) +
      " prekeys the state does not name, as after the state is lost, or put back from a copy older than a "
      "renewal. The mailbox receives, sends, delivers and renews nothing until its owner runs nevrik init "
      "--restore, which adopts those prekeys and renews. A state lost or put back has lost its replay set, so a "
      "message the mailbox accepted before may be delivered again";
  if (!open.empty()) {
    std::string names, quoted;
    for (const std::string& f : open) {
      names += (names.empty() ? "" : ", ") + f;
      quoted += " " + Quote(f);
    }
    why += ". Others may read " + names +
           ", as a copy put back with the wrong mode is, and a restore adopts no key file until it is private. "
           "Run: chmod 600" +
           quoted;
  }
  return refuseWithCode("restore_required", why);
}

bool NotTheKeys(const Error& err) {
  // Every refusal in the chain, not only the first: a restore refusal
  // joined behind another keeps its exit status.
  bool found = false;
  detail::VisitChain(err, &found, [](const Error& e, const void* ctx) {
    const auto* r = dynamic_cast<const RefusedError*>(e.value());
    if (r == nullptr || r->Code != "restore_required") return false;
    *static_cast<bool*>(const_cast<void*>(ctx)) = true;
    return true;
  });
  return found;
}

std::optional<Restored> RestoredBy(const Error& err) {
  if (const auto* a = As<afterRestore>(err); a != nullptr) return a->r;
  return std::nullopt;
}

Error keysMatch(const Mailbox& m) { return m.notKeys; }

namespace {

// A key file that fails the private-file check by its mode alone and still
// holds keys: the user's own file put back carelessly (a backup restored at
// 0640), which may be the only key to messages waiting on the server.
bool openButOurs(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return false;
  if (st.st_uid != ::getuid() && st.st_uid != 0) return false;
  Result<crypto::SecretBuffer> data = readSmallFile(file);
  return data.ok() && age::ParseIdentities(AsText(data->span())).ok();
}

}  // namespace

Result<UnnamedKeys> unnamedKeys(Mailbox& m) {
  Result<std::vector<std::string>> files = m.listed(m.path({"prekeys", "*.agekey"}));
  if (!files.ok()) return files.error();
  std::vector<std::pair<uint64_t, const std::string*>> unnamed;
  if (files->empty()) return UnnamedKeys{};
  Result<std::vector<uint64_t>> named = namedSerials(m);
  if (!named.ok()) return named.error();
  for (const std::string& f : *files) {
    std::optional<uint64_t> serial = serialOfKeyFile(f);
    if (serial && !std::binary_search(named->begin(), named->end(), *serial)) unnamed.emplace_back(*serial, &f);
  }
  // Only a file that holds keys counts: one that does not read could never
  // open a message, and adopting it would name nothing.  One that others
  // may read counts too, lest a renewal drop the key to waiting messages.
  UnnamedKeys out;
  for (const auto& [serial, file] : unnamed) {
    if (readAgeKeys(*file).ok()) {
      out.serials.push_back(serial);
    } else if (openButOurs(*file)) {
      out.serials.push_back(serial);
      out.open.push_back(*file);
    }
  }
  return out;
}

Error Mailbox::matchKeys() {
  if (hooks.matchKeys) return hooks.matchKeys();
  const bool asked = std::exchange(restoring, false);
  notKeys = Error();
  restored.reset();
  Result<UnnamedKeys> unnamed = unnamedKeys(*this);
  if (!unnamed.ok()) return unnamed.error();
  const int n = static_cast<int>(unnamed->serials.size());
  // A file others may read is adopted by no restore until it is private.
  if (asked && unnamed->open.empty()) {
    restored = client::Restored{n};
    if (n == 0) return {};
    return update([&](Store& s) -> Error {
      for (uint64_t serial : unnamed->serials) NEVRIK_TRY(s.put(kAdoptedBucket, serialKey(serial), ""));
      return {};
    });
  }
  if (n > 0) notKeys = notTheKeys(n, unnamed->open);
  return {};
}

Error notMatched(Mailbox& m) {
  Result<UnnamedKeys> unnamed = unnamedKeys(m);
  if (!unnamed.ok()) return unnamed.error();
  if (unnamed->serials.empty()) return {};
  return notTheKeys(static_cast<int>(unnamed->serials.size()), unnamed->open);
}

Result<bool> withoutLists(const Mailbox& m) {
  for (std::string_view list : {"allowed", "blocked"}) {
    Result<bool> there = present(m.path({list}));
    if (!there.ok()) return there.error();
    if (*there) return false;
  }
  return true;
}

Error restore(Mailbox& m, const Context& ctx) {
  // No failure kept: a record that does not read or does not verify ends
  // the restore, as renewing blind could roll the mailbox back.
  Result<OwnRead> own = readOwn(m, ctx, false, false);
  if (!own.ok()) return own.error();
  if (m.workingKey) own->certify = true;
  Partial<Renewed> r = renewFrom(m, ctx, *own);
  if (!r.ok()) return r.error;
  if (r.value.prekey) {
    Result<bool> bare = withoutLists(m);
    if (!bare.ok()) return bare.error();
    m.noLists = *bare;
  }
  return prune(m, r.value.taken);
}

Partial<bool> init(Mailbox& m, const Context& ctx) {
  const std::string keyFile = m.path({"identity"});
  const std::string pubFile = m.path({"identity.pub"});
  if (Error e = makeDir(dirOf(keyFile)); !e.ok()) return {false, e};
  if (Error e = CheckLayout(m.dir, m.layout); !e.ok()) return {false, e};

  Result<bool> hadKey = present(keyFile);
  if (!hadKey.ok()) return {false, hadKey.error()};
  Result<bool> hadPub = present(pubFile);
  if (!hadPub.ok()) return {false, hadPub.error()};
  if (*hadPub) {
    if (Result<ssh::PublicKey> pub = readPublicKey(pubFile); !pub.ok())
      return {false, Wrap("the identity's public key cannot be read, and init makes no identity beside it", pub.error())};
  }
  if (!*hadKey && !*hadPub) {
    std::optional<std::string> recorded;
    Error e = m.view([&](Store& s) -> Error {
      recorded = s.get("meta", "address");
      return {};
    });
    if (!e.ok()) return {false, e};
    if (recorded) {
      return {false, Error::New("the state file in " + m.dir + " belongs to the address " + *recorded + ", and " +
                                keyFile + " holds no key: base-dir and identity-file name two mailboxes")};
    }
    if (Error made = newIdentityKey(m); !made.ok()) return {false, made};
  }

  if (Error e = m.loadIdentity(); !e.ok()) return {false, e};
  if (*hadKey && !*hadPub) {
    if (Error e = writeIdentityPub(m, m.id->PublicKey()); !e.ok()) return {false, e};
  }
  if (!m.identityType.empty() && m.identityType != m.id->Type()) {
    return {false, Error::New("this mailbox's identity is already a key of the type " + m.id->Type() +
                              ": its address is that key's, so its type cannot change")};
  }
  if (Error e = m.bindState(); !e.ok()) return {false, e};
  if (Error e = m.finished(); !e.ok()) return {false, e};

  Result<uint64_t> published = publishedSerial(m);
  if (!published.ok()) return {false, published.error()};
  if (*published != 0) {
    // Checked: nothing is sent unless a restore adopted prekeys.
    if (m.workingKey) {
      Result<bool> underCertificate = certified(m);
      if (!underCertificate.ok()) return {false, underCertificate.error()};
      if (!*underCertificate) {
        return {false, refuse("this mailbox is registered, and its identity signs: nevrik cert switch, with its "
                              "address in full, renews it under a certificate")};
      }
    }
    if (!m.restored || m.restored->Adopted == 0) return {true, {}};
    Partial<std::optional<protocol::Prekey>> r = rekey(m, ctx, true);
    if (!r.value) return {true, r.error};
    return {true, Join({r.error, forgetLost(m)})};
  }

  // Nothing is published.  A server that takes no certificate long enough
  // refuses here, before anything is registered.
  if (m.workingKey) {
    if (Result<Duration> l = certificateLifetime(m, ctx); !l.ok()) return {false, l.error()};
  }
  if (*hadKey || *hadPub) return {false, restore(m, ctx)};
  OwnRead own;
  own.forgotten = true;
  own.certify = m.workingKey;
  Partial<Renewed> r = renewFrom(m, ctx, own);
  if (!r.ok()) return {false, r.error};
  return {false, prune(m, r.value.taken)};
}

}  // namespace nevrik::client
