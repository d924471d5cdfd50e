// A call through kamailio to a baresip that registered there and answers by
// itself, with audio both ways.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/stack_test_helpers.hpp"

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
  explicit Baresip(int pbxPort) : dir_(TestDir()), port_(FreeUdpPort()) {
    WriteToneWav(dir_ + "/tone8k.wav", 3);
    WriteFile(dir_, "config",
              "poll_method epoll\n"
              "sip_listen 127.0.0.1:" +
                  std::to_string(port_) + "\n" + "audio_source aufile," + dir_ + "/tone8k.wav\n" +
                  "audio_player aufile," + dir_ + "/unused.wav\n" +
                  "audio_alert aufile,/dev/null\n"
                  "audio_srate 8000\n"
                  "audio_channels 1\n"
                  "rtp_ports 31000-31999\n"
                  "snd_path " +
                  dir_ + "\n" +
                  "module_path /usr/lib/baresip/modules\n"
                  "module g711.so\n"
                  "module aufile.so\n"
                  "module sndfile.so\n"
                  "module_app account.so\n"
                  "module_app menu.so\n");
    WriteFile(dir_, "accounts",
              "<sip:bob@127.0.0.1:" + std::to_string(pbxPort) +
                  ">;auth_pass=secret;answermode=auto;audio_codecs=PCMA;regint=60\n");
    pid_ = base::SpawnLogged("/usr/bin/baresip", {"baresip", "-f", dir_, "-t", "60"}, dir_ + "/baresip.log");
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
      if (stat((dir_ + "/" + name).c_str(), &st) == 0) best = std::max<int64_t>(best, st.st_size - 44);
    }
    return best;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::string cmd = "ls " + dir_;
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
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

bool HaveBaresip() { return access("/usr/bin/baresip", X_OK) == 0; }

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

  // bob may still be registering: dial until the call is answered.
  std::shared_ptr<types::SipCall> call;
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = stack->Dial(base::Context::Background(), "bob");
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
      std::chrono::seconds(30)))
      << ReadText(bob.Dir() + "/baresip.log");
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

}  // namespace calvox::sip::stack
