/*
 * Turns the argument vector into an outcome, a path and a message, in one pass from left to right.
 * The first error or help request ends the pass at once. Nothing is printed here: the caller acts
 * on the outcome.
 */
#include "cmd/calvox/entry.hpp"

#include <string_view>

namespace calvox::entry {

ParsedFlags ParseFlags(int argc, const char* const* argv) {
  ParsedFlags out;
  for (int i = 1; i < argc; ++i) {
    // A null entry is treated as empty text and so ends the flags, as does a lone "-".
    std::string_view arg = argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]);
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.outcome = FlagOutcome::Error;
      out.message = "bad flag syntax: " + std::string(arg);
      return out;
    }
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "--config=a=b" gives "a=b". "-config=" counts as having an
    // empty value and doesn't consume the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.outcome = FlagOutcome::Help;
      return out;
    }
    if (name != "config") {
      out.outcome = FlagOutcome::Error;
      out.message = "flag provided but not defined: -" + std::string(name);
      return out;
    }
    if (!hasValue) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        out.outcome = FlagOutcome::Error;
        out.message = "flag needs an argument: -config";
        return out;
      }
      // The next argument is taken whatever it looks like, even "-x".
      value = argv[++i];
    }
    // A repeated flag overwrites the earlier path.
    out.configPath = std::string(value);
  }
  return out;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program + " -config /path/to/calvox.conf\n" +
         "  -config string\n"
         "    \tPath to config file\n";
}

}  // namespace calvox::entry
