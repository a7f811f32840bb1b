// Any command line: the input split at NUL bytes into arguments. Every argument must be taken as
// an image path, a known switch or an unknown switch; the settings must stay in their ranges;
// the port must read as atoi would, saturated to int; and the texts built from the settings must
// come out whole.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "server/network.h"
#include "server/settings.h"

namespace {

using velmorin::fuzzing::require;

std::vector<std::string_view> split_arguments(std::string_view input) {
  std::vector<std::string_view> arguments;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    arguments.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// The C library's reading of a decimal, clamped to int as the server's is.
int reference_decimal(std::string_view text) {
  const std::string terminated(text);
  const long long value = std::strtoll(terminated.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> arguments = split_arguments(input);
  const velmorin::CommandLine line = velmorin::parse_command_line(arguments);
  const velmorin::Settings& settings = line.settings;

  require(settings.upgrade_policy >= 0 && settings.upgrade_policy <= 2);
  require(settings.verbose_level >= 0 && settings.verbose_level <= 3);
  require(line.image_paths.size() + line.unknown_switches.size() <= arguments.size());
  for (const std::string& path : line.image_paths) require(path.empty() || path[0] != '-');
  for (const std::string& unknown : line.unknown_switches) require(unknown.starts_with('-'));
  for (std::string_view argument : arguments) {
    require(velmorin::parse_decimal(argument) == reference_decimal(argument));
  }

  require(velmorin::usage_text(settings.server_port).find(std::to_string(settings.server_port)) !=
          std::string::npos);
  const std::string address = settings.host_ip_override.value_or("");
  const std::string dial = velmorin::make_dial_string(address, settings.server_port);
  require(dial.find('.') == std::string::npos);
  require(dial.size() == address.size() + 1 + std::to_string(settings.server_port).size());
  require(velmorin::encode_descriptor(address, 8500) == "udp: " + address + " 8500 123");
  return 0;
}
