// The request protocol: the reply to every request type, bad input, the
// candidate buffer, and requests through a real nats-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/manager/manager.hpp"
#include "internal/manager/testing_calvox.hpp"
#include "internal/manager/testing_location.hpp"
#include "internal/nats/testing_server.hpp"
#include "internal/router/router.hpp"
#include "internal/types/testing_bucket.hpp"
#include "internal/types/testing_mocks.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::manager {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

const std::string kAlice = utils::MakeUserHash("alice");
const std::string kEntry = R"({"host":"pbx","port":5060,"password":"s3cret","location":"10.0.0.1"})";

// One location on in-memory buckets with alice's softphone running.
struct Harness {
  base::LogCapture logs;
  std::shared_ptr<FakeSoftphones> phones = std::make_shared<FakeSoftphones>();
  std::shared_ptr<types::FakeBucket> softphones = std::make_shared<types::FakeBucket>(types::TextMap{{kAlice, kEntry}});
  std::shared_ptr<Manager> manager;
  std::shared_ptr<FakeCalVox> alice;
  std::vector<std::shared_ptr<NiceMock<types::MockWebRtc>>> webrtcs;
  std::vector<std::string> handshakes;
  std::mutex mu;

  explicit Harness(Options opts = {}) {
    auto r =
        router::NewRouter(logs.Logger(), std::make_shared<types::FakeBucket>(types::TextMap{{"0.0.0.0/0", "[main]"}}),
                          softphones, std::make_shared<types::FakeBucket>(types::TextMap{{"main", "{}"}}));
    auto cfg = std::make_shared<config::Config>();
    cfg->CalVox.Location = "main";
    cfg->CalVox.KeepAliveInterval = 10;
    cfg->Sip.DtmfMode = "info";
    opts.log = logs.Logger();
    manager = NewManager(nullptr, r, nullptr, cfg, phones->Make([this](const std::string& hs) {
      std::lock_guard<std::mutex> lk(mu);
      handshakes.push_back(hs);
      auto pc = std::make_shared<NiceMock<types::MockWebRtc>>();
      ON_CALL(*pc, HandleSdp(_, _))
          .WillByDefault(Return(base::Result<std::string>(std::string("v=0\no=- 1 2 IN IP4 x\n"))));
      ON_CALL(*pc, HandleCandidates(_, _))
          .WillByDefault(
              Return(base::Result<std::vector<types::IceCandidateInit>>(std::vector<types::IceCandidateInit>{})));
      webrtcs.push_back(pc);
      return base::Result<std::shared_ptr<types::WebRtc>>(std::shared_ptr<types::WebRtc>(pc));
    }),
                         opts);
    manager->ManageCalVoxs(base::Context::Background());
    alice = phones->Built("alice").at(0);
  }
  std::string Send(const std::string& type, const std::string& body) {
    auto r = manager->onNatsMessage("rpc.CalVox." + kAlice + "." + type, body);
    return r ? *r : "<no reply>";
  }
};

std::shared_ptr<NiceMock<types::MockSipCall>> newCall(const std::string& id) {
  auto c = std::make_shared<NiceMock<types::MockSipCall>>();
  ON_CALL(*c, GetID()).WillByDefault(Return(id));
  return c;
}

TEST(RequestsTest, EveryRequestTypeRepliesItsSuccessOrFailure) {
  struct Case {
    const char* name;
    const char* type;
    const char* body;
    std::function<void(Harness&)> setup;
    const char* want;
  };
  auto activeCall = [](std::function<void(types::MockSipCall&)> more = nullptr) {
    return [more](Harness& h) {
      auto c = newCall("c1");
      if (more) more(*c);
      h.alice->SetActiveCall(c);
      h.alice->AddCall("c1", c);
    };
  };
  const Case cases[] = {
      {"dial", "dial", R"([[["1002"]]])", nullptr, R"([1, ["Dialing..."]])"},
      {"dial while a call is active, body not read", "dial", "not json", activeCall(), R"([0, "call already active"])"},
      {"dial without a number", "dial", R"([[[]]])", nullptr, R"([0, "invalid phone number"])"},
      {"dial with a number that is not a text", "dial", R"([[[1002]]])", nullptr, R"([0, "invalid phone number"])"},
      {"dial with header injection", "dial", R"([[["1002>\r\nVia: x"]]])", nullptr, R"([0, "invalid phone number"])"},
      {"dial failing in the stack", "dial", R"([[["1002"]]])",
       [](Harness& h) { h.alice->FailDial(base::New("stack said \"no\"")); }, R"([0, "stack said \"no\""])"},
      {"answer the active call", "answer", "",
       activeCall([](types::MockSipCall& c) { EXPECT_CALL(c, Answer(_)).WillOnce(Return(base::Result<void>())); }),
       "[1, []]"},
      {"answer a named call", "answer", R"([[["c1"]]])", activeCall(), "[1, []]"},
      {"answer an unknown call id, another active", "answer", R"([[["nope"]]])", activeCall(),
       R"([0, "no active call"])"},
      {"answer without a call", "answer", "", nullptr, R"([0, "no active call"])"},
      {"answer failing", "answer", "", activeCall([](types::MockSipCall& c) {
         ON_CALL(c, Answer(_))
             .WillByDefault(Return(base::Result<void>(base::New("failed to send answer: No ACK received"))));
       }),
       R"([0, "failed to send answer: No ACK received"])"},
      {"hangup", "hangup", "", activeCall(), R"([1, ["Hangup successful"]])"},
      {"hangup without a call", "hangup", "", nullptr, R"([0, "sip call not found"])"},
      {"hangup failing", "hangup", "", activeCall([](types::MockSipCall& c) {
         ON_CALL(c, Hangup(_)).WillByDefault(Return(base::Result<void>(base::New("bye failed"))));
       }),
       R"([0, "bye failed"])"},
      {"hold", "hold", "", activeCall(), R"([1, ["Holding..."]])"},
      {"hold with a fifth subject part", "hold.extra", "", activeCall(), R"([1, ["Holding..."]])"},
      {"hold without a call", "hold", "", nullptr, R"([0, "no active call"])"},
      {"hold whose re-INVITE fails", "hold", "", activeCall([](types::MockSipCall& c) {
         ON_CALL(c, Hold(_)).WillByDefault(Return(base::Result<void>(base::New("SendReinvite failed: 488"))));
       }),
       R"([0, "SendReinvite failed: 488"])"},
      {"resume", "resume", "", activeCall(), R"([1, ["Resumed"]])"},
      {"resume without a call", "resume", "", nullptr, R"([0, "no active call"])"},
      {"resume whose re-INVITE fails", "resume", "", activeCall([](types::MockSipCall& c) {
         ON_CALL(c, Resume(_)).WillByDefault(Return(base::Result<void>(base::New("timeout"))));
       }),
       R"([0, "timeout"])"},
      {"transfer starts", "transfer", R"([[["1003"]]])", nullptr, R"([1, ["ringing"]])"},
      {"transfer finishes with null", "transfer", R"([[[null]]])", nullptr, R"([1, ["transferred"]])"},
      {"transfer finishes with a number", "transfer", R"([[[42]]])", nullptr, R"([1, ["transferred"]])"},
      {"transfer with an empty innermost array", "transfer", R"([[[]]])", nullptr,
       R"([0, "failed to parse phone number"])"},
      {"transfer with an object", "transfer", "{}", nullptr, R"([0, "failed to parse phone number"])"},
      {"transfer to a target with a blank", "transfer", R"([[["10 03"]]])", nullptr,
       R"([0, "failed to parse phone number"])"},
      {"transfer failing", "transfer", R"([[["1003"]]])",
       [](Harness& h) { h.alice->FailTransfer(base::New("no active call")); }, R"([0, "no active call"])"},
      {"dtmf", "dtmf", R"([[["123#"]]])", activeCall([](types::MockSipCall& c) {
         EXPECT_CALL(c, SendDTMF(_, "123#", "info")).WillOnce(Return(base::Result<void>()));
       }),
       "[1, []]"},
      {"dtmf without a call", "dtmf", R"([[["1"]]])", nullptr, R"([0, "no active call"])"},
      {"dtmf without digits", "dtmf", R"([[[5]]])", activeCall(), R"([0, "invalid DTMF digits"])"},
      {"dtmf failing", "dtmf", R"([[["1x"]]])", activeCall([](types::MockSipCall& c) {
         ON_CALL(c, SendDTMF(_, _, _)).WillByDefault(Return(base::Result<void>(base::New("invalid DTMF digit 'x'"))));
       }),
       R"([0, "invalid DTMF digit 'x'"])"},
      {"restart ignores its body", "restart", "garbage", nullptr, R"([1, ["success"]])"},
      {"unknown type", "Dial", R"([[["1"]]])", nullptr, R"([0, "Unknown request type: Dial"])"},
      {"candidate before any offer", "candidate", R"([[[[{"candidate":"a"}], "c", "hs-00000001"]]])", nullptr,
       "[1, []]"},
      {"candidate without a handshake id", "candidate", R"([[[[{"candidate":"a"}], "c"]]])", nullptr,
       R"([0, "missing handshakeId"])"},
      {"candidate that is not JSON", "candidate", "[[", nullptr, R"([0, "invalid candidates"])"},
      {"sdp with a short handshake id", "sdp", R"([[["offer", "v=0", "c", "abc"]]])", nullptr,
       R"([0, "missing handshakeId"])"},
      {"sdp answer type", "sdp", R"([[["answer", "v=0", "c", "hs-00000001"]]])", nullptr,
       R"([0, "failed to parse SDP message"])"},
      {"sdp that is not JSON", "sdp", "{", nullptr, R"([0, "failed to parse SDP message"])"},
      {"sdp", "sdp", R"([[["offer", "v=0\r\n", "c", "hs-00000001"]]])", nullptr,
       R"([1, ["answer", "v=0\r\no=- 1 2 IN IP4 x\r\n"]])"},
      {"sdp whose old peer connection does not close", "sdp", R"([[["offer", "v=0", "c", "hs-00000001"]]])",
       [](Harness& h) { h.alice->FailClose(base::New("busy")); }, R"([0, "failed to close webrtc"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.setup) c.setup(h);
    std::string reply = h.Send(c.type, c.body);
    EXPECT_EQ(reply, c.want);
    EXPECT_TRUE(nlohmann::json::accept(reply)) << reply;
  }
}

TEST(RequestsTest, SubjectsAndHashesPickTheSoftphone) {
  Harness h;
  EXPECT_EQ(h.manager->onNatsMessage("rpc.CalVox." + kAlice, ""),
            "[0, \"Cannot parse subject: rpc.CalVox." + kAlice + "\"]");
  EXPECT_EQ(h.manager->onNatsMessage("rpc.CalVox.Ym9i.hold", ""), std::nullopt);
  EXPECT_EQ(h.logs.Count("calVox for this message is not found"), 1u);
  // The restart stops alice's softphone at once; it is started again only
  // after this location's alive entry has been rewritten without her.
  EXPECT_EQ(h.Send("restart", ""), R"([1, ["success"]])");
  EXPECT_EQ(h.alice->Stops(), 1);
  EXPECT_EQ(h.phones->Built("alice").size(), 1u);
  EXPECT_EQ(h.logs.Count("CalVox already running in another location"), 1u);
  h.manager->SendKeepAlive(base::Context::Background());
  h.manager->ManageCalVoxs(base::Context::Background());
  EXPECT_EQ(h.phones->Built("alice").size(), 2u);
  EXPECT_EQ(h.manager->GetRunningCalVoxs().at(kAlice), h.phones->Built("alice").at(1));
  // A restart of a user with no softphone here.
  EXPECT_EQ(h.manager->RestartCalVox(base::Context::Background(), "Ym9i").error().Message(), "calVox not found");
}

TEST(RequestsTest, BadBodiesGetFailureRepliesAndNeverACrash) {
  Harness h;
  h.alice->SetActiveCall(newCall("c1"));
  std::string deep = std::string(100000, '[') + "\"1\"" + std::string(100000, ']');
  std::string huge = R"([[[")" + std::string(1 << 20, '1') + R"("]]])";
  const std::string bodies[] = {"",
                                "x",
                                "nul",
                                "[",
                                "[]",
                                "[[]]",
                                "{\"a\":1}",
                                "[[[{}]]]",
                                "[[[[\"1\"]]]]",
                                "\"1\"",
                                "[[[\"\xff\"]]]",
                                deep,
                                huge,
                                "[[[true, false]]]",
                                "[1,2,3]"};
  for (const char* type : {"dial", "dtmf", "transfer", "sdp", "candidate"}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(type) + " " + body.substr(0, 20));
      std::string reply = h.Send(type, body);
      ASSERT_TRUE(nlohmann::json::accept(reply)) << reply;
      auto j = nlohmann::json::parse(reply);
      if (std::string(type) == "transfer" && j[0] == 1) continue;  // non-text argument: finishes the transfer
      if (std::string(type) == "candidate" && j[0] == 1) continue;
      EXPECT_EQ(j[0], 0) << reply;
    }
  }
  for (const auto& e : h.logs.Entries()) EXPECT_EQ(e.message.find("\xff"), std::string::npos);
}

TEST(RequestsTest, CandidatesBeforeTheOfferAreBufferedThenApplied) {
  Options opts;
  opts.pendingCandidateTTL = 300ms;
  Harness h(opts);
  EXPECT_EQ(h.Send("candidate", R"([[[[{"candidate":"a"},{"x":1},7,{"candidate":"b"}], "c", "hs-00000001"]]])"),
            "[1, []]");
  EXPECT_EQ(h.Send("candidate", R"([[[[{"candidate":"z"}], "c", "hs-other-1"]]])"), "[1, []]");
  EXPECT_EQ(h.manager->pendingCandidateUsers(), 1u);
  ASSERT_EQ(h.Send("sdp", R"([[["offer", "v=0", "c", "hs-00000001"]]])").rfind("[1, [\"answer\"", 0), 0u);
  ASSERT_EQ(h.webrtcs.size(), 1u);
  EXPECT_EQ(h.handshakes, std::vector<std::string>{"hs-00000001"});
  EXPECT_EQ(h.alice->Closes(), 1);  // the old peer connection is closed first
  // The buffered candidates went in before the offer.
  ::testing::Mock::VerifyAndClearExpectations(h.webrtcs[0].get());
  // Later candidates go straight to the peer connection, with the other
  // handshake's buffer drained first when its id comes.
  EXPECT_CALL(*h.webrtcs[0], HandleCandidates(_, std::vector<std::string>{"z", "y"}))
      .WillOnce(Return(base::Result<std::vector<types::IceCandidateInit>>(std::vector<types::IceCandidateInit>{})));
  EXPECT_EQ(h.Send("candidate", R"([[[[{"candidate":"y"}], "c", "hs-other-1"]]])"), "[1, []]");
  EXPECT_EQ(h.manager->pendingCandidateUsers(), 0u);
}

TEST(RequestsTest, BufferedCandidatesOfTheOfferGoInFirst) {
  std::vector<std::string> order;
  auto pc = std::make_shared<NiceMock<types::MockWebRtc>>();
  EXPECT_CALL(*pc, HandleCandidates(_, std::vector<std::string>{"a", "b"}))
      .WillOnce([&](const base::Context&, const std::vector<std::string>&) {
        order.push_back("candidates");
        return base::Result<std::vector<types::IceCandidateInit>>(std::vector<types::IceCandidateInit>{});
      });
  EXPECT_CALL(*pc, HandleSdp(_, _)).WillOnce([&](const base::Context&, std::shared_ptr<const types::WebRtcSdpMessage>) {
    order.push_back("offer");
    return base::Result<std::string>(std::string("v=0"));
  });
  base::LogCapture logs;
  auto cfg = std::make_shared<config::Config>();
  cfg->CalVox.Location = "main";
  auto softphones = std::make_shared<types::FakeBucket>(types::TextMap{{kAlice, kEntry}});
  auto phones = std::make_shared<FakeSoftphones>();
  auto r =
      router::NewRouter(logs.Logger(), std::make_shared<types::FakeBucket>(types::TextMap{{"0.0.0.0/0", "[main]"}}),
                        softphones, std::make_shared<types::FakeBucket>(types::TextMap{{"main", "{}"}}));
  Options opts;
  opts.log = logs.Logger();
  auto m = NewManager(nullptr, r, nullptr, cfg, phones->Make([pc](const std::string&) {
    return base::Result<std::shared_ptr<types::WebRtc>>(std::shared_ptr<types::WebRtc>(pc));
  }),
                      opts);
  m->ManageCalVoxs(base::Context::Background());
  auto subject = "rpc.CalVox." + kAlice + ".";
  EXPECT_EQ(
      m->onNatsMessage(subject + "candidate", R"([[[[{"candidate":"a"},{"candidate":"b"}], "c", "hs-00000001"]]])"),
      "[1, []]");
  EXPECT_EQ(m->onNatsMessage(subject + "sdp", R"([[["offer", "v=0", "c", "hs-00000001"]]])"),
            R"([1, ["answer", "v=0\r\n"]])");
  EXPECT_EQ(order, (std::vector<std::string>{"candidates", "offer"}));
}

TEST(RequestsTest, ExpiredBuffersOfEveryUserArePurged) {
  base::ManualClock clock;  // the buffers' ages
  Options opts;
  opts.pendingCandidateTTL = 50ms;
  Harness h(opts);
  EXPECT_EQ(h.Send("candidate", R"([[[[{"candidate":"a"}], "c", "hs-00000001"]]])"), "[1, []]");
  EXPECT_EQ(h.manager->pendingCandidateUsers(), 1u);
  clock.Advance(100ms);
  // A softphone that stops purges the expired buffers (of every user).
  EXPECT_EQ(h.Send("restart", ""), R"([1, ["success"]])");
  EXPECT_EQ(h.manager->pendingCandidateUsers(), 0u);
}

// A meter that keeps its gauges and its one callback, for the test to collect.
class TestMeter : public otel::Meter, public otel::MeterProvider, public std::enable_shared_from_this<TestMeter> {
 public:
  struct Point {
    std::string gauge;
    int64_t value;
    std::string attrs;
  };
  base::Result<std::shared_ptr<const otel::Int64ObservableGauge>> NewInt64ObservableGauge(
      std::string_view name, otel::InstrumentOptions opts) override {
    return std::make_shared<const otel::Int64ObservableGauge>(std::string(name), std::move(opts));
  }
  base::Result<std::shared_ptr<otel::Registration>> RegisterCallback(
      otel::Callback cb, std::vector<std::shared_ptr<const otel::Int64ObservableGauge>>) override {
    callback = std::move(cb);
    struct Reg : otel::Registration {
      base::Result<void> Unregister() override { return {}; }
    };
    return std::shared_ptr<otel::Registration>(std::make_shared<Reg>());
  }
  std::shared_ptr<otel::Meter> GetMeter(std::string_view name, std::string_view) override {
    meterNames.emplace_back(name);
    return shared_from_this();
  }
  std::vector<Point> Collect() {
    struct Obs : otel::Observer {
      std::vector<Point> points;
      void ObserveInt64(const otel::Int64ObservableGauge& g, int64_t v, const std::vector<base::Attr>& attrs) override {
        std::string a;
        for (const auto& x : attrs) a += x.key + "=" + x.value.String() + ";";
        points.push_back({g.Name(), v, a});
      }
    } obs;
    if (callback) (void)callback(base::Context::Background(), obs);
    return obs.points;
  }
  otel::Callback callback;
  std::vector<std::string> meterNames;
};

TEST(RequestsTest, GaugesReportTheRunningSoftphones) {
  auto meter = std::make_shared<TestMeter>();
  auto previous = otel::GetMeterProvider();
  otel::SetMeterProvider(meter);
  {
    Harness h;
    EXPECT_EQ(meter->meterNames, std::vector<std::string>{"manager"});
    auto points = meter->Collect();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].gauge, "running_calvox_count");
    EXPECT_EQ(points[0].value, 1);
    EXPECT_EQ(points[0].attrs, "location=main;");
    EXPECT_EQ(points[1].gauge, "running_calvox_list");
    EXPECT_EQ(points[1].value, 1);
    EXPECT_EQ(points[1].attrs, "username=alice;location=main;");
    h.manager->Stop(base::Context::Background());
    points = meter->Collect();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].value, 0);
  }
  otel::SetMeterProvider(previous);
}

// Collects the replies to one request published with a reply inbox.
std::vector<std::string> replies(natsConnection* nc, const std::string& subject, const std::string& data,
                                 std::chrono::milliseconds wait, size_t want = SIZE_MAX) {
  char inbox[64];
  std::snprintf(inbox, sizeof inbox, "_INBOX.t%lld",
                static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  natsSubscription* sub = nullptr;
  EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc, inbox), NATS_OK);
  EXPECT_EQ(natsConnection_PublishRequest(nc, subject.c_str(), inbox, data.data(), static_cast<int>(data.size())),
            NATS_OK);
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, left) != NATS_OK) break;
    out.emplace_back(natsMsg_GetData(m), natsMsg_GetDataLength(m));
    natsMsg_Destroy(m);
    if (out.size() >= want) break;
  }
  natsSubscription_Destroy(sub);
  return out;
}

TEST(RequestsTest, ThroughNatsEveryManagerAnswersABadSubjectAndOnlyTheOwnerTheRest) {
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  Location main(srv.Url(), "main", 1, "", 5060);
  Location backup(srv.Url(), "backup", 1, "", 6060);
  ASSERT_TRUE(main.ok && backup.ok);
  ASSERT_TRUE(main.routing->Put("0.0.0.0/0", "[main, backup]").ok());
  main.Start();
  backup.Start();
  ASSERT_TRUE(main.softphones->Put(kAlice, kEntry).ok());
  // backup may take alice for a moment before it sees main's alive entry.
  ASSERT_TRUE(base::Eventually([&] { return main.Running().size() == 1 && backup.Running().empty(); }));
  ASSERT_TRUE(base::Eventually([&] { return backup.logs.Count("Listening for messages") == 1; }));
  auto nc = main.client->Conn();

  EXPECT_EQ(replies(nc, "rpc.CalVox." + kAlice, "", 10s, 2),
            (std::vector<std::string>(2, "[0, \"Cannot parse subject: rpc.CalVox." + kAlice + "\"]")));
  EXPECT_TRUE(replies(nc, "rpc.CalVox.Ym9i.hangup", "", 300ms).empty());
  EXPECT_EQ(replies(nc, "rpc.CalVox." + kAlice + ".hangup", "", 2s),
            std::vector<std::string>{R"([0, "sip call not found"])"});

  // An answer that waits for its ACK holds the requests behind it.
  auto alice = main.phones->Built("alice").at(0);
  auto call = newCall("c1");
  std::promise<void> ack;
  auto acked = ack.get_future().share();
  EXPECT_CALL(*call, Answer(_)).WillOnce([acked](const base::Context&) {
    acked.wait();
    return base::Result<void>();
  });
  alice->AddCall("c1", call);
  alice->SetActiveCall(call);
  std::vector<std::string> first, second;
  std::chrono::steady_clock::time_point secondAt, released;
  std::thread a([&] { first = replies(nc, "rpc.CalVox." + kAlice + ".answer", "", 10s, 1); });
  ASSERT_TRUE(base::Eventually([&] { return main.logs.Count("Received message") >= 4; }));  // the answer is in
  std::thread b([&] {
    second = replies(nc, "rpc.CalVox." + kAlice + ".hold", "", 10s, 1);
    secondAt = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(300ms);
  released = std::chrono::steady_clock::now();
  ack.set_value();
  a.join();
  b.join();
  EXPECT_EQ(first, std::vector<std::string>{"[1, []]"});
  EXPECT_EQ(second, std::vector<std::string>{R"([1, ["Holding..."]])"});
  EXPECT_GE(secondAt, released);  // the hold waited for the answer
  main.Stop();
  backup.Stop();
}

// Requests of different users run side by side up to the limit: with room,
// bob's request is answered while alice's waits; with room for one request,
// bob's waits for hers.
TEST(RequestsTest, ThroughNatsOneUsersWaitingRequestHoldsUpAnotherOnlyAtTheLimit) {
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  const std::string bob = utils::MakeUserHash("bob");
  for (size_t limit : {size_t{64}, size_t{1}}) {
    SCOPED_TRACE(limit);
    Options o;
    o.maxRequestsAtOnce = limit;
    Location main(srv.Url(), "main", 1, "", 5060, o);
    ASSERT_TRUE(main.ok);
    ASSERT_TRUE(main.routing->Put("0.0.0.0/0", "[main]").ok());
    main.Start();
    ASSERT_TRUE(main.softphones->Put(kAlice, kEntry).ok());
    ASSERT_TRUE(main.softphones->Put(bob, kEntry).ok());
    ASSERT_TRUE(base::Eventually([&] { return main.Running().size() == 2; }));
    ASSERT_TRUE(base::Eventually([&] { return main.logs.Count("Listening for messages") == 1; }));
    auto nc = main.client->Conn();

    auto call = newCall("c1");
    std::promise<void> ack;
    auto acked = ack.get_future().share();
    base::Signal answering;
    EXPECT_CALL(*call, Answer(_)).WillOnce([&answering, acked](const base::Context&) {
      answering.Set();
      acked.wait();
      return base::Result<void>();
    });
    auto alice = main.phones->Built("alice").at(0);
    alice->AddCall("c1", call);
    alice->SetActiveCall(call);

    std::vector<std::string> first, second;
    std::chrono::steady_clock::time_point secondAt;
    std::thread a([&] { first = replies(nc, "rpc.CalVox." + kAlice + ".answer", "", 20s, 1); });
    ASSERT_TRUE(answering.WaitFor(10s));
    std::thread b([&] {
      second = replies(nc, "rpc.CalVox." + bob + ".hold", "", 20s, 1);
      secondAt = std::chrono::steady_clock::now();
    });
    if (limit > 1) {
      b.join();  // answered while alice's answer still waits
    } else {
      ASSERT_TRUE(base::Eventually([&] { return main.logs.Count("Received message") >= 2; }));  // bob's is in
    }
    auto released = std::chrono::steady_clock::now();
    ack.set_value();
    a.join();
    if (b.joinable()) b.join();
    EXPECT_EQ(first, std::vector<std::string>{"[1, []]"});
    EXPECT_EQ(second, std::vector<std::string>{R"([0, "no active call"])"});
    if (limit > 1) {
      EXPECT_LT(secondAt, released);
    } else {
      EXPECT_GE(secondAt, released);
    }
    main.Stop();
  }
}

}  // namespace
}  // namespace calvox::manager
