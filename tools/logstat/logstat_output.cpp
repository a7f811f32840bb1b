/*
 * Turns what a LogTally has gathered into reports: a summary and a box table as text, CSV, JSON,
 * Prometheus metrics, an HTML page with an SVG curve, and one line per change of state. The
 * writers only read the tally and append to the stream, so they can run in any order. The per-box
 * reports walk one column table, whose entries give each value both as text for people and as data
 * for machines. The state totals of the text, JSON and HTML reports come from count_states and
 * their caveats from report_notes, so these agree; the metrics group the boxes themselves.
 */
#include "tools/logstat/logstat_output.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>
#include <variant>

#include "common/bytes.h"
#include "common/text.h"
#include "image/image.h"

namespace velmorin::tools {
namespace {

using nlohmann::ordered_json;

// Shared by the heading and the rows of the state table so that they line up. It is negated where
// it is used, because a negative width means left-aligned in table_row.
constexpr std::size_t kStateColumn = 16;

// The format strings print counts with %lld, which needs exactly long long, while int64_t is plain
// long on some platforms. Passing an int64_t through printf-style arguments without this cast
// would not be portable.
long long as_ll(int64_t value) { return static_cast<long long>(value); }

// One decimal is kept: 3 of 4 gives "75.0%". A whole of zero gives "-", since 0.0 / 0.0 would
// print as a NaN.
std::string percent_text(int64_t part, int64_t whole) {
  if (whole == 0) return "-";
  return format_text("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// "3 of 4 boxes offered an image (75.0%)", saying when some of them are merged.
std::string share_text(const StateCounts& counts) {
  // The parenthesis opened here stays open until the return, so that the merged remark can go
  // inside it. With nothing offered the text reads "0 of 0 boxes offered an image (-)".
  std::string text =
      format_text("%lld of %lld boxes offered an image (%s", as_ll(counts.upgraded),
                  as_ll(counts.offered), percent_text(counts.upgraded, counts.offered).c_str());
  // With 3 of 4 upgraded and 1 merged the text ends "(75.0%; uncertain: 1 of them merged behind
  // shared addresses)".
  if (counts.merged > 0) {
    append_text(text, "; uncertain: %lld of them merged behind shared addresses",
                as_ll(counts.merged));
  }
  return text + ")";
}

// Which clock the stalls were judged on, and the time of the last line read.
std::string clock_note(const LogTally& tally) {
  const auto last = tally.last_line_time();
  // The pointers from c_str() stay good because the temporary strings live until the end of the
  // whole return expression. Moving one into a pointer variable first would leave it dangling.
  return format_text("last line read: %s; stalls judged on %s",
                     last ? clock_text(*last).c_str() : "none with a time",
                     tally.stalls_on_wall_clock() ? "the wall clock" : "the log's last time");
}

// The TIME column of a download row: one time, or the fastest and the slowest; "?" marks
// completed downloads whose time is unknown. A time is the difference of two whole-second
// stamps: "<1s" when both carry the same second (the download took less than one), and N
// seconds otherwise, the true time lying within a second of it.
std::string download_times(const DownloadStats& row) {
  std::string text;
  // The minimum and maximum mean something only when at least one download was timed, so they are
  // not read otherwise.
  if (row.timed > 0) text = duration_text(row.seconds_min);
  // The range is written only when it says more than one value does: two downloads of 3 and 7
  // seconds give both times joined by "..", two of 3 seconds give a single time.
  if (row.timed > 1 && row.seconds_max != row.seconds_min) {
    text += ".." + duration_text(row.seconds_max);
  }
  // With 3 completed and 2 timed a " ?" follows the times; with none timed the cell is just "?". A
  // row with no completed downloads gets neither and stays empty.
  if (row.timed < row.completed) text += text.empty() ? "?" : " ?";
  return text;
}

// Fixed-width columns, without the trailing spaces of an empty last column.
std::string table_row(const std::vector<std::pair<std::string, int>>& cells) {
  // Each cell is a text and a width whose sign gives the side: -6 pads "ab" to "ab" and four
  // spaces, 6 puts the four spaces first. A text longer than its width is written whole and pushes
  // the rest of its line to the right.
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& [text, width] = cells[i];
    if (i > 0) line += "  ";
    // The sizes are unsigned, so the subtraction is made only when the width is the larger;
    // otherwise it would wrap round to a huge padding.
    const std::size_t pad = static_cast<std::size_t>(std::abs(width)) > text.size()
                                ? static_cast<std::size_t>(std::abs(width)) - text.size()
                                : 0;
    if (width < 0) {
      line += text;
      // The last cell needs no padding, as nothing follows it to be lined up.
      if (i + 1 < cells.size()) line.append(pad, ' ');
    } else {
      line.append(pad, ' ');
      line += text;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

// Shared by the rows of the summary and its total line. The widths must match those of the heading
// in write_summary, or the columns drift apart.
void write_download_row(std::ostream& out, const std::string& box, const std::string& kind,
                        const DownloadStats& row, const std::string& times,
                        const std::string& server) {
  out << table_row({{box, -15},
                    {kind, -12},
                    {std::to_string(row.begun), 6},
                    {std::to_string(row.completed), 9},
                    {std::to_string(row.incomplete), 10},
                    {times, server.empty() ? -1 : -12},
                    {server, -1}});
}

void write_line_counts(std::ostream& out, const LogTally& tally) {
  const LineCounts& n = tally.lines();
  out << format_text(
      "%lld lines: %lld begin, %lld done, %lld requests, %lld answers, %lld server starts, "
      "%lld other\n"
      "repeated begin lines: %lld; repeated done lines: %lld; done without a begin: %lld\n",
      as_ll(n.read), as_ll(n.begin), as_ll(n.done), as_ll(n.requests), as_ll(n.answers),
      as_ll(n.server_starts), as_ll(n.other), as_ll(n.repeated_begin), as_ll(n.repeated_done),
      as_ll(tally.totals().done_without_begin));
  // This count and the two after it are printed only when they are not zero, so an ordinary log
  // gives the two fixed lines and the clock note alone.
  if (n.testok_requests > 0) {
    out << format_text("test requests (answered testok, no boxes): %lld\n",
                       as_ll(n.testok_requests));
  }
  if (n.before_since > 0) out << format_text("lines before --since: %lld\n", as_ll(n.before_since));
  if (n.late_requests > 0) {
    out << format_text("late copies of requests (no change of state): %lld\n",
                       as_ll(n.late_requests));
  }
  out << clock_note(tally) << "\n";
}

// The image as reports show it: its name escaped, as the log writes it.
std::string plan_image_text(const PlanStanding& standing) { return escaped_text(standing.image); }

// A limit is a plain count or a percentage, and the flag alone tells them apart: a value of 5
// reads "5" or "5%".
std::string limit_text(const Amount& limit) {
  return std::to_string(limit.value) + (limit.percent ? "%" : "");
}

// "failed", "missing", or "unknown" for a halt whose line is not in the log.
std::string_view halt_reason_key(const PlanStanding& standing) {
  // Meaningful only for a halted plan, and the callers check that first. Every kind other than
  // halted_missing counts as "failed", so a new kind of halt needs its own case here. The views
  // returned point at literals and never dangle.
  if (!standing.halt) return "unknown";
  return standing.halt->kind == PlanDecisionKind::halted_missing ? "missing" : "failed";
}

void write_plans(std::ostream& out, const LogTally& tally) {
  // Returning before the blank line leaves the report of a log without plans exactly as it would
  // be without this section.
  const auto rows = tally.plan_rows();
  if (rows.empty()) return;
  out << "\n";
  for (const PlanStanding* standing : rows) out << plan_line(tally, *standing) << "\n";
}

// One plan as a JSON object with the same members every time; whatever is unknown or does not
// apply is null rather than left out, so readers can rely on each key being there.
ordered_json plan_json(const LogTally& tally, const PlanStanding& standing) {
  const auto clock = [](const std::optional<int64_t>& time) {
    return time ? ordered_json(clock_text(*time)) : ordered_json();
  };
  // A wave number of zero or less means that none is known, and becomes null instead of a number
  // that could be taken for a real wave.
  const auto known = [](int64_t value) { return value > 0 ? ordered_json(value) : ordered_json(); };
  // The figures of the decision depend on this being set and not on the plan being halted now,
  // while the reason below depends on the plan being halted. The two can therefore differ, for
  // instance null figures beside the reason "unknown".
  const std::optional<PlanDecision>& halt = standing.halt;
  // Only a halt for missing boxes has a time limit to report, so within_seconds is null for a halt
  // on failures.
  const bool missing = halt && halt->kind == PlanDecisionKind::halted_missing;
  return ordered_json{
      {"server", tally.server_name(standing.server)},
      {"image", plan_image_text(standing)},
      {"wave", known(standing.wave)},
      {"waves", known(standing.waves)},
      {"halted", standing.halted},
      {"reason", standing.halted ? ordered_json(halt_reason_key(standing)) : ordered_json()},
      {"since", clock(standing.halted ? standing.halted_since : standing.wave_since)},
      {"count", halt ? ordered_json(halt->count) : ordered_json()},
      {"downloads", halt ? ordered_json(halt->of) : ordered_json()},
      {"within_seconds", missing ? ordered_json(halt->seconds) : ordered_json()},
      {"limit", halt ? ordered_json(halt->limit.value) : ordered_json()},
      {"limit_percent", halt ? ordered_json(halt->limit.percent) : ordered_json()},
      {"resumed_at", clock(standing.resumed_at)},
      {"decided_at", clock(standing.decided_at)}};
}

// The boxes per state, overall and per kind, then the share upgraded, the notes and the
// plans' images.
void write_states(std::ostream& out, const LogTally& tally) {
  // Called without a time of its own, so the states are those the tally judges by default; the
  // metrics pass one instead.
  const StateCounts counts = count_states(tally);
  std::vector<std::pair<std::string, int>> heading{{"STATE", -static_cast<int>(kStateColumn)},
                                                   {"BOXES", 6}};
  for (const auto& [option, row] : counts.by_kind) {
    const std::string label = kind_label(option);
    // At least 5 wide, so that the counts under a short kind label still have room. The rows below
    // take this same width back from the heading.
    heading.push_back({label, static_cast<int>(std::max<std::size_t>(label.size(), 5))});
  }
  out << table_row(heading);
  for (std::size_t state = 0; state < kBoxStateCount; ++state) {
    const auto box_state = static_cast<BoxState>(state);
    // The split of "current" is shown only when the images are known, and the other way round.
    const bool split = tally.options().images.has_value();
    if ((box_state == BoxState::current && split) ||
        ((box_state == BoxState::up_to_date || box_state == BoxState::no_image) && !split)) {
      continue;
    }
    std::vector<std::pair<std::string, int>> cells{
        {std::string(state_name(box_state)), -static_cast<int>(kStateColumn)},
        {std::to_string(counts.all[state]), 6}};
    for (std::size_t i = 0; i < counts.by_kind.size(); ++i) {
      // The first two headings are STATE and BOXES, so the kind at index i has its width at
      // heading i + 2. Another fixed column in front means changing this offset.
      cells.push_back({std::to_string(counts.by_kind[i].second[state]), heading[i + 2].second});
    }
    out << table_row(cells);
  }
  out << "upgraded: " << share_text(counts) << "\n";
  for (const std::string& note : report_notes(tally)) out << "note: " << note << "\n";
  write_plans(out, tally);
}

// An unknown time becomes an empty string, which text_value then turns into no value at all: null
// in JSON and an empty cell in CSV.
std::string optional_clock(const std::optional<int64_t>& time) {
  return time ? clock_text(*time) : "";
}

std::string hardware_text(const BoxStory& box) {
  // A box that never asked has no hardware code to show, and a formatted zero would look like a
  // real code. A code of 0x1a is padded to "0x0000001a".
  return box.asked ? format_text("0x%08x", box.hardware) : "";
}

std::string type_text(const BoxStory& box) {
  return box.asked ? format_text("0x%04x", box.software_type) : "";
}

// The version before its last download, or the one it first reported when it downloaded none.
std::string before_text(const BoxStory& box) {
  // A version known from before the download wins. Failing that, the first version reported is
  // used only if no download was seen at all, because after one it may already be the new version.
  if (box.known_before) return version_text(box.version_before);
  const bool downloaded_any = box.begun > 0 || box.completed > 0;
  return box.known_last && !downloaded_any ? version_text(box.version_first) : "";
}

std::string after_text(const BoxStory& box) {
  return box.known_after ? version_text(box.version_after) : "";
}

// One box's value in one column: the text people read, and what machines get: a string, a
// count, yes or no, or nothing when it is not known.
struct BoxValue {
  std::string text;
  // The empty alternative comes first so that a default BoxValue holds it. The type chosen here
  // decides the output: csv_cell and json_value each treat the four alternatives in their own way,
  // and a fifth would need handling in csv_cell.
  std::variant<std::monostate, std::string, int64_t, bool> data;
};

BoxValue text_value(std::string text) {
  // An empty text means not known, so machines get null and not an empty string. Columns that go
  // through here cannot tell the two apart.
  if (text.empty()) return {};
  return {text, text};
}

// A count of zero stays a real 0 in every format, unlike an empty text, which becomes nothing.
BoxValue count_value(int64_t count) { return {std::to_string(count), count}; }

// One box as its row shows it.
struct BoxRow {
  // Both references are borrowed: a row is built on the stack for one line of output and must not
  // outlive the tally or the box.
  const LogTally& tally;
  const BoxStory& box;
  BoxState state;
};

// A column of the per-box reports.
struct BoxColumn {
  std::string_view heading;  // for people: the page's, and the table's in capitals
  std::string_view key;      // for machines: the CSV header's and the JSON object's
  int width;                 // in the table: negative left-aligned, positive right-aligned
  // A plain function pointer, so that the table can be constexpr. The column lambdas convert to it
  // only as long as they capture nothing; whatever they need must come through the row.
  BoxValue (*value)(const BoxRow& row);
};

// The columns of every per-box report (table, CSV, JSON, page and the JSON lines of a live
// view), in their order. TIME is the last completed download's: "?" for people when one
// completed at an unknown time, nothing for machines, where a mark would spoil a column of
// numbers.
constexpr BoxColumn kBoxColumns[] = {
    {"box", "box", -15,
     [](const BoxRow& row) { return text_value(dotted_address(row.box.address)); }},
    {"hardware", "hardware", -10,
     [](const BoxRow& row) { return text_value(hardware_text(row.box)); }},
    {"type", "type", -6, [](const BoxRow& row) { return text_value(type_text(row.box)); }},
    {"kind", "kind", -12,
     [](const BoxRow& row) {
       // The label is for people and the token for machines, so the two sides of this value
       // differ, as they do for the state below.
       return BoxValue{kind_label(row.box.option_number), kind_token(row.box.option_number)};
     }},
    {"state", "state", -15,
     [](const BoxRow& row) {
       return BoxValue{std::string(state_name(row.state)), std::string(state_key(row.state))};
     }},
    {"before", "version_before", -6,
     [](const BoxRow& row) { return text_value(before_text(row.box)); }},
    {"after", "version_after", -6,
     [](const BoxRow& row) { return text_value(after_text(row.box)); }},
    {"first seen", "first_seen", -19,
     [](const BoxRow& row) { return text_value(optional_clock(row.box.first_seen)); }},
    {"last seen", "last_seen", -19,
     [](const BoxRow& row) { return text_value(optional_clock(row.box.last_seen)); }},
    {"begun", "downloads_begun", 6, [](const BoxRow& row) { return count_value(row.box.begun); }},
    {"completed", "downloads_completed", 9,
     [](const BoxRow& row) { return count_value(row.box.completed); }},
    {"time", "seconds", -8,
     [](const BoxRow& row) {
       // No completed download means no time at all, for people and machines alike. That is kept
       // apart from one completed at an unknown time, which leaves the data empty but still gives
       // people a mark.
       if (row.box.completed == 0) return BoxValue{};
       BoxValue value{duration_text(row.box.last_seconds), {}};
       if (row.box.last_seconds) value.data = *row.box.last_seconds;
       return value;
     }},
    {"shared", "shared_address", -6,
     [](const BoxRow& row) {
       const bool shared = row.tally.is_shared(row.box);
       // People see "yes" or a blank, which keeps the table easy to scan, while the data always
       // holds true or false. CSV thus writes "no" where the table shows nothing. The merged
       // column works the same way.
       return BoxValue{shared ? "yes" : "", shared};
     }},
    // The box's own name, as the log prints its text (escaped).
    {"name", "name", -16, [](const BoxRow& row) { return text_value(escaped_text(row.box.name)); }},
    {"server", "server", -8,
     [](const BoxRow& row) {
       return text_value(std::string(row.tally.server_name(row.box.server)));
     }},
    // Its downloads could not be told apart from those of other boxes behind its address.
    {"merged", "merged", -1,
     [](const BoxRow& row) {
       const bool merged = row.tally.is_merged(row.box);
       return BoxValue{merged ? "yes" : "", merged};
     }},
};

// Works from the data and not from the text, so CSV shows the machine form. The visitor has one
// overload per alternative, and each matches its type exactly, so a bool is never taken for a
// count.
std::string csv_cell(const BoxValue& value) {
  struct {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& text) const {
      // Only a comma or a double quote calls for quoting. Inner quotes are doubled: a,"b becomes
      // "a,""b".
      if (text.find_first_of(",\"") == std::string::npos) return text;
      std::string quoted = "\"";
      for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      return quoted + "\"";
    }
    std::string operator()(int64_t count) const { return std::to_string(count); }
    std::string operator()(bool yes) const { return yes ? "yes" : "no"; }
  } cell;
  return std::visit(cell, value.data);
}

ordered_json json_value(const BoxValue& value) {
  // One generic lambda serves all the alternatives. The branch must be if constexpr, since the
  // empty alternative has no conversion to JSON and the other branch would not compile for it.
  return std::visit(
      [](const auto& data) -> ordered_json {
        if constexpr (std::is_same_v<std::decay_t<decltype(data)>, std::monostate>) {
          return nullptr;
        } else {
          return data;
        }
      },
      value.data);
}

// The state is passed in and not worked out here, because change_line needs the state a box has
// just changed to.
ordered_json box_json(const LogTally& tally, const BoxStory& box, BoxState state) {
  const BoxRow row{tally, box, state};
  ordered_json object;
  for (const BoxColumn& column : kBoxColumns) {
    // An ordered_json keeps its members in the order they were added, so the object follows the
    // order of the columns.
    object[std::string(column.key)] = json_value(column.value(row));
  }
  return object;
}

// Goes through the text once, so the ampersands it writes are not escaped again. Single quotes
// pass unchanged, so the result suits element text and attributes in double quotes only.
std::string html_escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Prometheus label values: backslash, double quote and line end escaped.
std::string label_value(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    // A line end must become a backslash and an n, because each sample of the metrics format is
    // one line and a raw line end would cut it in two.
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

// The step between the values written on an axis that reaches at least `highest`: 1, 2 or 5
// times a power of ten, giving at most five steps.
int64_t axis_step(int64_t highest) {
  // For a highest value of 23 the reaches tried are 5, 10 and 25, so the step is 5. For 26 the
  // next power of ten is needed: 10 times 5 reaches 50, and the step is 10. Zero gives 1, so the
  // step is never zero.
  int64_t step = 1;
  for (;;) {
    for (const int64_t multiple : {1, 2, 5}) {
      if (highest <= step * multiple * 5) return step * multiple;
    }
    step *= 10;
  }
}

// The rollout curve: the boxes found upgraded and flash failed, summed over time from zero at
// the start of the first minute a box came back. Each minute's boxes are drawn as a rise across
// that minute, so that a rollout within one minute is a line too. Flash failed is told apart by
// a dashed line and square marks as well as by colour, and each line is named at its end.
void write_curve(std::ostream& out, const std::map<int64_t, LogTally::Outcomes>& outcomes) {
  constexpr int64_t kWidth = 760;
  constexpr int64_t kHeight = 280;
  constexpr int64_t kLeft = 56;
  constexpr int64_t kRight = 150;  // room for the names of the lines
  constexpr int64_t kTop = 30;
  constexpr int64_t kBottom = 40;
  // The map must not be empty, since its first and last entries are read here; write_html checks
  // that before calling. Keys are seconds at the start of a minute.
  const int64_t start = outcomes.begin()->first;
  // The 60 takes in the whole of the last minute, so the span is at least 60 even with a single
  // entry and x never divides by zero.
  const int64_t span = outcomes.rbegin()->first + 60 - start;
  int64_t upgraded_total = 0;
  int64_t failed_total = 0;
  // The totals are needed before anything is drawn, because the higher of the two sets the scale
  // shared by both lines.
  for (const auto& [minute, outcome] : outcomes) {
    upgraded_total += outcome.upgraded;
    failed_total += outcome.failed;
  }
  // The 1 keeps the top of the axis above zero, which y divides by.
  const int64_t step = axis_step(std::max<int64_t>({upgraded_total, failed_total, 1}));
  // Rounds the higher total up to a whole number of steps. For 23 with a step of 5 this is (23 +
  // 4) / 5 * 5 = 25, so the last value on the axis lies exactly at the top of the plot.
  const int64_t top =
      (std::max<int64_t>({upgraded_total, failed_total, 1}) + step - 1) / step * step;
  const int64_t plot_right = kWidth - kRight;
  const int64_t plot_bottom = kHeight - kBottom;
  // Maps the start to 56 and the end of the span to 610, in whole pixels. It multiplies before
  // dividing, as the integer division would otherwise lose nearly everything.
  const auto x = [&](int64_t time) { return kLeft + (time - start) * (plot_right - kLeft) / span; };
  // SVG counts y downwards, so zero boxes lie at 240 and the top of the axis at 30. With a top of
  // 25, 10 boxes give 240 - 10 * 210 / 25 = 156.
  const auto y = [&](int64_t count) { return plot_bottom - count * (plot_bottom - kTop) / top; };

  out << "<svg id=\"curve\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth
      << "\" height=\"" << kHeight << "\" role=\"img\" aria-label=\"boxes upgraded and flash "
      << "failed over time\" font-size=\"12\">\n";
  // The count axis, with its values and a faint line across for each.
  for (int64_t value = 0; value <= top; value += step) {
    out << format_text(
        "<line x1=\"%lld\" y1=\"%lld\" x2=\"%lld\" y2=\"%lld\" stroke=\"#ddd\"/>"
        "<text x=\"%lld\" y=\"%lld\" text-anchor=\"end\">%lld</text>\n",
        as_ll(kLeft), as_ll(y(value)), as_ll(plot_right), as_ll(y(value)), as_ll(kLeft - 6),
        as_ll(y(value) + 4), as_ll(value));
  }
  out << format_text(
      "<line x1=\"%lld\" y1=\"%lld\" x2=\"%lld\" y2=\"%lld\" stroke=\"#888\"/>\n"
      "<line x1=\"%lld\" y1=\"%lld\" x2=\"%lld\" y2=\"%lld\" stroke=\"#888\"/>\n"
      "<text x=\"%lld\" y=\"%lld\">boxes</text>\n",
      as_ll(kLeft), as_ll(plot_bottom), as_ll(plot_right), as_ll(plot_bottom), as_ll(kLeft),
      as_ll(kTop - 10), as_ll(kLeft), as_ll(plot_bottom), as_ll(kLeft - 40), as_ll(kTop - 16));
  out << "<text x=\"" << kLeft << "\" y=\"" << kHeight - 12 << "\">" << clock_text(start)
      << "</text>\n<text x=\"" << plot_right << "\" y=\"" << kHeight - 12
      << "\" text-anchor=\"end\">" << clock_text(start + span) << "</text>\n";

  struct Line {
    const char* id;
    const char* name;
    const char* colour;
    const char* dashes;
    // Pointing at the member to sum lets one loop draw both lines. The same pointer also serves
    // below to tell which line is being drawn.
    int64_t LogTally::Outcomes::*count;
    int64_t total;
  };
  const Line lines[] = {
      {"upgraded", "upgraded", "#2a7", "none", &LogTally::Outcomes::upgraded, upgraded_total},
      {"failed", "flash failed", "#c33", "6 4", &LogTally::Outcomes::failed, failed_total},
  };
  for (const Line& line : lines) {
    std::string points = format_text("%lld,%lld ", as_ll(x(start)), as_ll(y(0)));
    std::string marks;
    int64_t sum = 0;
    for (const auto& [minute, outcome] : outcomes) {
      // Each minute adds two points: the sum so far at its start and the new sum at its end. The
      // first keeps the line level across minutes that have no entry; without it the line would
      // climb slowly through the whole gap.
      append_text(points, "%lld,%lld ", as_ll(x(minute)), as_ll(y(sum)));
      sum += outcome.*line.count;
      // The mark sits at the end of the minute, where the sum has taken in all of that minute's
      // boxes. A minute with none for this line still gets a mark, at an unchanged height.
      const int64_t mark_x = x(minute + 60);
      const int64_t mark_y = y(sum);
      append_text(points, "%lld,%lld ", as_ll(mark_x), as_ll(mark_y));
      if (line.count == &LogTally::Outcomes::upgraded) {
        append_text(marks, "<circle cx=\"%lld\" cy=\"%lld\" r=\"3.5\"/>", as_ll(mark_x),
                    as_ll(mark_y));
      } else {
        // A rectangle is placed by its corner, so moving it by 3 centres the 7-pixel square on the
        // point as the circle is.
        append_text(marks, "<rect x=\"%lld\" y=\"%lld\" width=\"7\" height=\"7\"/>",
                    as_ll(mark_x - 3), as_ll(mark_y - 3));
      }
    }
    out << "<polyline id=\"" << line.id << "\" fill=\"none\" stroke=\"" << line.colour
        << "\" stroke-width=\"2\" stroke-dasharray=\"" << line.dashes << "\" points=\"" << points
        << "\"/>\n<g fill=\"" << line.colour << "\">" << marks << "</g>\n";
    // The name at the line's end; the lower line's name below it when both end close together.
    const bool lower = line.count == &LogTally::Outcomes::failed;
    // Normally the text sits 4 below the line's end, which centres it roughly on the line. If both
    // lines end at 100, "upgraded" goes to 104 and "flash failed" to 116, so the two names do not
    // cover each other.
    const int64_t name_y =
        y(line.total) + (lower && std::abs(y(failed_total) - y(upgraded_total)) < 16 ? 16 : 4);
    out << "<text x=\"" << plot_right + 8 << "\" y=\"" << name_y << "\" fill=\"" << line.colour
        << "\">" << line.total << " " << line.name << "</text>\n";
  }
  out << "</svg>\n";
}

}  // namespace

// Picks the rows of the page's first box table, where it is passed as the filter.
bool needs_attention(BoxState state) {
  return state == BoxState::stalled || state == BoxState::flash_failed;
}

std::string plan_standing_text(const PlanStanding& standing) {
  std::string text;
  // A halt takes precedence: this branch always returns, so neither the open wave nor an earlier
  // resumption is mentioned while the plan is halted.
  if (standing.halted) {
    text = "halted";
    if (standing.halted_since) text += " at " + clock_text(*standing.halted_since);
    const std::optional<PlanDecision>& halt = standing.halt;
    // The plan is known to be halted but the decision itself was not read, so there are no figures
    // to give.
    if (!halt) return text + " (why is told in an older log)";
    if (halt->kind == PlanDecisionKind::halted_missing) {
      return text + format_text(" (missing %lld of %lld downloads within %s, limit %s)",
                                as_ll(halt->count), as_ll(halt->of),
                                duration_text(halt->seconds).c_str(),
                                limit_text(halt->limit).c_str());
    }
    return text + format_text(" (failed %lld of %lld downloads, limit %s)", as_ll(halt->count),
                              as_ll(halt->of), limit_text(halt->limit).c_str());
  }
  // Wave 2 of 4 reads "wave 2 of 4 open", followed by the times that are known. Without a wave
  // number all that can be said is that the plan is not halted.
  if (standing.wave > 0) {
    text = format_text("wave %lld of %lld open", as_ll(standing.wave), as_ll(standing.waves));
    if (standing.wave_since) text += " since " + clock_text(*standing.wave_since);
  } else {
    text = "not halted";
  }
  if (standing.resumed_at) text += ", resumed at " + clock_text(*standing.resumed_at);
  return text;
}

std::string plan_line(const LogTally& tally, const PlanStanding& standing) {
  const std::string_view server = tally.server_name(standing.server);
  // The server is named only when it has a name, so a log without one gives no dangling "at
  // server".
  return "plan: image '" + plan_image_text(standing) + "'" +
         (server.empty() ? std::string() : " at server " + std::string(server)) + ": " +
         plan_standing_text(standing);
}

StateCounts count_states(const LogTally& tally, std::optional<int64_t> now) {
  StateCounts counts;
  // Keyed by rank so that the kinds come out in report order. The option number is kept beside the
  // counts because the rank alone does not give it back; each option number needs a rank of its
  // own, or two kinds would be added into one row.
  std::map<int64_t, std::pair<int32_t, std::array<int64_t, kBoxStateCount>>> by_kind;
  tally.each_box([&](const BoxStory* box) {
    const BoxState state = tally.state_of(*box, now);
    const auto index = static_cast<std::size_t>(state);
    ++counts.all[index];
    // A kind seen for the first time starts with all its counts at zero, since the map
    // value-initialises a new entry.
    auto& kind = by_kind[kind_rank(box->option_number)];
    kind.first = box->option_number;
    ++kind.second[index];
    // A begun or completed download counts as an offer too, for logs that do not show the offer
    // itself. Upgraded and merged are counted only inside this test, so neither can exceed offered
    // and the share stays within 100%.
    if (box->offered || box->begun > 0 || box->completed > 0) {
      ++counts.offered;
      if (state == BoxState::upgraded) ++counts.upgraded;
      if (tally.is_merged(*box)) ++counts.merged;
    }
  });
  for (const auto& [rank, kind] : by_kind) counts.by_kind.push_back(kind);
  return counts;
}

std::vector<std::string> report_notes(const LogTally& tally) {
  std::vector<std::string> notes;
  const LineCounts& n = tally.lines();
  // The notes come in a fixed order, with the one that qualifies every count first. The text, JSON
  // and HTML reports all show this same list.
  if (n.dropped > 0) {
    notes.push_back(format_text(
        "the log is missing %lld lines (the server's output was blocked): every count is a "
        "lower bound",
        as_ll(n.dropped)));
  }
  std::string shared;
  int64_t shared_count = 0;
  for (const DownloadStats* row : tally.download_rows()) {
    // Collects the list of addresses in the same pass that counts them, so the number and the list
    // in the note cannot disagree.
    if (!row->shared) continue;
    ++shared_count;
    shared += (shared.empty() ? "" : ", ") + dotted_address(row->address) + " " +
              kind_label(row->option_number);
  }
  if (shared_count > 0) {
    notes.push_back(format_text("downloads overlapped at %lld addresses, so several boxes are "
                                "behind each and their counts are merged: ",
                                as_ll(shared_count)) +
                    shared);
  }
  int64_t merged = 0;
  tally.each_box([&](const BoxStory* box) { merged += tally.is_merged(*box) ? 1 : 0; });
  if (merged > 0) {
    notes.push_back(format_text(
        "the downloads of %lld boxes could not be told apart from those of other boxes behind "
        "their address (marked merged): their states are uncertain",
        as_ll(merged)));
  }
  // Needs downloads as well as the absence of requests, so an empty log does not get this note.
  if (n.requests == 0 && n.begin + n.done > 0) {
    notes.push_back(
        "the log holds no control requests (the server writes them at -d1, into its log with "
        "-quiet): boxes are known by address and kind only, and current, offered, upgraded "
        "and flash failed cannot be told");
  }
  if (n.begin + n.done > 0) {
    notes.push_back(
        "times come from the log's whole-second time stamps: each duration is within 1s");
  }
  return notes;
}

void write_summary(std::ostream& out, const LogTally& tally) {
  // The server is named only where there are several.
  const bool servers = tally.server_count() > 1;
  // Without several servers the last heading is empty and table_row trims it away, so the table
  // simply ends at TIME.
  out << table_row({{"BOX", -15},
                    {"KIND", -12},
                    {"BEGUN", 6},
                    {"COMPLETED", 9},
                    {"INCOMPLETE", 10},
                    {"TIME", servers ? -12 : -1},
                    {servers ? "SERVER" : "", -1}});
  for (const DownloadStats* row : tally.download_rows()) {
    write_download_row(out, dotted_address(row->address), kind_label(row->option_number), *row,
                       download_times(*row),
                       servers ? std::string(tally.server_name(row->server)) : "");
  }
  // The total has no single time or server to show, so both are left blank.
  write_download_row(out, "total", "", tally.totals(), "", "");
  out << "\n";
  write_line_counts(out, tally);
  out << "\n";
  write_states(out, tally);
}

// The cells serve twice: first they hold the headings, then each box replaces every text while the
// widths stay, so nothing is left over from the row before.
void write_box_table(std::ostream& out, const LogTally& tally) {
  std::vector<std::pair<std::string, int>> cells;
  for (const BoxColumn& column : kBoxColumns) {
    std::string heading(column.heading);
    // The argument is unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(heading.begin(), heading.end(), heading.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    cells.emplace_back(heading, column.width);
  }
  out << table_row(cells);
  for (const BoxStory* box : tally.box_rows()) {
    const BoxRow row{tally, *box, tally.state_of(*box)};
    for (std::size_t i = 0; i < std::size(kBoxColumns); ++i) {
      cells[i].first = kBoxColumns[i].value(row).text;
    }
    out << table_row(cells);
  }
  out << "\nTIME is the last completed download's\n" << clock_note(tally) << "\n\n";
  write_states(out, tally);
}

void write_downloads_csv(std::ostream& out, const LogTally& tally) {
  out << "box,kind,begun,completed,incomplete,done_without_begin,seconds_min,seconds_max,"
         "shared_address,server\n";
  for (const DownloadStats* row : tally.download_rows()) {
    // An empty cell marks an unknown time. Writing 0 would be read as a download that took less
    // than a second.
    const std::string min = row->timed > 0 ? std::to_string(row->seconds_min) : "";
    const std::string max = row->timed > 0 ? std::to_string(row->seconds_max) : "";
    // The order of the arguments must follow the header line above. The server's name goes through
    // csv_cell because it may need quoting.
    out << format_text("%s,%s,%lld,%lld,%lld,%lld,%s,%s,%s,%s\n",
                       dotted_address(row->address).c_str(), kind_token(row->option_number).c_str(),
                       as_ll(row->begun), as_ll(row->completed), as_ll(row->incomplete),
                       as_ll(row->done_without_begin), min.c_str(), max.c_str(),
                       row->shared ? "yes" : "no",
                       csv_cell(text_value(std::string(tally.server_name(row->server)))).c_str());
  }
}

void write_boxes_csv(std::ostream& out, const LogTally& tally) {
  std::string line;
  for (const BoxColumn& column : kBoxColumns) {
    line += (line.empty() ? "" : ",") + std::string(column.key);
  }
  out << line << "\n";
  for (const BoxStory* box : tally.box_rows()) {
    const BoxRow row{tally, *box, tally.state_of(*box)};
    line.clear();
    for (const BoxColumn& column : kBoxColumns) {
      // Tells the first column by its address, not by the line being empty: a first cell without a
      // value leaves the line empty, and the comma after it would be lost. The header can use the
      // simpler test because no key is empty.
      if (&column != kBoxColumns) line += ",";
      line += csv_cell(column.value(row));
    }
    out << line << "\n";
  }
}

// The outer object is put together by hand and only the parts are dumped by the library, which
// gives one row per line; the library's own indenting would spread every row over many lines. Each
// member after the first must therefore write its own leading comma.
void write_json(std::ostream& out, const LogTally& tally, bool boxes, bool one_line) {
  // One member per line and one row of a list per line, or the same without line ends.
  const std::string_view member = one_line ? "" : "\n  ";
  const std::string_view row = one_line ? "" : "\n    ";
  // Used for the download rows and for the totals, so both carry the same member names.
  const auto counts = [](const DownloadStats& stats) {
    return ordered_json{{"begun", stats.begun},
                        {"completed", stats.completed},
                        {"incomplete", stats.incomplete},
                        {"done_without_begin", stats.done_without_begin}};
  };
  out << "{" << member << "\"downloads\": [";
  bool first = true;
  for (const DownloadStats* stats : tally.download_rows()) {
    ordered_json entry{{"box", dotted_address(stats->address)},
                       {"kind", kind_token(stats->option_number)}};
    // Adds the counts after box and kind, which keeps those two first in the row.
    entry.update(counts(*stats));
    entry["seconds_min"] = stats->timed > 0 ? ordered_json(stats->seconds_min) : ordered_json();
    entry["seconds_max"] = stats->timed > 0 ? ordered_json(stats->seconds_max) : ordered_json();
    entry["shared_address"] = stats->shared;
    entry["server"] = tally.server_name(stats->server);
    out << (first ? "" : ",") << row << entry.dump();
    first = false;
  }
  // An empty list closes on the same line as "[]"; otherwise the bracket goes on a line of its
  // own. The flag must be set back to true before each further list.
  out << (first ? "" : member) << "]";
  const LineCounts& n = tally.lines();
  const ordered_json lines{{"read", n.read},
                           {"begin", n.begin},
                           {"done", n.done},
                           {"requests", n.requests},
                           {"answers", n.answers},
                           {"testok_requests", n.testok_requests},
                           {"server_starts", n.server_starts},
                           {"other", n.other},
                           {"repeated_begin", n.repeated_begin},
                           {"repeated_done", n.repeated_done},
                           {"before_since", n.before_since},
                           {"late_requests", n.late_requests},
                           {"dropped", n.dropped}};
  const StateCounts states = count_states(tally);
  ordered_json all;
  // Every state is written, zeros included, and unlike the text table this has both current and
  // its split. Readers can look up any state without testing for its key.
  for (std::size_t i = 0; i < kBoxStateCount; ++i) {
    all[std::string(state_key(static_cast<BoxState>(i)))] = states.all[i];
  }
  ordered_json by_kind;
  for (const auto& [option, kind_row] : states.by_kind) {
    ordered_json kind;
    for (std::size_t i = 0; i < kBoxStateCount; ++i) {
      kind[std::string(state_key(static_cast<BoxState>(i)))] = kind_row[i];
    }
    by_kind[kind_token(option)] = kind;
  }
  const auto latest = tally.last_line_time();
  out << "," << member << "\"totals\": " << counts(tally.totals()).dump();
  out << "," << member << "\"lines\": " << lines.dump();
  out << "," << member << "\"last_line_time\": "
      << (latest ? ordered_json(clock_text(*latest)) : ordered_json()).dump();
  out << "," << member << "\"stall_clock\": \"" << (tally.stalls_on_wall_clock() ? "wall" : "log")
      << "\"";
  out << "," << member << "\"states\": " << all.dump();
  // An object nothing was added to is still null in this library, so a log without boxes needs the
  // "{}" written out to keep the type of the member the same.
  out << "," << member << "\"states_by_kind\": " << (by_kind.is_null() ? "{}" : by_kind.dump());
  out << "," << member << "\"offered\": " << states.offered;
  out << "," << member << "\"upgraded\": " << states.upgraded;
  out << "," << member << "\"merged\": " << states.merged;
  out << "," << member << "\"lower_bound\": " << (n.dropped > 0 ? "true" : "false");
  out << "," << member << "\"notes\": " << ordered_json(report_notes(tally)).dump();
  out << "," << member << "\"plan\": [";
  first = true;
  for (const PlanStanding* standing : tally.plan_rows()) {
    out << (first ? "" : ",") << row << plan_json(tally, *standing).dump();
    first = false;
  }
  out << (first ? "" : member) << "]";
  if (boxes) {
    out << "," << member << "\"boxes\": [";
    first = true;
    for (const BoxStory* box : tally.box_rows()) {
      out << (first ? "" : ",") << row << box_json(tally, *box, tally.state_of(*box)).dump();
      first = false;
    }
    out << (first ? "" : member) << "]";
  }
  // The final line end is written in both forms, so with one_line each call gives exactly one
  // complete line.
  out << (one_line ? "" : "\n") << "}\n";
}

void write_metrics(std::ostream& out, const LogTally& tally, const MetricsTimes& times) {
  // Boxes are counted per server, kind, hardware and version offered: a handful of groups
  // whatever the fleet's size. Kinds sort code first, as in every report.
  using Group = std::tuple<uint16_t, int64_t, int32_t, std::string, std::string>;
  std::map<Group, std::array<int64_t, kBoxStateCount>> groups;
  tally.each_box([&](const BoxStory* box) {
    const auto version = tally.offered_version(*box);
    // An unknown hardware code or version becomes an empty label, so these boxes form a group of
    // their own instead of being left out.
    const Group group{box->server, kind_rank(box->option_number), box->option_number,
                      box->asked ? format_text("%08x", box->hardware) : std::string(),
                      version ? label_version_text(*version) : std::string()};
    ++groups[group][static_cast<std::size_t>(tally.state_of(*box, times.now))];
  });
  const auto server_label = [&tally](uint16_t server) {
    return "server=\"" + label_value(tally.server_name(server)) + "\"";
  };
  // Announces a metric by its help and type. It must be called once per name, directly before that
  // name's samples, as the format wants all lines of a metric together.
  const auto family = [&out](const char* name, const char* type, const char* help) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  };
  family("velmorin_boxes", "gauge",
         "Boxes in each state of the rollout, per server, image kind, hardware code and version "
         "of the image offered.");
  for (const auto& [group, row] : groups) {
    const auto& [server, rank, option, hardware, version] = group;
    // All states are written for each group, zeros too, so a state that empties goes down to 0
    // instead of its series vanishing.
    for (std::size_t i = 0; i < kBoxStateCount; ++i) {
      out << "velmorin_boxes{" << server_label(server) << ",kind=\""
          << label_value(kind_token(option)) << "\",hardware=\"" << hardware << "\",version=\""
          << version << "\",state=\"" << state_key(static_cast<BoxState>(i)) << "\"} " << row[i]
          << "\n";
    }
  }

  // Downloads per server and kind.
  struct Downloads {
    int64_t begun = 0;
    int64_t completed = 0;
    int64_t stalled = 0;
  };
  std::map<std::tuple<uint16_t, int64_t, int32_t>, Downloads> downloads;
  for (const DownloadStats* row : tally.download_rows()) {
    // Adds up the rows of all boxes with the same server and kind, which leaves the address out of
    // the labels and the number of series small.
    Downloads& sums = downloads[{row->server, kind_rank(row->option_number), row->option_number}];
    sums.begun += row->begun;
    sums.completed += row->completed;
  }
  for (const auto& [server_and_kind, count] : tally.stalled_downloads_by_server(times.now)) {
    const auto& [server, option] = server_and_kind;
    // Stalls are counted separately by the tally and joined in by the same key. A key that no
    // download row had is created here with begun and completed at zero.
    downloads[{server, kind_rank(option), option}].stalled += count;
  }
  const auto download_counter = [&](const char* name, const char* help, auto value) {
    family(name, "counter", help);
    for (const auto& [key, sums] : downloads) {
      const auto& [server, rank, option] = key;
      out << name << "{" << server_label(server) << ",kind=\"" << label_value(kind_token(option))
          << "\"} " << value(sums) << "\n";
    }
  };
  download_counter("velmorin_downloads_begun_total", "Downloads begun, by the log's begin lines.",
                   [](const Downloads& sums) { return sums.begun; });
  download_counter("velmorin_downloads_completed_total",
                   "Downloads completed, by the log's done lines.",
                   [](const Downloads& sums) { return sums.completed; });
  download_counter("velmorin_downloads_stalled_total",
                   "Downloads that stalled: no done within the stall time, or before the server "
                   "started again.",
                   [](const Downloads& sums) { return sums.stalled; });

  // Per server: what its log held, how new it is, and when this file was written.
  const auto per_server = [&](const char* name, const char* type, const char* help, auto value) {
    family(name, type, help);
    for (uint16_t server = 0; server < tally.server_count(); ++server) {
      // A server whose value is not known gets no sample, since a 0 would read as a real
      // measurement, and for a time stamp as 1970.
      if (const std::optional<int64_t> number = value(tally.server_log(server))) {
        out << name << "{" << server_label(server) << "} " << *number << "\n";
      }
    }
  };
  per_server("velmorin_log_lines_read_total", "counter", "Lines of the log read.",
             [](const ServerLog& log) { return std::optional(log.lines_read); });
  per_server("velmorin_log_lines_lost_total", "counter",
             "Lines the log says the server could not write (its output was blocked).",
             [](const ServerLog& log) { return std::optional(log.lines_lost); });
  per_server("velmorin_log_last_line_timestamp_seconds", "gauge",
             "When the newest line read was written, by its time stamp, in seconds since 1970.",
             [&times](const ServerLog& log) -> std::optional<int64_t> {
               // Two things are needed: a line with a time, and the function that turns the log's
               // clock into seconds since 1970, which callers may leave unset.
               if (!log.last_line_time || !times.unix_time_of) return std::nullopt;
               return times.unix_time_of(*log.last_line_time);
             });
  per_server("velmorin_metrics_written_timestamp_seconds", "gauge",
             "When this file was written, in seconds since 1970.",
             [&times](const ServerLog&) { return std::optional(times.written); });

  // Where each image of a server's plan stands; written only for logs with decision lines.
  const auto plans = tally.plan_rows();
  // Returns before the families are announced, so no metric is declared without any samples.
  // Metrics that do not depend on plans must be written above this line.
  if (plans.empty()) return;
  const auto plan_labels = [&](const PlanStanding& standing) {
    return server_label(standing.server) + ",image=\"" + label_value(plan_image_text(standing)) +
           "\"";
  };
  family("velmorin_plan_wave_open", "gauge",
         "The newest wave open of the image's rollout plan, from 1.");
  for (const PlanStanding* standing : plans) {
    // A plan whose wave is not known has no sample here, though it still appears in the halted
    // metric below.
    if (standing->wave > 0) {
      out << "velmorin_plan_wave_open{" << plan_labels(*standing) << "} " << standing->wave << "\n";
    }
  }
  family("velmorin_plan_halted", "gauge",
         "1 when the server halted the image under its plan, with the reason (failed: flash "
         "failures, missing: boxes not back after their download, unknown: the halt is older "
         "than the log); 0 while it is offered.");
  for (const PlanStanding* standing : plans) {
    // The reason label is there even when the plan is not halted, but empty, next to a value of 0.
    out << "velmorin_plan_halted{" << plan_labels(*standing) << ",reason=\""
        << (standing->halted ? halt_reason_key(*standing) : "") << "\"} "
        << (standing->halted ? 1 : 0) << "\n";
  }
}

void write_html(std::ostream& out, const LogTally& tally) {
  const StateCounts counts = count_states(tally);
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>velmorin rollout</title>\n<style>\n"
         "body{font-family:sans-serif;margin:2em;color:#222}"
         "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:2px 8px;"
         "text-align:left}th{background:#eee}.n{text-align:right}\n"
         "</style>\n</head>\n<body>\n<h1>Rollout</h1>\n";
  // Text made up at run time is escaped on its way into the page; the headings of the box tables
  // are literals from this file without special characters and are written as they are.
  out << "<p>Upgraded: " << html_escaped(share_text(counts)) << ".</p>\n";
  out << "<p>" << html_escaped(clock_note(tally)) << ".</p>\n";
  for (const std::string& note : report_notes(tally)) {
    out << "<p class=\"note\">" << html_escaped(note) << "</p>\n";
  }
  if (const auto plans = tally.plan_rows(); !plans.empty()) {
    out << "<h2>Rollout plan</h2>\n<table id=\"plan\">\n<tr><th>server</th><th>image</th>"
           "<th>standing</th></tr>\n";
    for (const PlanStanding* standing : plans) {
      out << "<tr><td>" << html_escaped(tally.server_name(standing->server)) << "</td><td>"
          << html_escaped(plan_image_text(*standing)) << "</td><td>"
          << html_escaped(plan_standing_text(*standing)) << "</td></tr>\n";
    }
    out << "</table>\n";
  }
  out << "<h2>Boxes per state</h2>\n<table id=\"states\">\n<tr><th>state</th><th>boxes</th>";
  for (const auto& [option, row] : counts.by_kind) {
    out << "<th>" << html_escaped(kind_label(option)) << "</th>";
  }
  out << "</tr>\n";
  // Lists every state, while the text report hides those that do not fit the options given.
  for (std::size_t i = 0; i < kBoxStateCount; ++i) {
    out << "<tr><td>" << state_name(static_cast<BoxState>(i)) << "</td><td class=\"n\">"
        << counts.all[i] << "</td>";
    for (const auto& [option, row] : counts.by_kind) out << "<td class=\"n\">" << row[i] << "</td>";
    out << "</tr>\n";
  }
  out << "</table>\n";

  out << "<h2>Rollout curve</h2>\n";
  // write_curve reads the first and the last minute, so it may only be called when there is at
  // least one.
  if (tally.outcomes_by_minute().empty()) {
    out << "<p>No box has come back after a download yet.</p>\n";
  } else {
    write_curve(out, tally.outcomes_by_minute());
  }

  // Draws both box tables of the page; the filter gets the state alone and decides which rows
  // appear. The table and its heading are written even when no box passes.
  const auto box_table = [&](const char* id, const char* heading, auto wanted) {
    out << "<h2>" << heading << "</h2>\n<table id=\"" << id << "\">\n<tr>";
    for (const BoxColumn& column : kBoxColumns) out << "<th>" << column.heading << "</th>";
    out << "</tr>\n";
    for (const BoxStory* box : tally.box_rows()) {
      const BoxRow row{tally, *box, tally.state_of(*box)};
      if (!wanted(row.state)) continue;
      out << "<tr>";
      for (const BoxColumn& column : kBoxColumns) {
        // The sign of the width decides the alignment here as in the text table, so the numeric
        // columns are right-aligned in both.
        out << (column.width > 0 ? "<td class=\"n\">" : "<td>")
            << html_escaped(column.value(row).text) << "</td>";
      }
      out << "</tr>\n";
    }
    out << "</table>\n";
  };
  box_table("attention", "Needs attention: stalled and flash failed", needs_attention);
  box_table("boxes", "Every box", [](BoxState) { return true; });
  out << "</body>\n</html>\n";
}

std::string change_line(const LogTally& tally, const StateChange& change, bool json) {
  const BoxStory& box = *change.box;
  if (json) {
    // The object holds the new state under "state", with the earlier one added last as "from". It
    // is null for a box seen for the first time, where the text form says "new".
    ordered_json line = box_json(tally, box, change.to);
    line["from"] = change.from ? ordered_json(state_key(*change.from)) : ordered_json();
    return line.dump() + "\n";
  }
  // A box with a name of its own is told by it, since boxes behind one address share theirs.
  const std::string who = box.name.empty()
                              ? dotted_address(box.address)
                              : dotted_address(box.address) + " " + escaped_text(box.name);
  // The state names are copied into strings because a string_view need not end in a zero, which %s
  // relies on. The copies last until the whole call has returned.
  return format_text("%s %s %s %s: %s -> %s\n", optional_clock(box.last_seen).c_str(), who.c_str(),
                     (box.asked ? format_text("0x%08x", box.hardware) : std::string("?")).c_str(),
                     kind_label(box.option_number).c_str(),
                     change.from ? std::string(state_name(*change.from)).c_str() : "new",
                     std::string(state_name(change.to)).c_str());
}

}  // namespace velmorin::tools
