#include "client/recv.h"

#include <optional>
#include <vector>

#include "client/mailbox.h"
#include "client/store.h"
#include "crypto/hash.h"

namespace nevrik::client {

namespace {

constexpr std::string_view kSeen = "seen";
constexpr std::string_view kSeenSender = "seen-sender";
constexpr std::string_view kSeenTime = "seen-time";

std::string senderKey(std::string_view from, std::string_view msg_id) {
  std::string k(from);
  k += ' ';
  k += msg_id;
  return k;
}

std::string timeKey(int64_t sent, std::string_view id) {
  uint64_t v = sent < 0 ? 0 : static_cast<uint64_t>(sent);
  std::string k(8, '\0');
  for (int i = 7; i >= 0; i--) {
    k[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  k += id;
  return k;
}

int64_t timeOfKey(std::string_view key) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = v << 8 | static_cast<uint8_t>(key[i]);
  return static_cast<int64_t>(v);
}

}  // namespace

std::string messageID(ByteSpan ciphertext) { return HexEncode(crypto::Sha256(ciphertext)); }

Error recordSeen(Store& s, std::string_view id, const protocol::Envelope& envelope) {
  const int64_t sent = UnixSeconds(envelope.SentAt);
  const std::string from = envelope.From.String();
  NEVRIK_TRY(s.put(kSeen, id, std::to_string(sent) + " " + from + " " + envelope.MsgID));
  NEVRIK_TRY(s.put(kSeenSender, senderKey(from, envelope.MsgID), id));
  return s.put(kSeenTime, timeKey(sent, id), "");
}

Result<bool> seenHash(Mailbox& m, std::string_view id) {
  bool seen = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    seen = s.get(kSeen, id).has_value();
    return {};
  }));
  return seen;
}

Result<bool> seenMsgID(Mailbox& m, const protocol::Address& from, std::string_view msg_id) {
  bool seen = false;
  NEVRIK_TRY(m.view([&](Store& s) -> Error {
    seen = s.get(kSeenSender, senderKey(from.String(), msg_id)).has_value();
    return {};
  }));
  return seen;
}

Error pruneSeen(Mailbox& m, Time now) {
  const int64_t cutoff = UnixSeconds(now) - kSeenKeep;
  return m.update([&](Store& s) -> Error {
    // Keys come in send-time order: the walk stops at the first one kept.
    std::vector<std::string> old;
    static constexpr Sentinel kStop{"stop"};
    Error walked = s.each(kSeenTime, [&](std::string_view key, std::optional<std::string_view>) -> Error {
      if (key.size() < 8 || timeOfKey(key) >= cutoff) return kStop;
      old.emplace_back(key);
      return {};
    });
    if (!walked.ok() && !Is(walked, kStop)) return walked;
    for (const std::string& key : old) {
      std::string_view id = std::string_view(key).substr(8);
      if (std::optional<std::string> v = s.get(kSeen, id)) {
        std::vector<std::string_view> fields;
        std::string_view rest = *v;
        while (!rest.empty()) {
          size_t b = rest.find_first_not_of(" \t\n\v\f\r");
          if (b == std::string_view::npos) break;
          rest.remove_prefix(b);
          size_t e = rest.find_first_of(" \t\n\v\f\r");
          fields.push_back(rest.substr(0, e));
          rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        }
        if (fields.size() == 3) NEVRIK_TRY(s.del(kSeenSender, senderKey(fields[1], fields[2])));
      }
      NEVRIK_TRY(s.del(kSeen, id));
      NEVRIK_TRY(s.del(kSeenTime, key));
    }
    return {};
  });
}

}  // namespace nevrik::client
