// The live view of velmorin-logstat --follow: the log read as it grows, a screen redrawn every
// second on a terminal or one line per change of a box's state elsewhere, the metrics file
// rewritten every few seconds, and the report at the end.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "tools/common/front_end.h"
#include "tools/logstat/logstat.h"
#include "tools/logstat/logstat_tool.h"

namespace velmorin::tools {

// Follows the one log of `options` into `tally` until asked to stop, then prints the report and
// writes the files; the exit status.
int follow_log(const ToolCommandLine& command_line, LogTally& tally, const LogstatOptions& options);

// How old the newest line read is at `now` on the log's clock: "newest line 3s ago", "newest
// line <1s ago"; "no line read yet".
std::string newest_line_text(std::optional<int64_t> latest, std::optional<int64_t> now);

// One screen of the live view, `columns` wide, at `now` on the log's clock: how old its newest
// line is, the share upgraded, the boxes per state, the `recent` changes and the boxes that
// need attention.
std::string live_screen(const LogTally& tally, const std::deque<std::string>& recent,
                        const std::string& path, std::optional<int64_t> now, int columns);

}  // namespace velmorin::tools
