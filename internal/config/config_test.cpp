#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/ini.hpp"
#include "pkg/base/test_support.hpp"

namespace calvox::config {
namespace {

using base::TempDir;

// True when s starts with the shape: 'd' stands for any digit, other characters for themselves.
bool HasShape(const std::string& s, const std::string& shape) {
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// The messages of a load, each checked for the leading "YYYY/MM/DD HH:MM:SS ".
std::vector<std::string> Messages(const std::string& out) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  std::vector<std::string> msgs;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    EXPECT_TRUE(HasShape(l, shape)) << "line without date and time: " << l;
    msgs.push_back(HasShape(l, shape) ? l.substr(shape.size()) : l);
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return msgs;
}

struct Loaded {
  LoadResult result;
  std::vector<std::string> messages;
};

Loaded LoadText(const TempDir& dir, const std::string& text, bool interfaceExists = true) {
  std::string path = dir.Write("calvox.conf", text);
  std::ostringstream err;
  auto r = LoadChecked(path, err, [interfaceExists](const std::string&) { return interfaceExists; });
  return Loaded{std::move(r), Messages(err.str())};
}

const char* kMinimal = "[nats]\nurl = nats://127.0.0.1:4222\n[calvox]\nlocation = prague\n";

TEST(ConfigLoad, MinimalFileGetsEveryDefaultInOrder) {
  TempDir dir;
  std::string path = dir.Write("calvox.conf", kMinimal);
  std::ostringstream err;
  auto r = LoadChecked(path, err);  // the host's own interface table: "lo" exists
  ASSERT_TRUE(r) << err.str();
  const std::string in = " in config file " + path + ".";
  std::vector<std::string> want = {
      "Missing Nats.subject" + in + " Using default value rpc.CalVox.>.",
      "Missing Nats.reconnect_attempts" + in + " Using default value 30.",
      "Missing CalVox.country" + in + " Using default value CZ.",
      "Missing CalVox.keepalive_interval" + in + " Using default value 10.",
      "Missing Sip.registration_expire" + in + " Using default value 3600.",
      "Missing Sip.registration_timeout" + in + " Using default value 5.",
      "Missing Sip.min_port" + in + " Using default value 16384.",
      "Missing Sip.max_port" + in + " Using default value 32768.",
      "Missing Sip.min_port" + in + " Using default value 5060.",
      "Missing Sip.max_port" + in + " Using default value 5460.",
      "Missing Sip.interface interface" + in + " Using default value lo.",
      "Missing log.level" + in + " Using default value INFO.",
      "Missing log.filename" + in + " Using default value CalVox.log in binary folder.",
      "Missing webrtc.gather_timeout_ms" + in + " Using default value 500ms.",
      "OTel.metrics_interval is 0  in config file " + path + ". Using default value 30.",
      "Missing upgrader.location" + in + " Using default value upgrade.",
      "Missing upgrader.prev_path" + in + " Using default value /opt/zqa/CalVox/prev.",
      "Missing upgrader.restart_command" + in + " Using default value systemctl restart zqa-CalVox.",
      "Missing upgrader.temp_config_path" + in + " Using default value /tmp/CalVox.upgrade.conf.",
      "Missing upgrader.temp_calvox_log_level" + in + " Using default value DEBUG.",
      "Missing upgrader.temp_calvox_log_filename" + in + " Using default value /tmp/CalVox.upgrade.log.",
      "Missing upgrader.upgrader_log_level" + in + " Using default value DEBUG.",
      "Missing upgrader.upgrader_log_filename" + in + " Using default value /tmp/upgrader.log.",
      "Missing Sip.register_rate" + in + " Using default value 4000.",
  };
  EXPECT_EQ(Messages(err.str()), want);

  Config c;
  c.Nats = {"nats://127.0.0.1:4222", "rpc.CalVox.>", 30};
  c.CalVox = {"prague", "CZ", 10, ""};
  c.Sip = {"lo", 5, 3600, 16384, 32768, 5060, 5460, "2833", 4000};
  c.Webrtc = {"", 0, 0, 500};
  c.Log = {"INFO", "CalVox.log", ""};
  c.OTel = {"", 0, "", 0, "", 30};
  c.Upgrader = {"upgrade",
                "/opt/zqa/CalVox/prev",
                "systemctl restart zqa-CalVox",
                "/tmp/CalVox.upgrade.conf",
                "DEBUG",
                "/tmp/CalVox.upgrade.log",
                "DEBUG",
                "/tmp/upgrader.log"};
  EXPECT_EQ(*r.config, c);
  EXPECT_EQ(r.config->Webrtc.GatherTimeout(), std::chrono::milliseconds(500));
}

TEST(ConfigLoad, FailuresGiveTheirTextAndExitStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> wantPrefix;  // the messages the load writes (with P for the path)
    int status;
  };
  const std::vector<Case> cases = {
      {"no url, no location", "[sip]\ninterface = lo\n", {"Missing Nats.url in config file P."}, 2},
      {"no url", "[calvox]\nlocation = x\n", {"Missing Nats.url in config file P."}, 2},
      {"empty url", "[nats]\nurl =\n[calvox]\nlocation = x\n", {"Missing Nats.url in config file P."}, 2},
      {"no location",
       "[nats]\nurl = nats://h:1\n",
       {"Missing Nats.subject in config file P. Using default value rpc.CalVox.>.",
        "Missing Nats.reconnect_attempts in config file P. Using default value 30.",
        "Missing CalVox.location in config file P."},
       2},
      {"unclosed section", "[nats\nurl = x\n", {"failed to load config: line 1: unclosed section header"}, 1},
      {"line without equals sign",
       "[nats]\nurl = x\n\nlocation\n",
       {"failed to load config: line 4: key-value delimiter not found"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("calvox.conf", c.text);
    std::ostringstream err;
    auto r = LoadChecked(path, err, [](const std::string&) { return true; });
    EXPECT_FALSE(r);
    EXPECT_EQ(r.exitStatus, c.status);
    std::vector<std::string> want;
    for (auto w : c.wantPrefix) {
      for (auto pos = w.find('P'); pos != std::string::npos; pos = w.find('P', pos + 1)) {
        if (w.compare(pos, 2, "P.") == 0) {
          w.replace(pos, 1, path);
          break;
        }
      }
      want.push_back(w);
    }
    EXPECT_EQ(Messages(err.str()), want);
  }
}

TEST(ConfigLoad, UnreadableFile) {
  TempDir dir;
  for (const auto& [path, why] : std::vector<std::pair<std::string, std::string>>{
           {dir.path() + "/missing.conf", "open " + dir.path() + "/missing.conf: no such file or directory"},
           {dir.path(), "read " + dir.path() + ": is a directory"}}) {
    std::ostringstream err;
    auto r = LoadChecked(path, err, [](const std::string&) { return true; });
    EXPECT_FALSE(r);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(Messages(err.str()), std::vector<std::string>{"failed to load config: " + why});
  }
}

// Keys on top of the minimal file; checks the field and whether the given
// message is among those written (or that no message names the key).
TEST(ConfigLoad, ValuesAndDefaults) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string extra;  // appended to the minimal file
    std::function<bool(const Config&)> check;
    std::string message;     // expected among the messages ("" = none)
    std::string notMessage;  // a fragment no message may hold
  };
  const std::vector<Case> cases = {
      {"keepalive 0 is missing", "[calvox]\nkeepalive_interval = 0\n",
       [](const Config& c) { return c.CalVox.KeepAliveInterval == 10; }, "CalVox.keepalive_interval", ""},
      {"keepalive -5 stays", "[calvox]\nkeepalive_interval = -5\n",
       [](const Config& c) { return c.CalVox.KeepAliveInterval == -5; }, "", "keepalive_interval"},
      {"keepalive word is missing", "[calvox]\nkeepalive_interval = ten\n",
       [](const Config& c) { return c.CalVox.KeepAliveInterval == 10; }, "CalVox.keepalive_interval", ""},
      {"keepalive hex", "[calvox]\nkeepalive_interval = 0x1F\n",
       [](const Config& c) { return c.CalVox.KeepAliveInterval == 31; }, "", "keepalive_interval"},
      {"gather -1", "[webrtc]\ngather_timeout_ms = -1\n",
       [](const Config& c) { return c.Webrtc.GatherTimeoutMs == 500; }, "webrtc.gather_timeout_ms", ""},
      {"gather 2000", "[webrtc]\ngather_timeout_ms = 2000\n",
       [](const Config& c) { return c.Webrtc.GatherTimeout() == std::chrono::seconds(2); }, "", "gather_timeout_ms"},
      {"metrics 0", "[otel]\nmetrics_interval = 0\n", [](const Config& c) { return c.OTel.MetricsInterval == 30; },
       "OTel.metrics_interval is 0", ""},
      {"metrics -3", "[otel]\nmetrics_interval = -3\n", [](const Config& c) { return c.OTel.MetricsInterval == 30; },
       "OTel.metrics_interval is 0", ""},
      {"dtmf in capitals", "[sip]\ndtmf_mode = INFO\n", [](const Config& c) { return c.Sip.DtmfMode == "2833"; },
       "Invalid Sip.dtmf_mode \"INFO\" in config file ", ""},
      {"dtmf quoted escapes", "[sip]\ndtmf_mode = a\tb\n", [](const Config& c) { return c.Sip.DtmfMode == "2833"; },
       "Invalid Sip.dtmf_mode \"a\\tb\" in config file ", ""},
      {"dtmf empty", "[sip]\ndtmf_mode =\n", [](const Config& c) { return c.Sip.DtmfMode == "2833"; }, "", "dtmf_mode"},
      {"dtmf info", "[sip]\ndtmf_mode = info\n", [](const Config& c) { return c.Sip.DtmfMode == "info"; }, "",
       "dtmf_mode"},
      {"country kept, attempts default", "[calvox]\ncountry = SK\n",
       [](const Config& c) { return c.CalVox.Country == "SK" && c.Nats.ReconnectAttempts == 30; },
       "Missing Nats.reconnect_attempts in config file ", "country"},
      {"section name in capitals is another section", "[SIP]\ninterface = eth7\nsip_min_port = 7000\n",
       [](const Config& c) { return c.Sip.Interface == "lo" && c.Sip.SipMinPort == 5060; },
       "Missing Sip.interface interface", ""},
      {"key name in capitals is another key", "[sip]\nInterface = eth7\n",
       [](const Config& c) { return c.Sip.Interface == "lo"; }, "Missing Sip.interface interface", ""},
      {"stun ports", "[webrtc]\nstun_candidate_min_port = 0xC000\nstun_candidate_max_port = 65535\n",
       [](const Config& c) { return c.Webrtc.StunCandidateMinPort == 49152 && c.Webrtc.StunCandidateMaxPort == 65535; },
       "", "stun"},
      {"stun port out of range or signed", "[webrtc]\nstun_candidate_min_port = 65536\nstun_candidate_max_port = +5\n",
       [](const Config& c) { return c.Webrtc.StunCandidateMinPort == 0 && c.Webrtc.StunCandidateMaxPort == 0; }, "",
       "stun"},
      {"unknown keys and sections ignored", "[calvox]\nfoo = bar\n[extra]\nlocation = elsewhere\n",
       [](const Config& c) { return c.CalVox.Location == "prague"; }, "", "foo"},
      {"blacklist names are trimmed, empty ones dropped", "[calvox]\nblacklist = 1001, 1002 ,,\t1003 ,\n",
       [](const Config& c) {
         return c.CalVox.BlacklistNames() == std::vector<std::string>{"1001", "1002", "1003"};
       },
       "", "blacklist"},
      {"no blacklist names no one", "", [](const Config& c) { return c.CalVox.BlacklistNames().empty(); }, "",
       "blacklist"},
      {"restart command is only read", "[upgrader]\nrestart_command = touch /tmp/never\n",
       [](const Config& c) { return c.Upgrader.RestartCommand == "touch /tmp/never"; }, "", "restart_command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = LoadText(dir, std::string(kMinimal) + c.extra);
    ASSERT_TRUE(l.result);
    EXPECT_TRUE(c.check(*l.result.config));
    if (!c.message.empty()) {
      bool found = false;
      for (const auto& m : l.messages) found = found || m.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << "no message with: " << c.message;
    }
    if (!c.notMessage.empty()) {
      for (const auto& m : l.messages) EXPECT_EQ(m.find(c.notMessage), std::string::npos) << m;
    }
  }
}

TEST(ConfigLoad, UnknownInterfaceIsReportedAndKept) {
  TempDir dir;
  std::string path = dir.Write("calvox.conf", std::string(kMinimal) + "[sip]\ninterface = cvx-nosuch0\n");
  std::ostringstream err;
  auto r = LoadChecked(path, err);  // the host's own interface table
  ASSERT_TRUE(r);
  EXPECT_EQ(r.config->Sip.Interface, "cvx-nosuch0");
  auto msgs = Messages(err.str());
  // after the port rows, before the log rows
  ASSERT_GE(msgs.size(), 11u);
  EXPECT_EQ(msgs[10], "Sip.interface 'cvx-nosuch0' defined in config does not exist on this system.");
  EXPECT_EQ(msgs[11].rfind("Missing log.level", 0), 0u);
}

TEST(ConfigNumbers, SignedAndUnsignedForms) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"-0x10", true, -16},
      {"0o17", true, 15},
      {"0O17", true, 15},
      {"017", true, 15},
      {"0b101", true, 5},
      {"0B101", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"0x8000000000000000", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"0x", false, 0},
      {"0b", false, 0},
      {"08", false, 0},
      {"0b102", false, 0},
      {"12abc", false, 0},
      {"1_000", false, 0},
      {"1.5", false, 0},
      {" 1", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 12345;
    EXPECT_EQ(ParseNumber(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  uint16_t u = 0;
  EXPECT_TRUE(ParseNumberU16("65535", u));
  EXPECT_EQ(u, 65535);
  EXPECT_TRUE(ParseNumberU16("0xffff", u));
  EXPECT_EQ(u, 65535);
  EXPECT_FALSE(ParseNumberU16("65536", u));
  EXPECT_FALSE(ParseNumberU16("+1", u));
  EXPECT_FALSE(ParseNumberU16("-1", u));
}

TEST(ConfigIni, ReaderRules) {
  std::string longValue(300000, 'u');
  std::string text =
      "\xEF\xBB\xBF"
      "top = ignored\r\n"
      "; comment\r\n"
      "# another = comment\n"
      "[ sip ] ; trailing comment\n"
      "  interface   =   eth0  \r\n"
      "interface = eth1\n"
      "quoted = \"  padded \"\n"
      "inner = a=b;c#d\n"
      "[calvox]\n"
      "blacklist = " +
      longValue +
      "\n"
      "[sip]\n"
      "dtmf_mode = info";
  auto ini = ParseIni(text);
  ASSERT_TRUE(ini.ok()) << ini.error().Message();
  auto get = [&](const char* s, const char* k) {
    const std::string* v = ini->Get(s, k);
    return v ? *v : std::string("<none>");
  };
  EXPECT_EQ(get("", "top"), "ignored");
  EXPECT_EQ(get("sip", "interface"), "eth1");
  EXPECT_EQ(get("sip", "quoted"), "  padded ");
  EXPECT_EQ(get("sip", "inner"), "a=b;c#d");
  EXPECT_EQ(get("sip", "dtmf_mode"), "info");
  EXPECT_EQ(get("calvox", "blacklist"), longValue);
  EXPECT_EQ(get("SIP", "interface"), "<none>");

  for (const auto& [bad, why] :
       std::vector<std::pair<std::string, std::string>>{{"[]\n", "line 1: empty section name"},
                                                        {"[a] b\n", "line 1: text after section header"},
                                                        {"[a]\n = v\n", "line 2: empty key name"}}) {
    auto r = ParseIni(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), why);
  }
}

TEST(ConfigSave, RoundTripAndClone) {
  TempDir dir;
  auto l = LoadText(dir, std::string(kMinimal) +
                             "[webrtc]\nstun_server = stun:stun.example.org:3478\nstun_candidate_min_port = 40000\n"
                             "[calvox]\nblacklist = alice,bob\n[log]\nbuffer_log_dir =  /var/tmp \n"
                             "[otel]\nlogs_endpoint = 127.0.0.1:4317\nlogs_interval = -1\n");
  ASSERT_TRUE(l.result);
  Config c = l.result.config->Clone();
  EXPECT_EQ(c, *l.result.config);
  c.Log.BufferLogDir = " padded ";
  c.CalVox.Country = "\"quoted\"";

  std::string out = dir.path() + "/saved.conf";
  ASSERT_TRUE(c.SaveToFile(out).ok());
  std::ostringstream err;
  auto again = LoadChecked(out, err, [](const std::string&) { return true; });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again.config, c);
  EXPECT_EQ(err.str(), "");  // every key is present

  std::ifstream in(out);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "[calvox]");
  EXPECT_FALSE(c.SaveToFile(dir.path() + "/no/such/dir/x.conf").ok());
}

}  // namespace
}  // namespace calvox::config

namespace calvox::config {
namespace {

TEST(ConfigLoadDeathTest, LoadEndsTheProcessWithTheStatus) {
  TempDir dir;
  std::string noUrl = dir.Write("a.conf", "[calvox]\nlocation = x\n");
  EXPECT_EXIT(Load(noUrl), testing::ExitedWithCode(2), "Missing Nats.url in config file " + noUrl + "\\.");
  EXPECT_EXIT(Load(dir.path() + "/none.conf"), testing::ExitedWithCode(1), "failed to load config: open ");
  std::string ok = dir.Write("b.conf", kMinimal);
  EXPECT_EQ(Load(ok).CalVox.Location, "prague");
}

}  // namespace
}  // namespace calvox::config
