/*
 * Loads the service configuration from an INI file, fills in what is missing and can write the
 * record back. One table of keys drives all three steps: each row names a section and key, the
 * member it fills, and how a missing or unusable value is treated. LoadChecked reads the file,
 * fromIni copies the values into a zeroed record, and setDefaultsForMissingKeys then works through
 * the keys in a separate order, announcing each default or stopping at a missing required key.
 * SaveToFile walks the same table in its own order, so a new key needs one row there and one
 * member in the record.
 */
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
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

// Tells which type the pointer from Field::field really has: Text is std::string, Int is int64_t
// and U16 is uint16_t.
enum class Kind { Text, Int, U16 };

// What the completion step does with a key.
enum class Check {
  None,       // nothing: no default, no message
  Required,   // missing (empty text, or 0): the load fails
  Missing,    // missing: the default is set and announced
  BelowOne,   // a number below 1: the default is set and announced
  OneOf,      // not one of `allowed`: the default is set, announced when the value was not empty
  Interface,  // as Missing; then the host must have an interface of that name, else a notice
};

// How the completion step treats one key. Placeholders of a message:
// {name}, {path} (the file as given), {value} (the default just set) and
// {given} (the rejected value, quoted).
struct Completion {
  // Steps must differ from one another, because completionOrder sorts by them with std::sort,
  // which promises no order between equal ones. Gaps are allowed.
  int step = 0;  // position in the completion step; 0 for Check::None
  Check check = Check::None;
  // For a number this text goes through ParseNumber like a value from the file, so a leading 0
  // would make it octal: "010" would give 8.
  const char* def = nullptr;      // the default, as the file would give it
  const char* name = nullptr;     // the key as the messages name it
  const char* allowed = nullptr;  // Check::OneOf: the values, separated by blanks
  const char* message = nullptr;  // nullptr: the check's own message
};

// One key of the file: section, key, type, the field it fills and its default.
// The table is in declaration order, which is the order of SaveToFile.
struct Field {
  const char* section;
  const char* key;
  Kind kind;
  // Returns the address of the member in the given record. The type is lost here, so kind must
  // match the member; the compiler cannot check it, and a wrong kind would make the casts write
  // through the wrong type.
  void* (*field)(Config&);
  Completion completion;
};

// The arguments after member fill Completion in its declaration order: step, check, def, name,
// allowed, message. A row without them gets Check::None and step 0. The lambda captures nothing,
// which is what lets it convert to the plain function pointer in Field.
#define CALVOX_FIELD(sec, key, kind, member, ...)                                                  \
  Field {                                                                                          \
    sec, key, Kind::kind, [](Config& c) -> void* { return &c.member; }, Completion { __VA_ARGS__ } \
  }

const std::vector<Field>& fields() {
  using enum Check;
  // Built on the first call and constant afterwards, so pointers to its rows stay valid. Rows of
  // one section must stand together, since SaveToFile starts a new header whenever the section
  // changes. The step numbers are independent of the row order: nats.url is step 1 although its
  // section comes fourth.
  static const std::vector<Field> table = {
      CALVOX_FIELD("calvox", "location", Text, CalVox.Location, 4, Required, nullptr, "CalVox.location"),
      CALVOX_FIELD("calvox", "country", Text, CalVox.Country, 5, Missing, "CZ", "CalVox.country"),
      CALVOX_FIELD("calvox", "keepalive_interval", Int, CalVox.KeepAliveInterval, 6, Missing, "10",
                   "CalVox.keepalive_interval"),
      CALVOX_FIELD("calvox", "blacklist", Text, CalVox.Blacklist),

      CALVOX_FIELD("sip", "interface", Text, Sip.Interface, 14, Interface, "lo", "Sip.interface interface"),
      CALVOX_FIELD("sip", "registration_timeout", Int, Sip.RegistrationTimeout, 8, Missing, "5",
                   "Sip.registration_timeout"),
      CALVOX_FIELD("sip", "registration_expire", Int, Sip.RegistrationExpire, 7, Missing, "3600",
                   "Sip.registration_expire"),
      CALVOX_FIELD("sip", "media_min_port", Int, Sip.MediaMinPort, 9, Missing, "16384", "Sip.min_port"),
      CALVOX_FIELD("sip", "media_max_port", Int, Sip.MediaMaxPort, 10, Missing, "32768", "Sip.max_port"),
      CALVOX_FIELD("sip", "sip_min_port", Int, Sip.SipMinPort, 11, Missing, "5060", "Sip.min_port"),
      CALVOX_FIELD("sip", "sip_max_port", Int, Sip.SipMaxPort, 12, Missing, "5460", "Sip.max_port"),
      CALVOX_FIELD("sip", "dtmf_mode", Text, Sip.DtmfMode, 13, OneOf, "2833", "Sip.dtmf_mode", "all 2833 info"),
      CALVOX_FIELD("sip", "register_rate", Int, Sip.RegisterRate, 28, BelowOne, "4000", "Sip.register_rate"),

      CALVOX_FIELD("webrtc", "stun_server", Text, Webrtc.StunServer),
      CALVOX_FIELD("webrtc", "stun_candidate_min_port", U16, Webrtc.StunCandidateMinPort),
      CALVOX_FIELD("webrtc", "stun_candidate_max_port", U16, Webrtc.StunCandidateMaxPort),
      CALVOX_FIELD("webrtc", "gather_timeout_ms", Int, Webrtc.GatherTimeoutMs, 18, BelowOne, "500",
                   "webrtc.gather_timeout_ms", nullptr,
                   "Missing {name} in config file {path}. Using default value {value}ms."),

      CALVOX_FIELD("nats", "url", Text, Nats.URL, 1, Required, nullptr, "Nats.url"),
      CALVOX_FIELD("nats", "subject", Text, Nats.Subject, 2, Missing, "rpc.CalVox.>", "Nats.subject"),
      CALVOX_FIELD("nats", "reconnect_attempts", Int, Nats.ReconnectAttempts, 3, Missing, "30",
                   "Nats.reconnect_attempts"),

      CALVOX_FIELD("log", "level", Text, Log.Level, 16, Missing, "INFO", "log.level"),
      CALVOX_FIELD("log", "filename", Text, Log.Filename, 17, Missing, "CalVox.log", "log.filename", nullptr,
                   "Missing {name} in config file {path}. Using default value {value} in binary folder."),
      CALVOX_FIELD("log", "buffer_log_dir", Text, Log.BufferLogDir),

      CALVOX_FIELD("otel", "traces_endpoint", Text, OTel.TracesEndpoint),
      CALVOX_FIELD("otel", "traces_interval", Int, OTel.TracesInterval),
      CALVOX_FIELD("otel", "logs_endpoint", Text, OTel.LogsEndpoint),
      CALVOX_FIELD("otel", "logs_interval", Int, OTel.LogsInterval),
      CALVOX_FIELD("otel", "metrics_endpoint", Text, OTel.MetricsEndpoint),
      CALVOX_FIELD("otel", "metrics_interval", Int, OTel.MetricsInterval, 19, BelowOne, "30", "OTel.metrics_interval",
                   nullptr, "{name} is 0  in config file {path}. Using default value {value}."),

      CALVOX_FIELD("upgrader", "location", Text, Upgrader.Location, 20, Missing, "upgrade", "upgrader.location"),
      CALVOX_FIELD("upgrader", "prev_path", Text, Upgrader.PrevPath, 21, Missing, "/opt/zqa/CalVox/prev",
                   "upgrader.prev_path"),
      CALVOX_FIELD("upgrader", "restart_command", Text, Upgrader.RestartCommand, 22, Missing,
                   "systemctl restart zqa-CalVox", "upgrader.restart_command"),
      CALVOX_FIELD("upgrader", "temp_config_path", Text, Upgrader.TempConfigPath, 23, Missing,
                   "/tmp/CalVox.upgrade.conf", "upgrader.temp_config_path"),
      CALVOX_FIELD("upgrader", "temp_calvox_log_level", Text, Upgrader.TempCalvoxLogLevel, 24, Missing, "DEBUG",
                   "upgrader.temp_calvox_log_level"),
      CALVOX_FIELD("upgrader", "temp_calvox_log_filename", Text, Upgrader.TempCalvoxLogFilename, 25, Missing,
                   "/tmp/CalVox.upgrade.log", "upgrader.temp_calvox_log_filename"),
      CALVOX_FIELD("upgrader", "upgrader_log_level", Text, Upgrader.UpgraderLogLevel, 26, Missing, "DEBUG",
                   "upgrader.upgrader_log_level"),
      CALVOX_FIELD("upgrader", "upgrader_log_filename", Text, Upgrader.UpgraderLogFilename, 27, Missing,
                   "/tmp/upgrader.log", "upgrader.upgrader_log_filename"),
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
    // Letters run up to 35 above, so this is where a digit too large for the base is turned away,
    // such as the 8 in octal "08".
    if (d >= base) return false;
    // Tests for overflow before multiplying. With max 65535 and base 10, "65536" reaches v = 6553
    // and d = 6; (65535 - 6) / 10 is 6552, so it is refused, while a last digit of 5 gives 6553
    // and passes. max must be at least as large as any digit, or max - d would wrap.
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
    // Setting bit 0x20 turns an upper-case letter into lower case, so "0X1F" and "0x1F" are read
    // alike. A text of two characters counts as having no letter prefix: "0x" is taken as octal
    // and fails on the x.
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
      // For "0" alone nothing is left after the prefix, and parseDigits then yields 0 without
      // entering its loop.
      base = 8;
      s.remove_prefix(1);
    }
  }
  return parseDigits(s, base, max, out);
}

}  // namespace

// Takes off one sign and leaves the rest to parseUnsigned, so "--5" and a lone "+" fail. out is
// written only on success.
bool ParseNumber(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  // The negative range reaches one further than the positive one: -9223372036854775808 is valid,
  // while the same digits without the sign are out of range.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (!parseUnsigned(s, limit, u)) return false;
  // Negates while still unsigned, where wrapping is well defined. For 2^63 the result converts to
  // the smallest int64_t, which could not be reached by negating a signed value.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// No sign is taken off here, so "+5" fails as well as "-5".
bool ParseNumberU16(std::string_view s, uint16_t& out) {
  uint64_t u = 0;
  if (!parseUnsigned(s, 0xFFFF, u)) return false;
  out = static_cast<uint16_t>(u);
  return true;
}

std::vector<std::string> CalVox::BlacklistNames() const {
  std::vector<std::string> out;
  // Duplicate names are kept, as nothing here compares them.
  for (auto part : base::Split(Blacklist, ",")) {
    auto name = base::TrimSpace(part);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// if_nametoindex returns 0 when it finds no interface of that name; an empty name is answered
// without asking the system.
bool InterfaceExists(const std::string& name) { return !name.empty() && if_nametoindex(name.c_str()) != 0; }

namespace {

// Copies the values that are present into the record. A number that does not parse leaves its
// field at 0, so the completion step later treats it like a missing key: keepalive_interval = abc
// ends up as 10.
void fromIni(const IniFile& ini, Config& cfg) {
  for (const auto& f : fields()) {
    const std::string* v = ini.Get(f.section, f.key);
    // An empty value counts as absent, so a key with nothing after the equals sign also gets its
    // default, if it has one.
    if (v == nullptr || v->empty()) continue;
    void* p = f.field(cfg);
    switch (f.kind) {
      case Kind::Text:
        *static_cast<std::string*>(p) = *v;
        break;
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

// Writes one time-stamped line per message and flushes it at once. It keeps only a reference to
// the stream, which must outlive it.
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

// The message text with its placeholders filled.
std::string fill(std::string_view text, const Completion& c, const std::string& path, const std::string& given) {
  std::string out;
  while (!text.empty()) {
    size_t open = text.find('{');
    // With no opening brace, close becomes npos too, so the one test below covers both ways of
    // ending.
    size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, open);
    std::string_view tag = text.substr(open + 1, close - open - 1);
    if (tag == "name") {
      out += c.name;
    } else if (tag == "path") {
      out += path;
    } else if (tag == "value") {
      out += c.def;
    } else if (tag == "given") {
      out += base::Quote(given);
    }
    text.remove_prefix(close + 1);
  }
  return out;
}

// The keys the completion step looks at, in its order.
const std::vector<const Field*>& completionOrder() {
  static const std::vector<const Field*> order = [] {
    std::vector<const Field*> v;
    for (const auto& f : fields()) {
      if (f.completion.check != Check::None) v.push_back(&f);
    }
    // The order decides which message comes first and which required key is reported: nats.url is
    // step 1 and calvox.location step 4, so a file lacking both names only nats.url.
    std::sort(v.begin(), v.end(),
              [](const Field* a, const Field* b) { return a->completion.step < b->completion.step; });
    return v;
  }();
  return order;
}

// Compares whole words and case counts: with "all 2833 info", neither "INFO" nor an empty value
// matches.
bool isOneOf(const std::string& value, std::string_view allowed) {
  for (auto part : base::Split(allowed, " ")) {
    if (part == value) return true;
  }
  return false;
}

// Completes the record with the defaults of the missing keys, in order.
// Returns 0, or the exit status when a required key is missing.
int setDefaultsForMissingKeys(Config& cfg, const std::string& path, std::ostream& err,
                              const InterfaceExistsFunc& interfaceExists) {
  // Each pass works out whether the key is missing, sets its default and then announces it. A
  // continue inside the switch goes on to the next key.
  Announcer say(err);
  for (const Field* f : completionOrder()) {
    const Completion& c = f->completion;
    void* p = f->field(cfg);
    // Exactly one of text and number is set for Text and Int keys. A U16 key sets neither and
    // would pass through unchanged, so such keys carry no check in the table.
    std::string* text = f->kind == Kind::Text ? static_cast<std::string*>(p) : nullptr;
    int64_t* number = f->kind == Kind::Int ? static_cast<int64_t*>(p) : nullptr;
    // Under this test only 0 makes a number missing, so a negative one counts as given;
    // Check::BelowOne widens the test below.
    bool missing = text ? text->empty() : number != nullptr && *number == 0;
    std::string given;
    switch (c.check) {
      case Check::None:
        continue;
      case Check::Required:
        if (!missing) continue;
        say(fill(c.message ? c.message : "Missing {name} in config file {path}.", c, path, given));
        // Stops at the first missing required key. Defaults set up to here remain in cfg, which
        // LoadChecked then drops.
        return kExitMissingRequired;
      case Check::Missing:
      case Check::Interface:
        break;
      case Check::BelowOne:
        missing = number != nullptr && *number < 1;
        break;
      case Check::OneOf:
        missing = text != nullptr && !isOneOf(*text, c.allowed);
        // Copied now because the default is about to overwrite the field and the message still has
        // to quote the rejected value.
        given = text ? *text : "";
        break;
    }
    if (missing) {
      if (text) {
        *text = c.def;
      } else if (number) {
        ParseNumber(c.def, *number);
      }
      // An empty dtmf_mode becomes 2833 without a message, while a value such as "rfc" is reported
      // as invalid.
      if (c.check != Check::OneOf || !given.empty()) {
        const char* standard = c.check == Check::OneOf
                                   ? "Invalid {name} {given} in config file {path}. Using default value {value}."
                                   : "Missing {name} in config file {path}. Using default value {value}.";
        say(fill(c.message ? c.message : standard, c, path, given));
      }
    }
    // Runs after the default is set, so "lo" is checked like a name from the file. An unknown
    // interface produces a notice but does not fail the load.
    if (c.check == Check::Interface && text) {
      bool exists = interfaceExists ? interfaceExists(*text) : InterfaceExists(*text);
      if (!exists) say("Sip.interface '" + *text + "' defined in config does not exist on this system.");
    }
  }
  return 0;
}

// A value as written to the file: quoted when the reader would otherwise
// change it (blanks at either end, or a quote pair around it).
std::string saveValue(const std::string& v) {
  // The size test keeps a single quote character from counting as a pair, since it is both front
  // and back of the text.
  bool quote = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t' ||
                              (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
  return quote ? "\"" + v + "\"" : v;
}

}  // namespace

base::Result<void> Config::SaveToFile(const std::string& path) const {
  // The whole text is built in memory first, so the file is not opened, and thereby emptied, until
  // the content is complete.
  std::string out;
  Config& self = const_cast<Config&>(*this);  // read only: the table hands out mutable pointers
  const char* section = nullptr;
  for (const auto& f : fields()) {
    // Moving from one section to the next, as from calvox to sip, writes a blank line and the new
    // header. The first header gets no blank line before it.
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
      case Kind::Text:
        value = saveValue(*static_cast<const std::string*>(p));
        break;
      case Kind::Int:
        // Numbers are written in decimal whatever form they had in the file: 0x10 is saved as 16.
        value = std::to_string(*static_cast<const int64_t*>(p));
        break;
      case Kind::U16:
        value = std::to_string(*static_cast<const uint16_t*>(p));
        break;
    }
    out += f.key;
    out += " = ";
    out += value;
    out += '\n';
  }
  // The record holds the bus credentials: a new file is readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::New("open " + path + ": " + base::ErrnoText(errno));
  const char* data = out.data();
  size_t left = out.size();
  // write may accept only part of the data, so the loop moves on by the amount taken until nothing
  // is left.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno, so the message gives the reason the write
      // failed.
      int e = errno;
      ::close(fd);
      return base::New("write " + path + ": " + base::ErrnoText(e));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as part of saving.
  if (::close(fd) != 0) return base::New("close " + path + ": " + base::ErrnoText(errno));
  return {};
}

// Returns either a complete record with status 0 or no record with a non-zero status. A file that
// cannot be read ends here with one message, before any default is considered.
LoadResult LoadChecked(const std::string& path, std::ostream& err, const InterfaceExistsFunc& interfaceExists) {
  auto ini = ReadIniFile(path);
  if (!ini.ok()) {
    Announcer say(err);
    say("failed to load config: " + ini.error().Message());
    return LoadResult{std::nullopt, kExitUnreadable};
  }
  Config cfg;
  fromIni(*ini, cfg);
  // The only non-zero status here is the one for a missing required key, which has already been
  // announced.
  if (int status = setDefaultsForMissingKeys(cfg, path, err, interfaceExists); status != 0) {
    return LoadResult{std::nullopt, status};
  }
  return LoadResult{std::move(cfg), 0};
}

Config Load(const std::string& path) {
  auto r = LoadChecked(path, std::cerr);
  if (!r) std::exit(r.exitStatus);
  // Moves the record out of the optional instead of copying its strings; r is not used afterwards.
  return std::move(*r.config);
}

}  // namespace calvox::config
