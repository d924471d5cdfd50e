#include "pkg/base/error.hpp"

namespace base {

namespace {
const std::string& emptyString() {
  static const std::string s;
  return s;
}
}  // namespace

const std::string& Error::Message() const { return node_ ? node_->message : emptyString(); }

std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  return node_->causes;
}

Error Error::Make(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
                  const std::type_info* type) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->payload = std::move(payload);
  n->payload_type = type;
  return Error(std::move(n));
}

Error New(std::string message) { return Error::Make(std::move(message), {}, nullptr, nullptr); }

Error WithCause(std::string message, Error cause) {
  std::vector<Error> causes;
  if (!cause.ok()) causes.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(causes), nullptr, nullptr);
}

Error Wrap(std::string_view text, Error cause) {
  if (cause.ok()) return New(std::string(text));
  std::string msg;
  msg.reserve(text.size() + 2 + cause.Message().size());
  msg.append(text).append(": ").append(cause.Message());
  return WithCause(std::move(msg), std::move(cause));
}

Error Join(Error a, Error b) {
  if (a.ok()) return b;
  if (b.ok()) return a;
  std::string msg = a.Message() + "\n" + b.Message();
  std::vector<Error> causes{std::move(a), std::move(b)};
  return Error::Make(std::move(msg), std::move(causes), nullptr, nullptr);
}

bool Is(const Error& err, const Error& target) {
  if (!err.node_ || !target.node_) return err.node_ == target.node_;
  if (err.node_ == target.node_) return true;
  for (const auto& c : err.node_->causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error& e = *new Error(New("EOF"));
  return e;
}

void Fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace base
