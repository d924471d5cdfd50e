// Load on the transaction layer: non-INVITE transactions (OPTIONS -> 200)
// between two user-agent stacks over a loopback UDP pair. Reports
// transactions per second and the threads in use: the task pool's threads
// and the whole process's, sampled while the load runs. Every server
// transaction lingers for Timer J (32 s) in the layer's lingering table, so
// thousands are pending while the thread count stays bounded by the work in
// flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fmt/format.h"
#include "pkg/base/net.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/task.hpp"
#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/transaction_layer.hpp"

namespace {

using namespace braxo::sip;

// The number is read by skipping the eight characters of "Threads:"; stoi passes over the blank
// after it. When no such line is found the result is 0, which can't raise a recorded maximum.
int processThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// One user agent: both layers and a UDP socket on a loopback port the system picks.
struct Side {
  Side() {
    base::SetDefault(base::Logger(base::NewPlainHandler(base::Level::Warn)));
    tpl = NewTransportLayer(DefaultResolver(), NewParser());
    txl = NewTransactionLayer(tpl);
    sock = *base::UdpSocket::Listen("udp4", base::HostAddr{base::IpAddr::V4Loopback(), 0});
    auto ready = std::make_shared<base::Signal>();
    // The thread is detached, so it holds its own shared pointers to the transport layer and the
    // socket. The constructor waits for the callback, so no request is sent before serving has
    // begun.
    std::thread([t = tpl, s = sock, ready] { (void)t->ServeUDP(s, [ready] { ready->Set(); }); }).detach();
    ready->Wait();
  }
  TransportLayerPtr tpl;
  TransactionLayerPtr txl;
  std::shared_ptr<base::UdpSocket> sock;
};

struct Pair {
  Pair() {
    server.txl->OnRequest([](const RequestPtr& req, const ServerTxPtr& tx) {
      (void)tx->Respond(NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt));
    });
  }
  Side client;
  Side server;
  std::shared_ptr<Parser> parser = NewParser();
  std::atomic<int> maxPool{0};
  std::atomic<int> maxProc{0};
};

// A function-local static is initialised once even when the benchmark threads arrive together, so
// they all share one pair of stacks.
Pair& pair() {
  static Pair* p = new Pair();  // lives for the whole run
  return *p;
}

void BM_NonInviteTransactions(benchmark::State& state) {
  Pair& p = pair();
  std::string to = p.server.sock->LocalAddr().String();
  base::HostAddr from = p.client.sock->LocalAddr();
  int64_t failed = 0;
  int64_t n = 0;
  // The pair outlives each run, so the peaks of the previous thread count must be cleared. This is
  // done ahead of the loop, whose start holds every thread until all have arrived.
  if (state.thread_index() == 0) {
    p.maxPool = 0;
    p.maxProc = 0;
  }
  for (auto _ : state) {
    std::string text = fmt::format(
        "OPTIONS sip:bob@{0} SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {1};branch={2}\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:alice@{1}>;tag={3}\r\n"
        "To: <sip:bob@{0}>\r\n"
        "Call-ID: {4}\r\n"
        "CSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n",
        to, from.String(), GenerateBranchN(16), GenerateTagN(16), GenerateTagN(24));
    // A fresh branch, tag and Call-ID in each pass make every request a new transaction.
    auto req = std::static_pointer_cast<Request>(*p.parser->ParseSIP(text));
    req->Laddr.IP = from.ip;
    req->Laddr.Port = from.port;
    auto tx = p.client.txl->Request(base::Context::Background(), req);
    if (!tx.ok()) {
      ++failed;
      continue;
    }
    bool ok = false;
    // Responses below 200 are skipped and the first final one ends the wait; only 200 counts as
    // success. The five seconds start again after each provisional response.
    for (;;) {
      auto r = (*tx)->Responses().ReceiveUntil(&(*tx)->Done(), base::Clock::now() + std::chrono::seconds(5));
      if (!r.ok()) break;
      if ((*r)->StatusCode >= 200) {
        ok = (*r)->StatusCode == 200;
        break;
      }
    }
    (*tx)->Terminate();
    if (!ok) ++failed;
    // A thread samples after every 256th exchange, so 600 exchanges give two samples and fewer
    // than 256 give none.
    if (++n % 256 == 0) {
      int pt = static_cast<int>(base::TaskThreads());
      int pr = processThreads();
      // A failed exchange reloads cur. With pt 12 and cur 9, another thread storing 15 ends the
      // loop and keeps the 15.
      for (int cur = p.maxPool; pt > cur && !p.maxPool.compare_exchange_weak(cur, pt);) {
      }
      for (int cur = p.maxProc; pr > cur && !p.maxProc.compare_exchange_weak(cur, pr);) {
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over the threads and this flag divides by their number: 16 failures over 8
  // threads show as 2.
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
  // Set by one thread only, since the sum would otherwise multiply these shared figures.
  if (state.thread_index() == 0) {
    state.counters["pool_threads_max"] = p.maxPool.load();
    state.counters["process_threads_max"] = p.maxProc.load();
    state.counters["server_tx_lingering"] = static_cast<double>(p.server.txl->HeldServerTransactions());
  }
}

BENCHMARK(BM_NonInviteTransactions)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
