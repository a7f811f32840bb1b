// The reports of a LogTally, for people (tables), programs (CSV, JSON, one line per change) and
// the tools operators already run (metrics in the Prometheus text format, a page to look at).
// Each writes its rows as it makes them, in time linear in the rows.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/logstat/logstat.h"

namespace velmorin::tools {

// The counts of boxes per state, overall and per kind (by option number, code first).
struct StateCounts {
  std::array<int64_t, kBoxStateCount> all{};
  std::vector<std::pair<int32_t, std::array<int64_t, kBoxStateCount>>> by_kind;
  int64_t offered = 0;   // boxes ever given a descriptor, or seen downloading
  int64_t upgraded = 0;  // of those
  int64_t merged = 0;    // of those, boxes whose state is uncertain (LogTally::is_merged)
};
StateCounts count_states(const LogTally& tally, std::optional<int64_t> now = std::nullopt);

// Whether a box in `state` is one for the operator to go and look at: its download stalled, or it
// came back still on its old version. A box downloaded and not back yet may only be rebooting.
bool needs_attention(BoxState state);

// What the counts cannot say: lines the log lost, addresses several boxes share, states a log
// without request lines cannot tell. One sentence each.
std::vector<std::string> report_notes(const LogTally& tally);

// Where an image stands under its server's plan, for people: "halted at 2026-12-18 08:10:00
// (failed 3 of 12 downloads, limit 3)" or "wave 2 of 3 open since 2026-12-18 08:10:00".
std::string plan_standing_text(const PlanStanding& standing);
// The whole line of the reports: "plan: image 'firmware.zup' at server 8000: <standing>", the
// server named where it has a name, the image's name escaped.
std::string plan_line(const LogTally& tally, const PlanStanding& standing);

// The downloads per box and kind, the lines read, the boxes per state, the notes and where the
// images of the servers' plans stand.
void write_summary(std::ostream& out, const LogTally& tally);
// The per-box reports (the table, the CSV, the JSON boxes, the page's tables and the JSON lines
// of a live view) share one list of columns, in one order.
// One row per box, then the boxes per state, the notes and the plans' images.
void write_box_table(std::ostream& out, const LogTally& tally);
void write_downloads_csv(std::ostream& out, const LogTally& tally);
void write_boxes_csv(std::ostream& out, const LogTally& tally);
// One JSON object: downloads, totals, lines, the time of the last line read, states, notes, the
// plans' images, and with `boxes` the boxes; on one line with `one_line`, else one member per line.
void write_json(std::ostream& out, const LogTally& tally, bool boxes, bool one_line = false);

// The clocks the metrics are written by.
struct MetricsTimes {
  // Stalls are judged at this time of the log's clock (see LogTally::state_of).
  std::optional<int64_t> now;
  // When the file is written, in seconds since 1970.
  int64_t written = 0;
  // A time of the log's clock (the server's local time) in seconds since 1970; without it, the
  // time of the last line is not written.
  std::function<std::optional<int64_t>(int64_t)> unix_time_of;
};

// The metrics in the Prometheus text format, every series labelled with its server.
void write_metrics(std::ostream& out, const LogTally& tally, const MetricsTimes& times);

// One self-contained page: counts per state, the plans' images, the rollout curve, the boxes to
// look at and the per-box table.
void write_html(std::ostream& out, const LogTally& tally);

// One line for a change of a box's state: text, or a JSON object with `json`.
std::string change_line(const LogTally& tally, const StateChange& change, bool json);

}  // namespace velmorin::tools
