/*
 * Checks the stack package from its text readers up to a stack's whole life. The first tests feed
 * literal SIP and SDP texts to the readers and compare the results with tables of cases. The
 * registry tests then put fake calls on a stack that is not started and change their status by
 * hand to drive removal and callbacks. The life cycle tests start stacks on a small port range,
 * sometimes with a port excluded or already bound, and check port, expiry and user agent before
 * and after Stop. Captured log records serve as evidence where a step leaves no other visible
 * trace.
 */
#include "internal/sip/stack/stack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sip/stack/stack_internal.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "pkg/braxo/sip/parser.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;

namespace bsip = braxo::sip;

namespace {

// Null stands for two outcomes: the parser refused the text, or it parsed as a message that is not
// a request, which makes the cast fail. Callers have to check before dereferencing.
bsip::RequestPtr ParseRequest(const std::string& text) {
  auto p = bsip::NewParser();
  auto m = p->ParseSIP(text);
  if (!m.ok()) return nullptr;
  return std::dynamic_pointer_cast<bsip::Request>(*m);
}

// The mirror of ParseRequest: a request text parses but fails the cast, so it too comes back as
// null.
bsip::ResponsePtr ParseResponse(const std::string& text) {
  auto p = bsip::NewParser();
  auto m = p->ParseSIP(text);
  if (!m.ok()) return nullptr;
  return std::dynamic_pointer_cast<bsip::Response>(*m);
}

// extra goes between CSeq and Content-Length, so it has to be empty or consist of whole header
// lines that each end in CRLF. A missing line end would fuse it with Content-Length.
std::string InviteWith(const std::string& extra) {
  return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:pbx@127.0.0.1>;tag=1\r\n"
         "To: <sip:alice@127.0.0.1>\r\n"
         "Call-ID: c1\r\n"
         "CSeq: 1 INVITE\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

}  // namespace

// Reading stops at the first character that is no digit, so "12abc" gives 12. With no digit right
// after the equals sign, as in "-3" or an empty value, the result is -1, and so it is for twenty
// nines, which do not fit in int64_t. The header name matches in either case, the parameter name
// only in lower case.
TEST(AutoAnswer, DelayComesFromTheDigitsAfterAnswerAfter) {
  struct Case {
    std::string header;
    int64_t delay;
  } cases[] = {
      {"Call-Info: <sip:127.0.0.1>;answer-after=0\r\n", 0},
      {"Call-Info: <sip:127.0.0.1>;answer-after=5\r\n", 5},
      {"call-info: <sip:x>;answer-after=12abc\r\n", 12},
      {"Call-Info: <sip:127.0.0.1>;answer-after=\r\n", -1},
      {"Call-Info: <sip:127.0.0.1>;answer-after=-3\r\n", -1},
      {"Call-Info: <sip:127.0.0.1>;Answer-After=3\r\n", -1},
      {"Call-Info: <sip:x>;answer-after=99999999999999999999\r\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto req = ParseRequest(InviteWith(c.header));
    // Ends the test on a null request, since the next line dereferences it.
    ASSERT_TRUE(req) << c.header;
    EXPECT_EQ(internal::parseAutoAnswer(*req), c.delay) << c.header;
  }
}

// The code has to be exactly three digits with no leading zero: "20", "2000" and "099" all give
// -1. The reason phrase may be missing, as after 603, and lines after the first do not matter. The
// version is compared case-sensitively, so "sip/2.0" is refused.
TEST(Sipfrag, TheStatusCodeIsReadFromTheStatusLineOnly) {
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"SIP/2.0 200 OK\r\n", 200},
      {"SIP/2.0 100 Trying", 100},
      {"SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP x\r\n", 486},
      {"SIP/2.0 603\r\n", 603},
      {"SIP/2.0 2000 OK\r\n", -1},
      {"SIP/2.0 20 OK\r\n", -1},
      {"SIP/2.0 099 x\r\n", -1},
      {"sip/2.0 200 OK\r\n", -1},
      {"INVITE sip:x SIP/2.0\r\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::sipfragStatus(c.body), c.code) << c.body;
}

// Payload type 8 counts without an rtpmap, while 97 needs one that names PCMA at 8000; the name
// may be in lower case, but a rate of 16000 does not match. A video section ahead of the audio is
// passed over even if it lists 8, and a second audio section is not consulted when the first lacks
// PCMA.
TEST(Offers, PCMAIsFoundByStaticOrMappedPayloadTypeInTheFirstAudioSection) {
  struct Case {
    std::string sdp;
    bool pcma;
  };
  // The session lines the reader needs before a media section, kept the same so that those cases
  // differ in their media alone. The last case leaves most of them out and is refused although it
  // lists type 8.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
  const Case cases[] = {
      {head + "m=audio 4000 RTP/AVP 0 8 101\r\n", true},
      {head + "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n", false},
      {head + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 pcma/8000\r\n", true},
      {head + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 PCMA/16000\r\n", false},
      {head + "m=video 4000 RTP/AVP 8\r\nm=audio 4002 RTP/AVP 9\r\n", false},
      {head + "m=audio 4000 RTP/AVP 9\r\nm=audio 4002 RTP/AVP 8\r\n", false},
      {"garbage", false},
      {"", false},
      // A body the call could not read later offers nothing now.
      {"v=0\r\nm=audio 4000 RTP/AVP 8\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::offersPCMA(c.sdp), c.pcma) << c.sdp;
}

// With 120 in Contact and 300 in Expires the result is 120; without the parameter it is 300. A
// negative value is passed through as -5 and not turned into an error, so a caller has to check
// the range itself. Neither source present is an error, as is "expires=abc" with no Expires header
// beside it.
TEST(GrantedExpiry, ContactParameterFirstThenExpiresHeader) {
  auto resp = [](const std::string& extra) {
    return ParseResponse(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>;tag=2\r\nCall-ID: x\r\nCSeq: 1 REGISTER\r\n" +
        extra + "Content-Length: 0\r\n\r\n");
  };
  struct Case {
    std::string headers;
    bool ok;
    int64_t value;
  } cases[] = {
      {"Contact: <sip:alice@127.0.0.1:5060>;expires=120\r\nExpires: 300\r\n", true, 120},
      {"Contact: <sip:alice@127.0.0.1:5060>\r\nExpires: 300\r\n", true, 300},
      {"Expires: -5\r\n", true, -5},
      {"Contact: <sip:alice@127.0.0.1:5060>;expires=abc\r\n", false, 0},
      {"Contact: <sip:alice@127.0.0.1:5060>\r\n", false, 0},
  };
  for (const auto& c : cases) {
    auto r = resp(c.headers);
    ASSERT_TRUE(r) << c.headers;
    auto e = internal::extractExpiresFromResponse(*r);
    EXPECT_EQ(e.ok(), c.ok) << c.headers;
    // The value is compared for successes alone; the 0 in the failing rows is a filler.
    if (e.ok()) {
      EXPECT_EQ(*e, c.value) << c.headers;
    }
  }
}

// The fraction is cut off, not rounded: 3600 x 0.899999 is 3239.99 and gives 3239, and 5 x 0.85 is
// 4.25 and gives 4. Since r stays below 1, the full ninety percent (3240 or 108) is not reached in
// these cases.
TEST(RefreshInterval, EightyToNinetyPercentInWholeSeconds) {
  EXPECT_EQ(internal::refreshSeconds(3600, 0.0), 2880);
  EXPECT_EQ(internal::refreshSeconds(3600, 0.99999), 3239);
  EXPECT_EQ(internal::refreshSeconds(120, 0.0), 96);
  EXPECT_EQ(internal::refreshSeconds(120, 0.99999), 107);
  EXPECT_EQ(internal::refreshSeconds(5, 0.5), 4);
}

TEST(LibraryLogs, OnlyWarnAndErrorPassWithTheSoftphonesAttributes) {
  LogCapture logs;
  Factory f(logs.Logger().With("user", "alice"));
  // The filter wraps a handler that already carries the user attribute, so the attribute shows up
  // on the records that pass and comes ahead of those added later.
  base::Logger filtered(
      std::make_shared<minLevelHandler>(logs.Logger().With("user", "alice").GetHandler(), base::Level::Warn));
  auto layer = filtered.With("caller", "TransportLayer");
  layer.Debug("dropped debug");
  layer.Info("dropped info");
  layer.Warn("kept warn");
  layer.Error("kept error");
  EXPECT_FALSE(layer.Enabled(base::Level::Info));
  // Taken before the nested record is written, hence exactly two entries.
  auto all = logs.Entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, "kept warn");
  EXPECT_EQ(all[0].Attr("user"), "alice");
  EXPECT_EQ(all[0].Attr("caller"), "TransportLayer");
  // Derivations made before the first record are applied in their order.
  auto tx = layer.WithGroup("tx").With("branch", "z9hG4bK1").With("branch", "z9hG4bK2", "method", "INVITE");
  tx.Warn("kept nested");
  auto nested = logs.Find("kept nested");
  ASSERT_EQ(nested.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& a : nested[0].attrs) keys.push_back(a.key + "=" + a.value.String());
  // Attributes come out in the order they were added, outermost first. A repeated key is not
  // merged: both branch values stay. The group name "tx" does not appear in the captured keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"user=alice", "caller=TransportLayer", "branch=z9hG4bK1", "branch=z9hG4bK2",
                                            "method=INVITE"}));
  EXPECT_TRUE(f.CreateUserAgent("pbx.example").ok());
}

// ---------------------------------------------------------------- registry

class Registry : public ::testing::Test {
 protected:
  // Has to be declared before stack, whose initializer uses it; members are initialized in
  // declaration order and destroyed in reverse, so the capture also outlives the fixture's hold on
  // the stack.
  LogCapture logs;
  std::shared_ptr<Stack> stack = NewTestStack(StackOptions{}, logs.Logger());
};

// The incoming call is recorded under "cid-in" but is also found by its session id "u-42". A final
// status, failed or canceled here, removes the call before SetStatus returns, so the checks follow
// without waiting. The active call is cleared when that very call ends, not when another one does.
TEST_F(Registry, CallsAreFoundByCallIdOrSessionIdAndLeaveWhenTheyEnd) {
  auto in = std::make_shared<FakeCall>("cid-in", types::CallDirectionIncoming, "u-42");
  auto out = std::make_shared<FakeCall>("cid-out", types::CallDirectionOutgoing);
  stack->AddCall(in->GetID(), in);
  stack->AddCall(out->GetID(), out);
  stack->SetActiveCallId("cid-in");
  EXPECT_EQ(stack->GetCall("u-42"), in);
  EXPECT_EQ(stack->GetCall("cid-out"), out);
  EXPECT_EQ(stack->GetCall("nope"), nullptr);
  EXPECT_EQ(stack->GetActiveCall(), in);

  out->SetStatus(types::SipCallStatusFailed);  // not the active call
  EXPECT_EQ(stack->GetCall("cid-out"), nullptr);
  EXPECT_EQ(stack->GetActiveCall(), in);
  in->SetStatus(types::SipCallStatusCanceled);
  EXPECT_EQ(stack->GetActiveCall(), nullptr);
  EXPECT_TRUE(stack->GetCalls().empty());
}

// A callback is tied to a call when the call is added. "early" was added before OnStateChange, so
// its change to active goes unreported, while "late" is reported once.
TEST_F(Registry, StateCallbacksReachOnlyCallsRecordedAfterThemAndRunAfterTheRemoval) {
  auto early = std::make_shared<FakeCall>("early", types::CallDirectionOutgoing);
  stack->AddCall("early", early);
  std::vector<std::string> seen;
  // Starts as true so that the last check also fails if the callback does not run at all.
  bool recordedWhenSeen = true;
  stack->OnStateChange([&](const std::shared_ptr<types::SipCall>& c) {
    seen.push_back(c->GetID());
    // Looks the call up from inside the callback: finding nothing shows that the removal came
    // first.
    recordedWhenSeen = stack->GetCall(c->GetID()) != nullptr;
  });
  auto late = std::make_shared<FakeCall>("late", types::CallDirectionOutgoing);
  stack->AddCall("late", late);
  early->SetStatus(types::SipCallStatusActive);
  late->SetStatus(types::SipCallStatusEnded);
  EXPECT_EQ(seen, std::vector<std::string>{"late"});
  EXPECT_FALSE(recordedWhenSeen);
}

// The number holds ">" and a line break, which would close the URI and begin a header of its own
// if copied into a request. The refusal has its own error, to be matched with base::Is, and leaves
// no call recorded.
TEST_F(Registry, DialRefusesANumberThatIsNoUserPartBeforeSendingAnything) {
  auto r = stack->Dial(base::Context::Background(), "1002>\r\nX: y");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidPhoneNumber()));
  EXPECT_TRUE(stack->GetCalls().empty());
}

// ---------------------------------------------------------------- life cycle

using LifeCycle = KamailioSuite;

// Of the three ports, the first is excluded and the second is taken, which leaves first + 2. The
// port reads 0 before Start and again after Stop, and the expiry is back to 0 as well.
TEST_F(LifeCycle, TakesTheLowestFreePortThatIsNotExcluded) {
  auto o = Options();
  o.sipRange = SipRange(3);
  // The second port of the range is bound by somebody else.
  base::HostAddr a;
  a.ip = base::IpAddr::V4Loopback();
  a.port = static_cast<int>(o.sipRange.first + 1);
  auto other = base::UdpSocket::Listen("udp4", a);
  ASSERT_TRUE(other.ok());
  auto stack = NewTestStack(o, logs.Logger());
  EXPECT_EQ(stack->GetPort(), 0);
  auto r = stack->Start(base::Context::Background(), {o.sipRange.first});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(stack->GetPort(), o.sipRange.first + 2);
  EXPECT_EQ(stack->GetUserAgent()->TransportLayer()->GetListenPort("udp"), o.sipRange.first + 2);
  EXPECT_GT(stack->GetExpires(), 0);
  stack->Stop(base::Context::Background());
  EXPECT_EQ(stack->GetPort(), 0);
  EXPECT_EQ(stack->GetExpires(), 0);
  (void)(*other)->Close();
}

// The port its owner set aside is bound once and that socket is served,
// however long the list of ports to avoid; when somebody else holds it, or
// the list names it, the stack falls back to the lowest free port not
// excluded.
TEST_F(LifeCycle, TheReservedPortIsBoundOnceAndServedElseTheLowestFreeOneNotExcluded) {
  // The first two ports are excluded in each case, so the fallback lands on offset 2. Binds are
  // counted with failures included: a stranger on the reserved port costs one failed try plus the
  // fallback, 2 in total, whereas an excluded reserved port is not tried, which leaves 1.
  struct Case {
    const char* name;
    int64_t reservedOffset;  // from the range's start
    bool strangerOnReserved;
    bool reservedExcluded;
    int64_t wantOffset;
    int wantBinds;
  } cases[] = {
      {"reserved and free", 5, false, false, 5, 1},
      {"reserved port held by a stranger", 5, true, false, 2, 2},
      {"reserved port excluded", 5, false, true, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    o.sipRange = SipRange(10);
    const int64_t lo = o.sipRange.first;
    auto net = std::make_shared<CountingNetwork>(o.sipRange);
    o.network = net;
    o.reservedPort = lo + c.reservedOffset;
    std::vector<int64_t> excluded = {lo, lo + 1};
    // Makes the list long. These ports, 40001 to 45000, have to lie outside the range under test,
    // or the expected port would be excluded too.
    for (int64_t p = 1; p <= 5000; ++p) excluded.push_back(40000 + p);
    if (c.reservedExcluded) excluded.push_back(o.reservedPort);
    // Declared outside the if so that the socket stays bound while the stack starts.
    std::shared_ptr<base::UdpSocket> stranger;
    if (c.strangerOnReserved) {
      base::HostAddr a;
      a.ip = base::IpAddr::V4Loopback();
      a.port = static_cast<int>(o.reservedPort);
      auto s = base::UdpSocket::Listen("udp4", a);
      ASSERT_TRUE(s.ok());
      stranger = *s;
    }
    auto stack = NewTestStack(o, logs.Logger());
    auto r = stack->Start(base::Context::Background(), excluded);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(stack->GetPort(), lo + c.wantOffset);
    EXPECT_EQ(net->Binds(), c.wantBinds);
    EXPECT_EQ(stack->GetUserAgent()->TransportLayer()->GetListenPort("udp"), lo + c.wantOffset);
    // The socket bound is the one served: the registrar reaches the stack there.
    RawPeer peer;
    EXPECT_EQ(peer.Exchange(static_cast<int>(lo + c.wantOffset),
                            "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(peer.Port()) +
                                ";branch=z9hG4bKopt1\r\n"
                                "From: <sip:pbx@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                                "Call-ID: opt-reserved\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"),
              "SIP/2.0 200 OK");
    stack->Stop(base::Context::Background());
    EXPECT_EQ(stack->GetPort(), 0);
    // The port is free again once the stack has stopped.
    EXPECT_TRUE(Eventually([&] { return !Sipp::udpBound(static_cast<int>(lo + c.wantOffset)); }));
    if (stranger) (void)stranger->Close();
  }
}

// The range includes its upper end, so the three entries cover it. The start fails with no user
// agent left behind and no unregistration sent. Stop may still be called, even twice, and logs its
// line once.
TEST_F(LifeCycle, EveryPortExcludedFailsTheStartAndLeavesNothingToStop) {
  auto o = Options();
  o.sipRange = SipRange(3);
  auto stack = NewTestStack(o, logs.Logger());
  auto r = stack->Start(base::Context::Background(), {o.sipRange.first, o.sipRange.first + 1, o.sipRange.second});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            fmt::format("no available port in SIP range {}-{}", o.sipRange.first, o.sipRange.second));
  EXPECT_EQ(logs.Count("Sending unregistration request"), 0u);
  EXPECT_EQ(stack->GetUserAgent(), nullptr);
  EXPECT_EQ(stack->GetPort(), 0);
  stack->Stop(base::Context::Background());
  stack->Stop(base::Context::Background());
  EXPECT_EQ(logs.Count("SIP stack stopped"), 1u);
}

TEST_F(LifeCycle, ABindFailureAfterTheProbeFailsTheStartInsteadOfWaiting) {
  // A provider whose sockets are not the runtime's (so the server binds the
  // port itself) and whose local address is not on this machine: the probe
  // succeeds on loopback but the server cannot bind.
  auto o = Options();
  auto cfg = std::make_shared<types::SipConfig>();
  cfg->UserName = "alice";
  cfg->Host = "127.0.0.1";
  cfg->Port = o.pbxPort;
  cfg->Expires = 60;
  auto net = std::make_shared<::testing::NiceMock<types::MockNetworkProvider>>();
  // Does the real work behind the mock. The lambdas capture the pointer by value, which keeps the
  // provider alive as long as the mock holds them.
  auto real = std::make_shared<utils::NetworkProvider>("lo", 30000, 30999, o.sipRange.first, o.sipRange.second);
  ON_CALL(*net, GetSipMinPort()).WillByDefault(::testing::Return(o.sipRange.first));
  ON_CALL(*net, GetSipMaxPort()).WillByDefault(::testing::Return(o.sipRange.second));
  ON_CALL(*net, GetLocalAddress(::testing::_)).WillByDefault([real](int64_t p) { return real->GetLocalAddress(p); });
  ON_CALL(*net, ListenUDP(::testing::_, ::testing::_))
      .WillByDefault(
          [real](const std::string& n, const types::UDPAddr& a) -> base::Result<std::shared_ptr<types::UDPConnection>> {
            auto c = real->ListenUDP(n, a);
            if (!c.ok()) return c.error();
            return std::shared_ptr<types::UDPConnection>(std::make_shared<ForeignConn>(*c));
          });
  ON_CALL(*net, GetConnectionPort(::testing::_)).WillByDefault([real](const std::shared_ptr<types::UDPConnection>& c) {
    return real->GetConnectionPort(c);
  });
  // An address from the block reserved for documentation, so binding to it is expected to fail on
  // the test machine.
  ON_CALL(*net, GetLocalIP()).WillByDefault(::testing::Return(types::LocalIPResult{"192.0.2.1", {}}));
  types::SipStackConfig sc{logs.Logger(), cfg, net, NewFactory(logs.Logger())};
  auto stack = std::make_shared<Stack>(sc);
  auto r = stack->Start(base::Context::Background(), {});
  ASSERT_FALSE(r.ok());
  // Matches a part of the message, as the rest may vary with the system's own error text.
  EXPECT_THAT(r.error().Message(), HasSubstr("listen udp error"));
  EXPECT_EQ(logs.Count("Failed to serve"), 1u);
  EXPECT_EQ(stack->GetPort(), 0);
  stack->Stop(base::Context::Background());
}

// The first call's hang-up is made to fail, yet the second is still hung up once and the
// unregistration goes through. The failure is logged once and does not end the loop over the
// calls.
TEST_F(LifeCycle, StopHangsUpEveryCallEvenWhenOneFailsAndStillUnregisters) {
  auto stack = NewTestStack(Options(), logs.Logger());
  // A real registration is needed here, or there would be nothing to unregister at Stop.
  ASSERT_TRUE(Started(*stack));
  auto a = std::make_shared<FakeCall>("a", types::CallDirectionOutgoing);
  auto b = std::make_shared<FakeCall>("b", types::CallDirectionOutgoing);
  a->FailHangup(base::New("bye refused"));
  stack->AddCall("a", a);
  stack->AddCall("b", b);
  stack->Stop(base::Context::Background());
  EXPECT_EQ(a->Hangups(), 1);
  EXPECT_EQ(b->Hangups(), 1);
  EXPECT_EQ(logs.Count("Failed to hangup"), 1u);
  EXPECT_EQ(logs.Count("unregistration successful"), 1u);
  EXPECT_EQ(stack->GetCalls().size(), 1u);  // the call whose hang-up failed
}

}  // namespace calvox::sip::stack
