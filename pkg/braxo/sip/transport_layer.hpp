#pragma once
// The transport layer: owns one transport of each kind (held through the
// Transport operation set), serves listening sockets, hands every parsed
// message to its handlers and finds (for a request, creates) the connection
// a message leaves on.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/poller.hpp"
#include "pkg/base/tls.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/resolver.hpp"
#include "pkg/braxo/sip/transport.hpp"

namespace braxo::sip {

class Parser;
class TLSListener;
class TransportLayer;

// Client TLS settings of the TLS and WSS transports for dialling (absent:
// the system's roots, see tlsEmptyConf).
using TLSConfig = base::TlsConfig;

using TransportLayerOption = std::function<void(TransportLayer&)>;

// "UDP" -> "udp", "TCP" -> "tcp", "TLS" -> "tls", "WS" -> "ws", "WSS" ->
// "wss"; anything else ASCII-lowered.
std::string NetworkToLower(std::string_view network);

class TransportLayer : public std::enable_shared_from_this<TransportLayer> {
 public:
  // Use NewTransportLayer.
  TransportLayer(DNSResolverPtr dnsResolver, std::shared_ptr<Parser> sipparser,
                 std::shared_ptr<const TLSConfig> tlsConfig);

  // Appends h to the handlers (before any socket is served).
  void OnMessage(MessageHandler h);

  // Record the port, then run the transport's serve loop on the calling task.
  // onReady runs once the socket is in the UDP pool (see transportUDP::Serve).
  base::Result<void> ServeUDP(const std::shared_ptr<base::UdpSocket>& c,
                              const std::function<void()>& onReady = nullptr);
  // Records the port, then serves the socket on the poller without a thread
  // (see transportUDP::ServeOnPoller); the socket is in the UDP pool when
  // this returns. Stop the returned handle before the socket closes.
  base::Result<std::unique_ptr<base::PollWatch>> ServeUDPOnPoller(
      const std::shared_ptr<base::UdpSocket>& c, std::function<void(const base::Error&)> onEnd = nullptr);
  base::Result<void> ServeTCP(const std::shared_ptr<base::TcpListener>& c);
  base::Result<void> ServeTLS(const std::shared_ptr<TLSListener>& c);
  base::Result<void> ServeWS(const std::shared_ptr<base::TcpListener>& c);
  base::Result<void> ServeWSS(const std::shared_ptr<TLSListener>& c);

  // The first port recorded for the network (ASCII case ignored), 0 when none.
  int GetListenPort(std::string_view network);
  std::vector<int> ListenPorts(std::string_view network);
  // Records port under network unless the network already has one.
  void addListenPort(const std::string& network, int port);

  base::Result<void> WriteMsg(Message& msg);
  base::Result<void> WriteMsgTo(Message& msg, const std::string& addr, const std::string& network);

  // The connection a request leaves on (found or created); may rewrite the
  // request's destination and complete its top Via. The caller holds one
  // reference on the connection.
  base::Result<ConnectionPtr> ClientRequestConnection(const base::Context& ctx, Request& req);
  // An existing connection (never created); the caller holds one reference.
  base::Result<ConnectionPtr> GetConnection(std::string_view network, const std::string& addr);

  base::Result<void> Close();

  // Replaces the layer's logger (with caller "TransportLayer" added); for options.
  void SetLogger(const base::Logger& l);
  const base::Logger& Logger() const { return log_; }

  TransportPtr GetTransport(std::string_view network);

  // Whether a request without a usable local address may reuse a connection
  // found under its remote address.
  bool ConnectionReuse = true;
  // Whether name resolution tries SRV before address records.
  bool DNSPreferSRV = false;

 private:
  friend std::shared_ptr<TransportLayer> NewTransportLayer(DNSResolverPtr, std::shared_ptr<Parser>,
                                                           std::shared_ptr<const TLSConfig>,
                                                           const std::vector<TransportLayerOption>&);
  void build();
  // Records the listener's port under network, then runs Serve of the
  // network's transport (of type T) on the calling task.
  template <class T, class L, class... Extra>
  base::Result<void> serveListener(const std::string& network, const std::shared_ptr<L>& l, const Extra&... extra);
  void handleMessage(const MessagePtr& msg);
  MessageHandler handler();
  base::Result<ConnectionPtr> getConnection(const std::string& network, const std::string& addr);
  base::Result<void> overrideSentBy(const ConnectionPtr& c, ViaHeader& via);
  base::Result<void> resolveAddr(const base::Context& ctx, const std::string& network, const std::string& host,
                                 Addr& raddr);
  base::Result<void> resolveAddrIP(const base::Context& ctx, const std::string& host, Addr& raddr);
  base::Result<void> resolveAddrSRV(const base::Context& ctx, const std::string& network, const std::string& host,
                                    Addr& raddr);

  // The transport of a lower-case network; the ones other than UDP are made
  // on first use (a softphone serves UDP only: the others would cost every
  // user agent their pools and loggers). Null for an unknown network, and,
  // unless make, for one not made yet.
  TransportPtr transport(std::string_view network, bool make);
  TransportPtr newTransport(std::string_view network);

  TransportPtr udp_;  // made by build, fixed after it
  base::Mutex transportsMu_;
  // By lower-case network: all five keys from build on, null until made.
  std::map<std::string, TransportPtr, std::less<>> transports_ GUARDED_BY(transportsMu_);
  base::Mutex listenPortsMu_;
  std::map<std::string, std::vector<int>, std::less<>> listenPorts_ GUARDED_BY(listenPortsMu_);
  DNSResolverPtr dnsResolver_;
  std::shared_ptr<Parser> parser_;
  std::shared_ptr<const TLSConfig> tlsConfig_;
  std::vector<MessageHandler> handlers_;
  base::Logger log_;
};

using TransportLayerPtr = std::shared_ptr<TransportLayer>;

// Builds the layer with its five transports ("udp", "tcp", "tls", "ws",
// "wss"); options run before the transports are made.
std::shared_ptr<TransportLayer> NewTransportLayer(DNSResolverPtr dnsResolver, std::shared_ptr<Parser> sipparser,
                                                  std::shared_ptr<const TLSConfig> tlsConfig = nullptr,
                                                  const std::vector<TransportLayerOption>& options = {});

}  // namespace braxo::sip
