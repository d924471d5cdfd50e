#pragma once
// Error values and results.
//
// An Error is a shared, immutable value; the empty Error means success.
// Sentinels are compared by identity (never by text); Wrap keeps its cause
// inspectable, Join matches either side, and As finds a typed payload
// anywhere in the chain.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;

  // True for the empty Error (no failure). There is no conversion to bool:
  // an error is always tested with ok(), like the Result that carries it.
  bool ok() const { return node_ == nullptr; }

  // The full text: for a wrap "text: cause", for a join "a\nb"; empty for success.
  const std::string& Message() const;
  std::string String() const { return Message(); }

  // Identity comparison: the same error value (sentinels compare this way).
  bool operator==(const Error& other) const { return node_ == other.node_; }
  bool operator!=(const Error& other) const { return node_ != other.node_; }

  // The direct causes (one for a wrap, two for a join, none for a leaf).
  std::vector<Error> Unwrap() const;

  // This error's own payload when it is of type t (not searching causes).
  const void* PayloadIf(const std::type_info& t) const {
    return node_ && node_->payload_type && *node_->payload_type == t ? node_->payload.get() : nullptr;
  }
  const std::vector<Error>* Causes() const { return node_ ? &node_->causes : nullptr; }

  static Error Make(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
                    const std::type_info* type);

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Node> node_;
};

// A new error with its own identity. Sentinels are made once and never
// destroyed (tasks and timers may still compare against them while the
// process exits), e.g.
//   const base::Error& ErrFoo() { static const base::Error& e = *new base::Error(base::New("foo")); return e; }
Error New(std::string message);
inline Error Sentinel(std::string message) { return New(std::move(message)); }

// "text: <cause>", keeping the cause for Is/As. An empty cause gives New(text).
Error Wrap(std::string_view text, Error cause);

// An error whose whole text is given, keeping cause for Is/As (for formats where
// the cause is printed somewhere other than at the end, or not at all).
Error WithCause(std::string message, Error cause);

// Joins two errors: the text is "a\nb", Is matches either. An empty side gives the other.
Error Join(Error a, Error b);

// True when target is err or anywhere among its causes (through wraps and joins).
bool Is(const Error& err, const Error& target);

// An error carrying a typed payload (found again with As<T>).
template <class T>
Error WithPayload(std::string message, T payload, Error cause = Error()) {
  std::vector<Error> causes;
  if (!cause.ok()) causes.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(causes), std::make_shared<const T>(std::move(payload)),
                     &typeid(T));
}

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (err.ok()) return nullptr;
  if (const void* p = err.PayloadIf(typeid(T))) return static_cast<const T*>(p);
  for (const auto& c : *err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// The platform's end-of-data error ("EOF").
const Error& ErrEOF();

[[noreturn]] void Fatal(std::string_view what);

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (err_.ok()) Fatal("Result built from an empty error");
  }
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& other) const& {
    return ok() ? *value_ : T(std::forward<U>(other));
  }

  // The error; empty when a value is held.
  const Error& error() const { return err_; }

 private:
  void check() const {
    if (!value_) Fatal("Result::value() on error: " + err_.Message());
  }
  std::optional<T> value_;
  Error err_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit; an empty error is success

  bool ok() const { return err_.ok(); }
  void value() const {
    if (!err_.ok()) Fatal("Result<void>::value() on error: " + err_.Message());
  }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

inline Result<void> Ok() { return {}; }

}  // namespace base
