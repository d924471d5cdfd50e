#pragma once
// Package helpers: ASCII case functions (declared with the container),
// default ports and address splitting (declared with Addr), and the short
// message text.
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/transport_addr.hpp"
