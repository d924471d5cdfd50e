#pragma once
// Package-private operations of the server: the request router its
// transaction layer calls and the default handler of unrouted methods.
#include "pkg/braxo/server.hpp"

namespace braxo::internal {

struct ServerHooks {
  // Runs the request middlewares, then the handler of req's method (compared
  // exactly) or the no-route handler, then finishes the transaction
  // (ServerTx::TerminateGracefullyThen) unless the handler kept it. Over UDP after a final response the
  // transaction lingers on its own timers and ends by itself (tx->Done());
  // the calling thread is free at once.
  static void handleRequest(Server& s, const sip::RequestPtr& req, const sip::ServerTxPtr& tx);
  // The default no-route handler: logs and answers 405 Method Not Allowed.
  static void defaultUnhandledHandler(Server& s, const sip::RequestPtr& req, const ServerTxPtr& tx);
};

}  // namespace braxo::internal
