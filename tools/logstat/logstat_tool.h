// What velmorin-logstat does with its command line: reads the logs, or follows one live, and
// writes the reports and files asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/front_end.h"
#include "tools/logstat/logstat.h"
#include "tools/logstat/logstat_output.h"

namespace velmorin::tools {

// The report was printed, but the log says it lost lines: every count is a lower bound.
inline constexpr int kLowerBound = 3;

inline constexpr std::string_view kStandardInput = "-";

// The options as the command line gives them, past the tally's own.
struct LogstatOptions {
  std::vector<std::string> paths;
  // Servers named with --server, each with its log's pieces; the paths join them as
  // group_logs_by_server groups them.
  std::vector<ServerLogs> servers;
  bool boxes = false;
  bool csv = false;
  bool json = false;
  bool follow = false;
  std::string metrics_path;
  std::string html_path;
};

// Whether the options name one log file to follow: a FILE, or one --server with one FILE (never
// standard input).
bool follows_one_file(const LogstatOptions& options);

// The images as a server started on them without -any or -any2 holds them, from their headers.
// Nothing, with the reason in `error`, when one cannot be read.
std::optional<UpgradeTable> read_images(const std::vector<std::string>& paths, std::string& error);

// "NAME=FILE[,FILE...]": a server's name and its log's pieces, oldest first; nothing when the
// text is not of that form.
std::optional<ServerLogs> parse_server_option(std::string_view text);

// Reads the logs of `options` into `tally` (or follows the one named) and prints the report;
// the exit status.
int run_logstat_tool(const ToolCommandLine& command_line, LogTally& tally, LogstatOptions options);

// The report on standard output in the form `options` ask for; JSON on one line with
// `one_line`, as one object of a stream of one object per line.
void write_report(std::ostream& out, const LogTally& tally, const LogstatOptions& options,
                  bool one_line = false);

// The exit status once the report is printed: kLowerBound when the log lost lines.
int report_status(const LogTally& tally);

// The clocks of this machine for the metrics: the time now, and the local time zone the
// server stamps its lines in. Stalls are judged at `now`, on the log's clock.
MetricsTimes machine_metrics_times(std::optional<int64_t> now);

// The files beside the report; the reason when one cannot be written.
std::optional<std::string> write_files(const LogTally& tally, const LogstatOptions& options,
                                       std::optional<int64_t> now);

}  // namespace velmorin::tools
