/*
 * Checks the command-line parser against a table of argument lists, and the usage text against its
 * exact wording. Each table row becomes a test of its own, which compares all three result fields,
 * so a row also proves that the fields it leaves empty stay empty. No configuration file is
 * opened: the paths are plain text.
 */
#include "cmd/calvox/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvox::entry {
namespace {

// The name becomes the suffix of the generated test name, so it must be unique in the table and
// hold only characters gtest accepts there.
struct FlagCase {
  const char* name;
  std::vector<const char*> args;  // after the program path
  FlagOutcome outcome;
  std::string path;
  std::string message;
};

class CommandLine : public testing::TestWithParam<FlagCase> {};

TEST_P(CommandLine, ReadsTheConfigFlagInEveryAcceptedSpelling) {
  const FlagCase& c = GetParam();
  std::vector<const char*> argv{"/usr/bin/calvox"};
  // Parsing starts at index 1, so the program path must fill index 0. No null pointer closes this
  // vector; the parser has to stop by the count alone, which the "missingValue" row exercises.
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ParsedFlags got = ParseFlags(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(got.outcome, c.outcome);
  EXPECT_EQ(got.configPath, c.path);
  EXPECT_EQ(got.message, c.message);
}

// The error rows pin the reported spelling: "--port=5" is named as "-port", with one dash and no
// value, while a syntax error quotes the whole argument.
INSTANTIATE_TEST_SUITE_P(
    Flags, CommandLine,
    testing::Values(
        FlagCase{"none", {}, FlagOutcome::Ok, "", ""},
        FlagCase{"oneDash", {"-config", "/etc/c.conf"}, FlagOutcome::Ok, "/etc/c.conf", ""},
        FlagCase{"twoDashes", {"--config", "/etc/c.conf"}, FlagOutcome::Ok, "/etc/c.conf", ""},
        FlagCase{"joined", {"-config=/etc/c.conf"}, FlagOutcome::Ok, "/etc/c.conf", ""},
        FlagCase{"joinedTwoDashes", {"--config=a=b"}, FlagOutcome::Ok, "a=b", ""},
        FlagCase{"lastWins", {"-config", "a", "-config", "b"}, FlagOutcome::Ok, "b", ""},
        FlagCase{"valueLooksLikeAFlag", {"-config", "-x"}, FlagOutcome::Ok, "-x", ""},
        FlagCase{"nonFlagEndsTheFlags", {"file", "-config", "a"}, FlagOutcome::Ok, "", ""},
        FlagCase{"doubleDashEndsTheFlags", {"--", "-config", "a"}, FlagOutcome::Ok, "", ""},
        FlagCase{"restIgnored", {"-config", "a", "extra", "-bogus"}, FlagOutcome::Ok, "a", ""},
        FlagCase{"help", {"-h"}, FlagOutcome::Help, "", ""}, FlagCase{"helpLong", {"-help"}, FlagOutcome::Help, "", ""},
        FlagCase{"helpTwoDashes", {"--help"}, FlagOutcome::Help, "", ""},
        FlagCase{"undefined", {"-verbose"}, FlagOutcome::Error, "", "flag provided but not defined: -verbose"},
        FlagCase{"undefinedWithValue", {"--port=5"}, FlagOutcome::Error, "", "flag provided but not defined: -port"},
        FlagCase{"missingValue", {"-config"}, FlagOutcome::Error, "", "flag needs an argument: -config"},
        FlagCase{"badSyntax", {"---config"}, FlagOutcome::Error, "", "bad flag syntax: ---config"}),
    [](const testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

// The table's tests run under "Flags/CommandLine", so this plain test can share the name without
// mixing fixtures.
TEST(CommandLine, UsageNamesTheProgramAndListsTheFlag) {
  EXPECT_EQ(UsageText("./calvox"),
            "Usage: ./calvox -config /path/to/calvox.conf\n"
            "  -config string\n"
            "    \tPath to config file\n");
}

}  // namespace
}  // namespace calvox::entry
