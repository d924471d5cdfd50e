#pragma once
// Forward declarations and the plain words every contract shares.
//
// Part of the service's contracts (internal/types/types.hpp gathers them all).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/sip_fwd.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/time.hpp"

namespace calvox::types {

class Bucket;
class NATSClient;
class Router;
class NetworkProvider;
class UDPConnection;
class Manager;
class CalVox;
class SipStack;
class SipCall;
class SipSession;
class SipFactory;
class WebRtc;
class RtpStream;
class RtcpStream;
class MediaRouter;
class MediaStats;
class ErrorInjector;
class PacketCapture;

// A UDP address: IP and port.
using UDPAddr = base::HostAddr;
// A network address (any endpoint with a text form); all ours are IP and port.
using NetAddr = base::HostAddr;
// A key-value table as text (bucket contents and snapshots).
using TextMap = std::map<std::string, std::string>;

}  // namespace calvox::types
