// Error values: the one failure model of the whole program.
//
// An Error is either "no error" (the default) or an immutable node with the
// program's words, shared by copies.  Kinds are tested through the chain of
// causes, never by text:
//
//   inline constexpr Sentinel ErrBadAddress{"an address is ..."};
//   Error e = Error(ErrBadAddress);                 // the bare sentinel
//   Error w = WithWords(ErrNotIdentityDocument, "it is ...");
//                                                   // "not an identity document: it is ..."
//   Error c = Wrap("reading the state", cause);     // "reading the state: <cause>"
//   Is(c, ErrBadAddress); As<ApiError>(c);
//
// A Sentinel's identity is its address, so declare each one once, as an
// inline constexpr object in a header.  Errors that are made once and tested
// by identity (rather than by a sentinel) compare with Is(err, target).
//
// Typed errors carry a record: derive from ErrorValue and make them with
// MakeError<T>(...); As<T>(err) finds the first such record in the chain.
#ifndef NEVRIK_BASE_ERROR_H_
#define NEVRIK_BASE_ERROR_H_

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nevrik {

// A sentinel's identity is its address: it is never copied or moved, so a
// copy can never pass for (or fail to pass for) the original.
struct Sentinel {
  constexpr explicit Sentinel(std::string_view t) : text(t) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string_view text;
};

class Error;

// The record of a typed error.  Message() is its whole text; Causes() are
// the errors it wraps, which Is and As search after the record itself.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  virtual std::vector<Error> Causes() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  // The sentinel itself, unwrapped: its text and its identity.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A new error with its own identity and no cause (Go's errors.New).
  static Error New(std::string text);

  bool ok() const { return node_ == nullptr; }

  // The whole text; empty for no error.
  const std::string& message() const;

  // The direct causes, in order (a joined error has several).
  std::span<const Error> causes() const;

  // The sentinel this node is, or stands for; null when none.
  const Sentinel* sentinel() const;
  const ErrorValue* value() const;

  // Identity of the node: copies of one error compare equal.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error WithWords(const Sentinel&, std::string_view);
  friend Error WithWords(const Error&, std::string_view);
  friend Error Wrap(std::string_view, const Error&);
  friend Error WrapAll(std::string_view, std::vector<Error>);
  friend Error Join(std::vector<Error>);
  friend Error Reworded(std::string_view, const Error&);
  friend Error MakeErrorFrom(std::shared_ptr<const ErrorValue>);

  std::shared_ptr<const Node> node_;
};

// The sentinel's text, ": " and the words; tests as the sentinel.
Error WithWords(const Sentinel& sentinel, std::string_view words);
// The same over an error made once (tested by identity): "text: words".
Error WithWords(const Error& base, std::string_view words);
// "words: cause"; the cause stays reachable.  Wrap of no error is no error.
Error Wrap(std::string_view words, const Error& cause);
// "words: c1; c2" (or "words" with no causes): several causes joined under one word.
Error WrapAll(std::string_view words, std::vector<Error> causes);
// The causes' texts joined by newlines, as Go's errors.Join; no error for none.
Error Join(std::vector<Error> causes);
// An error whose text is exactly text and whose one cause is cause: the user
// reads the words, callers still find the cause's kind.
Error Reworded(std::string_view text, const Error& cause);

Error MakeErrorFrom(std::shared_ptr<const ErrorValue> value);
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return MakeErrorFrom(std::make_shared<const T>(std::forward<Args>(args)...));
}

// True when err or any error in its chain is the sentinel.
bool Is(const Error& err, const Sentinel& target);
// True when err or any error in its chain is the same node as target.
bool Is(const Error& err, const Error& target);

// The first typed record of type T in the chain, or null.
namespace detail {
void VisitChain(const Error& err, const void* ctx, bool (*visit)(const Error&, const void*));
}
template <class T>
const T* As(const Error& err) {
  struct Found {
    const T* hit = nullptr;
  } found;
  detail::VisitChain(err, &found, [](const Error& e, const void* ctx) {
    auto* f = static_cast<Found*>(const_cast<void*>(ctx));
    if (const auto* v = dynamic_cast<const T*>(e.value())) {
      f->hit = v;
      return true;
    }
    return false;
  });
  return found.hit;
}

}  // namespace nevrik

#endif  // NEVRIK_BASE_ERROR_H_
