// Reconciliation with real SIP stacks registering at kamailio behind a relay
// that delays every datagram, and at a PBX that never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "internal/logging/logging.hpp"
#include "internal/manager/testing_location.hpp"
#include "internal/manager/testing_slow.hpp"
#include "internal/nats/testing_server.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/testing_stack.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/random.hpp"

namespace calvox::manager {
namespace {

using namespace std::chrono_literals;
using sip::stack::testing::Kamailio;

int udpSocket(int port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP relay on loopback that holds every datagram for a while in each
// direction: a PBX that far away. Each client gets a socket of its own
// towards the PBX, so the PBX's answers find their way back.
class DelayRelay {
 public:
  DelayRelay(int pbxPort, std::chrono::milliseconds delay) : pbxPort_(pbxPort), delay_(delay) {
    front_ = udpSocket();
    if (front_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    stop_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (auto& [key, fd] : upstream_) close(fd);
    if (front_ >= 0) close(front_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }
  int Port() const { return front_ >= 0 ? portOf(front_) : 0; }
  // While held, what the clients send is lost: a PBX that stopped answering.
  void Hold(bool on) { dropping_ = on; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    int fd;  // the socket to send from
    sockaddr_in to;
    std::string data;
    bool operator>(const Held& o) const { return due > o.due; }
  };

  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      std::vector<sockaddr_in> clients;
      for (auto& [key, fd] : upstream_) {
        fds.push_back({fd, POLLIN, 0});
        clients.push_back(clientOf_[fd]);
      }
      int timeout = -1;
      auto now = std::chrono::steady_clock::now();
      if (!held_.empty()) {
        timeout = static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(held_.top().due - now).count()));
      }
      if (poll(fds.data(), fds.size(), timeout) < 0) continue;
      now = std::chrono::steady_clock::now();
      while (!held_.empty() && held_.top().due <= now) {
        const Held& h = held_.top();
        sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
        held_.pop();
      }
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0 && !dropping_) {
          uint64_t key = (uint64_t(from.sin_addr.s_addr) << 16) | from.sin_port;
          int& up = upstream_[key];
          if (up == 0) {
            up = udpSocket();
            clientOf_[up] = from;
          }
          sockaddr_in pbx{};
          pbx.sin_family = AF_INET;
          pbx.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          pbx.sin_port = htons(static_cast<uint16_t>(pbxPort_));
          held_.push(Held{now + delay_, up, pbx, std::string(buf.data(), static_cast<size_t>(n))});
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n >= 0) held_.push(Held{now + delay_, front_, clients[i - 2], std::string(buf.data(), size_t(n))});
      }
    }
  }

  int pbxPort_;
  std::chrono::milliseconds delay_;
  int front_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropping_{false};
  std::thread thread_;
  // Used by the relay's thread only.
  std::map<uint64_t, int> upstream_;
  std::map<int, sockaddr_in> clientOf_;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
};

// What the softphones of each user did.
struct Tally {
  std::mutex mu;
  std::map<std::string, int> starts, startsEnded, stops, stopsEnded;

  void count(std::map<std::string, int>& m, const std::string& user) {
    std::lock_guard<std::mutex> lk(mu);
    ++m[user];
  }
  int get(std::map<std::string, int>& m, const std::string& user) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = m.find(user);
    return it == m.end() ? 0 : it->second;
  }
  // Users with another count than n in m (among users).
  std::vector<std::string> notExactly(std::map<std::string, int>& m, const std::vector<std::string>& users, int n) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const auto& u : users) {
      auto it = m.find(u);
      if ((it == m.end() ? 0 : it->second) != n) out.push_back(u);
    }
    return out;
  }
};

// A softphone that is nothing but its real SIP stack, counting its starts
// and stops.
class StackSoftphone : public types::CalVox {
 public:
  StackSoftphone(std::shared_ptr<types::SipStack> stack, std::shared_ptr<Tally> tally)
      : stack_(std::move(stack)), tally_(std::move(tally)) {}
  base::Result<void> CloseWebRtc(const base::Context&) override { return {}; }
  std::shared_ptr<types::MediaRouter> CreateBridge(const base::Context&, const std::string&) override {
    return nullptr;
  }
  base::Result<void> Dial(const base::Context&, const std::string&) override { return base::New("no calls here"); }
  base::Result<std::string> FinishTransfer(const base::Context&) override { return base::New("no calls here"); }
  std::shared_ptr<types::SipCall> GetActiveCall() override { return nullptr; }
  std::shared_ptr<types::MediaRouter> GetBridge(const std::string&) override { return nullptr; }
  std::shared_ptr<types::SipCall> GetCall(const std::string&) override { return nullptr; }
  std::shared_ptr<types::SipCall> GetCallOrActive(const std::string&) override { return nullptr; }
  std::shared_ptr<const types::SipConfig> GetConfig() override { return stack_->GetConfig(); }
  std::shared_ptr<types::SipStack> GetSipStack() override { return stack_; }
  std::shared_ptr<types::SipCall> GetTransferCall() override { return nullptr; }
  std::shared_ptr<types::WebRtc> GetWebRtc() override { return nullptr; }
  void OnCallStateChange(types::CallCallback) override {}
  base::Result<void> Restart(const base::Context&) override { return base::New("not here"); }
  void SetWebRtc(std::shared_ptr<types::WebRtc>) override {}
  base::Result<void> Start(const base::Context& ctx, const std::vector<int64_t>& excluded) override {
    return base::AwaitCallback<base::Result<void>>(
        [&](std::function<void(base::Result<void>)> done) { StartThen(ctx, excluded, std::move(done)); });
  }
  // As the service's softphone does: the stack's start holds no thread while
  // the PBX answers.
  void StartThen(const base::Context& ctx, const std::vector<int64_t>& excluded,
                 std::function<void(base::Result<void>)> done) override {
    tally_->count(tally_->starts, user());
    stack_->StartThen(ctx, excluded, [tally = tally_, user = user(), done = std::move(done)](base::Result<void> r) {
      tally->count(tally->startsEnded, user);
      done(std::move(r));
    });
  }
  base::Result<std::string> StartTransfer(const base::Context&, const std::string&) override {
    return base::New("no calls here");
  }
  void Stop(const base::Context& ctx) override {
    base::AwaitCallback([&](std::function<void()> done) { StopThen(ctx, std::move(done)); });
  }
  // As the service's softphone does: the stack's unregistration holds no
  // thread.
  void StopThen(const base::Context& ctx, std::function<void()> done) override {
    tally_->count(tally_->stops, user());
    stack_->StopThen(ctx, [tally = tally_, user = user(), done = std::move(done)] {
      tally->count(tally->stopsEnded, user);
      done();
    });
  }
  void WebRtcStateChanged(const base::Context&, const std::string&) override {}

 private:
  std::string user() { return stack_->GetConfig()->UserName; }
  std::shared_ptr<types::SipStack> stack_;
  std::shared_ptr<Tally> tally_;
};

Factories realStacks(const std::shared_ptr<Tally>& tally) {
  Factories f;
  f.NewFactory = [](const base::Logger& log) -> std::shared_ptr<types::SipFactory> {
    return sip::stack::NewFactory(log);
  };
  f.NewSipStack = [](const types::SipStackConfig& cfg) { return sip::stack::NewSipStack(cfg); };
  f.NewCalVox = [tally](const base::Logger&, std::shared_ptr<types::SipStack> stack,
                        std::shared_ptr<types::Manager>) -> std::shared_ptr<types::CalVox> {
    return std::make_shared<StackSoftphone>(std::move(stack), tally);
  };
  return f;
}

std::string entryAt(int pbxPort) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(pbxPort) +
         R"(,"protocol":"udp","password":"secret","location":"10.0.0.1","type":""})";
}

size_t listedCount(const std::shared_ptr<types::Bucket>& alive, const std::string& location) {
  auto all = alive->Get();
  auto it = all.find(location);
  if (it == all.end()) return 0;
  auto p = utils::ParseKeepAlivePayload(it->second);
  return p.ok() ? p->RunningCalVoxs.size() : 0;
}

// The stacks log through the process-wide logger: only their warnings and
// errors, with hundreds of them registering.
void quietStacks() {
  (void)logging::GetLogger();
  logging::SetLogLevel(base::Level::Warn);
}

// n SIP ports on loopback, in blocks that no other test of the run holds.
std::shared_ptr<types::NetworkProvider> loopback(int64_t n) {
  auto [lo, hi] = sip::stack::testing::SipRange(n);  // no other test of the run binds there
  return std::make_shared<utils::NetworkProvider>("lo", 30000, 30999, lo, hi);
}

// 200 users behind a PBX 50 ms away, with a keep-alive of 2 s:
// registering them one after another would take far longer than the alive
// entries live (4 s). They are all running within 10 s, every softphone
// starts once and none is stopped, and the location never loses sight of its
// own alive entry: neither when they are all there at start-up nor when more
// come while the others run.
TEST(ReconcileTest, ManyUsersBehindASlowPbxStartOnceAndStayUp) {
  quietStacks();
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  Kamailio pbx(true);
  ASSERT_TRUE(pbx.Running());
  DelayRelay relay(pbx.Port(), 25ms);
  ASSERT_GT(relay.Port(), 0);
  auto tally = std::make_shared<Tally>();
  constexpr int kUsers = 200, kMore = 50;
  Location main(srv.Url(), "main", 2, "", 5060, Options{}, realStacks(tally), loopback(kUsers + kMore + 60));
  ASSERT_TRUE(main.ok);
  // The entries are there when the service starts, so its first cycle comes
  // from its first alive write, through the alive bucket's watcher.
  std::vector<std::string> users;
  for (int i = 0; i < kUsers; ++i) users.push_back("user" + std::to_string(1000 + i));
  for (const auto& u : users) ASSERT_TRUE(main.softphones->Put(utils::MakeUserHash(u), entryAt(relay.Port())).ok());
  // The bucket's watcher has seen every put before the service listens to
  // it: a change that came in late would start a cycle before the first
  // alive write, which finds no alive location yet.
  ASSERT_TRUE(base::Eventually([&] { return main.softphones->Get().size() == users.size(); }));
  auto began = std::chrono::steady_clock::now();
  main.Start();
  ASSERT_TRUE(base::Eventually([&] { return main.Running().size() == users.size(); }, 180s))
      << main.Running().size() << " running";
  auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::cout << "[ figure ] " << kUsers << " users running behind a 50 ms PBX after " << tookMs << " ms" << std::endl;
  RecordProperty("start_all_ms", std::to_string(tookMs));
  // The starts run side by side, a bounded number at once (a registration is
  // two round trips to the PBX).
  EXPECT_LT(tookMs, 10'000 * kSlow) << "for " << kUsers << " users to start";

  // Settled: the alive entry lists everybody, and three alive writes (each
  // one a cycle) later nothing has moved.
  std::atomic<size_t> target{users.size()};
  std::atomic<int> fullWrites{0};
  main.alive->OnChange([&](const std::shared_ptr<types::Bucket>&, const types::BucketChange& c, const types::TextMap&) {
    if (c.Key != "main") return;
    auto p = utils::ParseKeepAlivePayload(c.Value);
    if (p.ok() && p->RunningCalVoxs.size() == target.load()) ++fullWrites;
  });
  auto settled = [&] {
    ASSERT_TRUE(base::Eventually([&] { return listedCount(main.alive, "main") == users.size(); }, 60s));
    fullWrites = 0;
    ASSERT_TRUE(base::Eventually([&] { return fullWrites.load() >= 3; }, 60s));
    EXPECT_EQ(main.Running().size(), users.size());
    EXPECT_EQ(tally->notExactly(tally->starts, users, 1), std::vector<std::string>{});
    EXPECT_EQ(tally->notExactly(tally->stops, users, 0), std::vector<std::string>{});
    EXPECT_EQ(main.logs.Count("no alive locations found"), 0u);
  };
  settled();

  // 50 more put at once while the others run: the same, and none of the
  // others moves.
  for (int i = kUsers; i < kUsers + kMore; ++i) users.push_back("user" + std::to_string(1000 + i));
  target = users.size();
  for (size_t i = kUsers; i < users.size(); ++i) {
    ASSERT_TRUE(main.softphones->Put(utils::MakeUserHash(users[i]), entryAt(relay.Port())).ok());
  }
  ASSERT_TRUE(base::Eventually([&] { return main.Running().size() == users.size(); }, 180s))
      << main.Running().size() << " running";
  settled();
  main.Stop();
  EXPECT_EQ(tally->notExactly(tally->stops, users, 1), std::vector<std::string>{});
}

// A location whose first user, alice, runs at a working PBX, beside a PBX
// that never answers (a bound socket nobody reads). Check ok before use.
struct BesideASilentPbx {
  explicit BesideASilentPbx(Options o = Options{}, int64_t ports = 20)
      : main(srv.Url(), "main", 1, "", 5060, std::move(o), realStacks(tally), loopback(ports)) {}
  ~BesideASilentPbx() {
    if (silent >= 0) close(silent);
  }
  // Starts the service and waits until alice runs.
  void startWithAlice() {
    ASSERT_TRUE(srv.Running()) << srv.Error();
    ASSERT_TRUE(pbx.Running());
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(main.ok);
    main.Start();
    ASSERT_TRUE(main.softphones->Put(utils::MakeUserHash("alice"), entryAt(pbx.Port())).ok());
    ASSERT_TRUE(base::Eventually([&] { return main.Running().count("alice") == 1; }));
  }
  std::string silentEntry() const { return entryAt(portOf(silent)); }

  nats::TestServer srv;
  Kamailio pbx{true};
  int silent = udpSocket();
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  Location main;
};

// A PBX that never answers holds up its own user's start, and nobody else:
// another user's entry deleted meanwhile is stopped at once.
TEST(ReconcileTest, APbxThatNeverAnswersHoldsUpOnlyItsOwnUser) {
  quietStacks();
  BesideASilentPbx at;
  ASSERT_NO_FATAL_FAILURE(at.startWithAlice());
  auto& main = at.main;
  auto& tally = at.tally;

  ASSERT_TRUE(main.softphones->Put(utils::MakeUserHash("quiet"), at.silentEntry()).ok());
  ASSERT_TRUE(base::Eventually([&] { return tally->get(tally->starts, "quiet") == 1; }));
  ASSERT_TRUE(main.softphones->Del(utils::MakeUserHash("alice")).ok());
  ASSERT_TRUE(base::Eventually([&] { return tally->get(tally->stops, "alice") == 1; }));
  // quiet's REGISTER is still waiting for an answer (its transaction gives
  // up after 32 s).
  EXPECT_EQ(tally->get(tally->startsEnded, "quiet"), 0);
  for (const auto& e : main.logs.Find("CalVox start failed, retrying later")) ADD_FAILURE() << e.Attr("error");
  EXPECT_EQ(main.Running(), std::set<std::string>{});

  // Stop does not wait out the silent PBX either: the start is cancelled.
  main.Stop();
  EXPECT_EQ(tally->get(tally->startsEnded, "quiet"), 1);
  EXPECT_EQ(tally->get(tally->stops, "quiet"), 1);  // the failed start's softphone is stopped
}

// Starts that wait for their PBX's answer hold their slots of the bound on
// starts in flight, but no thread each: with a whole bound of them waiting on
// a PBX that never answers, the process has the threads it had with one
// softphone running, give or take the pool's idle ones; the others wait their
// turn, and all of them end when the service stops.
TEST(ReconcileTest, StartsWaitingForTheirPbxHoldNoThreadEach) {
  quietStacks();
  base::SetTaskIdleRetire(100ms);
  constexpr int kInFlight = 48, kUsers = 80, kSlack = 16;
  Options o;
  o.startConcurrency = kInFlight;
  BesideASilentPbx at(o, kUsers + 20);
  ASSERT_NO_FATAL_FAILURE(at.startWithAlice());
  auto& main = at.main;
  auto& tally = at.tally;
  const int before = base::ProcessThreads();

  std::vector<std::string> quiet;
  for (int i = 0; i < kUsers; ++i) quiet.push_back("quiet" + std::to_string(i));
  for (const auto& u : quiet) ASSERT_TRUE(main.softphones->Put(utils::MakeUserHash(u), at.silentEntry()).ok());
  auto started = [&] {
    int n = 0;
    for (const auto& u : quiet) n += tally->get(tally->starts, u);
    return n;
  };
  ASSERT_TRUE(base::Eventually([&] { return started() == kInFlight; })) << started() << " started";
  int now = 0;
  EXPECT_TRUE(braxo::ThreadsSettleBelow(before + kSlack, now))
      << now << " threads with " << kInFlight << " starts waiting, " << before << " before";
  EXPECT_EQ(started(), kInFlight);  // the rest wait for a slot
  EXPECT_EQ(main.Running(), std::set<std::string>{"alice"});

  main.Stop();
  EXPECT_EQ(tally->notExactly(tally->startsEnded, quiet, 0).size(), static_cast<size_t>(kInFlight));
  for (const auto& u : quiet) EXPECT_EQ(tally->get(tally->startsEnded, u), tally->get(tally->starts, u)) << u;
}

// The same for stops: those waiting for the answer to their unregistration
// hold their slots of the bound on stops in flight, but no thread each; the
// others wait their turn, and all of them end once the PBX answers again.
TEST(ReconcileTest, StopsWaitingForTheirPbxHoldNoThreadEach) {
  quietStacks();
  base::SetTaskIdleRetire(100ms);
  constexpr int kInFlight = 48, kUsers = 80, kSlack = 16;
  nats::TestServer srv;
  ASSERT_TRUE(srv.Running()) << srv.Error();
  Kamailio pbx(true);
  ASSERT_TRUE(pbx.Running());
  DelayRelay relay(pbx.Port(), 0ms);
  ASSERT_GT(relay.Port(), 0);
  auto tally = std::make_shared<Tally>();
  Options o;
  o.stopConcurrency = kInFlight;
  Location main(srv.Url(), "main", 2, "", 5060, std::move(o), realStacks(tally), loopback(kUsers + 20));
  ASSERT_TRUE(main.ok);
  main.Start();
  std::vector<std::string> users;
  for (int i = 0; i < kUsers; ++i) users.push_back("user" + std::to_string(i));
  for (const auto& u : users) ASSERT_TRUE(main.softphones->Put(utils::MakeUserHash(u), entryAt(relay.Port())).ok());
  ASSERT_TRUE(base::Eventually([&] { return main.Running().size() == users.size(); }, 60s))
      << main.Running().size() << " running";
  const int before = base::ProcessThreads();

  relay.Hold(true);
  for (const auto& u : users) ASSERT_TRUE(main.softphones->Del(utils::MakeUserHash(u)).ok());
  auto count = [&](std::map<std::string, int>& m) {
    int n = 0;
    for (const auto& u : users) n += tally->get(m, u);
    return n;
  };
  // A cycle waits for its stops: the first ones may see only some of the
  // deletes, and end when their unregistrations give up (after 5 s).
  int endedBefore = 0;
  ASSERT_TRUE(base::Eventually(
      [&] {
        endedBefore = count(tally->stopsEnded);
        return count(tally->stops) - endedBefore == kInFlight;
      },
      30s))
      << count(tally->stops) << " stops, " << count(tally->stopsEnded) << " ended";
  // The threads settle while those stops still wait.
  int now = 0;
  int ended = 0;
  EXPECT_TRUE(base::Eventually([&] {
    now = base::ProcessThreads();
    ended = count(tally->stopsEnded);
    return now < before + kSlack || ended > endedBefore;
  }));
  EXPECT_EQ(ended, endedBefore) << now << " threads with " << kInFlight << " stops waiting, " << before << " before";
  EXPECT_EQ(count(tally->stops) - ended, kInFlight);  // the rest wait for a slot

  relay.Hold(false);  // the retransmitted REGISTERs get through
  EXPECT_TRUE(base::Eventually([&] { return count(tally->stopsEnded) == kUsers; }, 60s))
      << count(tally->stopsEnded) << " stops ended";
  EXPECT_EQ(tally->notExactly(tally->stops, users, 1), std::vector<std::string>{});
  EXPECT_EQ(main.Running(), std::set<std::string>{});
  main.Stop();
}

}  // namespace

// Thousands of softphones running: a start's SIP port comes from the free
// rest of the range, after the one given last, in a step that binds nothing
// and tells the stack only the ports of the other starts in flight; a port
// given back (a stop, an ended start) is taken again only once the search
// has come round the range to it.
TEST(ReconcileTest, APortReservationTakesTheNextFreePortAndBindsNothingWhateverRuns) {
  constexpr int64_t kRunning = 3000, kSpare = 10;
  const int64_t lo = 10000 + base::Int63n(5000 - kRunning - kSpare);
  const int64_t hi = lo + kRunning + kSpare - 1;
  auto net = std::make_shared<sip::stack::testing::CountingNetwork>(std::make_pair(lo, hi));
  auto m = NewRunningFakeManager(kRunning, net);
  auto running = m->GetRunningCalVoxs();
  ASSERT_EQ(static_cast<int64_t>(running.size()), kRunning);
  std::set<int64_t> held;
  for (const auto& [key, cv] : running) held.insert(cv->GetSipStack()->GetPort());
  ASSERT_EQ(static_cast<int64_t>(held.size()), kRunning);  // each its own port
  EXPECT_EQ(*held.begin(), lo);
  EXPECT_EQ(*held.rbegin(), lo + kRunning - 1);

  std::vector<int64_t> excluded;
  const int64_t a = ManagerTestAccess::ReserveSipPort(*m, excluded);
  EXPECT_EQ(a, lo + kRunning);
  EXPECT_TRUE(excluded.empty());
  const int64_t b = ManagerTestAccess::ReserveSipPort(*m, excluded);  // while a is in flight
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(excluded, std::vector<int64_t>{a});
  ManagerTestAccess::UnreserveSipPort(*m, a);
  ManagerTestAccess::UnreserveSipPort(*m, b);

  // One softphone stops: its port comes back after the rest of the range.
  auto [key, stopped] = *std::next(running.begin(), 17);
  const int64_t freed = stopped->GetSipStack()->GetPort();
  ASSERT_TRUE(ManagerTestAccess::StopSoftphone(*m, key, stopped));
  std::vector<int64_t> order;
  for (int i = 0; i < kSpare + 1; ++i) {
    order.push_back(ManagerTestAccess::ReserveSipPort(*m, excluded));
    ManagerTestAccess::UnreserveSipPort(*m, order.back());
  }
  std::vector<int64_t> want;
  for (int64_t p = b + 1; p <= hi; ++p) want.push_back(p);
  want.push_back(freed);
  want.push_back(a);
  want.push_back(b);
  EXPECT_EQ(order, want);
  // Whatever ran, the manager bound no port itself: the stacks bind theirs once.
  EXPECT_EQ(net->Binds(), 0);
  // No running softphone's port was ever handed out.
  for (int64_t p : order) EXPECT_TRUE(p == freed || !held.count(p)) << p;
}

}  // namespace calvox::manager
