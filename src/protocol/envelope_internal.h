// The envelope's reading and writing steps that the message examination
// shares; not for other modules.
#ifndef NEVRIK_PROTOCOL_ENVELOPE_INTERNAL_H_
#define NEVRIK_PROTOCOL_ENVELOPE_INTERNAL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/reader.h"
#include "protocol/envelope.h"

namespace nevrik::protocol {

// An EnvelopeError with this code and words.
Error envelopeError(std::string_view code, std::string why);

// A line read as one JSON object by the strict rules; the members by name.
// The line must outlive it.
class EnvelopeFields {
 public:
  std::optional<json::Value> Find(std::string_view name) const { return doc_->root().Find(name); }

 private:
  friend Result<EnvelopeFields> objectFields(std::string_view line);
  std::unique_ptr<json::Document> doc_;
};
Result<EnvelopeFields> objectFields(std::string_view line);
// OpenEnvelope over a line already checked as UTF-8 and read by
// objectFields, so that an examination reads the line once.  Without
// copyBody the envelope's Body is left empty: the caller copies the body
// from the line (its "body" member's raw text) when it needs it.
Result<Envelope> openEnvelopeFields(const EnvelopeFields& fields, Time now, const Address& from, const Address& to,
                                    bool copyBody = true);

// Appends s as a JSON string the way the envelope writes strings: "<", ">"
// and "&" as themselves.
void marshalCompact(std::string* out, std::string_view s);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_ENVELOPE_INTERNAL_H_
