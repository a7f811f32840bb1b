// What velmorin-box does with its command line: one box that shows its answer and its progress,
// a load test of many boxes, or a rehearsed rollout of a whole fleet, each reported at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/box/impairment.h"
#include "tools/common/front_end.h"

namespace velmorin::tools {

// The most boxes one run holds.
inline constexpr int kMostBoxes = 100000;

// The options as the command line gives them.
struct BoxOptions {
  std::string server;
  BoxIdentityText identity;
  std::string kind = "0";
  bool test = false;
  std::string name;
  std::string output;
  std::string data_host;
  std::vector<std::string> images;  // each box expects the one that fits it
  int timeout_ms = 0;               // 0: adaptive
  int retries = -1;                 // below 0: the defaults of each kind of request
  ImpairmentRates impairment;
  uint64_t seed = 0;
  double time_limit_s = 0;  // 0: none
  int boxes = 1;
  int downloads = 1;
  bool load_mode = false;
  std::string from;   // the first box's address; empty: the system chooses
  int boxes_per_address = 1;
  bool socket_per_box = false;
  std::string fleet;  // the fleet file; empty: `boxes` boxes of `identity`
  bool rollout = false;
  double ramp_s = 10;
  double reboot_s = 5;
  std::string ask_again;  // "SECONDS[,TIMES]"; empty: a held-back box ends at its first "none"
  std::string new_version;
  double flash_failure_percent = 0;
  double vanish_percent = 0;
  std::string truth;  // the truth file to write; empty: none
};

// Runs what `options` ask for and reports it; the exit status.
int run_box_tool(const ToolCommandLine& command_line, const BoxOptions& options);

}  // namespace velmorin::tools
