// Calls with real far ends: a baresip that registered at kamailio and
// answers by itself, with audio both ways; and calls through a kamailio that
// records no route, where every request of a dialog after the INVITE goes
// straight to the far end's Contact (sipp answering or calling through it,
// baresip behind it), or with no proxy at all (baresip called at its own
// address).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "pkg/base/testing_net.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT

namespace {

// 8 kHz mono 16-bit PCM: seconds of a 440 Hz tone.
void WriteToneWav(const std::string& path, int seconds) {
  const uint32_t rate = 8000, n = rate * seconds, bytes = n * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (uint32_t i = 0; i < n; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
}

// baresip as bob, answering every call: registered at the registrar on
// registrarPort, or, with 0, registered nowhere and called at its own
// address. Its SIP trace (every message it sends and receives) is in its
// log; its console takes commands ("/hangup") by UDP.
class Baresip {
 public:
  explicit Baresip(int registrarPort) : port_(FreeUdpPort()) {
    // Its TLS listener takes the SIP port's successor.
    do consolePort_ = FreeUdpPort();
    while (consolePort_ == port_ + 1);
    WriteToneWav(dir_.File("tone8k.wav"), 3);
    dir_.Write("config",
               "poll_method epoll\n"
               // Its SDP names the address its media comes from (the
               // service takes media from that address only).
               "net_interface 127.0.0.1\n"
               "sip_listen 127.0.0.1:" +
                   std::to_string(port_) + "\n" + "audio_source aufile," + dir_.File("tone8k.wav") + "\n" +
                   "audio_player aufile," + dir_.File("unused.wav") + "\n" +
                   "audio_alert aufile,/dev/null\n"
                   "audio_srate 8000\n"
                   "audio_channels 1\n"
                   "rtp_ports 31000-31999\n"
                   "snd_path " +
                   dir_.path() + "\n" +
                   "module_path /usr/lib/baresip/modules\n"
                   "module g711.so\n"
                   "module aufile.so\n"
                   "module sndfile.so\n"
                   "module cons.so\n"
                   "cons_listen 127.0.0.1:" +
                   std::to_string(consolePort_) + "\n" +
                   "module_app account.so\n"
                   "module_app menu.so\n");
    dir_.Write("accounts", registrarPort > 0 ? "<sip:bob@127.0.0.1:" + std::to_string(registrarPort) +
                                                   ">;auth_pass=secret;answermode=auto;audio_codecs=PCMA;regint=60\n"
                                             : "<sip:bob@127.0.0.1>;answermode=auto;audio_codecs=PCMA;regint=0\n");
    pid_ = base::SpawnLogged("/usr/bin/baresip", {"baresip", "-s", "-f", dir_.path(), "-t", "60"},
                             dir_.File("baresip.log"));
  }
  ~Baresip() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  // Bytes of audio baresip decoded from what it received.
  int64_t ReceivedAudioBytes() const {
    int64_t best = 0;
    for (const auto& name : Files()) {
      if (name.find("-dec.wav") == std::string::npos) continue;
      struct stat st {};
      if (stat(dir_.File(name).c_str(), &st) == 0) best = std::max<int64_t>(best, st.st_size - 44);
    }
    return best;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::string cmd = "ls " + dir_.path();
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) {
      std::string s(buf);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    if (p) pclose(p);
    return out;
  }
  const std::string& Dir() const { return dir_.path(); }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // One console command, as typed: "/hangup".
  void Console(const std::string& command) const {
    RawPeer peer;
    peer.Send(consolePort_, command + "\n");
  }

  // A message of the SIP trace: "UDP <from> -> <to>", then the message.
  struct Traced {
    std::string from, to;
    SippRequest message;  // its text and headers
    std::string StartLine() const { return message.text.substr(0, message.text.find("\r\n")); }
  };
  // The messages baresip received (or, with sent, sent) so far, in order.
  std::vector<Traced> Trace(bool sent = false) const {
    std::vector<Traced> out;
    std::istringstream in(ReadText(dir_.File("baresip.log")));
    std::string line;
    Traced* cur = nullptr;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      char from[64], to[64];
      if (sscanf(line.c_str(), "UDP %63s -> %63s", from, to) == 2) {
        out.push_back({from, to, {}});
        cur = &out.back();
      } else if (line.find("\x1b[;m") != std::string::npos) {
        cur = nullptr;  // the end of a message
      } else if (cur) {
        cur->message.text += line + "\r\n";
      }
    }
    const std::string self = Address();
    std::erase_if(out, [&](const Traced& t) { return (sent ? t.from : t.to) != self; });
    return out;
  }
  // The requests of method baresip received.
  std::vector<Traced> Received(const std::string& method) const {
    auto all = Trace();
    std::erase_if(all, [&](const Traced& t) { return t.message.text.rfind(method + " ", 0) != 0; });
    return all;
  }
  // Whether baresip sent a response of status to a request of method.
  bool Answered(const std::string& method, int status) const {
    for (const auto& t : Trace(true)) {
      std::string cseq = t.message.Header("CSeq");
      if (t.StartLine().rfind("SIP/2.0 " + std::to_string(status) + " ", 0) == 0 && cseq.size() > method.size() &&
          cseq.compare(cseq.size() - method.size() - 1, std::string::npos, " " + method) == 0)
        return true;
    }
    return false;
  }

 private:
  base::TempDir dir_;  // its configuration, the tone it plays and what it records
  int port_;
  int consolePort_ = 0;
  pid_t pid_ = -1;
};

// The stack's own factory, with every outgoing call placed at the far end's
// address rather than at the registrar's: a far end without a proxy.
class DirectCalls : public Factory {
 public:
  DirectCalls(base::Logger log, int port) : Factory(log), port_(port) {}
  std::shared_ptr<types::SipSession> CreateOutgoingSession(const base::Logger& log, const braxo::DialogUA& dialogUA,
                                                           const braxo::sip::Uri& recipient,
                                                           std::shared_ptr<const types::SipConfig> config) override {
    braxo::sip::Uri direct = recipient.Clone();
    direct.Port = port_;
    return Factory::CreateOutgoingSession(log, dialogUA, direct, std::move(config));
  }

 private:
  int port_;
};

bool HaveBaresip() { return access("/usr/bin/baresip", X_OK) == 0; }

// An answered call to number; a far end that may still be registering is
// dialled again. Null when no call is answered within 30 s.
std::shared_ptr<types::SipCall> DialUntilAnswered(Stack& stack, const std::string& number) {
  std::shared_ptr<types::SipCall> call;
  Eventually(
      [&] {
        auto c = stack.Dial(base::Context::Background(), number);
        if (!c.ok()) return false;
        bool settled = Eventually(
            [&] {
              auto s = (*c)->GetStatus();
              return s == types::SipCallStatusActive || types::IsFinalStatus(s);
            },
            std::chrono::seconds(10));
        if (settled && (*c)->GetStatus() == types::SipCallStatusActive) {
          call = *c;
          return true;
        }
        base::Sleep(std::chrono::milliseconds(300));
        return false;
      },
      std::chrono::seconds(30));
  return call;
}

// The UDP sockets of this process bound to a wildcard address (0.0.0.0 or
// [::]): a softphone sends its SIP only from its own socket, bound to its
// interface's address. A call's media sockets bind every interface and close
// with the call (on the call's own task, so a check waits for them).
int WildcardUdpSockets() {
  std::set<std::string> mine;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {0};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (t.rfind("socket:[", 0) == 0) mine.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  int n = 0;
  for (const auto& e : base::UdpSockets()) {
    if (mine.count(e.inode) && e.hexHost.find_first_not_of('0') == std::string::npos) ++n;
  }
  return n;
}

// A kamailio that records no route: the dialogs' requests go straight to
// the parties' Contacts. uasPort > 0 routes calls to "uas" to that port of
// 127.0.0.<uasHost>.
std::vector<std::string> NoRecordRoute(int uasPort = 0, int uasHost = 1) {
  // One worker: the scenarios expect the 180 before the 200 sent right behind it.
  std::vector<std::string> defines = {"NO_RECORD_ROUTE", "ONE_WORKER"};
  if (uasPort > 0) {
    defines.push_back("UAS_URI=\"sip:127.0.0." + std::to_string(uasHost) + ":" + std::to_string(uasPort) + "\"");
  }
  return defines;
}

// A header of the one request of method that sipp received.
std::string ReceivedHeader(const std::string& sippDir, const std::string& method, const std::string& header) {
  auto got = SippReceived(sippDir + "/messages.log", method);
  EXPECT_EQ(got.size(), 1u) << method;
  return got.empty() ? "" : got[0].Header(header);
}

}  // namespace

TEST(FarEnd, ACallToARegisteredBaresipIsAnsweredAndCarriesAudioBothWays) {
  if (!HaveBaresip()) GTEST_SKIP() << "baresip is not installed";
  Kamailio pbx;
  ASSERT_TRUE(pbx.Running());
  Baresip bob(pbx.Port());
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbx.Port();
  auto stack = NewTestStack(o, logs.Logger());
  ASSERT_TRUE(Started(*stack));

  std::shared_ptr<types::SipCall> call = DialUntilAnswered(*stack, "bob");
  ASSERT_TRUE(call) << ReadText(bob.Dir() + "/baresip.log");
  EXPECT_EQ(stack->GetActiveCall(), call);
  EXPECT_EQ(call->GetCodec(), "PCMA");

  // One second of A-law silence towards bob while reading what bob sends.
  auto rtp = call->GetRtpStream();
  ASSERT_TRUE(rtp);
  int received = 0;
  for (int i = 0; i < 50; ++i) {
    types::RtpPacket p;
    p.Header.PayloadType = 8;
    p.Header.SequenceNumber = static_cast<uint16_t>(i);
    p.Header.Timestamp = static_cast<uint32_t>(i * 160);
    p.Payload.assign(160, 0xD5);
    EXPECT_TRUE(rtp->Write(base::Context::Background(), p).ok());
    auto [rctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
    auto got = rtp->Read(rctx);
    cancel();
    if (got.ok() && got->has_value()) ++received;
  }
  EXPECT_GT(received, 0);
  EXPECT_GT(rtp->GetStats()->PacketsReceived(), 0u);
  EXPECT_GE(rtp->GetStats()->PacketsSent(), 50u);

  EXPECT_TRUE(call->Hangup(base::Context::Background()).ok());
  EXPECT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  stack->Stop(base::Context::Background());
  EXPECT_TRUE(Eventually([&] { return bob.ReceivedAudioBytes() > 0; }, std::chrono::seconds(5)))
      << ReadText(bob.Dir() + "/baresip.log");
}

// A far end behind a proxy that records no route sends its answers to the
// proxy, where the INVITE came from: the 200 of our BYE is dropped there.
// The ACK and the BYE still leave from the softphone's own socket and name
// it, and every hang-up ends the call, so nothing keeps the softphone in a
// call.
TEST(WithoutRecordRoute, DialledCallsSendFromTheSoftphonesSocketAndEndByEitherSidesBye) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  struct Case {
    const char* name;
    const char* scenario;
    bool weHangUp;
  };
  for (const Case& c : {Case{"our BYE, its 200 lost at the proxy", "uas_takes_bye.xml", true},
                        Case{"the far end's BYE through the proxy", "uas_hangs_up.xml", false}}) {
    SCOPED_TRACE(c.name);
    const int uasPort = FreeUdpPort();
    Kamailio pbx(false, NoRecordRoute(uasPort));
    ASSERT_TRUE(pbx.Running()) << ReadText(pbx.Dir() + "/kamailio.log");
    base::TempDir dir;
    Sipp uas({"-sf", TestData(c.scenario)}, uasPort, dir.path());
    LogCapture logs;
    StackOptions o;
    o.pbxPort = pbx.Port();
    auto stack = NewTestStack(o, logs.Logger());
    ASSERT_TRUE(Started(*stack));
    const std::string self = "127.0.0.1:" + std::to_string(stack->GetPort());

    auto call = stack->Dial(base::Context::Background(), "uas");
    ASSERT_TRUE(call.ok()) << call.error().Message();
    ASSERT_TRUE(
        Eventually([&] { return (*call)->GetStatus() == types::SipCallStatusActive; }, std::chrono::seconds(10)))
        << types::StatusString((*call)->GetStatus()) << ReadText(dir.File("errors.log"));
    if (c.weHangUp) {
      // Reported as the missed answer, and the call is over all the same.
      EXPECT_FALSE((*call)->Hangup(base::Context::Background()).ok());
      EXPECT_GE(logs.Count("Failed to close session"), 1u);
    }
    EXPECT_EQ(uas.Wait(), 0) << ReadText(dir.File("errors.log"));
    ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
    EXPECT_EQ((*call)->GetStatus(), types::SipCallStatusEnded);
    EXPECT_EQ(stack->GetActiveCall(), nullptr);

    EXPECT_THAT(ReceivedHeader(dir.path(), "ACK", "Via"), ::testing::StartsWith("SIP/2.0/UDP " + self + ";"));
    if (c.weHangUp) {
      EXPECT_THAT(ReceivedHeader(dir.path(), "BYE", "Via"), ::testing::StartsWith("SIP/2.0/UDP " + self + ";"));
      EXPECT_THAT(ReceivedHeader(dir.path(), "BYE", "Contact"), ::testing::HasSubstr("@" + self + ">"));
    }
    EXPECT_TRUE(Eventually([] { return WildcardUdpSockets() == 0; })) << WildcardUdpSockets() << " wildcard sockets";
    stack->Stop(base::Context::Background());
  }
}

// A dialled callee behind a proxy that records the route re-INVITEs the call
// twice and ACKs each 200: every ACK finds the client dialog, and the dialog
// takes the next re-INVITE and the callee's BYE.
TEST(FarEnd, TheAcksOfTheReinvitesOfADialledCallFindTheirDialog) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const int uasPort = FreeUdpPort();
  Kamailio pbx(false, {"ONE_WORKER", "UAS_URI=\"sip:127.0.0.1:" + std::to_string(uasPort) + "\""});
  ASSERT_TRUE(pbx.Running()) << ReadText(pbx.Dir() + "/kamailio.log");
  base::TempDir dir;
  Sipp uas({"-sf", TestData("uas_reinvites.xml")}, uasPort, dir.path());
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbx.Port();
  auto stack = NewTestStack(o, logs.Logger());
  ASSERT_TRUE(Started(*stack));

  auto call = stack->Dial(base::Context::Background(), "uas");
  ASSERT_TRUE(call.ok()) << call.error().Message();
  EXPECT_EQ(uas.Wait(), 0) << ReadText(dir.File("errors.log"));
  ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  EXPECT_EQ((*call)->GetStatus(), types::SipCallStatusEnded);
  EXPECT_EQ(logs.Count("Re-INVITE answered with 200 OK"), 2u);
  EXPECT_EQ(logs.Count("Failed to read ACK request"), 0u);
  EXPECT_EQ(logs.Count(base::Level::Error), 0u);
  stack->Stop(base::Context::Background());
}

// A caller behind a proxy that records no route: the softphone answers and
// hangs up; its BYE goes to the caller's Contact from its own socket, and
// the caller's 200, sent to the proxy, is lost there.
TEST(WithoutRecordRoute, AnAnsweredIncomingCallsByeLeavesFromTheSoftphonesSocketAndEndsTheCall) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  Kamailio pbx(false, NoRecordRoute());
  ASSERT_TRUE(pbx.Running()) << ReadText(pbx.Dir() + "/kamailio.log");
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbx.Port();
  auto stack = NewTestStack(o, logs.Logger());
  ASSERT_TRUE(Started(*stack));
  const std::string self = "127.0.0.1:" + std::to_string(stack->GetPort());

  base::TempDir dir;
  Sipp caller({"-sf", TestData("uac_takes_bye.xml"), "127.0.0.1:" + std::to_string(pbx.Port())}, FreeUdpPort(),
              dir.path());
  std::shared_ptr<types::SipCall> call;
  ASSERT_TRUE(Eventually(
      [&] {
        call = stack->GetActiveCall();
        return call && call->GetStatus() == types::SipCallStatusActive;
      },
      std::chrono::seconds(10)))
      << ReadText(dir.File("errors.log"));
  EXPECT_FALSE(call->Hangup(base::Context::Background()).ok());
  EXPECT_EQ(caller.Wait(), 0) << ReadText(dir.File("errors.log"));
  ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  EXPECT_EQ(call->GetStatus(), types::SipCallStatusEnded);
  EXPECT_EQ(stack->GetActiveCall(), nullptr);
  EXPECT_THAT(ReceivedHeader(dir.path(), "BYE", "Via"), ::testing::StartsWith("SIP/2.0/UDP " + self + ";"));
  EXPECT_THAT(ReceivedHeader(dir.path(), "BYE", "Contact"), ::testing::HasSubstr("@" + self + ">"));
  EXPECT_TRUE(Eventually([] { return WildcardUdpSockets() == 0; })) << WildcardUdpSockets() << " wildcard sockets";
  stack->Stop(base::Context::Background());
}

// A far end on another address than the PBX's, behind a proxy that records
// no route: the INVITE goes through the proxy, and from the answer on the far
// end talks straight to the softphone from its own address (ACK, re-INVITE
// and its ACK, BYE). The softphone takes new requests only from the PBX, but
// these belong to the call's dialog: each is served, none is dropped, and
// none passes the proxy.
TEST(WithoutRecordRoute, AFarEndOnAnotherAddressIsServedStraightInTheCallsDialog) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  constexpr int kFarHost = 3;  // 127.0.0.3
  for (bool incoming : {true, false}) {
    SCOPED_TRACE(incoming ? "the far end calls" : "the softphone calls");
    const int farPort = FreeUdpPort();
    Kamailio pbx(false, NoRecordRoute(incoming ? 0 : farPort, kFarHost));
    ASSERT_TRUE(pbx.Running()) << ReadText(pbx.Dir() + "/kamailio.log");
    LogCapture logs;
    StackOptions o;
    o.pbxPort = pbx.Port();
    auto stack = NewTestStack(o, logs.Logger());
    ASSERT_TRUE(Started(*stack));

    base::TempDir dir;
    std::unique_ptr<Sipp> far;
    std::shared_ptr<types::SipCall> call;
    if (incoming) {
      far = std::make_unique<Sipp>(
          std::vector<std::string>{"-sf", TestData("uac_direct.xml"), "127.0.0.1:" + std::to_string(pbx.Port())},
          farPort, dir.path(), kFarHost);
      ASSERT_TRUE(Eventually([&] { return (call = stack->GetActiveCall()) != nullptr; }, std::chrono::seconds(10)))
          << ReadText(dir.File("errors.log"));
    } else {
      far = std::make_unique<Sipp>(std::vector<std::string>{"-sf", TestData("uas_direct.xml")}, farPort, dir.path(),
                                   kFarHost);
      auto dialled = stack->Dial(base::Context::Background(), "uas");
      ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
      call = *dialled;
    }
    EXPECT_EQ(far->Wait(), 0) << ReadText(dir.File("errors.log"));
    ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
    EXPECT_EQ(call->GetStatus(), types::SipCallStatusEnded);
    EXPECT_EQ(stack->DroppedRequests(), 0u);
    EXPECT_EQ(logs.Count("Dropped request from unknown source"), 0u);
    EXPECT_EQ(logs.Count("Handling in-dialog re-INVITE"), 1u);
    const std::string proxied = ReadText(pbx.Dir() + "/kamailio.log");
    for (const char* method : {"ACK", "INVITE", "BYE"}) {
      EXPECT_EQ(proxied.find(std::string("in-dialog ") + method + " from 127.0.0.3"), std::string::npos) << method;
    }
    stack->Stop(base::Context::Background());
  }
}

// baresip behind a proxy that records no route, or called at its own
// address with no proxy at all, answers every request of the dialog itself:
// hold, resume, a DTMF digit by INFO (sent as the service sends digits) and
// the hang-up of either side. Every request of the dialog that reaches it
// from the softphone (the direct call's INVITE too) left from the softphone's
// socket and names it in its top Via and its Contact.
TEST(WithoutRecordRoute, ABaresipIsHeldResumedGetsDtmfByInfoAndEitherSideHangsUp) {
  if (!HaveBaresip()) GTEST_SKIP() << "baresip is not installed";
  struct Case {
    const char* name;
    bool direct;
    bool weHangUp;
  };
  for (const Case& c :
       {Case{"behind the proxy, our hang-up", false, true}, Case{"behind the proxy, its hang-up", false, false},
        Case{"called directly, our hang-up", true, true}, Case{"called directly, its hang-up", true, false}}) {
    SCOPED_TRACE(c.name);
    // The registrar of the softphone (and, behind it, of baresip).
    Kamailio pbx(false, NoRecordRoute());
    ASSERT_TRUE(pbx.Running()) << ReadText(pbx.Dir() + "/kamailio.log");
    Baresip bob(c.direct ? 0 : pbx.Port());
    LogCapture logs;
    StackOptions o;
    o.pbxPort = pbx.Port();
    if (c.direct) o.factory = std::make_shared<DirectCalls>(logs.Logger(), bob.Port());
    auto stack = NewTestStack(o, logs.Logger());
    ASSERT_TRUE(Started(*stack));
    const std::string self = "127.0.0.1:" + std::to_string(stack->GetPort());
    std::shared_ptr<types::SipCall> call = DialUntilAnswered(*stack, "bob");
    ASSERT_TRUE(call) << ReadText(bob.Dir() + "/baresip.log");

    auto hold = call->Hold(base::Context::Background());
    ASSERT_TRUE(hold.ok()) << hold.error().Message();
    EXPECT_EQ(call->GetStatus(), types::SipCallStatusOnHold);
    auto resume = call->Resume(base::Context::Background());
    ASSERT_TRUE(resume.ok()) << resume.error().Message();
    EXPECT_EQ(call->GetStatus(), types::SipCallStatusActive);
    auto dtmf = call->SendDTMF(base::Context::Background(), "5", "info");
    ASSERT_TRUE(dtmf.ok()) << dtmf.error().Message();
    ASSERT_TRUE(Eventually([&] { return bob.Answered("INFO", 200); })) << ReadText(bob.Dir() + "/baresip.log");

    if (c.weHangUp) {
      auto bye = call->Hangup(base::Context::Background());
      EXPECT_TRUE(bye.ok()) << bye.error().Message();
    } else {
      bob.Console("/hangup");
    }
    ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); })) << ReadText(bob.Dir() + "/baresip.log");
    EXPECT_EQ(call->GetStatus(), types::SipCallStatusEnded);
    EXPECT_EQ(stack->GetActiveCall(), nullptr);

    auto fromSelf = [&](const std::string& method, bool contact) {
      SCOPED_TRACE(method);
      auto got = bob.Received(method);
      // The INVITEs in the dialog: every one of a direct call, the
      // re-INVITEs (with a To tag) of a call through the proxy.
      if (method == "INVITE" && !c.direct) {
        std::erase_if(
            got, [](const Baresip::Traced& t) { return t.message.Header("To").find("tag=") == std::string::npos; });
      }
      EXPECT_FALSE(got.empty());
      for (const auto& t : got) {
        EXPECT_EQ(t.from, self);
        EXPECT_THAT(t.message.Header("Via"), ::testing::StartsWith("SIP/2.0/UDP " + self + ";"));
        if (contact) {
          EXPECT_THAT(t.message.Header("Contact"), ::testing::HasSubstr("@" + self + ">"));
        }
      }
      return got.size();
    };
    EXPECT_GE(fromSelf("INVITE", true), 2u);  // hold and resume
    fromSelf("ACK", false);
    EXPECT_EQ(fromSelf("INFO", false), 1u);
    if (c.weHangUp) {
      fromSelf("BYE", true);
    } else {
      // Its BYE came to the softphone's Contact, and the 200 from its socket.
      std::vector<Baresip::Traced> ok;
      ASSERT_TRUE(Eventually([&] {
        ok = bob.Trace();
        std::erase_if(ok, [](const Baresip::Traced& t) {
          return t.StartLine().rfind("SIP/2.0 200 ", 0) != 0 ||
                 t.message.Header("CSeq").find(" BYE") == std::string::npos;
        });
        return !ok.empty();
      }));
      EXPECT_EQ(ok.size(), 1u);
      EXPECT_EQ(ok[0].from, self);
    }
    EXPECT_EQ(logs.Count("Failed to send DTMF via SIP INFO"), 0u);
    EXPECT_TRUE(Eventually([] { return WildcardUdpSockets() == 0; })) << WildcardUdpSockets() << " wildcard sockets";
    stack->Stop(base::Context::Background());
  }
}

}  // namespace calvox::sip::stack
