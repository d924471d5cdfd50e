#pragma once
// The UDP transport: one unconnected socket serves every peer. A served
// (listening) socket is registered in the pool under its local address and
// under every source a datagram arrives from, so responses to a source and
// new requests to that address leave from the same socket. A socket is read
// either by a task of its own (Serve) or on the poller's threads
// (ServeOnPoller), which hold no thread and no buffer per socket; sockets
// the transport opens for sending are read the same way as the sockets it
// serves.
//
// Locks: sendersMu_, for the watches of the sockets opened for sending
// (never held while a callback runs or a watch stops). The connection pool
// and the socket each guard themselves; a read task's sources and buffers
// are its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <unordered_map>
#include <unordered_set>

#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/poller.hpp"
#include "pkg/braxo/sip/transport.hpp"

namespace braxo::sip {

class Parser;

constexpr int UDPMTUSize = 1500;
// The receive buffer asked for a served socket (the system may cap it).
constexpr int UDPServeReadBuffer = 4 << 20;
// Datagrams a read task takes from its socket in one call at most.
constexpr size_t UDPReadBatch = 16;

class UDPConnection final : public CountedConnection {
 public:
  UDPConnection(std::shared_ptr<base::UdpSocket> conn, std::string addr, bool listener, int64_t refcount);

  const std::shared_ptr<base::UdpSocket> PacketConn;
  // The text of the socket's local address.
  const std::string PacketAddr;
  // A socket handed in by a server: the transport never closes it.
  const bool Listener;

  NetAddr LocalAddr() const override;
  base::Result<void> WriteMsg(const Message& msg) override;

  // An unconnected socket has no remote address: its local address.
  NetAddr RemoteAddr() const { return LocalAddr(); }
  base::Result<base::UdpSocket::Packet> ReadFrom(char* buf, size_t len);
  // Reads the datagrams that are there (at least one, waiting for it):
  // base::UdpSocket::ReadMany.
  base::Result<size_t> ReadMany(char* buf, size_t each, size_t count, base::UdpSocket::Packet* out);
  // The datagrams queued now, without waiting: base::UdpSocket::TryReadMany.
  base::Result<size_t> TryReadMany(char* buf, size_t each, size_t count, base::UdpSocket::Packet* out);
  // Sends one datagram. On a poller thread it never waits: a datagram the
  // send buffer has no room for is dropped as the network would drop it
  // (counted, logged now and then) and reported sent, so that the
  // retransmissions of the transaction layer carry on.
  base::Result<size_t> WriteTo(const char* buf, size_t len, const base::HostAddr& to);
  // Datagrams dropped process-wide because a send that may not wait found
  // the send buffer full.
  static uint64_t DroppedSends();

  // A message as WriteMsg sends it: the datagram and where it goes, for a
  // sender that keeps the bytes to send them again (a server transaction's
  // final response) rather than the message.
  struct Datagram {
    std::string data;
    base::HostAddr to;
  };
  // The errors are WriteMsg's for what it checks before sending.
  base::Result<Datagram> Encode(const Message& msg);
  // Sends d with WriteMsg's errors: WriteMsg is Encode and then this.
  base::Result<void> WriteDatagram(const Datagram& d);

 private:
  std::vector<base::Attr> logAttrs(int64_t n, bool hard) const override;
  base::Result<void> closeSocket() override { return PacketConn->Close().error(); }
  bool ownsSocket() const override { return !Listener; }
  base::Result<void> writeDatagram(const char* data, size_t len, const base::HostAddr& to);
  void logReads(const char* buf, size_t each, size_t n, const base::UdpSocket::Packet* out) const;
};

// Serving a socket on the poller: stopping (or dropping) the watch ends the
// serving, returning once no message of it is handled any more, and cleans
// the pool as the end of Serve does.
using UDPServing = std::unique_ptr<base::PollWatch>;

class transportUDP final : public Transport, public std::enable_shared_from_this<transportUDP> {
 public:
  transportUDP(std::shared_ptr<Parser> parser, base::Logger log) : parser_(std::move(parser)), log_(std::move(log)) {}

  base::Result<void> Close() override { return pool_.Clear(); }
  base::Result<ConnectionPtr> CreateConnection(const base::Context& ctx, const Addr& laddr, const Addr& raddr,
                                               MessageHandler handler) override;
  ConnectionPtr GetConnection(const std::string& addr) override { return pool_.Get(addr); }
  std::string Network() const override { return "UDP"; }
  std::string String() const override { return "transport<UDP>"; }

  // Serves a bound socket on the calling task until it is closed. Returns no
  // error after a close, the read error when reading failed otherwise.
  // onReady, when set, runs on the calling task once the socket is in the
  // pool (sends from its address find it from then on), before the first read.
  base::Result<void> Serve(const std::shared_ptr<base::UdpSocket>& conn, MessageHandler handler,
                           const std::function<void()>& onReady = nullptr);
  // Serves a bound socket as Serve does, without a thread: the poller reads
  // what is queued when the socket is readable, and hands each message to
  // handler on the poller's thread, in arrival order (the handler never
  // blocks: see base::Poller). The socket is in the pool when this returns.
  // onEnd, when set, runs once the serving has ended, with Serve's outcome:
  // no error after a close or a Stop, the read error otherwise. From then
  // on the sockets this transport opens for sending are read on the poller too.
  base::Result<UDPServing> ServeOnPoller(const std::shared_ptr<base::UdpSocket>& conn, MessageHandler handler,
                                         std::function<void(const base::Error&)> onEnd = nullptr);
  // The address of a "host:port" text whose host is an IP literal.
  base::Result<base::HostAddr> ResolveAddr(const std::string& addr);

  ConnectionPool& Pool() { return pool_; }

 private:
  // What a reader of one socket keeps: the sources it put in the pool.
  struct readState {
    readState(std::shared_ptr<UDPConnection> c, std::string l, MessageHandler h);
    const std::shared_ptr<UDPConnection> conn;
    const std::string laddr;
    const MessageHandler handler;
    const base::HostAddr local;
    // Accepted sources as a set: a peer that alternates with others is kept once.
    std::unordered_set<std::string> accepted;
    std::string last;
  };
  // Puts a served socket into the pool (Serve's first half).
  std::shared_ptr<UDPConnection> listen(const std::shared_ptr<base::UdpSocket>& sock, const std::string& laddr);
  base::Result<void> readListenerConnection(const std::shared_ptr<UDPConnection>& conn, const std::string& laddr,
                                            const MessageHandler& handler);
  // Hands on the n datagrams read into buf (each apart) in arrival order.
  void handleRead(readState& st, const char* buf, size_t each, const base::UdpSocket::Packet* pkts, size_t n);
  // The end of a reader: log lines, pool entries deleted.
  void endRead(readState& st, const base::Error& err);
  // A poller callback: reads what st's socket has queued; false once reading failed.
  bool readQueued(readState& st, base::Error& err);
  // Watches st's socket; onEnd runs once the watch ended (see ServeOnPoller).
  base::Result<UDPServing> watch(std::shared_ptr<readState> st, std::function<void(const base::Error&)> onEnd);
  // Parses one datagram read from src on a socket bound to local; a request
  // records local as its Laddr, so that requests made from it (the in-dialog
  // requests of a dialog it opens) leave from the socket that heard it.
  void parseAndHandle(std::string_view data, const std::string& src, const base::HostAddr& local,
                      const MessageHandler& handler);

  std::shared_ptr<Parser> parser_;
  ConnectionPool pool_;
  base::Logger log_;
  // Set by the first ServeOnPoller: sockets opened for sending are watched too.
  std::atomic<bool> polled_{false};
  base::Mutex sendersMu_;
  std::unordered_map<const UDPConnection*, UDPServing> senders_ GUARDED_BY(sendersMu_);
};

}  // namespace braxo::sip
