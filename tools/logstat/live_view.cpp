#include "tools/logstat/live_view.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include "common/bytes.h"
#include "common/text.h"
#include "image/image.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "tools/logstat/log_follower.h"
#include "tools/logstat/logstat_output.h"

namespace velmorin::tools {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr auto kRedrawInterval = std::chrono::seconds(1);
constexpr auto kMetricsInterval = std::chrono::seconds(5);
constexpr std::size_t kRecentEvents = 8;
constexpr std::size_t kListedBoxes = 10;

// Seconds of the local clock on the log's scale (the server stamps its lines with local time).
std::optional<int64_t> local_now() {
  std::tm now{};
  if (!platform::local_time(now)) return std::nullopt;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &now);
  return parse_since(text);
}

}  // namespace

std::string newest_line_text(std::optional<int64_t> latest, std::optional<int64_t> now) {
  if (!latest) return "no line read yet";
  if (!now) return "newest line " + clock_text(*latest);
  // A log written on a clock ahead of this one is shown as just now rather than in the future.
  return "newest line " + duration_text(std::max<int64_t>(*now - *latest, 0)) + " ago";
}

std::string live_screen(const LogTally& tally, const std::deque<std::string>& recent,
                        const std::string& path, std::optional<int64_t> now, int columns) {
  const StateCounts counts = count_states(tally, now);
  columns = std::max(40, columns);
  std::string screen = "\x1b[H\x1b[J";
  screen += format_text("velmorin-logstat --follow %s   %s   %s\n\n", path.c_str(),
                        now ? clock_text(*now).c_str() : "",
                        newest_line_text(tally.last_line_time(), now).c_str());
  const int bar_width = std::min(50, columns - 30);
  const int filled =
      counts.offered == 0 ? 0 : static_cast<int>(counts.upgraded * bar_width / counts.offered);
  screen += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(bar_width - filled), '-') + "]  ";
  screen += format_text("%lld of %lld upgraded\n\n", static_cast<long long>(counts.upgraded),
                        static_cast<long long>(counts.offered));
  for (std::size_t i = 0; i < kBoxStateCount; ++i) {
    if (counts.all[i] == 0) continue;
    screen += format_text("%-16s %lld\n", std::string(state_name(static_cast<BoxState>(i))).c_str(),
                          static_cast<long long>(counts.all[i]));
  }
  // One line per image of the server's plan, so that a halt shows on the screen.
  if (const auto plans = tally.plan_rows(); !plans.empty()) {
    screen += "\n";
    for (const PlanStanding* standing : plans) {
      screen += plan_line(tally, *standing).substr(0, static_cast<std::size_t>(columns - 1)) + "\n";
    }
  }
  screen += "\nrecent:\n";
  for (const std::string& line : recent)
    screen += "  " + line.substr(0, static_cast<std::size_t>(columns - 3));
  screen += "\nneeds attention (stalled, flash failed):\n";
  std::size_t listed = 0;
  tally.each_box([&](const BoxStory* box) {
    const BoxState state = tally.state_of(*box, now);
    if (!needs_attention(state) || listed >= kListedBoxes) return;
    ++listed;
    screen +=
        format_text("  %-15s %-12s %s\n", dotted_address(box->address).c_str(),
                    kind_label(box->option_number).c_str(), std::string(state_name(state)).c_str());
  });
  return screen;
}

int follow_log(const ToolCommandLine& command_line, LogTally& tally,
               const LogstatOptions& options) {
  // Ctrl-C only asks the loop to stop: the loop looks at least every poll interval, and the
  // summary and the exit status are then the same as for a log read whole.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  platform::on_stop_request([stop] { stop->store(true); });
  tally.watch_changes();
  // The server is named by --server, or else by its log's stem, as when its log is read whole.
  const bool named = !options.servers.empty();
  const std::string& path = named ? options.servers.front().paths.front() : options.paths.front();
  const uint16_t server = tally.add_server(named ? options.servers.front().name : log_stem(path));
  LogFollower follower(path, [&command_line](const std::string& notice) {
    std::cerr << command_line.program() << ": " << notice << "\n";
  });
  // The screen is redrawn in place with escape sequences; a console that cannot act on them gets
  // the lines a pipe gets instead of the sequences as text.
  const bool screen = platform::is_terminal(stdout) && platform::enable_terminal_escapes(stdout);
  std::deque<std::string> recent;
  auto last_redraw = std::chrono::steady_clock::time_point{};
  auto last_metrics = std::chrono::steady_clock::time_point{};
  std::string error;
  while (!stop->load()) {
    const LogFollower::Progress progress =
        follower.poll([&](std::string_view line) { tally.add_line(line, server); }, error);
    if (progress == LogFollower::Progress::failed) return command_line.fail(error);
    const std::optional<int64_t> now = local_now();
    // A follower watches a live server: a download is stalled by the wall clock.
    tally.judge_stalls_at(now);
    for (const StateChange& change : tally.take_changes(now)) {
      const std::string line = change_line(tally, change, options.json && !screen);
      if (screen) {
        recent.push_back(change_line(tally, change, false));
        if (recent.size() > kRecentEvents) recent.pop_front();
      } else {
        std::fputs(line.c_str(), stdout);
      }
    }
    const auto moment = std::chrono::steady_clock::now();
    if (screen && moment - last_redraw >= kRedrawInterval) {
      std::fputs(live_screen(tally, recent, path, now, platform::terminal_columns(stdout)).c_str(),
                 stdout);
      last_redraw = moment;
    }
    std::fflush(stdout);
    if (!options.metrics_path.empty() && moment - last_metrics >= kMetricsInterval) {
      LogstatOptions metrics_only;
      metrics_only.metrics_path = options.metrics_path;
      if (const auto failure = write_files(tally, metrics_only, now)) {
        return command_line.fail(*failure);
      }
      last_metrics = moment;
    }
    if (progress == LogFollower::Progress::caught_up) std::this_thread::sleep_for(kPollInterval);
  }
  tally.judge_stalls_at(local_now());
  tally.finish();
  if (screen) std::fputs("\n", stdout);
  // On a pipe the summary is one more object of the stream of one JSON object per line.
  write_report(std::cout, tally, options, !screen);
  if (const auto failure = write_files(tally, options, local_now())) {
    return command_line.fail(*failure);
  }
  return report_status(tally);
}

}  // namespace velmorin::tools
