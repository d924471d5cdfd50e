// The sender of bench/options_flood.sh: distinct OPTIONS (each its own
// branch, Call-ID and From tag, so each is a new server transaction) at a
// fixed rate from one UDP socket, in batches of one system call a
// millisecond (sipp cannot hold 30,000 a second on one core). Counts the 200
// answers it gets back.
//   options_flood <to-host:port> <rate/s> <seconds> [<local port>]
// Prints "sent N answered M in S s (answers of B bytes)" once the answers have stopped coming (2 s
// without one, after the last request).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool parseAddr(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <to-host:port> <rate/s> <seconds> [<local port>]\n", argv[0]);
    return 2;
  }
  sockaddr_in to{};
  if (!parseAddr(argv[1], to)) {
    std::fprintf(stderr, "options_flood: bad address %s\n", argv[1]);
    return 2;
  }
  const long rate = std::atol(argv[2]);
  const long seconds = std::atol(argv[3]);
  const int localPort = argc > 4 ? std::atoi(argv[4]) : 0;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // 8 MiB in each direction, so that bursts of requests and answers can queue in the kernel. The
  // system may cap the size it grants.
  int buf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(localPort));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("options_flood: bind");
    return 1;
  }
  // With local port 0 the kernel picks one at bind, so the real number is read back here; the Via
  // of each request has to name it.
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const int port = ntohs(local.sin_port);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &to.sin_addr, host, sizeof host);
  const int toPort = ntohs(to.sin_port);

  // Shared between the reader thread, which counts, and the sending loop below, which ends the run
  // through sending and lastAnswer.
  std::atomic<long> answered{0};
  std::atomic<long> answerBytes{0};  // the size of the first answer
  std::atomic<bool> sending{true};
  std::atomic<int64_t> lastAnswer{Clock::now().time_since_epoch().count()};
  std::thread reader([&] {
    // The 200 ms timeout makes recv return when nothing arrives, so the loop gets to test for the
    // end of the run.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char in[4096];
    for (;;) {
      ssize_t n = recv(fd, in, sizeof in, 0);
      if (n > 0) {
        // Only a 200 raises answered, and the first one also records its size. Other datagrams,
        // such as a 100, still refresh lastAnswer and so keep the reader alive.
        if (n > 11 && std::memcmp(in, "SIP/2.0 200", 11) == 0 && answered++ == 0) answerBytes = n;
        lastAnswer = Clock::now().time_since_epoch().count();
        continue;
      }
      const auto quiet = Clock::now() - Clock::time_point(Clock::duration(lastAnswer.load()));
      if (!sending && quiet > std::chrono::seconds(2)) return;
    }
  });

  // One batch a millisecond, each request its own transaction.
  const long total = rate * seconds;
  // The process id goes into branch and Call-ID, keeping a second run's requests apart from
  // transactions the server may still hold from the first.
  const long run = static_cast<long>(getpid());
  constexpr int kMaxBatch = 1024;
  std::vector<std::string> texts(kMaxBatch);
  std::vector<iovec> iov(kMaxBatch);
  std::vector<mmsghdr> msgs(kMaxBatch);
  const auto start = Clock::now();
  long sent = 0;
  while (sent < total) {
    // Paced by total elapsed time, not by sleep length, so a late wakeup is made up. At 30000 a
    // second, 50 ms in, 1500 are due: with none sent yet, 1024 go now and the rest on the next
    // pass.
    const auto now = Clock::now();
    const long due = std::min<long>(
        total, static_cast<long>(std::chrono::duration<double>(now - start).count() * static_cast<double>(rate)));
    int batch = static_cast<int>(std::min<long>(due - sent, kMaxBatch));
    if (batch <= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    for (int i = 0; i < batch; ++i) {
      const long n = sent + i;
      char text[768];
      int l = std::snprintf(text, sizeof text,
                            "OPTIONS sip:flood@%s:%d SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-%ld-%ld\r\n"
                            "Max-Forwards: 70\r\n"
                            "From: <sip:flood@127.0.0.1>;tag=%ld\r\n"
                            "To: <sip:flood@%s:%d>\r\n"
                            "Call-ID: %ld-%ld@127.0.0.1\r\n"
                            "CSeq: 1 OPTIONS\r\n"
                            "Content-Length: 0\r\n\r\n",
                            host, toPort, port, run, n, n, host, toPort, run, n);
      texts[i].assign(text, static_cast<size_t>(l));
      // Points into texts[i], which must stay unchanged until sendmmsg has returned; the vectors
      // never resize, so the addresses hold.
      iov[i] = iovec{texts[i].data(), texts[i].size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int done = 0;
    while (done < batch) {
      // May accept fewer than asked, so the loop goes on from the first message not taken.
      int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(batch - done), 0);
      if (r <= 0) break;
      done += r;
    }
    // Counts only accepted messages. If 20 of 30 went out, the next pass builds the other ten
    // again under the same numbers.
    sent += done;
    if (done < batch) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Must come before sending is cleared: otherwise the reader could see an old lastAnswer and stop
  // without waiting its two seconds.
  lastAnswer = Clock::now().time_since_epoch().count();
  sending = false;
  reader.join();
  close(fd);
  std::printf("sent %ld answered %ld in %.2f s (answers of %ld bytes)\n", sent, answered.load(), took,
              answerBytes.load());
  return 0;
}
