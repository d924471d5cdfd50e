#pragma once
// Package-private operations of the user agent, for the client of the same
// package.
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/braxo/ua.hpp"

namespace braxo::internal {

// Creates and starts a client transaction for req on ua's transaction layer.
base::Result<ClientTxPtr> newClientTransaction(const UserAgent& ua, const base::Context& ctx,
                                               const sip::RequestPtr& req);

}  // namespace braxo::internal
