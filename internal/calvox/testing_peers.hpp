#pragma once
// For the softphone's tests with real peers: the stack's loopback helpers,
// among them a kamailio started from a configuration template of this package.
#include "internal/sip/stack/testing_stack.hpp"

namespace calvox::calvox::e2e {

using braxo::FreeUdpPort;
using sip::stack::testing::Eventually;
using sip::stack::testing::Kamailio;
using sip::stack::testing::ReadText;
using sip::stack::testing::ReplaceAll;

}  // namespace calvox::calvox::e2e
