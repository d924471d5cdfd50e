#pragma once
// The command line of the calvox process: one flag, -config, with the path of
// the configuration file. Flags are read the way the usual flag parsers of
// service tools read them: "-config x", "--config x", "-config=x" and
// "--config=x"; -h, -help (and --h, --help) ask for the usage text; "--" or
// the first argument that is not a flag ends the flags, and what follows is
// ignored.
#include <string>

namespace calvox::entry {

enum class FlagOutcome {
  Ok,     // parsed; configPath may still be empty
  Help,   // -h or -help: print the usage text, exit 0
  Error,  // message says what; print it and the usage text, exit 2
};

struct ParsedFlags {
  FlagOutcome outcome = FlagOutcome::Ok;
  std::string configPath;
  std::string message;  // for Error: "flag provided but not defined: -x", ...
};

// Parses argv[1..argc-1].
ParsedFlags ParseFlags(int argc, const char* const* argv);

// "Usage: <program> -config /path/to/calvox.conf\n" and the list of flags.
std::string UsageText(const std::string& program);

// The process: start-up, the manager on the main thread, shutdown. Returns the
// exit status; command-line and configuration errors end the process inside.
int Main(int argc, char** argv);

}  // namespace calvox::entry
