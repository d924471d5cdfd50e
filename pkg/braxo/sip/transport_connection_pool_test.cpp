#include "pkg/braxo/sip/transport_connection_pool.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/base/net.hpp"
#include "pkg/braxo/sip/transport_udp.hpp"

namespace braxo::sip {
namespace {

// A connection that counts hard closes and closes at exactly 0 like the
// connections the transports make.
class fakeConn final : public Connection {
 public:
  explicit fakeConn(int64_t n) : n_(n) {}
  base::Result<void> Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    n_ = 0;
    ++closes;
    return {};
  }
  NetAddr LocalAddr() const override { return {"udp", {}}; }
  int64_t Ref(int64_t d) override {
    std::lock_guard<std::mutex> lk(mu_);
    return n_ += d;
  }
  std::pair<int64_t, base::Error> TryClose() override {
    int64_t n = Ref(-1);
    if (n == 0) ++tryCloses;
    return {n < 0 ? 0 : n, {}};
  }
  base::Result<void> WriteMsg(const Message&) override { return {}; }
  int closes = 0;
  int tryCloses = 0;

 private:
  std::mutex mu_;
  int64_t n_;
};

TEST(ConnectionPool, AddTakesAReferenceOnlyFromZero) {
  ConnectionPool p;
  auto c = std::make_shared<fakeConn>(0);
  p.Add("a", c);
  EXPECT_EQ(c->Ref(0), 1);
  p.Add("b", c);
  EXPECT_EQ(c->Ref(0), 1);
  EXPECT_EQ(p.Size(), 2u);

  auto got = p.Get("b");
  ASSERT_EQ(got, c);
  EXPECT_EQ(c->Ref(0), 2);
  EXPECT_EQ(p.Get("missing"), nullptr);
  EXPECT_EQ(c->Ref(0), 2);
}

TEST(ConnectionPool, AddIfNotExistsReplacesOnlyExistingKeys) {
  ConnectionPool p;
  auto c = std::make_shared<fakeConn>(0);
  p.AddIfNotExists("absent", c);
  EXPECT_EQ(p.Size(), 0u);
  EXPECT_EQ(c->Ref(0), 0);

  auto old = std::make_shared<fakeConn>(0);
  p.Add("k", old);
  p.AddIfNotExists("k", c);
  EXPECT_EQ(p.Get("k"), c);
}

TEST(ConnectionPool, CloseAndDeleteClosesWhenReferencesRemain) {
  ConnectionPool p;
  auto two = std::make_shared<fakeConn>(2);
  p.Add("two", two);
  EXPECT_TRUE(p.CloseAndDelete(two, "two").ok());
  EXPECT_EQ(two->closes, 1);  // dropped to 1, then hard-closed
  EXPECT_EQ(two->Ref(0), 0);
  EXPECT_EQ(p.Size(), 0u);

  auto one = std::make_shared<fakeConn>(1);
  p.Add("one", one);
  EXPECT_TRUE(p.CloseAndDelete(one, "one").ok());
  EXPECT_EQ(one->closes, 0);  // closed by its own TryClose at 0
  EXPECT_EQ(one->tryCloses, 1);
}

TEST(ConnectionPool, ClearClosesAConnectionUnderSeveralKeysOnce) {
  ConnectionPool p;
  auto c = std::make_shared<fakeConn>(2);
  p.Add("a", c);
  p.Add("b", c);
  p.Add("c", c);
  auto idle = std::make_shared<fakeConn>(-1);
  p.Add("d", idle);  // count raised to 0 by Add: not closed by Clear
  EXPECT_EQ(idle->Ref(0), 0);
  EXPECT_TRUE(p.Clear().ok());
  EXPECT_EQ(c->closes, 1);
  EXPECT_EQ(idle->closes, 0);
  EXPECT_EQ(p.Size(), 0u);
}

std::shared_ptr<base::UdpSocket> loopbackSocket() {
  auto s = base::UdpSocket::Listen("udp4", base::HostAddr{base::IpAddr::V4Loopback(), 0});
  EXPECT_TRUE(s.ok());
  return *s;
}

TEST(UDPConnection, ListeningSocketIsNeverClosedByItsCount) {
  auto s = loopbackSocket();
  auto c = std::make_shared<UDPConnection>(s, s->LocalAddr().String(), true, 0);
  ConnectionPool p;
  p.Add("x", c);
  EXPECT_EQ(c->Ref(0), 1);
  auto [n, err] = c->TryClose();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(s->IsClosed());
  // Below zero: the count is returned unchanged, nothing happens.
  auto [m, err2] = c->TryClose();
  EXPECT_EQ(m, -1);
  EXPECT_TRUE(err2.ok());
  c->Ref(3);
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Ref(0), 0);
  EXPECT_FALSE(s->IsClosed());
  (void)s->Close();
}

TEST(UDPConnection, SendSocketClosesAtExactlyZero) {
  auto s = loopbackSocket();
  auto c = std::make_shared<UDPConnection>(s, s->LocalAddr().String(), false, IdleConnection + 2);
  EXPECT_EQ(c->TryClose().first, 2);
  EXPECT_EQ(c->TryClose().first, 1);
  EXPECT_FALSE(s->IsClosed());
  auto [n, err] = c->TryClose();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(s->IsClosed());
  // Below zero: a warning, result 0, nothing closed again.
  auto [m, err2] = c->TryClose();
  EXPECT_EQ(m, 0);
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(c->Ref(0), -1);
}

}  // namespace
}  // namespace braxo::sip
