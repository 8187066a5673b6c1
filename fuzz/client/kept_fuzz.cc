// The kept-line reader on any bytes: a line is accepted exactly when the
// strict reader opens it as an envelope with no identity that writes back
// to the same bytes (the reference, slow and sure), and escaping is
// idempotent and leaves no unseen rune behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/kept.h"
#include "client/kept_internal.h"
#include "protocol/envelope.h"

namespace {

bool writesBackTheSame(std::string_view data, const nevrik::protocol::Address& to) {
  if (data.empty() || data.front() != '{' || data.find('\n') != std::string_view::npos ||
      data.find('\r') != std::string_view::npos)
    return false;
  nevrik::Result<nevrik::protocol::Envelope> env = nevrik::protocol::OpenKeptEnvelope(data, to);
  if (!env.ok() || !env->Identity.empty()) return false;
  nevrik::Result<std::string> again = env->Marshal();
  return again.ok() && nevrik::client::escapeUnseen(*again) == data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = nevrik::client::escapeUnseen(text);
  if (nevrik::client::escapeUnseen(once) != once) std::abort();
  // The recipient is the address of all zeros: a fuzzer can write it.
  const nevrik::protocol::Address to;
  std::optional<nevrik::client::KeptLine> kept = nevrik::client::keptLine(text, to);
  if (kept.has_value() != writesBackTheSame(text, to)) std::abort();
  if (kept) {
    nevrik::Result<std::string> again = nevrik::client::keptLineOf(kept->Env);
    if (!again.ok() || *again != text || kept->Line != text) std::abort();
    // Where the check says the members stand is where the envelope has them.
    nevrik::protocol::Address from;
    int64_t sent = 0;
    std::optional<nevrik::client::KeptSpans> spans = nevrik::client::keptForm(text, to.String(), &from, &sent);
    if (!spans || from != kept->Env.From || text.substr(spans->body.at, spans->body.size) != kept->Env.Body)
      std::abort();
  }
  return 0;
}
