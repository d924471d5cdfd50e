#include <glib.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "internal/webrtc/io_internal.hpp"
#include "internal/webrtc/sctp_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

constexpr uint32_t kPpidDcep = 50, kPpidString = 51, kPpidBinary = 53, kPpidStringEmpty = 56, kPpidBinaryEmpty = 57;
constexpr uint8_t kDcepOpen = 0x03, kDcepAck = 0x02;
// usrsctp's timers advance by a tick of ours: every 20 ms while packets
// move (retransmission, delayed acknowledgement and window timers need it),
// once a second when every association has been quiet for a while (only
// the 30 s heartbeat is then due), so that an idle data channel costs no
// wake-ups per packet of the audio beside it.
constexpr guint kBusyTickMs = 20, kIdleTickMs = 1000;
constexpr gint64 kBusyForUs = 5 * G_USEC_PER_SEC;

// Loop-confined: the live associations and the timer tick that drives
// usrsctp's timers while any exists.
std::set<SctpAssociation*>& Live() {
  static auto* s = new std::set<SctpAssociation*>();
  return *s;
}
GSource* tick = nullptr;
bool tickBusy = false;
gint64 lastTick = 0;
gint64 lastActivity = 0;

gboolean Tick(gpointer);

void ArmTick(bool busy) {
  if (tick != nullptr) {
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  tickBusy = busy;
  tick = g_timeout_source_new(busy ? kBusyTickMs : kIdleTickMs);
  g_source_set_callback(tick, Tick, nullptr, nullptr);
  g_source_attach(tick, IoLoop::Get().Context());
}

// A packet in or out: usrsctp's short timers may be running.
void Activity() {
  lastActivity = g_get_monotonic_time();
  if (!tickBusy && !Live().empty()) ArmTick(true);
}

int ConnOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  auto* a = static_cast<SctpAssociation*>(addr);
  if (Live().count(a) == 0) return 0;
  Activity();
  a->Output(buf, len);
  return 0;
}

int ReceiveCb(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo info, int flags,
              void* ulp) {
  auto* a = static_cast<SctpAssociation*>(ulp);
  int r = 1;
  if (data != nullptr) {
    if (Live().count(a) != 0) r = a->OnReceive(data, len, info.rcv_sid, ntohl(info.rcv_ppid), flags);
    free(data);
  }
  return r;
}

gboolean Tick(gpointer) {
  gint64 now = g_get_monotonic_time();
  usrsctp_handle_timers(static_cast<uint32_t>((now - lastTick) / 1000));
  lastTick = now;
  if (tickBusy && now - lastActivity > kBusyForUs) {
    ArmTick(false);  // replaces this source
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void InitOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  usrsctp_init_nothreads(0, ConnOutput, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
}

}  // namespace

base::Result<std::unique_ptr<SctpAssociation>> SctpAssociation::New(SendFunc send, uint16_t localPort,
                                                                    uint16_t remotePort, Sink sink) {
  InitOnce();
  std::unique_ptr<SctpAssociation> a(new SctpAssociation(std::move(send), std::move(sink)));
  Live().insert(a.get());
  usrsctp_register_address(a.get());
  a->sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, ReceiveCb, nullptr, 0, a.get());
  if (a->sock_ == nullptr) return base::New("sctp: socket failed");
  usrsctp_set_non_blocking(a->sock_, 1);
  linger lg{1, 0};
  usrsctp_setsockopt(a->sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  int on = 1;
  usrsctp_setsockopt(a->sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
  usrsctp_setsockopt(a->sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(a->sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(a->sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort);
  local.sconn_addr = a.get();
  if (usrsctp_bind(a->sock_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    return base::New(std::string("sctp: bind failed: ") + std::strerror(errno));
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort);
  if (usrsctp_connect(a->sock_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) < 0 && errno != EINPROGRESS) {
    return base::New(std::string("sctp: connect failed: ") + std::strerror(errno));
  }
  if (tick == nullptr) lastTick = g_get_monotonic_time();
  Activity();
  return a;
}

SctpAssociation::~SctpAssociation() {
  if (sock_ != nullptr) usrsctp_close(sock_);
  usrsctp_deregister_address(this);
  Live().erase(this);
  if (Live().empty() && tick != nullptr) {
    g_source_destroy(tick);
    g_source_unref(tick);
    tick = nullptr;
    tickBusy = false;
  }
}

void SctpAssociation::Input(const uint8_t* data, size_t len) {
  Activity();
  usrsctp_conninput(this, data, len, 0);
}

void SctpAssociation::Output(const void* data, size_t len) {
  if (send_) send_(static_cast<const uint8_t*>(data), len);
}

base::Result<void> SctpAssociation::Send(uint16_t stream, uint32_t ppid, const void* data, size_t len) {
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_flags = SCTP_EOR;
  info.snd_ppid = htonl(ppid);
  if (usrsctp_sendv(sock_, data, len, nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0) < 0) {
    return base::New(std::string("sctp: send failed: ") + std::strerror(errno));
  }
  return {};
}

base::Result<void> SctpAssociation::OpenChannel(uint16_t stream, const std::string& label) {
  std::string open(12, '\0');
  open[0] = static_cast<char>(kDcepOpen);
  open[8] = static_cast<char>(label.size() >> 8);
  open[9] = static_cast<char>(label.size());
  open += label;
  labels_[stream] = label;
  return Send(stream, kPpidDcep, open.data(), open.size());
}

base::Result<void> SctpAssociation::SendText(uint16_t stream, const std::string& text) {
  if (text.empty()) return Send(stream, kPpidStringEmpty, "\0", 1);
  return Send(stream, kPpidString, text.data(), text.size());
}

int SctpAssociation::OnReceive(const void* data, size_t len, uint16_t stream, uint32_t ppid, int flags) {
  if (flags & MSG_NOTIFICATION) return 1;
  const auto* d = static_cast<const uint8_t*>(data);
  if (ppid == kPpidDcep) {
    if (len >= 12 && d[0] == kDcepOpen) {
      size_t labelLen = (size_t{d[8]} << 8) | d[9];
      std::string label(reinterpret_cast<const char*>(d) + 12, std::min(labelLen, len - 12));
      labels_[stream] = label;
      uint8_t ack = kDcepAck;
      (void)Send(stream, kPpidDcep, &ack, 1);
      if (sink_.OnChannel) sink_.OnChannel(label);
      if (sink_.OnOpen) sink_.OnOpen(label);
    }
    return 1;
  }
  auto it = labels_.find(stream);
  if (it == labels_.end()) return 1;  // no channel was opened on that stream
  if (ppid == kPpidString || ppid == kPpidBinary) {
    if (sink_.OnMessage) sink_.OnMessage(it->second, std::string(reinterpret_cast<const char*>(d), len));
  } else if (ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty) {
    if (sink_.OnMessage) sink_.OnMessage(it->second, "");
  }
  return 1;
}

}  // namespace calvox::webrtc::internal
