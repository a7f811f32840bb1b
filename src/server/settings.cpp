/*
 * Turns the argument words into Settings, image paths and unknown switches, and builds the usage
 * text. The port goes through parse_decimal, which gives a number for whatever text it gets, so
 * nothing here reports a malformed one. The results hold their own strings, so the argument views
 * need not outlive the call.
 */
#include "server/settings.h"

#include <climits>

#include "common/text.h"

namespace velmorin {

int parse_decimal(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  // At most one sign is consumed: "+-5" stops at the minus and gives 0.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // One past INT_MAX must get through, for "-2147483648" reaches INT_MIN by way of 2147483648;
    // without the sign the same digits come out as INT_MAX. Stopping here also keeps value well
    // inside long long, however many digits follow.
    if (value > static_cast<long long>(INT_MAX) + 1) break;  // saturated either way
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

CommandLine parse_command_line(std::span<const std::string_view> arguments) {
  CommandLine line;
  Settings& s = line.settings;
  for (std::string_view argument : arguments) {
    // The emptiness test comes first because argument[0] needs a character; an empty argument
    // counts as an image path.
    if (argument.empty() || argument[0] != '-') {
      line.image_paths.emplace_back(argument);
    } else if (argument == "-any" || argument == "-force") {
      s.upgrade_policy = 1;
    } else if (argument == "-any2") {
      s.upgrade_policy = 2;
    } else if (argument == "-d1") {
      s.verbose_level = 1;
    } else if (argument == "-d2") {
      s.verbose_level = 2;
    } else if (argument == "-d3") {
      s.verbose_level = 3;
    } else if (argument == "-quiet") {
      s.quiet_mode = true;
    } else if (argument.starts_with(kPlanStateSwitch)) {
      s.plan_state_path = std::string(argument.substr(kPlanStateSwitch.size()));
    } else if (argument.starts_with(kPlanSwitch)) {
      s.plan_path = std::string(argument.substr(kPlanSwitch.size()));
    } else if (argument.starts_with("-h")) {
      s.host_ip_override = std::string(argument.substr(2));
    } else if (argument.starts_with("-p")) {
      // "-p8002" stores 8002, and "-p" without digits stores 0.
      s.server_port = parse_decimal(argument.substr(2));
    } else {
      // Switches compared with == must match whole, so "-d4" lands here, as does "--plan" without
      // its '='.
      line.unknown_switches.emplace_back(argument);
    }
  }
  return line;
}

std::string usage_text(int server_port) {
  // The values fill the placeholders in order: name, port, name, name. A new placeholder needs its
  // value at the same place in that list.
  return format_text(
      "usage: %s {-h[host_ip]} {-p[port]} {-quiet} <imageFile>\n"
      "\t-h[host_ip]  Set host IP to specific IP (in the case where there\n"
      "\t               are more than one IP addresses for the host.\n"
      "\t               Default use 1st IP address obtained by gethostbyname).\n"
      "\t-p[port]     Set server port to specific port (default is %d,\n"
      "\t               use different port only if you are setting up an IP\n"
      "\t               directed upgrade server other than the default).\n"
      "\t-quiet         quiet mode, send all output to log file named\n"
      "\t               as [port].log (useful when running the upgrade\n"
      "\t               server as a deamon).\n"
      "\t-any         Allow upgrade even if software version is less\n"
      "\t               than or equal to those of client box.\n"
      "\t-any2        Allow upgrade regardless of software type and version.\n"
      "\t-d1,-d2,-d3  Set verbose level for debugging.\n"
      "\timageFile    Image file is file with a '.zup' or '.jup' extension.\n"
      "e.g.\n"
      "\t%s -any -d1 test.zup\n"
      "\t%s -h192.168.2.170 -p8002 -quiet test.zup\n",
      kProgramName, server_port, kProgramName, kProgramName);
}

}  // namespace velmorin
