/*
 * Builds immutable, shared error nodes and searches the chains they form. Each constructor or
 * wording function composes the text once and stores it in a new node with its sentinel, causes or
 * typed record, so the accessors only hand out views of that node. No error is the null node,
 * which the accessors answer with empty or null results. Both Is overloads pass a small context
 * and a captureless lambda to VisitChain, which walks the causes until the lambda returns true.
 */
#include "base/error.h"

namespace nevrik {

struct Error::Node {
  std::string text;
  const Sentinel* sentinel = nullptr;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorValue> value;
};

std::vector<Error> ErrorValue::Causes() const { return {}; }

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{std::string(sentinel.text), &sentinel, {}, {}})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, {}}));
}

const std::string& Error::message() const { return node_ ? node_->text : EmptyText(); }

// The span points into the node, so it is valid only while some Error still holds that node.
std::span<const Error> Error::causes() const {
  if (!node_) return {};
  return node_->causes;
}

const Sentinel* Error::sentinel() const { return node_ ? node_->sentinel : nullptr; }

const ErrorValue* Error::value() const { return node_ ? node_->value.get() : nullptr; }

Error WithWords(const Sentinel& sentinel, std::string_view words) {
  std::string text(sentinel.text);
  text += ": ";
  text += words;
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), &sentinel, {}, {}}));
}

// The new node has no sentinel of its own: base is kept as its cause, and Is reaches base and its
// sentinel by walking down.
Error WithWords(const Error& base, std::string_view words) {
  std::string text = base.message();
  text += ": ";
  text += words;
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), nullptr, {base}, {}}));
}

Error Wrap(std::string_view words, const Error& cause) {
  if (cause.ok()) return {};
  std::string text(words);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), nullptr, {cause}, {}}));
}

Error WrapAll(std::string_view words, std::vector<Error> causes) {
  // Dropping the empty entries first keeps the separators right: no error, "a" and "b" under "w"
  // give "w: a; b".
  std::erase_if(causes, [](const Error& e) { return e.ok(); });
  std::string text(words);
  for (size_t i = 0; i < causes.size(); ++i) {
    text += i == 0 ? ": " : "; ";
    text += causes[i].message();
  }
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), nullptr, std::move(causes), {}}));
}

Error Join(std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return e.ok(); });
  if (causes.empty()) return {};
  std::string text;
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i) text += '\n';
    text += causes[i].message();
  }
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), nullptr, std::move(causes), {}}));
}

// Unlike Wrap, this gives an error even when cause is no error; VisitChain skips such an empty
// cause.
Error Reworded(std::string_view text, const Error& cause) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::string(text), nullptr, {cause}, {}}));
}

Error MakeErrorFrom(std::shared_ptr<const ErrorValue> value) {
  if (!value) return {};
  // Message() and Causes() are read here, before value is moved into the node, and not again by
  // the accessors.
  std::string text = value->Message();
  std::vector<Error> causes = value->Causes();
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), nullptr, std::move(causes), std::move(value)}));
}

namespace detail {
// Depth-first, the error itself before its causes, as Go's errors.Is.
void VisitChain(const Error& err, const void* ctx, bool (*visit)(const Error&, const void*)) {
  std::vector<Error> stack{err};
  while (!stack.empty()) {
    Error e = stack.back();
    stack.pop_back();
    if (e.ok()) continue;
    if (visit(e, ctx)) return;
    auto causes = e.causes();
    // Pushed in reverse so that the first cause is popped first: for causes a and b, everything
    // under a is visited before b.
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(*it);
  }
}
}  // namespace detail

bool Is(const Error& err, const Sentinel& target) {
  bool found = false;
  struct Ctx {
    const Sentinel* target;
    bool* found;
  } ctx{&target, &found};
  detail::VisitChain(err, &ctx, [](const Error& e, const void* c) {
    const auto* x = static_cast<const Ctx*>(c);
    if (e.sentinel() == x->target) *x->found = true;
    return *x->found;
  });
  return found;
}

bool Is(const Error& err, const Error& target) {
  // The walk skips empty errors and could never match one, so no error as the target is answered
  // here: it matches only no error.
  if (target.ok()) return err.ok();
  bool found = false;
  struct Ctx {
    const Error* target;
    bool* found;
  } ctx{&target, &found};
  detail::VisitChain(err, &ctx, [](const Error& e, const void* c) {
    const auto* x = static_cast<const Ctx*>(c);
    if (e == *x->target) *x->found = true;
    return *x->found;
  });
  return found;
}

}  // namespace nevrik
