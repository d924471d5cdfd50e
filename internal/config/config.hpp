#pragma once
// The service's configuration: one INI file, read once at start-up, completed
// with defaults and then shared read-only by every component.
//
// Section and key names are matched exactly (case counts). Integers are
// signed 64-bit; the STUN port bounds are unsigned 16-bit; the rest is text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace calvox::config {

// Section "calvox".
struct CalVox {
  std::string Location;           // "location" (required)
  std::string Country;            // "country", default "CZ"
  int64_t KeepAliveInterval = 0;  // "keepalive_interval", seconds, default 10
  std::string Blacklist;          // "blacklist": user names separated by commas

  bool operator==(const CalVox&) const = default;
};

// Section "sip".
struct Sip {
  std::string Interface;            // "interface", default "lo"
  int64_t RegistrationTimeout = 0;  // "registration_timeout", default 5
  int64_t RegistrationExpire = 0;   // "registration_expire", seconds, default 3600
  int64_t MediaMinPort = 0;         // "media_min_port", default 16384
  int64_t MediaMaxPort = 0;         // "media_max_port", default 32768
  int64_t SipMinPort = 0;           // "sip_min_port", default 5060
  int64_t SipMaxPort = 0;           // "sip_max_port", default 5460
  std::string DtmfMode;             // "dtmf_mode": "all", "2833" or "info"; default "2833"

  bool operator==(const Sip&) const = default;
};

// Section "webrtc".
struct Webrtc {
  std::string StunServer;             // "stun_server"
  uint16_t StunCandidateMinPort = 0;  // "stun_candidate_min_port"
  uint16_t StunCandidateMaxPort = 0;  // "stun_candidate_max_port"
  int64_t GatherTimeoutMs = 0;        // "gather_timeout_ms", milliseconds, default 500

  // GatherTimeoutMs as a duration.
  std::chrono::milliseconds GatherTimeout() const { return std::chrono::milliseconds(GatherTimeoutMs); }

  bool operator==(const Webrtc&) const = default;
};

// Section "nats".
struct Nats {
  std::string URL;                // "url" (required)
  std::string Subject;            // "subject", default "rpc.CalVox.>"
  int64_t ReconnectAttempts = 0;  // "reconnect_attempts", default 30

  bool operator==(const Nats&) const = default;
};

// Section "log".
struct LogConfig {
  std::string Level;         // "level", default "INFO"
  std::string Filename;      // "filename", default "CalVox.log"
  std::string BufferLogDir;  // "buffer_log_dir"

  bool operator==(const LogConfig&) const = default;
};

// Section "otel". An empty endpoint turns that signal off; intervals count seconds.
struct OTel {
  std::string TracesEndpoint;    // "traces_endpoint"
  int64_t TracesInterval = 0;    // "traces_interval"
  std::string LogsEndpoint;      // "logs_endpoint"
  int64_t LogsInterval = 0;      // "logs_interval"
  std::string MetricsEndpoint;   // "metrics_endpoint"
  int64_t MetricsInterval = 0;   // "metrics_interval", default 30

  bool operator==(const OTel&) const = default;
};

// Section "upgrader": kept in the record, used by nothing in the service.
// RestartCommand is never executed.
struct upgrader {
  std::string Location;               // "location", default "upgrade"
  std::string PrevPath;               // "prev_path"
  std::string RestartCommand;         // "restart_command"
  std::string TempConfigPath;         // "temp_config_path"
  std::string TempCalvoxLogLevel;     // "temp_calvox_log_level"
  std::string TempCalvoxLogFilename;  // "temp_calvox_log_filename"
  std::string UpgraderLogLevel;       // "upgrader_log_level"
  std::string UpgraderLogFilename;    // "upgrader_log_filename"

  bool operator==(const upgrader&) const = default;
};

struct Config {
  config::CalVox CalVox;
  config::Sip Sip;
  config::Webrtc Webrtc;
  config::Nats Nats;
  config::LogConfig Log;
  config::OTel OTel;
  config::upgrader Upgrader;

  // A new record equal to this one.
  Config Clone() const { return *this; }

  // Writes the record as an INI file to path, replacing the file: one section
  // per section record, one key per field, in declaration order.
  base::Result<void> SaveToFile(const std::string& path) const;

  bool operator==(const Config&) const = default;
};

// Exit statuses of a failed load.
inline constexpr int kExitUnreadable = 1;      // the file cannot be read as INI
inline constexpr int kExitMissingRequired = 2;  // nats.url or calvox.location missing

// Numbers as the file gives them: an optional sign (signed only), then
// decimal digits, or "0x"/"0X" hexadecimal, "0o"/"0O" or a leading "0"
// octal, "0b"/"0B" binary. False on any other text or a value out of range.
bool ParseNumber(std::string_view s, int64_t& out);
bool ParseNumberU16(std::string_view s, uint16_t& out);

// Tells whether the host has a network interface of the given name.
using InterfaceExistsFunc = std::function<bool(const std::string& name)>;
bool InterfaceExists(const std::string& name);

struct LoadResult {
  std::optional<Config> config;  // set on success
  int exitStatus = 0;            // set on failure (kExitUnreadable, kExitMissingRequired)

  explicit operator bool() const { return config.has_value(); }
};

// Reads and completes the configuration at path, writing every message (one
// line each, led by the local date and time) to err. On failure the result
// holds the exit status the process should end with. interfaceExists
// defaults to the host's interface table.
LoadResult LoadChecked(const std::string& path, std::ostream& err,
                       const InterfaceExistsFunc& interfaceExists = nullptr);

// LoadChecked writing to standard error; on failure the process exits with
// the status. Call once at start-up, before logging is set up.
Config Load(const std::string& path);

}  // namespace calvox::config
