#pragma once
// Package-private access to the transport layer's transports, for the
// package's tests and benchmarks.
#include "pkg/braxo/sip/transport_connection_pool.hpp"
#include "pkg/braxo/sip/transport_layer.hpp"

namespace braxo::sip::internal {

// The connection pool of l's UDP transport: a served socket is in it from
// its ready notice until its read loop ends.
ConnectionPool& UDPPool(TransportLayer& l);

}  // namespace braxo::sip::internal
