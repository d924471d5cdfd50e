#pragma once
// For the stack's tests: a kamailio registrar on a free loopback port, a
// stack on the loopback interface, a fake call with real status callbacks,
// raw UDP exchanges and small waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/sip/call/sdp.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/types/testing_mocks.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/base/testing_net.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/braxo/testing_peer.hpp"

extern char** environ;

namespace calvox::sip::stack::testing {

using ::base::LogCapture;
using braxo::FreeUdpPort;
using braxo::Sipp;

inline std::string TestData(const std::string& name) { return std::string(STACK_TESTDATA_DIR) + "/" + name; }

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

using base::AdvanceUntil;
using base::Eventually;
using base::ManualClock;
using base::RunWhileAdvancing;

using base::ProcessThreads;

// A kamailio registrar and proxy, stopped by its pid. The default one has
// users alice, bob and carol with password "secret" (anyUser lets every user
// in with "secret"); another configuration is a template whose "@PORT@" is
// the listening port and whose other keys of vars are replaced by their values.
// defines are the configuration's preprocessor defines ("NAME" or
// "NAME=value"), given on kamailio's command line.
class Kamailio {
 public:
  explicit Kamailio(bool anyUser = false, std::vector<std::string> defines = {})
      : Kamailio(TestData("kamailio.cfg.in"), {{"@USERS_ANY@", anyUser ? "1" : "0"}}, std::move(defines)) {}
  Kamailio(const std::string& templatePath, const std::map<std::string, std::string>& vars,
           std::vector<std::string> defines = {})
      : defines_(std::move(defines)) {
    // A free port can be taken by a test running beside this one before
    // kamailio binds it: kamailio then exits, and another port is tried.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      stop();
      port_ = FreeUdpPort();
      std::string cfg = ReplaceAll(ReadText(templatePath), "@PORT@", std::to_string(port_));
      for (const auto& [from, to] : vars) cfg = ReplaceAll(cfg, from, to);
      ready_ = start(dir_.Write("kamailio.cfg", cfg));
    }
  }
  ~Kamailio() { stop(); }
  bool Running() const { return ready_ && pid_ > 0 && Sipp::udpBound(port_); }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_.path(); }

 private:
  // Starts kamailio on path; true once it has bound its socket (its log
  // says so), false when it exits first or does not bind within 10 s.
  bool start(const std::string& path) {
    std::string log = dir_.File("kamailio.log");
    std::vector<std::string> args = {"kamailio", "-f", path, "-DD", "-E", "-Y", dir_.path()};
    for (const auto& d : defines_) {
      args.push_back("-A");
      args.push_back(d);
    }
    pid_ = base::SpawnLogged("/usr/sbin/kamailio", std::move(args), log, true);
    for (int i = 0; i < 1000 && pid_ > 0; i++) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (ReadText(log).find("SO_RCVBUF is finally") != std::string::npos && Sipp::udpBound(port_)) return true;
      usleep(10000);
    }
    return false;
  }
  // Stops the group by its id; kamailio may otherwise wait a minute for a
  // child that does not end.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  base::TempDir dir_;  // its configuration and log
  std::vector<std::string> defines_;
};

// A SIP port range of n ports that no other test of this run uses.
inline std::pair<int64_t, int64_t> SipRange(int64_t n = 20) {
  auto [lo, hi] = base::ReservePortRange(static_cast<int>(n), 20000, 28999);
  return {lo, hi};
}

struct StackOptions {
  std::string user = "alice";
  std::string host = "127.0.0.1";  // the PBX's host: an IP or a name
  std::string password = "secret";
  int64_t pbxPort = 0;
  int64_t expires = 60;
  std::string type;
  // Left empty, NewTestStack reserves a range of its own: a default taken
  // here would reserve one for every copy made, and a test making hundreds
  // would run through every block and give back ranges still in use.
  std::pair<int64_t, int64_t> sipRange{};
  std::shared_ptr<types::SipFactory> factory;       // the stack's own when null
  std::shared_ptr<types::NetworkProvider> network;  // loopback with sipRange when null
  int64_t reservedPort = 0;                         // SipStackConfig::SipPort
};

// A stack on the loopback interface towards host:pbxPort.
inline std::shared_ptr<Stack> NewTestStack(const StackOptions& o, const base::Logger& log) {
  auto cfg = std::make_shared<types::SipConfig>();
  cfg->UserName = o.user;
  cfg->UserHash = utils::MakeUserHash(o.user);
  cfg->Host = o.host;
  cfg->Port = o.pbxPort;
  cfg->Password = o.password;
  cfg->Expires = o.expires;
  cfg->Type = o.type;
  types::SipStackConfig sc;
  sc.Log = log;
  sc.SipConfig = cfg;
  const auto range = o.sipRange.first != 0 ? o.sipRange : SipRange();
  sc.Network =
      o.network ? o.network : std::make_shared<utils::NetworkProvider>("lo", 30000, 30999, range.first, range.second);
  sc.SipFactory = o.factory ? o.factory : NewFactory(log);
  sc.SipPort = o.reservedPort;
  return std::make_shared<Stack>(sc);
}

// Starts the stack; a failure says Start's error.
inline ::testing::AssertionResult Started(Stack& stack) {
  auto r = stack.Start(base::Context::Background(), {});
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the stack did not start: " << r.error().Message();
}

// A UDP socket of a provider whose sockets are not the runtime's (no
// NativeSocket): what it does, the socket underneath does.
class ForeignConn : public types::UDPConnection {
 public:
  explicit ForeignConn(std::shared_ptr<types::UDPConnection> c) : c_(std::move(c)) {}
  base::Result<void> Close() override { return c_->Close(); }
  types::NetAddr LocalAddr() override { return c_->LocalAddr(); }
  base::Result<types::UDPReadResult> ReadFrom(char* b, size_t n) override { return c_->ReadFrom(b, n); }
  base::Result<types::UDPReadResult> ReadFromUDP(char* b, size_t n) override { return c_->ReadFromUDP(b, n); }
  base::Result<void> SetDeadline(base::TimePoint t) override { return c_->SetDeadline(t); }
  base::Result<void> SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Result<void> SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  base::Result<size_t> WriteTo(const char* d, size_t n, const types::NetAddr& a) override {
    return c_->WriteTo(d, n, a);
  }
  base::Result<size_t> WriteToUDP(const char* d, size_t n, const types::UDPAddr& a) override {
    return c_->WriteToUDP(d, n, a);
  }

 private:
  std::shared_ptr<types::UDPConnection> c_;
};

// The loopback provider of NewTestStack that counts the sockets bound.
class CountingNetwork : public utils::NetworkProvider {
 public:
  explicit CountingNetwork(std::pair<int64_t, int64_t> sipRange)
      : utils::NetworkProvider("lo", 30000, 30999, sipRange.first, sipRange.second) {}
  base::Result<std::shared_ptr<types::UDPConnection>> ListenUDP(const std::string& network,
                                                                const types::UDPAddr& laddr) override {
    binds_.fetch_add(1);
    return utils::NetworkProvider::ListenUDP(network, laddr);
  }
  int Binds() const { return binds_.load(); }

 private:
  std::atomic<int> binds_{0};
};

// Sends one datagram to 127.0.0.1:port and gives the first answer (or "");
// its own socket is on 127.0.0.1, or on another loopback address (a stranger).
class RawPeer {
 public:
  explicit RawPeer(base::IpAddr ip = base::IpAddr::V4Loopback()) {
    base::HostAddr a;
    a.ip = ip;
    auto s = base::UdpSocket::Listen("udp4", a);
    if (s.ok()) sock_ = *s;
  }
  ~RawPeer() {
    if (sock_) (void)sock_->Close();
  }
  int Port() const { return sock_ ? sock_->LocalAddr().port : 0; }
  void Send(int port, const std::string& text) {
    base::HostAddr to;
    to.ip = base::IpAddr::V4Loopback();
    to.port = port;
    (void)sock_->WriteTo(text.data(), text.size(), to);
  }
  // The next datagram within timeout, or "".
  std::string Receive(base::Duration timeout = std::chrono::seconds(5)) {
    sock_->SetReadDeadline(base::Clock::now() + timeout);
    std::string buf(65535, '\0');
    auto r = sock_->ReadFrom(buf.data(), buf.size());
    if (!r.ok()) return "";
    buf.resize(r->n);
    return buf;
  }
  // The first final (or, with provisional, any) answer's status line.
  std::string Exchange(int port, const std::string& text, bool skipProvisional = true) {
    Send(port, text);
    for (;;) {
      std::string got = Receive();
      if (got.empty()) return "";
      std::string line = got.substr(0, got.find("\r\n"));
      if (skipProvisional && line.size() > 8 && line[8] == '1') continue;
      last_ = got;
      return line;
    }
  }
  const std::string& Last() const { return last_; }

 private:
  std::shared_ptr<base::UdpSocket> sock_;
  std::string last_;
};

// A call with real status callbacks and optional streams, for the registry
// and the handlers.
class FakeCall : public types::SipCall, public std::enable_shared_from_this<FakeCall> {
 public:
  FakeCall(std::string id, types::CallDirection dir, std::string sessionId = "")
      : id_(std::move(id)), dir_(dir), session_(std::make_shared<::testing::NiceMock<types::MockSipSession>>()) {
    ON_CALL(*session_, GetId()).WillByDefault(::testing::Return(sessionId.empty() ? id_ : sessionId));
  }
  void SetStreams(int64_t rtpPort, int64_t rtcpPort) {
    auto rtp = std::make_shared<::testing::NiceMock<types::MockRtpStream>>();
    ON_CALL(*rtp, GetLocalPort()).WillByDefault(::testing::Return(rtpPort));
    auto rtcp = std::make_shared<::testing::NiceMock<types::MockRtcpStream>>();
    ON_CALL(*rtcp, GetLocalPort()).WillByDefault(::testing::Return(rtcpPort));
    std::lock_guard<std::mutex> lk(mu_);
    rtp_ = rtp;
    rtcp_ = rtcp;
  }
  // The result of the next hang-ups.
  void FailHangup(base::Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    hangupErr_ = std::move(e);
  }
  int Hangups() {
    std::lock_guard<std::mutex> lk(mu_);
    return hangups_;
  }

  base::Result<void> Answer(const base::Context&) override {
    SetStatus(types::SipCallStatusActive);
    return {};
  }
  // An answer of the call's own on its ports; the offers are kept.
  base::Result<std::string> AnswerOffer(const base::Context&, const std::string& offer) override {
    std::lock_guard<std::mutex> lk(mu_);
    offers_.push_back(offer);
    return sdp_.Generate("127.0.0.1", static_cast<int>(rtp_->GetLocalPort()), static_cast<int>(rtcp_->GetLocalPort()),
                         "sendrecv", "PCMA");
  }
  std::vector<std::string> Offers() {
    std::lock_guard<std::mutex> lk(mu_);
    return offers_;
  }
  base::Result<void> Cancel(const base::Context&) override {
    SetStatus(types::SipCallStatusCanceled);
    return {};
  }
  base::Result<void> Dial(const base::Context&) override { return {}; }
  types::Codec GetCodec() override { return ""; }
  types::CallDirection GetDirection() override { return dir_; }
  std::string GetFailedReason() override { return ""; }
  std::string GetID() override { return id_; }
  std::shared_ptr<types::RtcpStream> GetRtcpStream() override {
    std::lock_guard<std::mutex> lk(mu_);
    return rtcp_;
  }
  std::shared_ptr<types::RtpStream> GetRtpStream() override {
    std::lock_guard<std::mutex> lk(mu_);
    return rtp_;
  }
  std::shared_ptr<types::SipSession> GetSession() override { return session_; }
  types::SipCallStatus GetStatus() override {
    std::lock_guard<std::mutex> lk(mu_);
    return status_;
  }
  std::string GetStatusString() override { return types::StatusString(GetStatus()); }
  base::Result<void> Hangup(const base::Context& ctx) override { return HangupWithReason(ctx, ""); }
  base::Result<void> HangupWithReason(const base::Context&, const std::string&) override {
    base::Error e;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++hangups_;
      e = hangupErr_;
    }
    if (!e.ok()) return e;
    SetStatus(types::SipCallStatusEnded);
    return {};
  }
  base::Result<void> Hold(const base::Context&) override { return {}; }
  void On(types::SipCallStatus status, types::CallCallback cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    byStatus_[status].push_back(std::move(cb));
  }
  void OnStateChange(types::CallCallback cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    general_.push_back(std::move(cb));
  }
  base::Result<void> ReinviteWithCodec(const base::Context&, const types::NegotiatedCodecParams&) override {
    return {};
  }
  base::Result<void> Resume(const base::Context&) override { return {}; }
  base::Result<void> SendDTMF(const base::Context&, const std::string&, const std::string&) override { return {}; }
  void SetStatus(types::SipCallStatus status) override {
    std::vector<types::CallCallback> cbs;
    {
      std::lock_guard<std::mutex> lk(mu_);
      status_ = status;
      cbs = byStatus_[status];
      cbs.insert(cbs.end(), general_.begin(), general_.end());
    }
    auto self = shared_from_this();
    for (auto& cb : cbs) cb(self);
  }
  base::Result<void> Transfer(const base::Context&, const braxo::sip::Uri&) override { return {}; }

 private:
  std::mutex mu_;
  std::string id_;
  types::CallDirection dir_;
  std::shared_ptr<::testing::NiceMock<types::MockSipSession>> session_;
  std::shared_ptr<types::RtpStream> rtp_;
  std::shared_ptr<types::RtcpStream> rtcp_;
  types::SipCallStatus status_ = types::SipCallStatusIdle;
  std::map<types::SipCallStatus, std::vector<types::CallCallback>> byStatus_;
  std::vector<types::CallCallback> general_;
  base::Error hangupErr_;
  int hangups_ = 0;
  std::vector<std::string> offers_;
  call::SDPGenerator sdp_{"fake"};
};

// The requests of one method that a sipp message log shows sipp receiving,
// each with its arrival time.
struct SippRequest {
  double at = 0;  // seconds since the epoch
  std::string text;
  std::string Header(const std::string& name) const {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
        size_t v = line.find_first_not_of(' ', name.size() + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
    }
    return "";
  }
};

inline std::vector<SippRequest> SippReceived(const std::string& messagesLog, const std::string& method) {
  std::vector<SippRequest> out;
  std::ifstream f(messagesLog);
  std::string line;
  double at = 0;
  bool inMsg = false;
  SippRequest cur;
  auto flush = [&] {
    if (inMsg && cur.text.rfind(method + " ", 0) == 0) out.push_back(cur);
    inMsg = false;
    cur = SippRequest();
  };
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("----------------------------------------------- ", 0) == 0) {
      flush();
      // "----------------------------------------------- 2026-12-16  09:40:01.123456"
      std::tm tm{};
      double frac = 0;
      std::string ts = line.substr(48);
      int y, mo, d, h, mi;
      double s;
      if (sscanf(ts.c_str(), "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s) == 6) {
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        frac = s;
        at = static_cast<double>(timegm(&tm)) + frac;
      }
      continue;
    }
    if (line.find("message received [") != std::string::npos) {
      inMsg = true;
      cur.at = at;
      continue;
    }
    if (inMsg) {
      if (cur.text.empty() && line.empty()) continue;
      cur.text += line + "\r\n";
    }
  }
  flush();
  return out;
}

// A suite whose tests share one kamailio as their PBX, each starting its own
// stack on it. A test is skipped when kamailio did not start.
class KamailioSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pbx_ = new Kamailio(); }
  static void TearDownTestSuite() {
    delete pbx_;
    pbx_ = nullptr;
  }
  void SetUp() override {
    if (!pbx_->Running()) GTEST_SKIP() << "kamailio did not start";
  }
  void TearDown() override {
    if (stack) stack->Stop(base::Context::Background());
  }
  // Options of a stack whose PBX is the suite's kamailio.
  static StackOptions Options() {
    StackOptions o;
    o.sipRange = SipRange();
    o.pbxPort = pbx_->Port();
    return o;
  }
  // Makes stack on o and starts it; before, when set, sees it first.
  // A range that some process outside the test run holds gets one more try
  // on a fresh range; what held the first is said either way.
  void StartStack(const StackOptions& o, const std::function<void(Stack&)>& before = {}) {
    StackOptions opts = o;
    base::Result<void> r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      stack = NewTestStack(opts, logs.Logger());
      if (before) before(*stack);
      r = stack->Start(base::Context::Background(), {});
      if (r.ok() || r.error().Message().rfind("no available port in SIP range", 0) != 0) break;
      std::cerr << r.error().Message() << "; bound there: " << boundUdpPorts(opts.sipRange) << std::endl;
      opts.sipRange = SipRange(opts.sipRange.second - opts.sipRange.first + 1);
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    port = static_cast<int>(stack->GetPort());
  }
  // The UDP ports of range that some socket of this machine holds, on any
  // address ("local address:port" in /proc/net/udp and udp6).
  static std::string boundUdpPorts(std::pair<int64_t, int64_t> range) {
    std::string out;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);  // the heading
      while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        long p = std::strtol(local.c_str() + colon + 1, nullptr, 16);
        if (p >= range.first && p <= range.second) out += local + " ";
      }
    }
    return out.empty() ? "none" : out;
  }

  static inline Kamailio* pbx_ = nullptr;
  LogCapture logs;
  std::shared_ptr<Stack> stack;
  int port = 0;
};

}  // namespace calvox::sip::stack::testing
