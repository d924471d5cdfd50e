#include "internal/logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/config/config.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::logging {
namespace {

// Every test sees local time as UTC.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

const std::string R = "\x1b[0m", RED = "\x1b[31m", GREEN = "\x1b[32m", YELLOW = "\x1b[33m", BLUE = "\x1b[34m",
                  PURPLE = "\x1b[35m", WHITE = "\x1b[37m";

// 2026-12-15 23:12:17.123999 UTC: the milliseconds are cut, not rounded.
base::WallTime FixedTime() {
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(1797376337) +
                                                                              std::chrono::microseconds(123999)));
}
const std::string kWhen = "2026-12-15 23:12:17,123";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary directory with a console capture file and a log file path.
class Capture {
 public:
  Capture() : consolePath_(dir_.File("console.out")) {
    fd_ = ::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
  }
  ~Capture() { ::close(fd_); }
  Options Opts(bool fixedTime = true) const {
    Options o;
    o.consoleFd = fd_;
    o.color = ConsoleColor::Always;  // the console layout with its colours
    if (fixedTime) o.clock = FixedTime;
    return o;
  }
  std::string Console() const { return ReadFile(consolePath_); }
  std::string File(const std::string& name = "CalVox.log") const { return ReadFile(dir_.File(name)); }
  const std::string& dir() const { return dir_.path(); }
  std::string LogPath(const std::string& name = "CalVox.log") const { return dir_.File(name); }

 private:
  base::TempDir dir_{"calvox-logging-test"};
  std::string consolePath_;
  int fd_ = -1;
};

std::string Here(int line) { return "logging/logging_test.cpp:" + std::to_string(line); }

TEST(LoggingLayout, PlainRecordConsoleAndFile) {
  Capture cap;
  auto lg = NewLogger(cap.LogPath(), nullptr, "prague", cap.Opts());
  auto log = lg->WithTags({});
  const int line = __LINE__ + 1;  // the line of the call below
  log.Info("started");
  EXPECT_EQ(cap.Console(), kWhen + " " + GREEN + "INFO" + R + " [" + Here(line) + "] started\n");
  EXPECT_EQ(cap.File(), kWhen + " INFO [" + Here(line) + "] started\n");
}

TEST(LoggingLayout, AttributesInBothForms) {
  Capture cap;
  auto lg = NewLogger(cap.LogPath(), nullptr, "", cap.Opts());
  auto log = lg->WithTags({}).With("caller", "Client");
  auto attrs = base::Attrs("state", "active", "port", 5060, "big", uint64_t{18446744073709551615ULL}, "ok", true,
                           "error", base::New("boom"), "wait", std::chrono::milliseconds(1500), "short",
                           std::chrono::milliseconds(300), "tag", "hidden");
  const int line = __LINE__ + 1;  // the line of the call below
  log.Warn("call state", attrs);
  auto kv = [](const std::string& k, const std::string& v) { return " " + BLUE + k + R + "=" + YELLOW + v + R; };
  EXPECT_EQ(cap.Console(), kWhen + " " + YELLOW + "WARN" + R + " [" + Here(line) + "] call state" +
                               kv("caller", "Client") + kv("state", "active") + kv("port", "5060") +
                               kv("big", "18446744073709551615") + kv("ok", "true") + kv("error", "boom") +
                               kv("wait", "1.5s") + kv("short", "300ms") + "\n");
  EXPECT_EQ(cap.File(), kWhen + " WARN [" + Here(line) +
                            "] call state caller=Client state=active port=5060 big=18446744073709551615 ok=true "
                            "error=boom wait=1.5s short=300ms\n");
}

TEST(LoggingLayout, ListValuesInBothForms) {
  Capture cap;
  auto lg = NewLogger(cap.LogPath(), nullptr, "", cap.Opts());
  auto log = lg->WithTags({});
  const int line = __LINE__ + 1;
  log.Info("ports", "excluded.ports", std::vector<int64_t>{5060, 5062}, "codecs",
           std::vector<std::string>{"PCMA",
                                    "a\x01"
                                    "b"},
           "none", std::vector<int64_t>{});
  EXPECT_EQ(cap.File(),
            kWhen + " INFO [" + Here(line) + "] ports excluded.ports=[5060 5062] codecs=[PCMA a\\x01b] none=[]\n");
}

TEST(LoggingLayout, LevelNamesAndColours) {
  Capture cap;
  auto lg = NewLogger("", nullptr, "", cap.Opts());
  lg->SetLevel(static_cast<base::Level>(-100));
  auto log = lg->WithTags({});
  struct Case {
    int level;
    std::string name, colour;
  };
  const std::vector<Case> cases = {{-8, "DEBUG-4", WHITE}, {-4, "DEBUG", BLUE},  {-2, "DEBUG+2", WHITE},
                                   {0, "INFO", GREEN},     {2, "INFO+2", WHITE}, {4, "WARN", YELLOW},
                                   {6, "WARN+2", WHITE},   {8, "ERROR", RED},    {12, "ERROR+4", WHITE}};
  std::string want;
  for (const auto& c : cases) {
    const int line = __LINE__ + 1;  // the line of the call below
    log.Log(nullptr, static_cast<base::Level>(c.level), "m");
    want += kWhen + " " + c.colour + c.name + R + " [" + Here(line) + "] m\n";
  }
  EXPECT_EQ(cap.Console(), want);
}

// A pseudo-terminal, as a console that is a terminal.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) std::abort();
  }
  ~Terminal() {
    ::close(slave_);
    ::close(master_);
  }
  int fd() const { return slave_; }
  // What the terminal shows, up to and including the first line feed.
  std::string Line() const {
    std::string out;
    char buf[512];
    while (out.find('\n') == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

// Colour goes to a terminal only, never with NO_COLOR set and not empty;
// the file copy is always plain.
TEST(LoggingConsole, ColourOnlyOnATerminalWithoutNoColor) {
  struct Case {
    const char* name;
    bool terminal;
    const char* noColor;  // nullptr: unset
    ConsoleColor mode;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"terminal", true, nullptr, ConsoleColor::Auto, true},
      {"terminal, NO_COLOR empty", true, "", ConsoleColor::Auto, true},
      {"terminal, NO_COLOR=1", true, "1", ConsoleColor::Auto, false},
      {"file", false, nullptr, ConsoleColor::Auto, false},
      {"file, NO_COLOR=1", false, "1", ConsoleColor::Auto, false},
      {"terminal, never", true, nullptr, ConsoleColor::Never, false},
      {"file, always", false, "1", ConsoleColor::Always, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.noColor) {
      ::setenv("NO_COLOR", c.noColor, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    Capture cap;
    Terminal term;
    Options o = cap.Opts();
    o.color = c.mode;
    if (c.terminal) o.consoleFd = term.fd();
    auto log = NewLogger(cap.LogPath(), nullptr, "", o)->WithTags({"1001", "MTAwMQ"});
    const int line = __LINE__ + 1;
    log.Warn("call state", "state", "active");
    std::string console = c.terminal ? term.Line() : cap.Console();
    EXPECT_EQ(console.find("\x1b[") != std::string::npos, c.coloured) << console;
    const std::string plain =
        kWhen + " WARN [" + Here(line) + "|1001|MTAwMQ] call state userName=1001 userHash=MTAwMQ state=active";
    if (!c.coloured) {
      EXPECT_EQ(console.substr(0, plain.size()), plain);
    }
    EXPECT_EQ(cap.File(), plain + "\n");
  }
  ::unsetenv("NO_COLOR");
}

TEST(LoggingLayout, Escaping) {
  Capture cap;
  auto lg = NewLogger(cap.LogPath(), nullptr, "", cap.Opts());
  auto log = lg->WithTags({});
  std::string msg(
      "a\0b\x1b"
      "c\nd\te\x7f"
      "f\xc2\x85g\xff",
      15);
  auto attrs =
      base::Attrs("text", "x\xc2\x85y", "err", base::New("x\xc2\x85y"), "forged", "v\r\n2026-01-01 INFO [x] fake",
                  "joined", base::Join(base::New("first"), base::New("second")), "bad", "\xe2\x28\xa1", "tab", "a\tb");
  const int line = __LINE__ + 1;  // the line of the call below
  log.Info(msg, attrs);
  EXPECT_EQ(cap.File(), kWhen + " INFO [" + Here(line) +
                            "] a\\x00b\\x1Bc\nd\te\\x7Ff\\x85g\xEF\xBF\xBD text=x\\x85y err=x\xc2\x85y "
                            "forged=v\\x0D\\x0A2026-01-01 INFO [x] fake joined=first\\x0Asecond "
                            "bad=\xEF\xBF\xBD(\xEF\xBF\xBD tab=a\tb\n");
  EXPECT_NE(cap.Console().find("] a\\x00b\\x1Bc\nd\te\\x7Ff\\x85g\xEF\xBF\xBD "), std::string::npos);
}

TEST(LoggingCaller, TagRules) {
  Capture cap;
  auto lg = NewLogger(cap.LogPath(), nullptr, "", cap.Opts());
  struct Case {
    std::vector<std::string> tags;
    std::string consoleField, fileField, fileAttrs;
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{"mgr"}, "|" + PURPLE + "mgr" + R, "|mgr", ""},
      {{"alice", "YWxpY2U"}, "|" + PURPLE + "alice|YWxpY2U" + R, "|alice|YWxpY2U", " userName=alice userHash=YWxpY2U"},
      {{"a", "b", "c"}, "|" + PURPLE + "a|b|c" + R, "|a|b|c", ""},
  };
  for (const auto& c : cases) {
    Capture one;
    auto l2 = NewLogger(one.LogPath(), nullptr, "", one.Opts());
    const int line = __LINE__ + 1;  // the line of the call below
    l2->WithTags(c.tags).Info("hi", "tag", "own");
    EXPECT_EQ(one.File(), kWhen + " INFO [" + Here(line) + c.fileField + "] hi" + c.fileAttrs + "\n");
    EXPECT_NE(one.Console().find(" [" + Here(line) + c.consoleField + "] hi"), std::string::npos) << one.Console();
    EXPECT_EQ(one.Console().find("own"), std::string::npos);
    EXPECT_EQ(one.File().find("own"), std::string::npos);
  }

  // A tag fixed by With counts like a tag; a record without a location
  // shows empty brackets and no tag.
  auto tagged = lg->WithTags({}).With("tag", "fixed");
  base::Record r;
  r.time = FixedTime();
  r.message = "nowhere";
  tagged.GetHandler()->Handle(nullptr, r);
  EXPECT_EQ(cap.File(), kWhen + " INFO [] nowhere\n");
}

TEST(LoggingCaller, FindCallerFrame) {
  struct Case {
    const char* file;
    int line;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"/work/main/internal/sip/stack.cpp", 12, "sip/stack.cpp:12"},
                                         {"internal/sip/stack.cpp", 7, "sip/stack.cpp:7"},
                                         {"stack.cpp", 3, "./stack.cpp:3"},
                                         {"", 3, ""},
                                         {"x.cpp", 0, ""}}) {
    EXPECT_EQ(FindCallerFrame(base::SourceLocation{c.file, c.line, "f"}), c.want) << c.file;
  }
}

TEST(LoggingLevels, DerivedLoggersKeepTheirLevel) {
  Capture cap;
  auto lg = NewLogger(cap.LogPath(), nullptr, "", cap.Opts());
  auto before = lg->WithTags({"before"});
  auto beforeNoTags = lg->WithTags({});
  EXPECT_FALSE(before.Enabled(base::Level::Debug));
  lg->SetLevel(base::Level::Warn);
  auto after = lg->WithTags({"after"});
  auto derived = after.With("k", "v");
  before.Info("before-info");
  beforeNoTags.Info("before-notags-info");
  after.Info("after-info");
  derived.Info("derived-info");
  after.Warn("after-warn");
  std::string file = cap.File();
  EXPECT_NE(file.find("before-info"), std::string::npos);
  EXPECT_NE(file.find("before-notags-info"), std::string::npos);
  EXPECT_EQ(file.find("after-info"), std::string::npos);
  EXPECT_EQ(file.find("derived-info"), std::string::npos);
  EXPECT_NE(file.find("after-warn"), std::string::npos);

  lg->SetLevel(base::Level::Debug);
  EXPECT_FALSE(after.Enabled(base::Level::Info));
  EXPECT_TRUE(lg->WithTags({}).Enabled(base::Level::Debug));
}

TEST(LoggingLevels, FromString) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, base::Level>>{{"DEBUG", base::Level::Debug},
                                                                                   {"debug", base::Level::Info},
                                                                                   {"INFO", base::Level::Info},
                                                                                   {"WARN", base::Level::Warn},
                                                                                   {"WARNING", base::Level::Warn},
                                                                                   {"Warning", base::Level::Info},
                                                                                   {"ERROR", base::Level::Error},
                                                                                   {"", base::Level::Info},
                                                                                   {"TRACE", base::Level::Info}}) {
    EXPECT_EQ(GetLogLevelFromString(text), want) << text;
  }
}

TEST(LoggingFile, DirectoryCreatedAndErrorsDoNotStopTheConsole) {
  Capture cap;
  std::string nested = cap.dir() + "/a/b/c/CalVox.log";
  auto lg = NewLogger(nested, nullptr, "", cap.Opts());
  lg->WithTags({}).Info("first");
  EXPECT_NE(ReadFile(nested).find("] first\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((cap.dir() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0755u & ~0022u);
  lg->WithTags({}).Info("second");
  auto lines = ReadFile(nested);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  // The log path names a directory: the file line fails, the console line is out.
  auto broken = NewLogger(cap.dir(), nullptr, "", cap.Opts());
  auto custom = std::dynamic_pointer_cast<CustomHandler>(broken->handler());
  ASSERT_TRUE(custom);
  base::Record r;
  r.message = "still on console";
  r.time = FixedTime();
  auto st2 = custom->HandleRecord(nullptr, r);
  EXPECT_FALSE(st2.ok());
  EXPECT_NE(st2.error().Message().find(cap.dir()), std::string::npos);
  EXPECT_NE(cap.Console().find("still on console"), std::string::npos);
}

std::vector<std::string> Keys(const std::vector<base::Attr>& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a.key + "=" + a.value.String());
  return out;
}

TEST(LoggingTelemetry, EnrichedCopyToTheSink) {
  Capture cap;
  base::LogCapture sink;  // the telemetry sink
  auto lg = NewLogger(cap.LogPath(), sink.Handler(), "prague", cap.Opts());
  auto log = lg->WithTags({"alice", "YWxpY2U"});
  base::Context ctx;
  auto attrs = base::Attrs("callID", "abc", "state", "active", "udp4 10.0.0.1", "up", "other", 7, "state", "ringing");
  const int line = __LINE__ + 1;  // the line of the call below
  log.InfoContext(ctx, "Call status", attrs);
  auto got = sink.Entries();
  ASSERT_EQ(got.size(), 1u);
  const auto& g = got[0];
  EXPECT_EQ(g.context, &ctx);
  EXPECT_EQ(g.record.message, "Call status state=ringing callID=abc udp4 10.0.0.1=up");
  EXPECT_EQ(Keys(g.record.attrs),
            (std::vector<std::string>{"file=" + Here(line), "location=prague", "callID=abc", "state=active",
                                      "udp4 10.0.0.1=up", "other=7", "state=ringing"}));
  EXPECT_EQ(Keys(g.fixed), (std::vector<std::string>{"userName=alice", "userHash=YWxpY2U", "tag=alice|YWxpY2U"}));
  // console and file keep the message as it was
  EXPECT_NE(cap.File().find("] Call status userName=alice"), std::string::npos);
  EXPECT_NE(cap.Console().find("] Call status " + BLUE), std::string::npos);

  // no body keys: the message is unchanged; the level of the console part rules
  lg->SetLevel(base::Level::Warn);
  auto later = lg->WithTags({});
  later.Info("dropped");
  later.Warn("plain", "x", 1);
  later.WithGroup("grp").Error("grouped");
  got = sink.Entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].record.message, "plain");
  EXPECT_EQ(got[1].context, nullptr);
  EXPECT_EQ(got[2].group, "grp");
  EXPECT_EQ(cap.File().find("dropped"), std::string::npos);
  EXPECT_NE(cap.File().find("] grouped\n"), std::string::npos);
}

TEST(LoggingGlobal, SetupAndGetLogger) {
  Capture cap;
  // Before any set-up (or after another test's) GetLogger gives a working logger.
  EXPECT_TRUE(GetLogger().Enabled(base::Level::Error));

  base::LogCapture sink;  // the telemetry sink of the second set-up
  logging::Setup(cap.LogPath(), "WARN", "prague", nullptr, cap.Opts());
  base::Default().Info("not shown");
  base::Default().Warn("first setup");
  GetLogger("alice", "YWxpY2U").Error("for alice");
  logging::Setup(cap.LogPath(), "DEBUG", "prague", sink.Handler(), cap.Opts());
  base::Default().Debug("second setup");
  std::string file = cap.File();
  EXPECT_EQ(file.find("not shown"), std::string::npos);
  EXPECT_NE(file.find("first setup"), std::string::npos);
  EXPECT_NE(file.find("|alice|YWxpY2U] for alice userName=alice userHash=YWxpY2U\n"), std::string::npos);
  EXPECT_NE(file.find("DEBUG ["), std::string::npos);
  ASSERT_EQ(sink.Entries().size(), 1u);
  EXPECT_EQ(sink.Entries()[0].record.message, "second setup");

  SetLogLevel(base::Level::Error);
  EXPECT_FALSE(GetLogger().Enabled(base::Level::Warn));

  // Leave a console-only logger behind.
  InitLogger("", nullptr, "");
  base::SetDefault(base::Logger(base::NewPlainHandler()));
}

TEST(LoggingConcurrency, FirstGetLoggerFromManyThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> enabled{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (GetLogger("u", "h").Enabled(base::Level::Error)) enabled.fetch_add(1);
        SetLogLevel(base::Level::Info);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(enabled.load(), 400);
}

TEST(LoggingConcurrency, ManyThreadsWholeLines) {
  Capture cap;
  auto lg = NewLogger(cap.LogPath(), nullptr, "", cap.Opts(false));
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      auto log = lg->WithTags({"user" + std::to_string(t), "hash"});
      for (int i = 0; i < kLines; ++i) log.Info("line", "thread", t, "i", i, "pad", std::string(200, 'p'));
    });
  }
  // SetLevel and derivation race with logging.
  for (int i = 0; i < 50; ++i) {
    lg->SetLevel(base::Level::Info);
    (void)lg->WithTags({"x"});
  }
  for (auto& th : ts) th.join();
  // "2006-01-02 15:04:05,000 INFO [logging/logging_test.cpp:N|userT|hash] line userName=userT ..."
  auto fileLineOk = [](const std::string& l) {
    const std::string shape = "dddd-dd-dd dd:dd:dd,ddd INFO [logging/logging_test.cpp:";
    if (l.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
    }
    auto bar = l.find("|user", shape.size());
    if (bar == std::string::npos || bar + 6 > l.size()) return false;
    std::string t(1, l[bar + 5]);
    auto iPos = l.find(" i=", bar);
    auto padPos = l.find(" pad=", bar);
    if (iPos == std::string::npos || padPos == std::string::npos) return false;
    return l.substr(bar, iPos - bar) == "|user" + t + "|hash] line userName=user" + t + " userHash=hash thread=" + t &&
           l.substr(padPos) == " pad=" + std::string(200, 'p');
  };
  auto check = [&](const std::string& text, bool console) {
    std::istringstream in(text);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
      ++n;
      if (console) {
        ASSERT_NE(l.find("] line " + BLUE + "userName"), std::string::npos) << l;
        ASSERT_GT(l.size(), 220u);
        ASSERT_EQ(l.substr(l.size() - 200 - R.size()), std::string(200, 'p') + R) << l;
      } else {
        ASSERT_TRUE(fileLineOk(l)) << l;
      }
    }
    EXPECT_EQ(n, kThreads * kLines);
  };
  check(cap.File(), false);
  check(cap.Console(), true);
}

}  // namespace
}  // namespace calvox::logging
