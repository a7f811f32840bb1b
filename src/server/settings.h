// The process-wide settings and the command line that sets them. Parsing is pure: it never
// prints, and reports unknown switches for the caller to print in order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin {

inline constexpr const char* kProgramName = "velmorin";
inline constexpr int kDefaultServerPort = 8000;
// Given with '=' only: a separate word would count as an image path.
inline constexpr std::string_view kPlanSwitch = "--plan=";
inline constexpr std::string_view kPlanStateSwitch = "--plan-state=";

struct Settings {
  int server_port = kDefaultServerPort;
  std::optional<std::string> host_ip_override;
  int upgrade_policy = 0;  // 0 strict, 1 any version (-any, -force), 2 any type and version (-any2)
  int verbose_level = 0;   // 0 to 3
  bool quiet_mode = false;
  // --plan=FILE: the rollout plan that decides which boxes an image is offered to.
  std::optional<std::string> plan_path;
  // --plan-state=FILE: where the plan's state is kept; "<server_port>.plan-state" by default.
  std::optional<std::string> plan_state_path;
};

struct CommandLine {
  Settings settings;
  std::vector<std::string> image_paths;       // arguments not starting with '-', in order
  std::vector<std::string> unknown_switches;  // in order, for "unknown switch %s"
};

// Reads the arguments after the program name, left to right; a later switch overrides an
// earlier one of the same setting.
CommandLine parse_command_line(std::span<const std::string_view> arguments);

// Decimal conversion as atoi reads it (leading white space, optional sign, digits up to the
// first non-digit, 0 when there are none), saturating at the int range instead of overflowing.
int parse_decimal(std::string_view text);

// The usage text, showing `server_port` as the default port.
std::string usage_text(int server_port);

}  // namespace velmorin
