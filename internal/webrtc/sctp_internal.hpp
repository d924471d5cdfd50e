#pragma once
// The data channel's SCTP association (usrsctp over the DTLS association)
// with just enough of DCEP (RFC 8832) for the browser to open channels: an
// OPEN is answered with an ACK on its stream, and every message is handed to
// the sink with its channel's label. Nothing else is sent.
//
// usrsctp runs without threads of its own. An association belongs to the
// media loop it was made on (its connection's): every method is called
// there, and the packets it sends go out there, those of usrsctp's timers
// too (they tick on the first loop). The stack is one for the process,
// behind one lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/media/loop.hpp"
#include "pkg/base/error.hpp"

struct socket;

namespace calvox::webrtc::internal {

class SctpAssociation {
 public:
  struct Sink {
    std::function<void(const std::string& label)> OnChannel;
    std::function<void(const std::string& label)> OnOpen;
    std::function<void(const std::string& label, const std::string& message)> OnMessage;
  };
  // send: one SCTP packet to the peer (through DTLS).
  using SendFunc = std::function<void(const uint8_t* data, size_t len)>;

  static base::Result<std::unique_ptr<SctpAssociation>> New(SendFunc send, uint16_t localPort, uint16_t remotePort,
                                                            Sink sink);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // One SCTP packet from the peer (DTLS application data).
  void Input(const uint8_t* data, size_t len);
  // The opener's side of DCEP (used by tests as the browser).
  base::Result<void> OpenChannel(uint16_t stream, const std::string& label);
  base::Result<void> SendText(uint16_t stream, const std::string& text);

  // For usrsctp's callbacks, under the stack's lock.
  int OnReceive(const void* data, size_t len, uint16_t stream, uint32_t ppid, int flags);
  void Output(const void* data, size_t len);

 private:
  SctpAssociation(SendFunc send, Sink sink)
      : send_(std::move(send)), sink_(std::move(sink)), home_(media::Loop::Current()) {}
  base::Result<void> Send(uint16_t stream, uint32_t ppid, const void* data, size_t len);
  // Under the stack's lock.
  base::Result<void> open(uint16_t localPort, uint16_t remotePort);
  base::Result<void> sendLocked(uint16_t stream, uint32_t ppid, const void* data, size_t len);
  void closeLocked();

  const SendFunc send_;
  const Sink sink_;
  media::Loop* const home_;  // where it was made; null off every loop
  // Cleared on home_ when the association goes: a packet of usrsctp's
  // timers posted there is not sent after.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Under the stack's lock.
  struct socket* sock_ = nullptr;
  std::map<uint16_t, std::string> labels_;
  bool closed_ = false;
};

}  // namespace calvox::webrtc::internal
