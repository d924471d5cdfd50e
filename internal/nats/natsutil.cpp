#include "internal/nats/natsutil.hpp"

#include <cstring>

#include "pkg/base/strings.hpp"

namespace calvox::nats {

ConnPtr AdoptConnection(natsConnection* nc) {
  return ConnPtr(nc, [](natsConnection* c) {
    if (c) natsConnection_Destroy(c);
  });
}

base::Error NatsError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string msg;
  if (text && *text && last == s) {
    msg = text;
    // "(conn.c:2088): No server available for connection"
    if (!msg.empty() && msg[0] == '(') {
      auto close = msg.find("): ");
      if (close != std::string::npos) msg.erase(0, close + 3);
    }
  }
  if (msg.empty()) msg = natsStatus_GetText(s);
  return base::New(RedactURL(msg));
}

std::vector<std::string> SplitServerURLs(std::string_view url) {
  std::vector<std::string> out;
  for (auto part : base::Split(url, ",")) {
    auto u = base::TrimSpace(part);
    if (!u.empty()) out.emplace_back(u);
  }
  return out;
}

namespace {

// Redacts the user info of one URL-like token ("scheme://userinfo@host...").
std::string redactOne(std::string_view u) {
  auto scheme = u.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto hostEnd = u.find_first_of("/?#", start);
  std::string_view authority =
      u.substr(start, hostEnd == std::string_view::npos ? std::string_view::npos : hostEnd - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string_view userinfo = authority.substr(0, at);
  std::string out(u.substr(0, start));
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out += "xxxxx";
  } else {
    out += userinfo.substr(0, colon);
    out += ":xxxxx";
  }
  out += u.substr(start + at);
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  // Only texts that look like URLs carry user info; scan each "://" occurrence.
  if (url.find("://") == std::string_view::npos) return std::string(url);
  std::string out;
  size_t pos = 0;
  while (pos <= url.size()) {
    auto end = url.find_first_of(", ", pos);
    std::string_view part = url.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    out += part.find("://") == std::string_view::npos ? std::string(part) : redactOne(part);
    if (end == std::string_view::npos) break;
    out += url[end];
    pos = end + 1;
  }
  return out;
}

}  // namespace calvox::nats
