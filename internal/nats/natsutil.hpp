#pragma once
// Small helpers around the nats.c C API shared by the client and the buckets.
#include <nats/nats.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace calvox::nats {

// The connection as shared by the client and the buckets opened through it;
// the last holder destroys it (never from inside a library callback).
using ConnPtr = std::shared_ptr<natsConnection>;

// Takes ownership of a connected natsConnection.
ConnPtr AdoptConnection(natsConnection* nc);

// The error of a failed library call: the library's last error text of this
// thread without its "(file.c:NNN): " prefix, else the status text. Call it
// right after the failing call.
base::Error NatsError(natsStatus s);

// The servers of a configured URL: one URL or a comma-separated list of
// them ("nats://a:4222, nats://b:4222"), each trimmed of white space; empty
// parts are dropped.
std::vector<std::string> SplitServerURLs(std::string_view url);

// The URL (or comma-separated URL list) with its credentials hidden:
// "nats://user:secret@host" becomes "nats://user:xxxxx@host", and a lone
// token "nats://token@host" becomes "nats://xxxxx@host".
std::string RedactURL(std::string_view url);

}  // namespace calvox::nats
