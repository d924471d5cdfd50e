#include "pkg/base/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "pkg/base/mutex.hpp"
#include "pkg/base/strings.hpp"

namespace base {

std::string LevelString(Level l) {
  auto v = static_cast<int>(l);
  auto named = [](const char* base, int delta) {
    if (delta == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, delta);
  };
  if (v < static_cast<int>(Level::Info)) return named("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return named("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return named("WARN", v - static_cast<int>(Level::Warn));
  return named("ERROR", v - static_cast<int>(Level::Error));
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::String:
      return str_;
    case Kind::Int64:
      return std::to_string(i_);
    case Kind::Uint64:
      return std::to_string(u_);
    case Kind::Float64:
      return fmt::format("{}", f_);
    case Kind::Bool:
      return u_ ? "true" : "false";
    case Kind::Duration:
      return FormatDuration(Duration(i_));
    case Kind::Time: {
      auto t = Time();
      return FormatLocalDateTime(t);
    }
    case Kind::Error:
      return !err_.ok() ? err_.Message() : "<nil>";
    case Kind::List: {
      std::string out = "[";
      for (const auto& v : List()) {
        if (out.size() > 1) out += ' ';
        out += v.String();
      }
      return out + "]";
    }
  }
  return "";
}

const std::vector<Value>& Value::List() const {
  static const std::vector<Value>& none = *new std::vector<Value>();
  return list_ ? *list_ : none;
}

void Logger::emit(const Context* ctx, Level l, const LogMsg& msg, std::vector<Attr> attrs) const {
  Record r;
  r.time = WallClock::now();
  r.level = l;
  r.message.assign(msg.text);
  r.source = msg.loc;
  r.attrs = std::move(attrs);
  h_->Handle(ctx, r);
}

namespace {

class PlainHandler : public Handler {
 public:
  PlainHandler(Level min, std::FILE* out, std::vector<Attr> fixed) : min_(min), out_(out), fixed_(std::move(fixed)) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Context*, const Record& r) override {
    std::string line = FormatLocalDateTime(r.time);
    line += ' ';
    line += LevelString(r.level);
    line += ' ';
    line += r.message;
    auto add = [&](const Attr& a) {
      line += ' ';
      line += a.key;
      line += '=';
      std::string v = a.value.String();
      bool quote = v.empty();
      for (char c : v) {
        if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) quote = true;
      }
      line += quote ? Quote(v) : v;
    };
    for (const auto& a : fixed_) add(a);
    for (const auto& a : r.attrs) add(a);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override {
    auto all = fixed_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<PlainHandler>(min_, out_, std::move(all));
  }

 private:
  Level min_;
  std::FILE* out_;
  std::vector<Attr> fixed_;
};

class DiscardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Context*, const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>&) const override {
    return std::make_shared<DiscardHandler>();
  }
};

struct DefaultSlot {
  base::Mutex mu;
  std::shared_ptr<Handler> h GUARDED_BY(mu) = NewPlainHandler();
};

DefaultSlot& slot() {
  static DefaultSlot* s = new DefaultSlot();
  return *s;
}

}  // namespace

std::shared_ptr<Handler> NewPlainHandler(Level min, std::FILE* out) {
  return std::make_shared<PlainHandler>(min, out, std::vector<Attr>{});
}

std::shared_ptr<Handler> NewDiscardHandler() { return std::make_shared<DiscardHandler>(); }

Logger::Logger() : h_(Default().h_) {}

Logger Default() {
  auto& s = slot();
  base::MutexLock lk(s.mu);
  return Logger(s.h);
}

void SetDefault(const Logger& l) {
  auto& s = slot();
  base::MutexLock lk(s.mu);
  s.h = l.GetHandler() ? l.GetHandler() : NewDiscardHandler();
}

}  // namespace base
