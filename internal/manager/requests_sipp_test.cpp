// Requests against real softphones: a nats-server, kamailio as the registrar,
// two users' real SIP stacks and softphones run by the manager, and a sipp
// caller that never acknowledges the final answer it gets.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "internal/calvox/calvox.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/testing_slow.hpp"
#include "internal/nats/client.hpp"
#include "internal/nats/testing_server.hpp"
#include "internal/router/router.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/timing.hpp"

namespace calvox::manager {
namespace {

using namespace std::chrono_literals;
using braxo::FreeUdpPort;
using sip::stack::testing::Kamailio;

std::string Data(const std::string& name) { return std::string(MANAGER_TESTDATA_DIR) + "/" + name; }

const std::string kAlice = utils::MakeUserHash("alice");
const std::string kBob = utils::MakeUserHash("bob");

// One request published with a reply inbox of its own; Await gives the reply
// and when it came.
class Pending {
 public:
  Pending(natsConnection* nc, const std::string& subject, const std::string& body) {
    static std::atomic<int> n{0};
    std::string inbox = "_INBOX.sipp" + std::to_string(::getpid()) + "." + std::to_string(n++);
    EXPECT_EQ(natsConnection_SubscribeSync(&sub_, nc, inbox.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
    sent_ = std::chrono::steady_clock::now();
    EXPECT_EQ(
        natsConnection_PublishRequest(nc, subject.c_str(), inbox.c_str(), body.data(), static_cast<int>(body.size())),
        NATS_OK);
  }
  ~Pending() { natsSubscription_Destroy(sub_); }
  // The reply, or "<no reply>" when none came within wait.
  std::string Await(std::chrono::milliseconds wait) {
    if (!reply_.empty()) return reply_;
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, wait.count()) != NATS_OK) return "<no reply>";
    at_ = std::chrono::steady_clock::now();
    reply_.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return reply_;
  }
  bool Replied() {
    if (!reply_.empty()) return true;
    return Await(1ms) != "<no reply>";
  }
  std::chrono::steady_clock::duration Latency() const { return at_ - sent_; }
  std::chrono::steady_clock::time_point At() const { return at_; }

 private:
  natsSubscription* sub_ = nullptr;
  std::chrono::steady_clock::time_point sent_, at_;
  std::string reply_;
};

// A location running alice's and bob's real softphones, registered at kamailio.
struct Rig {
  Rig() {
    // Timers at half their values: a 200 or a 486 waits 16 s for its ACK.
    braxo::sip::ScaleTimersForTest(1, 2);
    if (!srv.Running() || !pbx.Running()) return;
    client = nats::NewClient(logs.Logger(), srv.Url());
    if (!client->Start(3).ok()) return;
    auto r = client->NewRoutingBucket();
    auto s = client->NewSoftphonesBucket();
    auto a = client->NewAliveBucket(10);
    if (!r.ok() || !s.ok() || !a.ok()) return;
    routing = *r;
    softphones = *s;
    auto rt = router::NewRouter(logs.Logger(), routing, softphones, *a, 20s);
    auto cfg = std::make_shared<config::Config>();
    cfg->CalVox.Location = "main";
    cfg->CalVox.KeepAliveInterval = 10;
    cfg->Sip.RegistrationExpire = 60;
    cfg->Sip.DtmfMode = "2833";
    cfg->Nats.Subject = "rpc.CalVox.>";
    auto range = sip::stack::testing::SipRange();
    auto network = std::make_shared<utils::NetworkProvider>("lo", 30000, 30999, range.first, range.second);
    Factories f;
    f.NewFactory = [](const base::Logger& log) -> std::shared_ptr<types::SipFactory> {
      return sip::stack::NewFactory(log);
    };
    f.NewSipStack = [](const types::SipStackConfig& c) { return sip::stack::NewSipStack(c); };
    f.NewCalVox = [](const base::Logger& log, std::shared_ptr<types::SipStack> stack,
                     std::shared_ptr<types::Manager> m) -> std::shared_ptr<types::CalVox> {
      return ::calvox::calvox::NewCalVox(log, std::move(stack), std::move(m));
    };
    Options o;
    o.log = logs.Logger();
    manager = NewManager(client, rt, network, cfg, f, o);
    if (!routing->Put("0.0.0.0/0", "[main]").ok()) return;
    runner = std::thread([m = manager] { m->Start(base::Context::Background()); });
    const std::string entry = R"({"host":"127.0.0.1","port":)" + std::to_string(pbx.Port()) +
                              R"(,"password":"secret","location":"127.0.0.1"})";
    ok = softphones->Put(kAlice, entry).ok() && softphones->Put(kBob, entry).ok();
  }
  ~Rig() {
    if (manager) manager->Stop(base::Context::Background());
    if (runner.joinable()) runner.join();
    if (client) client->Stop();
    braxo::sip::SetDefaultTimers();
  }
  std::shared_ptr<types::CalVox> Phone(const std::string& hash) {
    auto all = manager->GetRunningCalVoxs();
    auto it = all.find(hash);
    return it == all.end() ? nullptr : it->second;
  }
  // Waits until both softphones run and listen; alice's SIP port.
  int AlicePort() {
    int port = 0;
    bool up = base::Eventually(
        [&] {
          auto a = Phone(kAlice);
          if (!a || !Phone(kBob) || logs.Count("Listening for messages") == 0) return false;
          port = static_cast<int>(a->GetSipStack()->GetPort());
          return port > 0;
        },
        30s);
    return up ? port : 0;
  }
  // A sipp caller of alice at her own port running scenario; it calls until it
  // is killed (never acknowledging the final answer). Its media port is left
  // to sipp: a named one ends sipp at start when it, or the one two above, is
  // taken by another test.
  std::unique_ptr<braxo::Sipp> Call(const std::string& scenario, int alicePort) {
    return std::make_unique<braxo::Sipp>(std::vector<std::string>{"-sf", Data(scenario), "-s", "alice", "-timeout",
                                                                  "90s", "127.0.0.1:" + std::to_string(alicePort)},
                                         FreeUdpPort(), callerDirs.emplace_back().path());
  }
  // Until alice's active call rings.
  bool AliceRings() {
    return base::Eventually(
        [&] {
          auto a = Phone(kAlice);
          auto c = a ? a->GetActiveCall() : nullptr;
          return c && c->GetStatus() == types::SipCallStatusRinging;
        },
        20s);
  }
  std::unique_ptr<Pending> Send(const std::string& hash, const std::string& type) {
    return std::make_unique<Pending>(client->Conn(), "rpc.CalVox." + hash + "." + type, "");
  }

  nats::TestServer srv;
  Kamailio pbx;
  std::deque<base::TempDir> callerDirs;  // the files of the callers' sipps
  base::LogCapture logs;
  std::shared_ptr<nats::Client> client;
  std::shared_ptr<types::Bucket> routing, softphones;
  std::shared_ptr<Manager> manager;
  std::thread runner;
  bool ok = false;
};

// An answer whose ACK never comes waits for it; bob's requests are answered
// meanwhile within a second, and alice's next request waits for her answer.
TEST(RequestsWithSipp, AnAnswerWaitingForAnAckHoldsOnlyItsOwnUsersLaterRequests) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  Rig rig;
  ASSERT_TRUE(rig.ok) << "nats-server or kamailio did not start";
  int port = rig.AlicePort();
  ASSERT_GT(port, 0) << "the softphones did not start";
  auto caller = rig.Call("caller_no_ack_answered.xml", port);
  ASSERT_TRUE(rig.AliceRings());

  auto answer = rig.Send(kAlice, "answer");
  // The 200 is out and re-sent: the answer now waits for its ACK.
  ASSERT_TRUE(base::Eventually([&] { return caller->CountLines("SIP/2.0 200 OK") >= 2; }, 20s))
      << "the answer's reply: " << answer->Await(1s);
  auto hangup = rig.Send(kAlice, "hangup");
  auto bob = rig.Send(kBob, "hold");
  EXPECT_EQ(bob->Await(5s), R"([0, "no active call"])");
  EXPECT_FALSE(answer->Replied()) << "the answer did not wait for its ACK";
  auto bobMs = std::chrono::duration_cast<std::chrono::milliseconds>(bob->Latency()).count();
  std::cout << "bob's request while alice's answer waits: " << bobMs << " ms" << std::endl;
  // As if nobody waited (a bound for a loaded machine, scaled under the
  // sanitizers).
  EXPECT_LT(bobMs, 1000 * kSlow);

  // The answer gives up without its ACK; only then alice's hang-up runs.
  EXPECT_EQ(answer->Await(40s), R"([0, "failed to send answer: No ACK received"])");
  EXPECT_NE(hangup->Await(40s), "<no reply>");
  EXPECT_GE(hangup->At(), answer->At());
}

// Hanging up a ringing call answers once the 486 is sent, although the caller
// never acknowledges it and the transaction goes on re-sending it.
TEST(RequestsWithSipp, HangingUpARingingCallAnswersOnceTheRefusalIsSent) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  Rig rig;
  ASSERT_TRUE(rig.ok) << "nats-server or kamailio did not start";
  int port = rig.AlicePort();
  ASSERT_GT(port, 0) << "the softphones did not start";
  auto caller = rig.Call("caller_no_ack_refused.xml", port);
  ASSERT_TRUE(rig.AliceRings());

  auto hangup = rig.Send(kAlice, "hangup");
  // Well within Timer H (16 s here), which a wait for the ACK would last.
  EXPECT_EQ(hangup->Await(8s), R"([1, ["Hangup successful"]])");
  EXPECT_TRUE(base::Eventually([&] { return caller->CountLines("SIP/2.0 486 Busy Here") >= 1; }, 10s));
  std::cout << "hang-up of a ringing call whose caller never ACKs: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(hangup->Latency()).count() << " ms" << std::endl;
}

}  // namespace
}  // namespace calvox::manager
