#include "pkg/braxo/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/base/digest.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/test_support.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/transaction.hpp"

namespace braxo {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> headerNames(const sip::Request& r) {
  std::vector<std::string> out;
  for (const auto& h : r.Headers()) out.emplace_back(h->Name());
  return out;
}

sip::Uri uri(const std::string& user, const std::string& host, int port) {
  sip::Uri u;
  u.Scheme = "sip";
  u.User = user;
  u.Host = host;
  u.Port = port;
  return u;
}

// A client transaction driven by the test.
class fakeTx : public sip::ClientTransaction {
 public:
  const base::Signal& Done() const override { return done_; }
  base::Error Err() override { return err_; }
  bool OnRetransmission(sip::FnTxResponse) override { return true; }
  bool OnTerminate(sip::FnTxTerminate) override { return true; }
  base::Chan<sip::ResponsePtr>& Responses() override { return responses_; }
  // Taken when asked for: Deliver then hands responses to it.
  bool OnResponse(sip::FnTxResponse f) override {
    std::lock_guard<std::mutex> lk(mu_);
    onResponse_ = std::move(f);
    return true;
  }
  void Deliver(int code) {
    sip::FnTxResponse f;
    {
      std::lock_guard<std::mutex> lk(mu_);
      f = onResponse_;
    }
    auto res = std::make_shared<sip::Response>("SIP/2.0", code, "x");
    if (f) {
      f(res);
    } else {
      responses_.Send(res);
    }
  }
  void Terminate() override {
    terminated_++;
    done_.Set();
  }
  base::Chan<sip::ResponsePtr> responses_{0};
  base::Signal done_;
  base::Error err_;
  std::atomic<int> terminated_{0};
  std::mutex mu_;
  sip::FnTxResponse onResponse_;
};

struct fakeRequester : ClientTransactionRequester {
  std::shared_ptr<fakeTx> tx = std::make_shared<fakeTx>();
  sip::RequestPtr sent;
  base::Result<ClientTxPtr> Request(const base::Context&, const sip::RequestPtr& req) override {
    sent = req;
    return ClientTxPtr(tx);
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ua = NewUA({WithUserAgentHostname("pbx.example.com")});
    ASSERT_TRUE(ua.ok());
    ua_ = *ua;
  }
  void TearDown() override { (void)ua_->Close(); }
  ClientPtr client(std::vector<ClientOption> opts = {}) {
    auto c = NewClient(ua_, opts);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  UserAgentPtr ua_;
};

TEST_F(ClientTest, DefaultBuildingAddsMissingHeadersInFront) {
  auto c = client({WithClientConnectionAddr("127.0.0.1:5070")});
  auto req = sip::NewRequest(sip::OPTIONS, uri("bob", "10.0.0.2", 5060));
  auto from = std::make_shared<sip::FromHeader>();
  from->Address = uri("alice", "10.0.0.1", 0);
  req->AppendHeader(from);
  auto to = std::make_shared<sip::ToHeader>();
  to->Address = uri("bob", "10.0.0.2", 0);
  req->AppendHeader(to);
  ASSERT_TRUE(c->clientRequestBuildReq(*req).ok());
  EXPECT_EQ(headerNames(*req),
            (std::vector<std::string>{"Via", "Call-ID", "CSeq", "Max-Forwards", "From", "To", "Content-Length"}));
  EXPECT_EQ(req->CallID()->Text().size(), 36u);
  EXPECT_EQ(req->CSeq()->String(), "CSeq: 1 OPTIONS");
  EXPECT_EQ(req->ContentLength()->Val(), 0u);
  std::string branch(req->Via()->Params.Get("branch").first);
  EXPECT_EQ(branch.size(), 24u);
  EXPECT_EQ(branch.substr(0, 8), "z9hG4bK.");
  EXPECT_FALSE(req->Via()->Params.Has("rport"));
  ASSERT_TRUE(req->Laddr.IP);
  EXPECT_EQ(req->Laddr.String(), "127.0.0.1:5070");
}

TEST_F(ClientTest, RegisterBuildOrderAndNat) {
  auto c = client({WithClientNAT()});
  auto req = sip::NewRequest(sip::REGISTER, uri("1001", "pbx.example.com", 5060));
  auto contact = std::make_shared<sip::ContactHeader>();
  contact->Address = uri("1001", "10.0.0.1", 5070);
  req->AppendHeader(contact);
  auto from = std::make_shared<sip::FromHeader>();
  from->Address = uri("1001", "pbx.example.com", 0);
  req->AppendHeader(from);
  ASSERT_TRUE(ClientRequestRegisterBuild(*c, *req).ok());
  EXPECT_EQ(headerNames(*req), (std::vector<std::string>{"Via", "To", "Call-ID", "CSeq", "Max-Forwards", "Contact",
                                                         "From", "Content-Length"}));
  EXPECT_EQ(req->Recipient.String(), "sip:pbx.example.com:5060");
  EXPECT_EQ(req->To()->Address.String(), "sip:1001@pbx.example.com");
  EXPECT_FALSE(req->To()->Params.Has("tag"));
  EXPECT_EQ(req->CSeq()->String(), "CSeq: 1 REGISTER");
  auto rport = req->Via()->Params.Get("rport");
  EXPECT_TRUE(rport.second);
  EXPECT_EQ(rport.first, "");
  EXPECT_NE(req->Via()->String().find(";rport"), std::string::npos);
  EXPECT_EQ(req->Via()->String().find("rport="), std::string::npos);
}

TEST_F(ClientTest, DefaultFromUsesAgentNameAndHost) {
  auto c = client();
  auto req = sip::NewRequest(sip::INVITE, uri("bob", "10.0.0.2", 5060));
  ASSERT_TRUE(c->clientRequestBuildReq(*req).ok());
  auto f = req->From();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DisplayName, "braxo");
  EXPECT_EQ(f->Address.String(), "sip:braxo@pbx.example.com");
  EXPECT_EQ(f->Params.Get("tag").first.size(), 16u);
}

TEST_F(ClientTest, OptionsReplaceDefaultBuildingAndAckIsRefused) {
  auto c = client();
  auto fake = std::make_shared<fakeRequester>();
  c->TxRequester = fake;
  auto req = sip::NewRequest(sip::INFO, uri("bob", "10.0.0.2", 5060));
  auto tx = c->TransactionRequest(base::Context::Background(), req, {ClientRequestAddVia});
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(headerNames(*req), (std::vector<std::string>{"Via"}));

  auto ack = sip::NewRequest(sip::ACK, uri("bob", "10.0.0.2", 5060));
  auto r = c->TransactionRequest(base::Context::Background(), ack);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ACK request must be sent directly through transport. Use WriteRequest");
  EXPECT_EQ(ack->HeaderCount(), 0u);
  EXPECT_TRUE(c->WriteRequest(ack).ok());  // written without a transaction
  EXPECT_EQ(fake->sent, ack);
  EXPECT_NE(ack->Via(), nullptr);
}

TEST_F(ClientTest, ConnectionAddrWithHostNameGivesNoLocalAddress) {
  auto c = client({WithClientConnectionAddr("myhost:5070")});
  auto req = sip::NewRequest(sip::OPTIONS, uri("bob", "10.0.0.2", 5060));
  ASSERT_TRUE(c->clientRequestBuildReq(*req).ok());
  EXPECT_FALSE(req->Laddr.IP);
  auto bad = NewClient(ua_, {WithClientConnectionAddr("no-port")});
  EXPECT_FALSE(bad.ok());
}

TEST_F(ClientTest, DoReturnsTheFinalAnswerAndTerminates) {
  auto c = client();
  auto fake = std::make_shared<fakeRequester>();
  c->TxRequester = fake;
  auto req = sip::NewRequest(sip::OPTIONS, uri("bob", "10.0.0.2", 5060));
  std::thread feeder([fake] {
    for (int code : {100, 180, 200}) fake->tx->responses_.Send(std::make_shared<sip::Response>("SIP/2.0", code, "x"));
  });
  auto res = c->Do(base::Context::Background(), req);
  feeder.join();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->StatusCode, 200);
  EXPECT_EQ(fake->tx->terminated_.load(), 1);

  auto fake2 = std::make_shared<fakeRequester>();
  c->TxRequester = fake2;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto res2 = c->Do(ctx, sip::NewRequest(sip::OPTIONS, uri("bob", "10.0.0.2", 5060)));
  cancel();
  ASSERT_FALSE(res2.ok());
  EXPECT_EQ(res2.error(), base::ErrDeadlineExceeded());
  EXPECT_EQ(fake2->tx->terminated_.load(), 1);
}

// DoThen ends as Do does, without a waiting thread: past the provisional
// answers with the final one, with the context's error when it ends first,
// with the transaction's error when it ends without a final answer; once,
// and the transaction is terminated each time.
TEST_F(ClientTest, DoThenEndsAsDoDoesOnceAndTerminates) {
  struct Case {
    const char* name;
    std::function<void(fakeTx&, const base::CancelFunc&)> drive;
    int status;        // of the answer given, when it is one
    base::Error want;  // else the error
  };
  const base::Error lost = base::New("lost in transit");
  const Case cases[] = {
      {"answered",
       [](fakeTx& tx, const base::CancelFunc&) {
         for (int code : {100, 180, 200, 486}) tx.Deliver(code);
       },
       200,
       {}},
      {"the caller gives up",
       [](fakeTx& tx, const base::CancelFunc& cancel) {
         tx.Deliver(180);
         cancel();
         tx.Deliver(200);
       },
       0, base::ErrCanceled()},
      {"the transaction ends",
       [lost](fakeTx& tx, const base::CancelFunc&) {
         tx.Deliver(100);
         tx.err_ = lost;
         tx.done_.Set();
       },
       0, lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    auto fake = std::make_shared<fakeRequester>();
    cl->TxRequester = fake;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> calls{0};
    base::Signal ended;
    base::Result<sip::ResponsePtr> got = base::New("not called");
    std::mutex mu;
    cl->DoThen(ctx, sip::NewRequest(sip::OPTIONS, uri("bob", "10.0.0.2", 5060)), {},
               [&](base::Result<sip::ResponsePtr> r) {
                 {
                   std::lock_guard<std::mutex> lk(mu);
                   got = std::move(r);
                 }
                 calls++;
                 ended.Set();
               });
    c.drive(*fake->tx, cancel);
    ASSERT_TRUE(ended.WaitFor(10s));
    std::lock_guard<std::mutex> lk(mu);
    if (c.status) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ((*got)->StatusCode, c.status);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.want);
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(base::Eventually([&] { return fake->tx->terminated_.load() == 1; }));
    cancel();
  }
}

TEST_F(ClientTest, DigestChallenges) {
  auto c = client();
  auto fake = std::make_shared<fakeRequester>();
  c->TxRequester = fake;
  auto req = sip::NewRequest(sip::REGISTER, uri("", "pbx.example.com", 0));
  ASSERT_TRUE(c->clientRequestBuildReq(*req).ok());
  std::string branch(req->Via()->Params.Get("branch").first);

  // No challenge header: nothing changes.
  auto bare = std::make_shared<sip::Response>("SIP/2.0", 401, "Unauthorized");
  auto r = c->TransactionDigestAuth(base::Context::Background(), req, *bare, DigestAuth{"u", "p"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "No WWW-Authenticate header present");
  EXPECT_EQ(req->CSeq()->SeqNo, 1u);
  EXPECT_EQ(std::string(req->Via()->Params.Get("branch").first), branch);

  // A 407 reads only Proxy-Authenticate and writes Proxy-Authorization.
  auto p407 = std::make_shared<sip::Response>("SIP/2.0", 407, "Proxy Authentication Required");
  p407->AppendHeader(sip::NewHeader("WWW-Authenticate", R"(Digest realm="r", nonce="n")"));
  EXPECT_FALSE(c->TransactionDigestAuth(base::Context::Background(), req, *p407, DigestAuth{"u", "p"}).ok());
  p407->AppendHeader(sip::NewHeader("Proxy-Authenticate", R"(Digest realm="r", nonce="n", algorithm=md5)"));
  ASSERT_TRUE(c->TransactionDigestAuth(base::Context::Background(), req, *p407, DigestAuth{"u", "p"}).ok());
  EXPECT_EQ(req->CSeq()->SeqNo, 2u);
  EXPECT_EQ(req->GetHeaders("Via").size(), 1u);
  EXPECT_NE(std::string(req->Via()->Params.Get("branch").first), branch);
  EXPECT_EQ(req->Headers().back()->Name(), "Proxy-Authorization");
  EXPECT_EQ(req->GetHeader("Authorization"), nullptr);
  std::string ha1 = base::MD5Hex("u:r:p");
  std::string ha2 = base::MD5Hex("REGISTER:sip:pbx.example.com");
  std::string v = req->Headers().back()->Value();
  EXPECT_NE(v.find("response=\"" + base::MD5Hex(ha1 + ":n:" + ha2) + "\""), std::string::npos) << v;
  EXPECT_NE(v.find("algorithm=MD5"), std::string::npos) << v;

  auto garbled = std::make_shared<sip::Response>("SIP/2.0", 401, "Unauthorized");
  garbled->AppendHeader(sip::NewHeader("WWW-Authenticate", "Basic realm=\"x\""));
  base::DigestOptions o{"REGISTER", "sip:pbx.example.com", "u", "p"};
  base::Error e = digestAuthApply(*req, *garbled, o).error();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message().rfind("fail to parse chalenge wwwauth=\"Basic realm=\\\"x\\\"\": ", 0), 0u) << e.Message();
}

TEST(Digest, Rfc2617Example) {
  // RFC 2617 section 3.5, with its client nonce.
  std::string ha1 = base::MD5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  std::string ha2 = base::MD5Hex("GET:/dir/index.html");
  EXPECT_EQ(base::MD5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2),
            "6629fae49393a05397450978507c4ef1");
}

}  // namespace
}  // namespace braxo
