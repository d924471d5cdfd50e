// The process entry: reads the configuration named on the command line, sets
// up logging and telemetry, checks the configured network interface, connects
// to NATS, opens the three buckets, builds the router and the manager, and
// runs the manager on the main thread until SIGINT or SIGTERM.
//
// Threads: SIGINT and SIGTERM are blocked before any thread starts, so that
// every thread inherits the mask and only the signal task (sigwait) ever takes
// them. The manager's Start runs on the main thread; its Stop runs on the
// signal task; the manager's stop signal is the only hand-over between them,
// after which the main thread joins the signal task while it closes NATS.
//
// Exit: the process leaves with _exit after flushing, without running static
// destructors: detached tasks (lingering transactions, bucket watchers) may
// still be running and must not race with the destruction of statics.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/calvox/entry.hpp"
#include "cmd/calvox/factories.hpp"
#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "internal/manager/manager.hpp"
#include "internal/nats/client.hpp"
#include "internal/otel/client.hpp"
#include "internal/router/router.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/utils/network.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/log.hpp"

namespace calvox::entry {
namespace {

[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

const char* programPath = "calvox";

void writeUsage() { std::fputs(UsageText(programPath).c_str(), stderr); }

// The configuration path from the command line; ends the process on a
// command-line error, on -h/-help and when no path is given.
std::string parseConfigPath(int argc, char** argv) {
  ParsedFlags flags = ParseFlags(argc, argv);
  switch (flags.outcome) {
    case FlagOutcome::Help:
      writeUsage();
      exitProcess(0);
    case FlagOutcome::Error:
      std::fprintf(stderr, "%s\n", flags.message.c_str());
      writeUsage();
      exitProcess(2);
    case FlagOutcome::Ok:
      break;
  }
  if (flags.configPath.empty()) {
    writeUsage();
    exitProcess(1);
  }
  return flags.configPath;
}

// Ends the process when the file does not exist; every other answer (an
// access error included) is left to the configuration reader.
void validateConfigPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::fprintf(stderr, "Error: config file not found: %s\n\n", path.c_str());
    writeUsage();
    exitProcess(1);
  }
}

config::Config loadConfig(int argc, char** argv) {
  std::string path = parseConfigPath(argc, argv);
  validateConfigPath(path);
  return config::Load(path);
}

std::unique_ptr<otel::Client> setupOtel(const config::OTel& o) {
  if (o.TracesEndpoint.empty() && o.LogsEndpoint.empty() && o.MetricsEndpoint.empty()) return nullptr;
  auto client = otel::NewClient(logging::GetLogger(), o);
  if (!client.ok()) {
    logging::GetLogger().Error("Failed to initialize OTel client", "error", client.error());
    return nullptr;
  }
  return std::move(client).value();
}

// The default logger, set up once on the console and the file and, when
// telemetry exists, once more with its log sink.
std::unique_ptr<otel::Client> setupLog(const config::Config& cfg) {
  logging::Setup(cfg.Log, cfg.CalVox.Location);
  auto client = setupOtel(cfg.OTel);
  if (client && client->GetLoggerProvider()) logging::Setup(cfg.Log, cfg.CalVox.Location, client->GetLoggerProvider());
  return client;
}

void shutdownOtel(otel::Client* client) {
  if (client == nullptr) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto st = otel::Shutdown(client, ctx);
  cancel();
  if (!st.ok()) logging::GetLogger().Error("Failed to shutdown OTel client", "error", st.error());
}

std::shared_ptr<nats::Client> startNats(const base::Logger& log, const config::Nats& cfg) {
  auto client = nats::NewClient(log, cfg.URL);
  auto st = client->Start(cfg.ReconnectAttempts);
  if (!st.ok()) {
    log.Error("Failed to start NATS", "error", st.error());
    return nullptr;
  }
  return client;
}

// Set by the signal task before it stops the manager: a manager whose Start
// returns without it could not start (its request subscription failed).
std::atomic<bool> signalled{false};

// The signal task: waits for the first SIGINT or SIGTERM, then stops the
// manager and the NATS client. Later signals stay blocked and are ignored.
void waitForShutdownSignal(base::Logger log, std::shared_ptr<types::Manager> manager,
                           std::shared_ptr<nats::Client> nc) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  signalled = true;
  log.Info("Stopping calVox application...");
  manager->Stop(base::Context::Background());
  nc->Stop();
}

// Runs the service until the manager stops. Returns the exit status: 0 after
// a clean stop, 1 when the service could not start (NATS, buckets, the
// request subscription).
int runUntilShutdown(const base::Logger& log, const std::shared_ptr<utils::NetworkProvider>& network,
                     const config::Config& cfg) {
  auto nc = startNats(log, cfg.Nats);
  if (!nc) return 1;
  auto routing = nc->NewRoutingBucket();
  auto softphones = routing.ok() ? nc->NewSoftphonesBucket() : routing;
  auto alive = softphones.ok() ? nc->NewAliveBucket(cfg.CalVox.KeepAliveInterval) : softphones;
  if (!alive.ok()) {
    // The bucket's own message has been logged; without all three buckets the
    // service cannot decide anything.
    nc->Stop();
    return 1;
  }
  // An alive entry older than twice the keep-alive interval is a location that
  // stopped without deleting it (a crash): the router routes past it.
  auto aliveMaxAge = std::chrono::seconds(std::max<int64_t>(cfg.CalVox.KeepAliveInterval, 0) * 2);
  auto router = router::NewRouter(log, *routing, *softphones, *alive, aliveMaxAge);
  auto manager = manager::NewManager(nc, router, network, std::make_shared<const config::Config>(cfg), RealFactories());
  std::thread signalTask(waitForShutdownSignal, log, manager, nc);
  manager->Start(base::Context::Background());
  if (signalled) {
    // The manager has stopped; the signal task goes on to close NATS, which
    // must end before the process does.
    signalTask.join();
  } else {
    // The signal task still waits in sigwait; it ends with the process.
    signalTask.detach();
    // The manager's own message says why it could not run.
    nc->Stop();
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) programPath = argv[0];
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  config::Config cfg = loadConfig(argc, argv);
  auto otelClient = setupLog(cfg);
  base::Logger log = logging::GetLogger();

  auto network = utils::NewNetworkProvider(cfg.Sip);
  sip::stack::SetRegisterRate(cfg.Sip.RegisterRate);
  auto ip = network->GetLocalIP();
  if (!ip.Err.ok()) {
    log.Warn("Wrong interface in config?");
    return 1;
  }
  if (cfg.Webrtc.StunServer.empty()) {
    log.Warn("No STUN server configured ([webrtc] stun_server): every browser offer will be refused");
  }
  log.Info("Starting calvox application");
  int status = runUntilShutdown(log, network, cfg);
  log.Info("calVox application Stopped");
  shutdownOtel(otelClient.get());
  return status;
}

}  // namespace calvox::entry

int main(int argc, char** argv) {
  // Bounds glibc's malloc arenas, before any thread starts. The service runs
  // a thread per blocking SIP read (one per registered softphone) and per
  // call pump; by default glibc may give each of them an arena of its own
  // (up to 8 per core), and every arena keeps its own free memory resident:
  // about 15 kB per idle softphone. The relay paths allocate nothing per
  // packet, so two arenas see little contention. MALLOC_ARENA_MAX in the
  // environment still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  int status = calvox::entry::Main(argc, argv);
  std::fflush(nullptr);
  _exit(status);
}
