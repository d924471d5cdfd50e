#include <glib.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "internal/media/loop.hpp"
#include "internal/webrtc/sctp_internal.hpp"
#include "pkg/base/mutex.hpp"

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

// usrsctp is one stack for the process while the associations live on
// their connections' loops: one lock serialises every call into it, and
// what it calls back (the output, a message) runs under that lock on the
// calling thread. Its timers tick on the first loop.
struct Stack {
  base::Mutex mu;
  std::set<SctpAssociation*> live GUARDED_BY(mu);
  bool busy GUARDED_BY(mu) = false;  // the rate the tick should have
  gint64 lastTick GUARDED_BY(mu) = 0;
  gint64 lastActivity GUARDED_BY(mu) = 0;
  // The first loop's: the tick's source and the rate it was made with.
  GSource* tick = nullptr;
  bool tickBusy = false;
};
Stack& stack() {
  static auto* s = new Stack();
  return *s;
}

gboolean Tick(gpointer);

// On the first loop: the tick as the stack wants it (none without an
// association). A tick's own source may be replaced from its callback.
void ArmTick() {
  Stack& st = stack();
  bool want, busy;
  {
    base::MutexLock lock(st.mu);
    want = !st.live.empty();
    busy = st.busy;
  }
  if (st.tick != nullptr && (!want || busy != st.tickBusy)) {
    g_source_destroy(st.tick);
    g_source_unref(st.tick);
    st.tick = nullptr;
  }
  if (!want || st.tick != nullptr) return;
  st.tickBusy = busy;
  st.tick = g_timeout_source_new(busy ? kBusyTickMs : kIdleTickMs);
  g_source_set_callback(st.tick, Tick, nullptr, nullptr);
  g_source_attach(st.tick, media::Loop::Get().Context());
}

void Rearm() {
  auto& first = media::Loop::Get();
  if (first.OnLoop()) {
    ArmTick();
  } else {
    first.Post(&ArmTick);
  }
}

// A packet in or out: usrsctp's short timers may be running. Under the
// lock; true when the tick must go to the busy rate.
bool Activity(Stack& st) REQUIRES(st.mu) {
  st.lastActivity = g_get_monotonic_time();
  if (st.busy || st.live.empty()) return false;
  st.busy = true;
  return true;
}

// Runs fn, a call into usrsctp for a packet in or out, under the lock, and
// raises the tick's rate after it where needed.
void Active(const std::function<void()>& fn) {
  Stack& st = stack();
  bool rearm;
  {
    base::MutexLock lock(st.mu);
    rearm = Activity(st);
    fn();
  }
  if (rearm) Rearm();
}

int ConnOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  // Under the lock: usrsctp calls it from inside a call of ours.
  Stack& st = stack();
  st.mu.AssertHeld();
  auto* a = static_cast<SctpAssociation*>(addr);
  if (st.live.count(a) == 0) return 0;
  // The rate was raised by the call that is sending, or this is a timer's.
  st.lastActivity = g_get_monotonic_time();
  a->Output(buf, len);
  return 0;
}

int ReceiveCb(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo info, int flags,
              void* ulp) {
  Stack& st = stack();
  st.mu.AssertHeld();
  auto* a = static_cast<SctpAssociation*>(ulp);
  int r = 1;
  if (data != nullptr) {
    if (st.live.count(a) != 0) r = a->OnReceive(data, len, info.rcv_sid, ntohl(info.rcv_ppid), flags);
    free(data);
  }
  return r;
}

gboolean Tick(gpointer) {
  Stack& st = stack();
  bool rearm = false;
  {
    base::MutexLock lock(st.mu);
    gint64 now = g_get_monotonic_time();
    usrsctp_handle_timers(static_cast<uint32_t>((now - st.lastTick) / 1000));
    st.lastTick = now;
    if (st.busy && now - st.lastActivity > kBusyForUs) {
      st.busy = false;
      rearm = true;
    }
    if (st.live.empty()) rearm = true;
  }
  if (!rearm) return G_SOURCE_CONTINUE;
  GSource* self = st.tick;
  ArmTick();  // replaces or drops this source
  return st.tick == self ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Under the stack's lock.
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
  std::unique_ptr<SctpAssociation> a(new SctpAssociation(std::move(send), std::move(sink)));
  Stack& st = stack();
  bool rearm = false;
  {
    base::MutexLock lock(st.mu);
    InitOnce();
    const bool first = st.live.empty();
    st.live.insert(a.get());
    if (first) {
      st.lastTick = g_get_monotonic_time();
      rearm = true;
    }
    if (auto err = a->open(localPort, remotePort); !err.ok()) {
      // Closed and let go under the lock; the tick drops itself.
      a->closeLocked();
      return err.error();
    }
    rearm = Activity(st) || rearm;
  }
  if (rearm) Rearm();
  return a;
}

base::Result<void> SctpAssociation::open(uint16_t localPort, uint16_t remotePort) {
  usrsctp_register_address(this);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, ReceiveCb, nullptr, 0, this);
  if (sock_ == nullptr) return base::New("sctp: socket failed");
  usrsctp_set_non_blocking(sock_, 1);
  linger lg{1, 0};
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  int on = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort);
  local.sconn_addr = this;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    return base::New(std::string("sctp: bind failed: ") + std::strerror(errno));
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) < 0 && errno != EINPROGRESS) {
    return base::New(std::string("sctp: connect failed: ") + std::strerror(errno));
  }
  return {};
}

void SctpAssociation::closeLocked() {
  if (closed_) return;
  closed_ = true;
  if (sock_ != nullptr) usrsctp_close(sock_);
  sock_ = nullptr;
  usrsctp_deregister_address(this);
  Stack& st = stack();
  st.mu.AssertHeld();
  st.live.erase(this);
}

SctpAssociation::~SctpAssociation() {
  Stack& st = stack();
  bool last;
  {
    base::MutexLock lock(st.mu);
    closeLocked();
    last = st.live.empty();
  }
  *alive_ = false;
  if (last) Rearm();
}

void SctpAssociation::Input(const uint8_t* data, size_t len) {
  Active([&] { usrsctp_conninput(this, data, len, 0); });
}

void SctpAssociation::Output(const void* data, size_t len) {
  if (!send_) return;
  // A timer's packet, on the first loop, goes to the connection's own.
  if (home_ == nullptr || home_->OnLoop()) {
    send_(static_cast<const uint8_t*>(data), len);
    return;
  }
  const auto* d = static_cast<const uint8_t*>(data);
  home_->Post([this, alive = alive_, packet = std::vector<uint8_t>(d, d + len)] {
    // Let go on this same loop: alive is read where it is cleared.
    if (*alive) send_(packet.data(), packet.size());
  });
}

base::Result<void> SctpAssociation::Send(uint16_t stream, uint32_t ppid, const void* data, size_t len) {
  base::Result<void> r;
  Active([&] { r = sendLocked(stream, ppid, data, len); });
  return r;
}

base::Result<void> SctpAssociation::sendLocked(uint16_t stream, uint32_t ppid, const void* data, size_t len) {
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
      (void)sendLocked(stream, kPpidDcep, &ack, 1);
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
