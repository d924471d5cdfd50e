#pragma once
// Structured, levelled logging front end: a record is a message plus
// key/value attributes; handlers decide how it is written. A Logger is a
// cheap handle on a handler; With derives a logger with more fixed
// attributes (the original is never changed).
//
//   logger.Info("registered", "expires", 3600, "host", host);
//   logger.With("caller", "Client").Warn("no answer");
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace base {

// The caller's place in the source, captured as a defaulted argument.
struct SourceLocation {
  const char* file = "";
  int line = 0;
  const char* function = "";
  static constexpr SourceLocation Current(const char* f = __builtin_FILE(), int l = __builtin_LINE(),
                                          const char* fn = __builtin_FUNCTION()) {
    return SourceLocation{f, l, fn};
  }
};

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; values between read like "INFO+2".
std::string LevelString(Level l);

class Value {
 public:
  enum class Kind { String, Int64, Uint64, Float64, Bool, Duration, Time, Error, List };

  Value() : kind_(Kind::String) {}
  Value(const char* s) : kind_(Kind::String), str_(s ? s : "") {}         // NOLINT
  Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}       // NOLINT
  Value(std::string_view s) : kind_(Kind::String), str_(s) {}             // NOLINT
  Value(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}                     // NOLINT
  Value(double f) : kind_(Kind::Float64), f_(f) {}                        // NOLINT
  Value(float f) : kind_(Kind::Float64), f_(f) {}                         // NOLINT
  Value(const Error& e) : kind_(Kind::Error), err_(e) {}                  // NOLINT
  Value(WallTime t) : kind_(Kind::Time), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}  // NOLINT
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : kind_(Kind::Duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : kind_(Kind::Int64), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  Value(T v) : kind_(Kind::Uint64), u_(static_cast<uint64_t>(v)) {}  // NOLINT

  // A list of values (ports, codec names): written as "[a b c]" on text
  // lines and exported as an array.
  Value(std::vector<Value> list)  // NOLINT
      : kind_(Kind::List), list_(std::make_shared<const std::vector<Value>>(std::move(list))) {}
  template <class T, std::enable_if_t<!std::is_same_v<T, Value> && std::is_constructible_v<Value, const T&>, int> = 0>
  Value(const std::vector<T>& items)  // NOLINT
      : Value(std::vector<Value>(items.begin(), items.end())) {}

  Kind kind() const { return kind_; }
  // The default text form (%v): strings as they are, durations as Go prints
  // them, errors by message, booleans "true"/"false", lists as "[a b]".
  std::string String() const;
  const std::string& Str() const { return str_; }
  int64_t Int64() const { return i_; }
  uint64_t Uint64() const { return u_; }
  double Float64() const { return f_; }
  bool Bool() const { return u_ != 0; }
  Duration AsDuration() const { return Duration(i_); }
  WallTime Time() const { return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(i_))); }
  const Error& Err() const { return err_; }
  // The elements of a list (empty for any other kind).
  const std::vector<Value>& List() const;

 private:
  Kind kind_;
  std::shared_ptr<const std::vector<Value>> list_;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  Error err_;
};

struct Attr {
  std::string key;
  Value value;
};

template <class V>
Attr A(std::string key, V&& v) {
  return Attr{std::move(key), Value(std::forward<V>(v))};
}

struct Record {
  WallTime time;
  Level level = Level::Info;
  std::string message;
  SourceLocation source;
  std::vector<Attr> attrs;  // the record's own attributes (a handler adds its fixed ones)
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // ctx may be null (a record logged without a context).
  virtual void Handle(const Context* ctx, const Record& r) = 0;
  // A handler that adds attrs to every record, after the ones it has.
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const = 0;
  // A handler that nests the attributes added later under the group name.
  // Handlers that show no groups keep this default: a plain copy.
  virtual std::shared_ptr<Handler> WithGroup(const std::string& name) const {
    (void)name;
    return WithAttrs({});
  }
};

// The message of a log call, capturing the caller's location.
struct LogMsg {
  std::string_view text;
  SourceLocation loc;
  LogMsg(const char* t, SourceLocation l = SourceLocation::Current()) : text(t), loc(l) {}         // NOLINT
  LogMsg(const std::string& t, SourceLocation l = SourceLocation::Current()) : text(t), loc(l) {}  // NOLINT
  LogMsg(std::string_view t, SourceLocation l = SourceLocation::Current()) : text(t), loc(l) {}    // NOLINT
};

namespace detail {
inline void collect(std::vector<Attr>&) {}
template <class First, class... Rest>
void collect(std::vector<Attr>& out, First&& first, Rest&&... rest);
template <class K, class V, class... Rest>
void collectPair(std::vector<Attr>& out, K&& k, V&& v, Rest&&... rest) {
  out.push_back(Attr{std::string(std::forward<K>(k)), Value(std::forward<V>(v))});
  collect(out, std::forward<Rest>(rest)...);
}
template <class First, class... Rest>
void collect(std::vector<Attr>& out, First&& first, Rest&&... rest) {
  if constexpr (std::is_same_v<std::decay_t<First>, Attr>) {
    out.push_back(std::forward<First>(first));
    collect(out, std::forward<Rest>(rest)...);
  } else if constexpr (std::is_same_v<std::decay_t<First>, std::vector<Attr>>) {
    out.insert(out.end(), first.begin(), first.end());
    collect(out, std::forward<Rest>(rest)...);
  } else if constexpr (sizeof...(Rest) == 0) {
    out.push_back(Attr{"!BADKEY", Value(std::forward<First>(first))});
  } else {
    collectPair(out, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
}
}  // namespace detail

template <class... Args>
std::vector<Attr> Attrs(Args&&... args) {
  std::vector<Attr> out;
  out.reserve(sizeof...(Args));
  detail::collect(out, std::forward<Args>(args)...);
  return out;
}

class Logger {
 public:
  // A logger on the process-wide default handler at the time of the call.
  Logger();
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  template <class... Args>
  Logger With(Args&&... args) const {
    if (!h_) return *this;
    return Logger(h_->WithAttrs(Attrs(std::forward<Args>(args)...)));
  }

  Logger WithGroup(const std::string& name) const {
    if (!h_) return *this;
    return Logger(h_->WithGroup(name));
  }

  bool Enabled(Level l) const { return h_ && h_->Enabled(l); }

  template <class... Args>
  void Log(const Context* ctx, Level l, LogMsg msg, Args&&... args) const {
    if (!Enabled(l)) return;
    emit(ctx, l, msg, Attrs(std::forward<Args>(args)...));
  }

  template <class... Args>
  void Debug(LogMsg msg, Args&&... args) const {
    Log(nullptr, Level::Debug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(LogMsg msg, Args&&... args) const {
    Log(nullptr, Level::Info, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(LogMsg msg, Args&&... args) const {
    Log(nullptr, Level::Warn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(LogMsg msg, Args&&... args) const {
    Log(nullptr, Level::Error, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void DebugContext(const Context& ctx, LogMsg msg, Args&&... args) const {
    Log(&ctx, Level::Debug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void InfoContext(const Context& ctx, LogMsg msg, Args&&... args) const {
    Log(&ctx, Level::Info, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void WarnContext(const Context& ctx, LogMsg msg, Args&&... args) const {
    Log(&ctx, Level::Warn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void ErrorContext(const Context& ctx, LogMsg msg, Args&&... args) const {
    Log(&ctx, Level::Error, msg, std::forward<Args>(args)...);
  }

  const std::shared_ptr<Handler>& GetHandler() const { return h_; }

 private:
  void emit(const Context* ctx, Level l, const LogMsg& msg, std::vector<Attr> attrs) const;
  std::shared_ptr<Handler> h_;
};

// The process-wide default logger. Until SetDefault is called it writes
// plain lines to standard error: "2006/01/02 15:04:05 INFO message key=value".
Logger Default();
void SetDefault(const Logger& l);
// Level query on the default logger.
inline bool DefaultEnabled(Level l) { return Default().Enabled(l); }

// A handler that writes "date time LEVEL message key=value ..." lines to a
// FILE (standard error by default), from the given level up.
std::shared_ptr<Handler> NewPlainHandler(Level min = Level::Info, std::FILE* out = stderr);

// A handler that drops everything.
std::shared_ptr<Handler> NewDiscardHandler();

}  // namespace base
