// Calls with real far ends: a baresip that registered at kamailio and
// answers by itself, with audio both ways; and calls through a kamailio that
// records no route, where every request of a dialog after the INVITE goes
// straight to the far end's Contact (sipp answering or calling through it,
// baresip behind it).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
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

// baresip registered as bob at the registrar, answering every call.
class Baresip {
 public:
  explicit Baresip(int pbxPort) : port_(FreeUdpPort()) {
    WriteToneWav(dir_.File("tone8k.wav"), 3);
    dir_.Write("config",
               "poll_method epoll\n"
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
                   "module_app account.so\n"
                   "module_app menu.so\n");
    dir_.Write("accounts", "<sip:bob@127.0.0.1:" + std::to_string(pbxPort) +
                               ">;auth_pass=secret;answermode=auto;audio_codecs=PCMA;regint=60\n");
    pid_ = base::SpawnLogged("/usr/bin/baresip", {"baresip", "-f", dir_.path(), "-t", "60"}, dir_.File("baresip.log"));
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

 private:
  base::TempDir dir_;  // its configuration, the tone it plays and what it records
  int port_;
  pid_t pid_ = -1;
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
// the parties' Contacts. uasPort > 0 routes calls to "uas" to that port.
std::vector<std::string> NoRecordRoute(int uasPort = 0) {
  // One worker: the scenarios expect the 180 before the 200 sent right behind it.
  std::vector<std::string> defines = {"NO_RECORD_ROUTE", "ONE_WORKER"};
  if (uasPort > 0) defines.push_back("UAS_URI=\"sip:127.0.0.1:" + std::to_string(uasPort) + "\"");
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
  ASSERT_TRUE(stack->Start(base::Context::Background(), {}).ok());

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
    ASSERT_TRUE(stack->Start(base::Context::Background(), {}).ok());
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
  ASSERT_TRUE(stack->Start(base::Context::Background(), {}).ok());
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

// baresip behind a proxy that records no route answers every request of the
// dialog itself: hold, resume, a DTMF digit by INFO and the hang-up all get
// their answers on the softphone's socket.
TEST(WithoutRecordRoute, ABaresipBehindTheProxyIsHeldResumedGetsDtmfByInfoAndIsHungUp) {
  if (!HaveBaresip()) GTEST_SKIP() << "baresip is not installed";
  Kamailio pbx(false, NoRecordRoute());
  ASSERT_TRUE(pbx.Running()) << ReadText(pbx.Dir() + "/kamailio.log");
  Baresip bob(pbx.Port());
  LogCapture logs;
  StackOptions o;
  o.pbxPort = pbx.Port();
  auto stack = NewTestStack(o, logs.Logger());
  ASSERT_TRUE(stack->Start(base::Context::Background(), {}).ok());
  std::shared_ptr<types::SipCall> call = DialUntilAnswered(*stack, "bob");
  ASSERT_TRUE(call) << ReadText(bob.Dir() + "/baresip.log");

  auto hold = call->Hold(base::Context::Background());
  ASSERT_TRUE(hold.ok()) << hold.error().Message();
  EXPECT_EQ(call->GetStatus(), types::SipCallStatusOnHold);
  auto resume = call->Resume(base::Context::Background());
  ASSERT_TRUE(resume.ok()) << resume.error().Message();
  EXPECT_EQ(call->GetStatus(), types::SipCallStatusActive);
  // The INFO a DTMF digit is sent with.
  auto info = call->GetSession()->SendInfo(base::Context::Background(), "application/dtmf-relay",
                                           "Signal=5\r\nDuration=160\r\n");
  EXPECT_TRUE(info.ok()) << info.error().Message();

  auto bye = call->Hangup(base::Context::Background());
  EXPECT_TRUE(bye.ok()) << bye.error().Message();
  ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
  EXPECT_EQ(stack->GetActiveCall(), nullptr);
  EXPECT_TRUE(Eventually([] { return WildcardUdpSockets() == 0; })) << WildcardUdpSockets() << " wildcard sockets";
  stack->Stop(base::Context::Background());
}

}  // namespace calvox::sip::stack
