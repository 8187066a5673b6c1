// Records: C++ structs read and written by a table of their JSON members.
//
// A record lists its members once, in the order in which they are written:
//
//   struct MessageInfo {
//     std::string ID;
//     uint64_t Size = 0;
//     static constexpr auto JSONFields() {
//       return json::Fields(json::Member("id", &MessageInfo::ID),
//                           json::Member("size", &MessageInfo::Size));
//     }
//   };
//
// Reading (Unmarshal) matches members by exact name (others are ignored);
// each C++ type reads by its Codec:
//
//   std::string, bool          a JSON string / boolean; null leaves it empty
//   uint64_t, int64_t          the integer rule: digits only, below 2^53; null is 0
//   Bytes                      the byte-field rule (bytes.h); null is absent
//   RawValue                   any value, its bytes kept exactly as received
//   std::vector<T>             an array of T; null is empty
//   std::optional<T>           T, or absent (also for null); absent is never written
//   std::map<std::string, T>   an object of T by name; written in key order
//   a record                   an object of its members; null leaves it empty
//
// A record may define `Error TypeCheck() const`, which Unmarshal runs after
// decoding (on the record it fills, not on records nested in it) and whose
// error it returns unchanged.  Other types join by
// specialising json::Codec<T> (StringCodec serves types held as a text).
//
// Writing (Marshal, Writer::Write) gives the members in table order; a member
// marked kOmitEmpty is left out when empty.
#ifndef NEVRIK_JSON_RECORD_H_
#define NEVRIK_JSON_RECORD_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "json/bytes.h"
#include "json/errors.h"
#include "json/reader.h"
#include "json/writer.h"

namespace nevrik::json {

// The depth and the object that the strict reader asks of every text.
inline constexpr int kMaxDepth = 32;

// Flags of a member.
inline constexpr unsigned kOmitEmpty = 1;

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> Member(std::string_view name, M R::*member, unsigned flags = 0) {
  return {name, member, flags};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

template <class T>
concept Record = requires { T::JSONFields(); };

template <class T>
concept TypeChecked = requires(const T& t) {
  { t.TypeCheck() } -> std::same_as<Error>;
};

// One JSON value kept as its exact bytes.
struct RawValue {
  std::string bytes;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

// The integer rule: a number written as decimal digits only (no sign,
// fraction or exponent) below 2^53, or null (0).
bool integer(Value v, uint64_t* out);

// Codecs report failures by class: ErrMemberType, ErrIntegerMember or
// ErrByteField.

template <>
struct Codec<std::string> {
  static Error Read(Value v, std::string* out);
  static void Write(Writer& w, const std::string& s) { w.String(s); }
  static bool Empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
  static Error Read(Value v, bool* out);
  static void Write(Writer& w, bool b) { w.Bool(b); }
  static bool Empty(bool b) { return !b; }
};

template <>
struct Codec<uint64_t> {
  static Error Read(Value v, uint64_t* out);
  static void Write(Writer& w, uint64_t n) { w.Uint(n); }
  static bool Empty(uint64_t n) { return n == 0; }
};

template <>
struct Codec<int64_t> {
  static Error Read(Value v, int64_t* out);
  static void Write(Writer& w, int64_t n) { w.Int(n); }
  static bool Empty(int64_t n) { return n == 0; }
};

template <>
struct Codec<Bytes> {
  static Error Read(Value v, Bytes* out);
  static void Write(Writer& w, const Bytes& b);
  static bool Empty(const Bytes& b) { return b.empty(); }
};

template <>
struct Codec<RawValue> {
  static Error Read(Value v, RawValue* out);
  static void Write(Writer& w, const RawValue& r) { w.Raw(r.bytes.empty() ? std::string_view("null") : r.bytes); }
  static bool Empty(const RawValue& r) { return r.bytes.empty(); }
};

// For a type held as a text: T(std::string) and `const std::string& str() const`.
template <class T>
struct StringCodec {
  static Error Read(Value v, T* out) {
    std::string s;
    if (Error e = Codec<std::string>::Read(v, &s); !e.ok()) return e;
    *out = T(std::move(s));
    return {};
  }
  static void Write(Writer& w, const T& t) { w.String(t.str()); }
  static bool Empty(const T& t) { return t.str().empty(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Error Read(Value v, std::vector<T>* out) {
    out->clear();
    if (v.is_null()) return {};
    if (v.kind() != Kind::kArray) return ErrMemberType;
    size_t count = 0;
    for (auto it = v.elements().begin(), end = v.elements().end(); it != end; ++it) ++count;
    out->reserve(count);
    for (Value e : v.elements()) {
      T item{};
      if (Error err = Codec<T>::Read(e, &item); !err.ok()) return err;
      out->push_back(std::move(item));
    }
    return {};
  }
  static void Write(Writer& w, const std::vector<T>& list) {
    w.BeginArray();
    for (const T& item : list) Codec<T>::Write(w, item);
    w.EndArray();
  }
  static bool Empty(const std::vector<T>& list) { return list.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Error Read(Value v, std::optional<T>* out) {
    if (v.is_null()) {
      out->reset();
      return {};
    }
    T item{};
    if (Error err = Codec<T>::Read(v, &item); !err.ok()) return err;
    *out = std::move(item);
    return {};
  }
  static void Write(Writer& w, const std::optional<T>& o) {
    if (o)
      Codec<T>::Write(w, *o);
    else
      w.Null();
  }
  static bool Empty(const std::optional<T>& o) { return !o.has_value(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Error Read(Value v, std::map<std::string, T>* out) {
    out->clear();
    if (v.is_null()) return {};
    if (v.kind() != Kind::kObject) return ErrMemberType;
    for (const Value::Member& m : v.members()) {
      T item{};
      if (Error err = Codec<T>::Read(m.value, &item); !err.ok()) return err;
      out->emplace(m.name.text(), std::move(item));
    }
    return {};
  }
  static void Write(Writer& w, const std::map<std::string, T>& map) {
    w.BeginObject();
    for (const auto& [key, item] : map) {
      w.Key(key);
      Codec<T>::Write(w, item);
    }
    w.EndObject();
  }
  static bool Empty(const std::map<std::string, T>& map) { return map.empty(); }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

namespace detail {

// Decodes an object's members into record r; on failure, *failed (when
// given) is the name of the member in which it lies.
template <Record R>
Error ReadMembers(Value v, R* r, std::string* failed) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::kObject) return ErrMemberType;
  std::string scratch;
  for (const Value::Member& m : v.members()) {
    std::string_view name = m.name.text(&scratch);
    Error err;
    std::apply(
        [&](const auto&... field) {
          // The first field of that name reads the value; the rest are skipped.
          (void)((field.name == name ? (err = Codec<std::remove_cvref_t<decltype(r->*field.member)>>::Read(
                                            m.value, &(r->*field.member)),
                                        true)
                                     : false) ||
                 ...);
        },
        R::JSONFields());
    if (!err.ok()) {
      if (failed) *failed = std::string(name);
      return err;
    }
  }
  return {};
}

template <Record R>
void WriteMembers(Writer& w, const R& r) {
  w.BeginObject();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& value = r.*f.member;
          using M = std::remove_cvref_t<decltype(value)>;
          if constexpr (kIsOptional<M>) {
            if (!value) return;
          }
          if ((f.flags & kOmitEmpty) && Codec<M>::Empty(value)) return;
          w.Key(f.name);
          Codec<M>::Write(w, value);
        };
        (one(field), ...);
      },
      R::JSONFields());
  w.EndObject();
}

const Sentinel& ClassOf(const Error& err);

}  // namespace detail

template <Record R>
struct Codec<R> {
  static Error Read(Value v, R* out) { return detail::ReadMembers(v, out, nullptr); }
  static void Write(Writer& w, const R& r) { detail::WriteMembers(w, r); }
  static bool Empty(const R&) { return false; }
};

// Decodes one value of a parsed document into out, with the reader's error
// chain: ErrNotJSONText, the class, and (for a record) the member error
// naming the top-level member in which the failure lies.  No type check.
template <class T>
Error Decode(Value v, T* out) {
  if constexpr (Record<T>) {
    std::string failed;
    Error err = detail::ReadMembers(v, out, &failed);
    if (err.ok()) return {};
    if (v.kind() == Kind::kObject) return decodeError(detail::ClassOf(err), failed);
    return decodeError(detail::ClassOf(err));
  } else {
    Error err = Codec<T>::Read(v, out);
    return !err.ok() ? decodeError(detail::ClassOf(err)) : Error();
  }
}

// The strict reader: the text rules (an object, at most kMaxDepth deep),
// then the record by its members, then the record's type check.  After a
// failure the record's content is unspecified.
template <Record R>
Error Unmarshal(std::string_view data, R* record) {
  Document doc;
  if (TextFault f = Document::Parse(data, true, kMaxDepth, &doc)) return WithWords(ErrNotJSONText, f.Words());
  if (Error err = Decode(doc.root(), record); !err.ok()) return err;
  if constexpr (TypeChecked<R>) return record->TypeCheck();
  return {};
}

// Compact JSON of a value in a style.
template <class T>
std::string Marshal(const T& v, Style style = Style::kRecord) {
  Writer w(style);
  w.Write(v);
  return w.Take();
}

// The members of one object, written in the order given.
//
//   ObjectWriter obj(w);
//   obj.Member("type", "status").Member("count", n);   // closed by End() or at scope end
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& w) : w_(&w) { w.BeginObject(); }
  ~ObjectWriter() { End(); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes name and value; an absent optional leaves the member out.
  template <class T>
  ObjectWriter& Member(std::string_view name, const T& v) {
    if constexpr (kIsOptional<T>) {
      if (!v) return *this;
    }
    w_->Key(name);
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::string>) {
      w_->String(std::string_view(v));
    } else {
      w_->Write(v);
    }
    return *this;
  }
  // A member whose value is JSON already, spliced as it is.
  ObjectWriter& RawMember(std::string_view name, std::string_view json) {
    w_->Key(name);
    w_->Raw(json);
    return *this;
  }
  void End() {
    if (w_) w_->EndObject();
    w_ = nullptr;
  }

 private:
  Writer* w_;
};

}  // namespace nevrik::json

#endif  // NEVRIK_JSON_RECORD_H_
