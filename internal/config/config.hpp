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
#include <vector>

#include "pkg/base/error.hpp"

namespace calvox::config {

// The section records. Which INI section and key fills each field, its type
// and its default are written once, in the key table of config.cpp;
// config/calvox.local.conf documents every key.

struct CalVox {
  std::string Location;           // required
  std::string Country;            // read by nothing
  int64_t KeepAliveInterval = 0;  // seconds
  std::string Blacklist;          // user names separated by commas

  // The blacklisted user names: Blacklist split at every comma, each name
  // trimmed of white space ("1001, 1002" names 1001 and 1002); empty names
  // are dropped.
  std::vector<std::string> BlacklistNames() const;

  bool operator==(const CalVox&) const = default;
};

struct Sip {
  std::string Interface;
  int64_t RegistrationTimeout = 0;  // read by nothing
  int64_t RegistrationExpire = 0;   // seconds
  int64_t MediaMinPort = 0;
  int64_t MediaMaxPort = 0;
  int64_t SipMinPort = 0;
  int64_t SipMaxPort = 0;
  std::string DtmfMode;      // "all", "2833" or "info"
  int64_t RegisterRate = 0;  // registrations per second over all softphones, at most

  bool operator==(const Sip&) const = default;
};

struct Webrtc {
  std::string StunServer;
  uint16_t StunCandidateMinPort = 0;
  uint16_t StunCandidateMaxPort = 0;
  int64_t GatherTimeoutMs = 0;  // milliseconds

  // GatherTimeoutMs as a duration.
  std::chrono::milliseconds GatherTimeout() const { return std::chrono::milliseconds(GatherTimeoutMs); }

  bool operator==(const Webrtc&) const = default;
};

struct Nats {
  std::string URL;  // required
  std::string Subject;
  int64_t ReconnectAttempts = 0;

  bool operator==(const Nats&) const = default;
};

struct LogConfig {
  std::string Level;
  std::string Filename;
  std::string BufferLogDir;  // read by nothing

  bool operator==(const LogConfig&) const = default;
};

// An empty endpoint turns that signal off; intervals count seconds.
struct OTel {
  std::string TracesEndpoint;
  int64_t TracesInterval = 0;
  std::string LogsEndpoint;
  int64_t LogsInterval = 0;
  std::string MetricsEndpoint;
  int64_t MetricsInterval = 0;

  bool operator==(const OTel&) const = default;
};

// Kept in the record, used by nothing in the service. RestartCommand is
// never executed.
struct upgrader {
  std::string Location;
  std::string PrevPath;
  std::string RestartCommand;
  std::string TempConfigPath;
  std::string TempCalvoxLogLevel;
  std::string TempCalvoxLogFilename;
  std::string UpgraderLogLevel;
  std::string UpgraderLogFilename;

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
inline constexpr int kExitUnreadable = 1;       // the file cannot be read as INI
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
