/*
 * Pins down how the server reads its command line, the number parser behind the port switch and
 * the usage text. Each test gives literal arguments to the parser and compares the settings, image
 * paths and unknown switches that come back. Odd results, such as a port of 0 or -1, are expected
 * values here, so a stricter parser would fail these tests. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <climits>

#include "server/settings.h"
#include "support/temp_dir.h"

namespace velmorin {
namespace {

CommandLine parse(std::vector<std::string_view> arguments) { return parse_command_line(arguments); }

TEST(ParseCommandLine, SwitchTable) {
  struct Case {
    std::vector<std::string_view> arguments;
    // Signed and wider than a real port, because parsing does no range check: -1 and INT_MAX come
    // through as they are.
    int port;
    // Tells no -h at all (nullopt) from a bare -h, which sets an empty string.
    std::optional<std::string> host;
    int policy;
    int verbose;
    bool quiet;
  };
  // When a switch is repeated the last one wins, so "-any2" then "-any" leaves policy 1. The -h
  // and -p switches take whatever follows them in the same argument: "-help" is host "elp", and
  // "-p" with no number gives 0, not the default 8000. The others must match whole, so "-quietx"
  // and "-d4" change nothing.
  const std::vector<Case> cases{
      {{}, 8000, std::nullopt, 0, 0, false},
      {{"-any"}, 8000, std::nullopt, 1, 0, false},
      {{"-force"}, 8000, std::nullopt, 1, 0, false},
      {{"-any2"}, 8000, std::nullopt, 2, 0, false},
      {{"-any2", "-any"}, 8000, std::nullopt, 1, 0, false},
      {{"-d2", "-d1"}, 8000, std::nullopt, 0, 1, false},
      {{"-d3"}, 8000, std::nullopt, 0, 3, false},
      {{"-quiet"}, 8000, std::nullopt, 0, 0, true},
      {{"-h192.168.2.170"}, 8000, "192.168.2.170", 0, 0, false},
      {{"-h"}, 8000, "", 0, 0, false},
      {{"-help"}, 8000, "elp", 0, 0, false},
      {{"-hx", "-h10.0.0.5"}, 8000, "10.0.0.5", 0, 0, false},
      {{"-p8002"}, 8002, std::nullopt, 0, 0, false},
      {{"-p"}, 0, std::nullopt, 0, 0, false},
      {{"-pabc"}, 0, std::nullopt, 0, 0, false},
      {{"-p 12x"}, 12, std::nullopt, 0, 0, false},
      {{"-p-1"}, -1, std::nullopt, 0, 0, false},
      {{"-p99999999999999999999"}, INT_MAX, std::nullopt, 0, 0, false},
      {{"-p-99999999999999999999"}, INT_MIN, std::nullopt, 0, 0, false},
      {{"-quietx", "-d4", "-anything"}, 8000, std::nullopt, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const CommandLine line = parse(c.arguments);
    EXPECT_EQ(line.settings.server_port, c.port);
    EXPECT_EQ(line.settings.host_ip_override, c.host);
    EXPECT_EQ(line.settings.upgrade_policy, c.policy);
    EXPECT_EQ(line.settings.verbose_level, c.verbose);
    EXPECT_EQ(line.settings.quiet_mode, c.quiet);
  }
}

TEST(ParseCommandLine, ImagesKeepTheirOrderAndUnknownSwitchesAreCollected) {
  const CommandLine line = parse({"-x", "b.zup", "-h", "10.0.0.5", "-quietx", "a.zup", "", "-d1"});
  EXPECT_EQ(line.image_paths, (std::vector<std::string>{"b.zup", "10.0.0.5", "a.zup", ""}));
  EXPECT_EQ(line.unknown_switches, (std::vector<std::string>{"-x", "-quietx"}));
  EXPECT_EQ(line.settings.host_ip_override, "");
  EXPECT_EQ(line.settings.verbose_level, 1);
}

TEST(ParseCommandLine, APlanIsNamedWithAnEqualsSignOnly) {
  const CommandLine line =
      parse({"--plan=waves.plan", "--plan-state=/var/lib/s", "--plan", "p.plan", "--plans=x"});
  EXPECT_EQ(line.settings.plan_path, "waves.plan");
  EXPECT_EQ(line.settings.plan_state_path, "/var/lib/s");
  // Without "=" the switch is unknown, as any other, and the next word is an image.
  EXPECT_EQ(line.unknown_switches, (std::vector<std::string>{"--plan", "--plans=x"}));
  EXPECT_EQ(line.image_paths, (std::vector<std::string>{"p.plan"}));
  // With a single dash this falls under the port switch, like "-pabc" above, and must not set a
  // plan.
  EXPECT_FALSE(parse({"-pl", "a.zup"}).settings.plan_path.has_value());
}

TEST(ParseDecimal, ReadsLikeAtoiAndSaturates) {
  // Values one past either end of int stick at that end, and 30 digits do so as well. A space
  // after the sign ends the number, so "- 1" is 0.
  const std::vector<std::pair<std::string_view, int>> cases{
      {"8000", 8000},
      {"  \t42", 42},
      {"+7", 7},
      {"-15z", -15},
      {"", 0},
      {"x1", 0},
      {"- 1", 0},
      {"0009", 9},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"123456789012345678901234567890", INT_MAX},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_decimal(text), expected);
  }
}

TEST(UsageText, ShowsTheGivenPortAsDefault) {
  EXPECT_EQ(usage_text(8000), testing::fixture_text("usage_8000.txt"));
  const std::string usage = usage_text(9000);
  // Searching backwards from position 0 can match only at the start, so this checks the first
  // line.
  EXPECT_EQ(usage.rfind("usage: velmorin {-h[host_ip]} {-p[port]} {-quiet} <imageFile>\n", 0), 0u);
  EXPECT_NE(usage.find("(default is 9000,\n"), std::string::npos);
  EXPECT_NE(usage.find("\tvelmorin -h192.168.2.170 -p8002 -quiet test.zup\n"), std::string::npos);
}

}  // namespace
}  // namespace velmorin
