// Header fields of a request or an answer, and the collector that reads an
// answer's header block line by line as libcurl hands it over.
#ifndef NEVRIK_HTTP_HEADERS_H_
#define NEVRIK_HTTP_HEADERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nevrik::http {

inline constexpr Sentinel ErrBadHeader{"the answer's header is not HTTP"};

// Fields in the order they came; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  // The first value of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Joins more to the last field's value by one blank (a folded line).
  void ExtendLast(std::string_view more);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
// An RFC 9110 token, as a field name must be.
bool IsToken(std::string_view s);

// Reads the header lines of one answer.  Each status line starts the block
// afresh (an interim 1xx answer's fields are dropped with it); the empty
// line ends a block, and the first block whose status is not 1xx is the
// answer's.  Lines after it (trailers) are ignored.  A value holding CR, LF
// or NUL, a malformed line, or a block beyond the bounds is refused.
class HeaderCollector {
 public:
  static constexpr size_t kMaxBlockBytes = 256 * 1024;
  static constexpr size_t kMaxFields = 1000;

  // One line with its line ending, as libcurl's header callback gives it.
  Error Line(std::string_view line);

  bool complete() const { return complete_; }
  int status() const { return status_; }
  int version_major() const { return major_; }
  int version_minor() const { return minor_; }
  const Headers& headers() const { return headers_; }
  Headers TakeHeaders() { return std::move(headers_); }

 private:
  Error StatusLine(std::string_view line);

  bool complete_ = false;
  bool in_block_ = false;
  int status_ = 0;
  int major_ = 0;
  int minor_ = 0;
  size_t block_bytes_ = 0;
  Headers headers_;
};

}  // namespace nevrik::http

#endif  // NEVRIK_HTTP_HEADERS_H_
