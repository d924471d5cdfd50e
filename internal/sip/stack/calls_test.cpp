// Dialled calls against a far end that answers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace calvox::sip::stack {

using namespace testing;  // NOLINT
namespace bsip = braxo::sip;

namespace {

// A registrar and callee on one loopback UDP socket, answering from its read
// loop with no delay: REGISTER 200 with Expires 60; INVITE 180 then 200 with
// an SDP answer, both in the same datagram burst; every other request but
// ACK 200.
class QuickFarEnd {
 public:
  QuickFarEnd() {
    base::HostAddr a;
    a.ip = base::IpAddr::V4Loopback();
    auto s = base::UdpSocket::Listen("udp4", a);
    if (!s.ok()) return;
    sock_ = *s;
    port_ = sock_->LocalAddr().port;
    reader_ = std::thread([this] { serve(); });
  }
  ~QuickFarEnd() {
    if (sock_) (void)sock_->Close();
    if (reader_.joinable()) reader_.join();
  }
  int Port() const { return port_; }

 private:
  void serve() {
    auto parser = bsip::NewParser();
    std::string buf(65535, '\0');
    for (;;) {
      auto r = sock_->ReadFrom(buf.data(), buf.size());
      if (!r.ok()) return;
      auto msg = parser->ParseSIP(std::string_view(buf.data(), r->n));
      if (!msg.ok()) continue;
      auto req = std::dynamic_pointer_cast<bsip::Request>(*msg);
      if (!req || req->IsAck()) continue;
      if (req->IsInvite()) {
        // One tag for both answers: one dialog.
        if (auto to = req->To(); to && !to->Params.Has("tag")) to->Params.Add("tag", "far-end");
        send(*bsip::NewResponseFromRequest(*req, 180, "Ringing", std::nullopt), r->from);
        auto ok = bsip::NewSDPResponseFromRequest(*req, kAnswer);
        auto contact = std::make_shared<bsip::ContactHeader>();
        contact->Address.Scheme = "sip";
        contact->Address.User = "bob";
        contact->Address.Host = "127.0.0.1";
        contact->Address.Port = port_;
        ok->AppendHeader(contact);
        send(*ok, r->from);
        continue;
      }
      auto res = bsip::NewResponseFromRequest(*req, 200, "OK", std::nullopt);
      if (req->Method == bsip::REGISTER) res->AppendHeader(bsip::NewHeader("Expires", "60"));
      send(*res, r->from);
    }
  }
  void send(const bsip::Response& res, const base::HostAddr& to) {
    std::string text = res.String();
    (void)sock_->WriteTo(text.data(), text.size(), to);
  }

  static constexpr const char* kAnswer =
      "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
  std::shared_ptr<base::UdpSocket> sock_;
  int port_ = 0;
  std::thread reader_;
};

}  // namespace

// The 180 and the 200 come back while the INVITE's sender is still in Dial:
// the owner's callbacks hear every answer of every call, Connecting of none.
TEST(DialledCall, AFarEndThatAnswersAtOnceIsHeardRingingThenActiveThenEnded) {
  QuickFarEnd far;
  ASSERT_GT(far.Port(), 0);
  LogCapture logs;
  StackOptions o;
  o.pbxPort = far.Port();
  auto stack = NewTestStack(o, logs.Logger());
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> heard;
  std::map<std::string, bool> foundWhenRinging;
  stack->OnStateChange([&](const std::shared_ptr<types::SipCall>& c) {
    const bool found = stack->GetCall(c->GetID()) != nullptr;
    std::lock_guard<std::mutex> lk(mu);
    heard[c->GetID()].push_back(c->GetStatusString());
    if (c->GetStatus() == types::SipCallStatusRinging) foundWhenRinging[c->GetID()] = found;
  });
  ASSERT_TRUE(Started(*stack));

  // Enough dials that an answer overtaking the recording shows.
  constexpr int kCalls = 25;
  std::vector<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    auto c = stack->Dial(base::Context::Background(), "bob");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ids.push_back((*c)->GetID());
    ASSERT_TRUE(Eventually([&] {
      auto s = (*c)->GetStatus();
      return s == types::SipCallStatusActive || types::IsFinalStatus(s);
    }));
    ASSERT_EQ((*c)->GetStatus(), types::SipCallStatusActive);
    EXPECT_EQ(stack->GetActiveCall(), *c);
    // Hung up once the owner has heard the answer: a callback reads the
    // call's status when it runs, which a hang-up right behind would change.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lk(mu);
      const auto& h = heard[(*c)->GetID()];
      return std::find(h.begin(), h.end(), "Active") != h.end();
    }));
    ASSERT_TRUE((*c)->Hangup(base::Context::Background()).ok());
    ASSERT_TRUE(Eventually([&] { return stack->GetCalls().empty(); }));
    EXPECT_EQ(stack->GetActiveCall(), nullptr);
  }
  stack->Stop(base::Context::Background());

  std::lock_guard<std::mutex> lk(mu);
  const std::vector<std::string> want{"Ringing", "Active", "Ended"};
  for (const auto& id : ids) {
    EXPECT_EQ(heard[id], want) << "call " << id;
    EXPECT_TRUE(foundWhenRinging[id]) << "call " << id << " was not recorded when it rang";
  }
}

}  // namespace calvox::sip::stack
