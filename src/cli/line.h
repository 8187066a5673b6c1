// The output line writer: one compact JSON object per line, whose members
// are written in the order given by the JSON writer's plain style ("<", ">"
// and "&" as themselves; quotes, backslashes, controls, U+2028 and U+2029
// escaped; bytes that are not UTF-8 as U+FFFD).
//
//   out(line({{"type", "sent"}, {"id", id}, {"alias", omit(name)},
//             {"envelope", raw(kept)}, {"reply", null()}}));
//
// A member's value is one of: absent (left out: an absent optional, a null
// pointer, omit("")), null, raw JSON bytes spliced as they are, or any value
// that has a json::Codec (texts, integers, booleans, records, lists, maps).
// A present list is written even when empty ("[]"); use an absent optional
// for a list that may be left out.
//
// Members refer to their values without copying them, so build them in the
// call that writes them, as above.
#ifndef NEVRIK_CLI_LINE_H_
#define NEVRIK_CLI_LINE_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "json/record.h"
#include "json/writer.h"

namespace nevrik::cli {

// Bytes that already hold one complete JSON value.
struct Raw {
  std::string_view json;
};
inline Raw raw(std::string_view json) { return Raw{json}; }

struct Null {};
inline Null null() { return {}; }

struct Absent {};

class Value {
 public:
  Value() = default;  // absent
  Value(Absent) {}    // NOLINT(google-explicit-constructor)
  Value(Null) : kind_(Kind::kNull) {}                      // NOLINT(google-explicit-constructor)
  Value(Raw r) : kind_(Kind::kRaw), text_(r.json) {}       // NOLINT(google-explicit-constructor)
  Value(const char* s) : kind_(Kind::kText), text_(s) {}   // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}  // NOLINT(google-explicit-constructor)
  Value(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT(google-explicit-constructor)
    if (v) *this = Value(*v);
  }
  template <class T>
    requires(!std::is_same_v<T, char>)
  Value(const T* v) {  // NOLINT(google-explicit-constructor)
    if (v != nullptr) *this = Value(*v);
  }
  template <class T>
    requires std::is_integral_v<T>
  Value(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::kBool;
      number_ = v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      number_ = static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      kind_ = Kind::kUint;
      number_ = static_cast<uint64_t>(v);
    }
  }
  // Anything else the JSON writer writes.
  template <class T>
    requires(!std::is_integral_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
             !std::is_same_v<T, Value>)
  Value(const T& v)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kWrite),
        ptr_(&v),
        write_([](json::Writer& w, const void* p) { w.Write(*static_cast<const T*>(p)); }) {}

  bool absent() const { return kind_ == Kind::kAbsent; }
  // Writes the value; nothing for an absent one.
  void WriteTo(json::Writer& w) const;
  // The bytes of its text or raw JSON (what the writer copies at least);
  // 0 for the others.
  size_t textSize() const { return kind_ == Kind::kRaw || kind_ == Kind::kText ? text_.size() : 0; }

 private:
  enum class Kind { kAbsent, kNull, kRaw, kText, kBool, kInt, kUint, kWrite };
  Kind kind_ = Kind::kAbsent;
  std::string_view text_;
  uint64_t number_ = 0;
  const void* ptr_ = nullptr;
  void (*write_)(json::Writer&, const void*) = nullptr;
};

struct Member {
  std::string_view key;
  Value value;
};

// The object of the members that are not absent, in order (no line feed).
std::string object(std::initializer_list<Member> members);
// object(members) and a line feed.
std::string line(std::initializer_list<Member> members);
// line(members) appended to *out, with no text of its own between.
void appendLine(std::string* out, std::initializer_list<Member> members);
// The JSON bytes of one value; "null" for an absent one.
std::string value(const Value& v);

// The text, or absent when it is empty.
Value omit(std::string_view text);

// A duration in whole seconds, rounded up (1 ns gives 1).
int64_t seconds(Duration d);

// The object json with a "type" member put first; {"type":...} alone when
// json is "{}" or not an object at all.
std::string typed(std::string_view type, std::string_view json);

// Writes bytes to fd unbuffered, as one write(2) when the stream takes it
// whole (so a line reaches a pipe at once), again after a short write or
// EINTR; a failure is a SysError naming `what` ("standard output").
Error WriteAll(int fd, std::string_view bytes, std::string_view what);
// The same for pieces that make one text, gathered by writev(2) where they
// lie, so that a line need not be joined into a copy to go out whole.
Error WriteAll(int fd, std::span<const std::string_view> pieces, std::string_view what);

// The same for a command's output, which waits on a reader: on a pipe or
// socket that takes no more, the write waits for the reader or for ctx's
// end, whichever comes first, and at ctx's end it stops where the text
// stands and returns ctx's cause.  A signal ends the run context but does
// not end a write(2) blocked on a reader that stopped reading, so without
// this a SIGTERM would wait on that reader.  A file, a terminal, and a
// kernel that cannot write a pipe without waiting, are written as above;
// a text that goes out at once goes out even after ctx's end.
Error WriteAll(const Context& ctx, int fd, std::span<const std::string_view> pieces, std::string_view what);
Error WriteAll(const Context& ctx, int fd, std::string_view bytes, std::string_view what);

}  // namespace nevrik::cli

#endif  // NEVRIK_CLI_LINE_H_
