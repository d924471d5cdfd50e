#include "internal/config/config.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "internal/config/ini.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/time.hpp"

namespace calvox::config {

namespace {

enum class Kind { Text, Int, U16 };

// One key of the file and the field it fills, in declaration order.
struct Field {
  const char* section;
  const char* key;
  Kind kind;
  void* (*field)(Config&);
};

#define CALVOX_FIELD(sec, key, kind, member) \
  Field { sec, key, Kind::kind, [](Config& c) -> void* { return &c.member; } }

const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      CALVOX_FIELD("calvox", "location", Text, CalVox.Location),
      CALVOX_FIELD("calvox", "country", Text, CalVox.Country),
      CALVOX_FIELD("calvox", "keepalive_interval", Int, CalVox.KeepAliveInterval),
      CALVOX_FIELD("calvox", "blacklist", Text, CalVox.Blacklist),

      CALVOX_FIELD("sip", "interface", Text, Sip.Interface),
      CALVOX_FIELD("sip", "registration_timeout", Int, Sip.RegistrationTimeout),
      CALVOX_FIELD("sip", "registration_expire", Int, Sip.RegistrationExpire),
      CALVOX_FIELD("sip", "media_min_port", Int, Sip.MediaMinPort),
      CALVOX_FIELD("sip", "media_max_port", Int, Sip.MediaMaxPort),
      CALVOX_FIELD("sip", "sip_min_port", Int, Sip.SipMinPort),
      CALVOX_FIELD("sip", "sip_max_port", Int, Sip.SipMaxPort),
      CALVOX_FIELD("sip", "dtmf_mode", Text, Sip.DtmfMode),

      CALVOX_FIELD("webrtc", "stun_server", Text, Webrtc.StunServer),
      CALVOX_FIELD("webrtc", "stun_candidate_min_port", U16, Webrtc.StunCandidateMinPort),
      CALVOX_FIELD("webrtc", "stun_candidate_max_port", U16, Webrtc.StunCandidateMaxPort),
      CALVOX_FIELD("webrtc", "gather_timeout_ms", Int, Webrtc.GatherTimeoutMs),

      CALVOX_FIELD("nats", "url", Text, Nats.URL),
      CALVOX_FIELD("nats", "subject", Text, Nats.Subject),
      CALVOX_FIELD("nats", "reconnect_attempts", Int, Nats.ReconnectAttempts),

      CALVOX_FIELD("log", "level", Text, Log.Level),
      CALVOX_FIELD("log", "filename", Text, Log.Filename),
      CALVOX_FIELD("log", "buffer_log_dir", Text, Log.BufferLogDir),

      CALVOX_FIELD("otel", "traces_endpoint", Text, OTel.TracesEndpoint),
      CALVOX_FIELD("otel", "traces_interval", Int, OTel.TracesInterval),
      CALVOX_FIELD("otel", "logs_endpoint", Text, OTel.LogsEndpoint),
      CALVOX_FIELD("otel", "logs_interval", Int, OTel.LogsInterval),
      CALVOX_FIELD("otel", "metrics_endpoint", Text, OTel.MetricsEndpoint),
      CALVOX_FIELD("otel", "metrics_interval", Int, OTel.MetricsInterval),

      CALVOX_FIELD("upgrader", "location", Text, Upgrader.Location),
      CALVOX_FIELD("upgrader", "prev_path", Text, Upgrader.PrevPath),
      CALVOX_FIELD("upgrader", "restart_command", Text, Upgrader.RestartCommand),
      CALVOX_FIELD("upgrader", "temp_config_path", Text, Upgrader.TempConfigPath),
      CALVOX_FIELD("upgrader", "temp_calvox_log_level", Text, Upgrader.TempCalvoxLogLevel),
      CALVOX_FIELD("upgrader", "temp_calvox_log_filename", Text, Upgrader.TempCalvoxLogFilename),
      CALVOX_FIELD("upgrader", "upgrader_log_level", Text, Upgrader.UpgraderLogLevel),
      CALVOX_FIELD("upgrader", "upgrader_log_filename", Text, Upgrader.UpgraderLogFilename),
  };
  return table;
}

#undef CALVOX_FIELD

// The digits of s in base; false on an empty text, a foreign character or
// a value above max.
bool parseDigits(std::string_view s, unsigned base, uint64_t max, uint64_t& out) {
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

// An unsigned number in decimal, or with a "0x", "0o", "0b" or "0" prefix.
bool parseUnsigned(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  return parseDigits(s, base, max, out);
}

}  // namespace

bool ParseNumber(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (!parseUnsigned(s, limit, u)) return false;
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

bool ParseNumberU16(std::string_view s, uint16_t& out) {
  uint64_t u = 0;
  if (!parseUnsigned(s, 0xFFFF, u)) return false;
  out = static_cast<uint16_t>(u);
  return true;
}

bool InterfaceExists(const std::string& name) { return !name.empty() && if_nametoindex(name.c_str()) != 0; }

namespace {

void fromIni(const IniFile& ini, Config& cfg) {
  for (const auto& f : fields()) {
    const std::string* v = ini.Get(f.section, f.key);
    if (v == nullptr || v->empty()) continue;
    void* p = f.field(cfg);
    switch (f.kind) {
      case Kind::Text: *static_cast<std::string*>(p) = *v; break;
      case Kind::Int: {
        int64_t n = 0;
        if (ParseNumber(*v, n)) *static_cast<int64_t*>(p) = n;
        break;
      }
      case Kind::U16: {
        uint16_t n = 0;
        if (ParseNumberU16(*v, n)) *static_cast<uint16_t*>(p) = n;
        break;
      }
    }
  }
}

class Announcer {
 public:
  explicit Announcer(std::ostream& err) : err_(err) {}
  void operator()(const std::string& text) {
    err_ << base::FormatLocalDateTime(base::WallClock::now()) << ' ' << text << '\n';
    err_.flush();
  }

 private:
  std::ostream& err_;
};

// Completes the record with the defaults of the missing keys, in order.
// Returns 0, or the exit status when a required key is missing.
int setDefaultsForMissingKeys(Config& cfg, const std::string& path, std::ostream& err,
                              const InterfaceExistsFunc& interfaceExists) {
  Announcer say(err);
  const std::string in = " in config file " + path + ".";
  auto text = [&](std::string& field, const char* value, const char* name) {
    if (!field.empty()) return;
    field = value;
    say(std::string("Missing ") + name + in + " Using default value " + value + ".");
  };
  auto number = [&](int64_t& field, int64_t value, const char* name) {
    if (field != 0) return;
    field = value;
    say(std::string("Missing ") + name + in + " Using default value " + std::to_string(value) + ".");
  };

  if (cfg.Nats.URL.empty()) {
    say("Missing Nats.url" + in);
    return kExitMissingRequired;
  }
  text(cfg.Nats.Subject, "rpc.CalVox.>", "Nats.subject");
  number(cfg.Nats.ReconnectAttempts, 30, "Nats.reconnect_attempts");
  if (cfg.CalVox.Location.empty()) {
    say("Missing CalVox.location" + in);
    return kExitMissingRequired;
  }
  text(cfg.CalVox.Country, "CZ", "CalVox.country");
  number(cfg.CalVox.KeepAliveInterval, 10, "CalVox.keepalive_interval");
  number(cfg.Sip.RegistrationExpire, 3600, "Sip.registration_expire");
  number(cfg.Sip.RegistrationTimeout, 5, "Sip.registration_timeout");
  number(cfg.Sip.MediaMinPort, 16384, "Sip.min_port");
  number(cfg.Sip.MediaMaxPort, 32768, "Sip.max_port");
  number(cfg.Sip.SipMinPort, 5060, "Sip.min_port");
  number(cfg.Sip.SipMaxPort, 5460, "Sip.max_port");
  const std::string& mode = cfg.Sip.DtmfMode;
  if (mode != "all" && mode != "2833" && mode != "info") {
    if (!mode.empty()) {
      say("Invalid Sip.dtmf_mode " + base::Quote(mode) + " in config file " + path + ". Using default value 2833.");
    }
    cfg.Sip.DtmfMode = "2833";
  }
  text(cfg.Sip.Interface, "lo", "Sip.interface interface");
  bool exists = interfaceExists ? interfaceExists(cfg.Sip.Interface) : InterfaceExists(cfg.Sip.Interface);
  if (!exists) say("Sip.interface '" + cfg.Sip.Interface + "' defined in config does not exist on this system.");
  text(cfg.Log.Level, "INFO", "log.level");
  if (cfg.Log.Filename.empty()) {
    cfg.Log.Filename = "CalVox.log";
    say("Missing log.filename" + in + " Using default value CalVox.log in binary folder.");
  }
  if (cfg.Webrtc.GatherTimeoutMs < 1) {
    cfg.Webrtc.GatherTimeoutMs = 500;
    say("Missing webrtc.gather_timeout_ms" + in + " Using default value 500ms.");
  }
  if (cfg.OTel.MetricsInterval < 1) {
    cfg.OTel.MetricsInterval = 30;
    say("OTel.metrics_interval is 0  in config file " + path + ". Using default value 30.");
  }
  text(cfg.Upgrader.Location, "upgrade", "upgrader.location");
  text(cfg.Upgrader.PrevPath, "/opt/zqa/CalVox/prev", "upgrader.prev_path");
  text(cfg.Upgrader.RestartCommand, "systemctl restart zqa-CalVox", "upgrader.restart_command");
  text(cfg.Upgrader.TempConfigPath, "/tmp/CalVox.upgrade.conf", "upgrader.temp_config_path");
  text(cfg.Upgrader.TempCalvoxLogLevel, "DEBUG", "upgrader.temp_calvox_log_level");
  text(cfg.Upgrader.TempCalvoxLogFilename, "/tmp/CalVox.upgrade.log", "upgrader.temp_calvox_log_filename");
  text(cfg.Upgrader.UpgraderLogLevel, "DEBUG", "upgrader.upgrader_log_level");
  text(cfg.Upgrader.UpgraderLogFilename, "/tmp/upgrader.log", "upgrader.upgrader_log_filename");
  return 0;
}

std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (t.size() > 1 && t[0] >= 'A' && t[0] <= 'Z' && !(t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  return t;
}

// A value as written to the file: quoted when the reader would otherwise
// change it (blanks at either end, or a quote pair around it).
std::string saveValue(const std::string& v) {
  bool quote = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t' ||
                              (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
  return quote ? "\"" + v + "\"" : v;
}

}  // namespace

base::Result<void> Config::SaveToFile(const std::string& path) const {
  std::string out;
  Config& self = const_cast<Config&>(*this);  // read only: the table hands out mutable pointers
  const char* section = nullptr;
  for (const auto& f : fields()) {
    if (section == nullptr || std::strcmp(section, f.section) != 0) {
      if (section != nullptr) out += '\n';
      section = f.section;
      out += '[';
      out += section;
      out += "]\n";
    }
    void* p = f.field(self);
    std::string value;
    switch (f.kind) {
      case Kind::Text: value = saveValue(*static_cast<const std::string*>(p)); break;
      case Kind::Int: value = std::to_string(*static_cast<const int64_t*>(p)); break;
      case Kind::U16: value = std::to_string(*static_cast<const uint16_t*>(p)); break;
    }
    out += f.key;
    out += " = ";
    out += value;
    out += '\n';
  }
  // The record holds the bus credentials: a new file is readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::New("open " + path + ": " + errnoText(errno));
  const char* data = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::New("write " + path + ": " + errnoText(e));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::New("close " + path + ": " + errnoText(errno));
  return {};
}

LoadResult LoadChecked(const std::string& path, std::ostream& err, const InterfaceExistsFunc& interfaceExists) {
  auto ini = ReadIniFile(path);
  if (!ini.ok()) {
    Announcer say(err);
    say("failed to load config: " + ini.error().Message());
    return LoadResult{std::nullopt, kExitUnreadable};
  }
  Config cfg;
  fromIni(*ini, cfg);
  if (int status = setDefaultsForMissingKeys(cfg, path, err, interfaceExists); status != 0) {
    return LoadResult{std::nullopt, status};
  }
  return LoadResult{std::move(cfg), 0};
}

Config Load(const std::string& path) {
  auto r = LoadChecked(path, std::cerr);
  if (!r) std::exit(r.exitStatus);
  return std::move(*r.config);
}

}  // namespace calvox::config
