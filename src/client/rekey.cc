#include "client/rekey.h"

#include "age/hybrid.h"
#include "age/x25519.h"
#include "base/decimal.h"
#include "client/keyfile.h"
#include "client/known.h"
#include "client/mailbox.h"
#include "client/readfile_internal.h"
#include "client/store.h"
#include "client/signer.h"
#include "client/work.h"
#include "protocol/signer.h"
#include "protocol/timestamp.h"

namespace nevrik::client {

namespace {

// A prekey key file is three short lines; anything much larger is not one.
constexpr size_t kMaxAgeKeyFile = 64 * 1024;

std::string_view text(const json::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data().data()), b.size()};
}

Result<std::vector<uint64_t>> serialsOf(Mailbox& m, std::string_view bucket) {
  std::vector<uint64_t> out;
  Error err = m.view([&](Store& s) -> Error {
    return s.each(bucket, [&](std::string_view key, std::optional<std::string_view>) -> Error {
      Result<uint64_t> n = keySerial(key);
      if (!n.ok())
        return Error::New("the mailbox's state file holds a " + std::string(bucket == kPrekeysBucket ? "prekey" : "key") +
                          " under a key that is no serial");
      out.push_back(*n);
      return {};
    });
  });
  if (!err.ok()) return err;
  return out;
}

}  // namespace

std::string_view PrekeyRecord::statement() const { return text(Statement); }
std::string_view PrekeyRecord::signature() const { return text(Signature); }

Result<uint64_t> decimal(const std::optional<std::string>& value, std::string_view what) {
  if (!value) return uint64_t{0};
  std::optional<uint64_t> n = ParseDecimal(*value);
  if (!n) return Error::New("the mailbox's state file holds a " + std::string(what) + " that is no number");
  return *n;
}

Result<std::optional<PrekeyRecord>> prekeyIn(const Store& s, uint64_t serial) {
  std::optional<std::string> raw = s.get(kPrekeysBucket, serialKey(serial));
  if (!raw) return std::optional<PrekeyRecord>();
  PrekeyRecord r;
  if (Error e = json::Unmarshal(*raw, &r); !e.ok())
    return Wrap("the mailbox's state file keeps no statement of prekey " + std::to_string(serial) + " it can read", e);
  return std::optional<PrekeyRecord>(std::move(r));
}

Result<std::optional<PrekeyRecord>> prekeyOf(Mailbox& m, uint64_t serial) {
  Result<std::optional<PrekeyRecord>> out = std::optional<PrekeyRecord>();
  Error err = m.view([&](Store& s) -> Error {
    out = prekeyIn(s, serial);
    return out.ok() ? Error() : out.error();
  });
  if (!err.ok()) return err;
  return out;
}

Result<std::vector<uint64_t>> prekeys(Mailbox& m) { return serialsOf(m, kPrekeysBucket); }
Result<std::vector<uint64_t>> adopted(Mailbox& m) { return serialsOf(m, kAdoptedBucket); }

Result<uint64_t> publishedIn(const Store& s) { return decimal(s.get(kBoxBucket, "serial"), "serial"); }

Result<uint64_t> publishedSerial(Mailbox& m) {
  Result<uint64_t> out = uint64_t{0};
  Error err = m.view([&](Store& s) -> Error {
    out = publishedIn(s);
    return out.ok() ? Error() : out.error();
  });
  if (!err.ok()) return err;
  return out;
}

Error recordPublished(Store& s, uint64_t serial) {
  Result<uint64_t> now = publishedIn(s);
  if (!now.ok()) return now.error();
  if (*now >= serial) return {};
  return s.put(kBoxBucket, "serial", std::to_string(serial));
}

std::optional<Time> takenAt(Mailbox& m, uint64_t serial) {
  Result<std::optional<PrekeyRecord>> r = prekeyOf(m, serial);
  if (!r.ok() || !*r || (*r)->Taken.empty()) return std::nullopt;
  Result<Time> t = protocol::ParseTime((*r)->Taken);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::string madeKey(std::string_view statement) { return protocol::StatementHash(AsBytes(statement)); }

Error recordTaken(Mailbox& m, uint64_t serial, std::string_view pass, std::optional<Time> when) {
  std::string record;
  if (!pass.empty()) {
    Result<std::string> r = passRecord(m, pass);
    if (!r.ok()) return r.error();
    record = std::move(*r);
  }
  Error updated = m.update([&](Store& s) -> Error {
    Result<uint64_t> published = publishedIn(s);
    if (!published.ok()) return published.error();
    if (*published < serial && when) {
      Result<std::optional<PrekeyRecord>> r = prekeyIn(s, serial);
      if (!r.ok()) return r.error();
      if (*r) {
        (*r)->Taken = protocol::FormatTime(*when);
        NEVRIK_TRY(s.put(kPrekeysBucket, serialKey(serial), json::Marshal(**r)));
      }
    }
    NEVRIK_TRY(recordPublished(s, serial));
    if (std::optional<std::string> raw = s.get(kBoxBucket, kNotMadeKey)) {
      NotMade nm;
      if (Error e = json::Unmarshal(*raw, &nm); !e.ok())
        return Wrap("the mailbox's state file keeps a not-made record it cannot read", e);
      if (nm.RenewedAbove < serial) {
        nm.RenewedAbove = serial;
        NEVRIK_TRY(s.put(kBoxBucket, kNotMadeKey, json::Marshal(nm)));
      }
    }
    Result<uint64_t> intent = decimal(s.get(kIntentBucket, "renewal"), "renewal");
    if (!intent.ok()) return intent.error();
    if (serial >= *intent) {
      NEVRIK_TRY(s.del(kIntentBucket, "renewal"));
      NEVRIK_TRY(s.del(kBoxBucket, "renew-failed"));
    }
    if (!record.empty()) return s.put(kBoxBucket, "pass", record);
    return s.del(kBoxBucket, "pass");
  });
  if (!updated.ok()) return updated;
  return dropWork(m, serial);
}

Result<std::vector<std::unique_ptr<age::Identity>>> readAgeKeys(const std::string& path) {
  NEVRIK_TRY(checkPrivateFile(path));
  Result<FileBytes> file = readFile(path, kMaxAgeKeyFile);
  if (!file.ok()) return file.error();
  std::vector<std::unique_ptr<age::Identity>> out;
  std::string_view rest = file->data;
  Error bad;
  while (!rest.empty() && bad.ok()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("AGE-SECRET-KEY-PQ-")) {
      Result<age::HybridIdentity> id = age::HybridIdentity::Parse(line);
      if (!id.ok()) bad = id.error();
      else out.push_back(std::make_unique<age::HybridIdentity>(std::move(*id)));
    } else {
      Result<age::X25519Identity> id = age::X25519Identity::Parse(line);
      if (!id.ok()) bad = id.error();
      else out.push_back(std::make_unique<age::X25519Identity>(std::move(*id)));
    }
  }
  // The file's bytes held a secret key: wipe the copy read.
  crypto::Wipe(file->data.data(), file->data.size());
  if (!bad.ok()) return Wrap(path, bad);
  if (out.empty()) return Wrap(path, Error::New("no identity found"));
  return out;
}

Result<std::string> ageRecipient(const std::string& path) {
  Result<std::vector<std::unique_ptr<age::Identity>>> ids = readAgeKeys(path);
  if (!ids.ok()) return ids.error();
  const auto* hybrid = dynamic_cast<const age::HybridIdentity*>(ids->front().get());
  if (hybrid == nullptr) return Error::New(path + " holds an unknown key type");
  return hybrid->ToRecipient().String();
}

std::string keyType(const std::string& path) {
  Result<std::vector<std::unique_ptr<age::Identity>>> ids = readAgeKeys(path);
  if (!ids.ok() || dynamic_cast<const age::HybridIdentity*>(ids->front().get()) == nullptr) return "";
  return std::string(age::kHybridStanzaType);
}

}  // namespace nevrik::client
