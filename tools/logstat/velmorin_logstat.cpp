// velmorin-logstat: a rollout told from a server's log: the downloads per box and image kind,
// and each box's state, after the fact or live.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "common/bytes.h"
#include "common/text.h"
#include "image/image.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "tools/common/files.h"
#include "tools/common/front_end.h"
#include "tools/logstat/log_follower.h"
#include "tools/logstat/logstat.h"
#include "tools/logstat/logstat_output.h"

namespace velmorin::tools {
namespace {

constexpr const char* kProgram = "velmorin-logstat";
constexpr std::string_view kStandardInput = "-";
// The report was printed, but the log says it lost lines: every count is a lower bound.
constexpr int kLowerBound = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr auto kRedrawInterval = std::chrono::seconds(1);
constexpr auto kMetricsInterval = std::chrono::seconds(5);
constexpr std::size_t kRecentEvents = 8;
constexpr std::size_t kListedBoxes = 10;

Manual logstat_manual() {
  Manual manual;
  manual.name = "velmorin-logstat - a rollout told from a velmorin server's log";
  manual.synopsis = R"(velmorin-logstat [--boxes] [--csv | --json] [--since TIME] [--stall MINUTES]
                 [--image FILE]... [--metrics FILE] [--html FILE] [FILE...]
velmorin-logstat --follow [--json] [--since TIME] [--stall MINUTES] [--image FILE]...
                 [--metrics FILE] FILE
velmorin-logstat --help | --version
)";
  manual.description =
      R"(Reads the log files of a velmorin server and tells which boxes now run the new image,
which downloaded it and never came back, which came back still on the old version and
which stalled halfway. With no FILE, or with -, it reads standard input. Several files
are read as one log in the order given, so name rotated logs oldest first.

The server writes what is read here at verbose level 1 and above (-d1): each control
request (time, the box's address, hardware code, software type, version and kind, and
the answer) and the begin and done lines of each download. Run it with -quiet so that
all of them go to its log file, as the service's example configuration does.

A box is its address with its hardware code and kind. Its state:
current          answered "none", never downloaded; with --image, split into
                 "up to date" (an image given is for it as the server judges, but
                 no newer than what it runs) and "no image for it" (none is)
offered          given a descriptor, no download begun
downloading      a download begun, not done, for less than the stall time
stalled          a download begun, no done within --stall minutes or before the
                 server started again
downloaded       a download done, and the box has not asked again since
upgraded         a download done, then a request reporting another version than
                 before the download
flash failed     a download done, then a request reporting the same version

Requests of the test kind (answered "testok") are counted apart and are no boxes.
CSV, JSON and the metrics write a kind as one word, code or language51 (option 101,
which kinds 1 and 51 share: the log names kinds by option number only).
Downloads are counted per address and kind: repeated begin and done lines (resent
requests) are one download; a download with no done before the server started again
or the log ended is incomplete. Times are the log's, to the second.

The report says so when the log lost lines (the server's "output blocked" line): its
counts are then a lower bound and the exit status is 3. Downloads of one kind from one
address that overlap (several boxes behind one address) are marked and their counts
merged. A log without request lines tells only the download states.

--follow reads FILE as it grows, from its end (or from --since), on across a rotation
(copied and emptied, or moved and replaced). On a terminal it redraws a screen every
second; elsewhere it prints one line per change of a box's state (--json: one JSON
object per line). Ctrl-C ends it with the summary.
)";
  manual.options = R"(--boxes                 one row per box instead of per address and kind
--csv                   comma-separated values, a header line first
--json                  one JSON object, for scripts
--since TIME            count from the first download line at or after TIME on the
                        server's clock: 2026-12-16, "2026-12-16 08:00" or
                        2026-12-16T08:00:30
--stall MINUTES         a download with no done for this long is stalled (10)
--image FILE            an image the server serves; tells "up to date" from "no image
                        for it" (may be given several times)
--follow                read FILE as it grows, until Ctrl-C
--metrics FILE          write the counts in the Prometheus text format to FILE,
                        replaced whole (with --follow every few seconds)
--html FILE             write one self-contained page with the counts, the rollout
                        curve and every box to FILE
--version               print the program's version and exit
)";
  manual.exit_status = R"(0   the report was printed
1   a file is missing or cannot be read, or an output cannot be written
3   the report was printed, but the log says it lost lines: the counts are a lower bound
)";
  manual.examples = R"(velmorin-logstat --since 2026-12-16 /var/log/velmorin/8000.log
velmorin-logstat --boxes --csv 8000.log.1 8000.log > boxes.csv
velmorin-logstat --follow --metrics /var/lib/node_exporter/velmorin.prom 8000.log
velmorin-logstat --html rollout.html --image new.zup 8000.log
)";
  return manual;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

int no_close(std::FILE*) { return 0; }

// Opens every input before any is read, so that a wrong name fails before a report is printed.
// Nothing, with the reason in `error`, when one cannot be opened.
std::optional<std::vector<File>> open_inputs(const std::vector<std::string>& paths,
                                             std::string& error) {
  std::vector<File> files;
  for (const std::string& path : paths) {
    if (path == kStandardInput) {
      files.emplace_back(stdin, no_close);
      continue;
    }
    std::error_code directory_error;
    if (std::filesystem::is_directory(path, directory_error)) {
      error = "cannot read '" + path + "': it is a directory";
      return std::nullopt;
    }
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
      error = "cannot read '" + path + "': " + std::strerror(errno);
      return std::nullopt;
    }
    files.push_back(std::move(file));
  }
  return files;
}

// The images as a server started on them without -any or -any2 holds them, from their headers.
std::optional<UpgradeTable> read_images(const std::vector<std::string>& paths,
                                        std::string& error) {
  UpgradeTable images;
  for (const std::string& path : paths) {
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    std::array<uint8_t, kImageHeaderBytes> header{};
    if (!file || std::fread(header.data(), 1, header.size(), file.get()) != header.size()) {
      error = "cannot read the image header of '" + path + "': " +
              (file ? std::string("the file is shorter than a header") : std::strerror(errno));
      return std::nullopt;
    }
    const ImageHeader decoded = decode_image_header(header);
    images.register_image(decoded.kind, decoded.target_name, decoded.hardware,
                          decoded.software_type, decoded.version, "");
  }
  return images;
}

struct Options {
  std::vector<std::string> paths;
  bool boxes = false;
  bool csv = false;
  bool json = false;
  bool follow = false;
  std::string metrics_path;
  std::string html_path;
};

void write_report(std::ostream& out, const LogTally& tally, const Options& options) {
  if (options.json) {
    write_json(out, tally, options.boxes);
  } else if (options.csv) {
    options.boxes ? write_boxes_csv(out, tally) : write_downloads_csv(out, tally);
  } else {
    options.boxes ? write_box_table(out, tally) : write_summary(out, tally);
  }
  out.flush();
}

// The files beside the report; the reason when one cannot be written.
std::optional<std::string> write_files(const LogTally& tally, const Options& options,
                                       std::optional<int64_t> now) {
  if (!options.metrics_path.empty()) {
    const auto failure = write_output_file(
        options.metrics_path, [&](std::ostream& out) { write_metrics(out, tally, now); });
    if (failure) return failure;
  }
  if (!options.html_path.empty()) {
    return write_output_file(options.html_path,
                             [&](std::ostream& out) { write_html(out, tally); });
  }
  return std::nullopt;
}

// Seconds of the local clock on the log's scale (the server stamps its lines with local time).
std::optional<int64_t> local_now() {
  std::tm now{};
  if (!platform::local_time(now)) return std::nullopt;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &now);
  return parse_since(text);
}

// One screen of the live view.
std::string live_screen(const LogTally& tally, const std::deque<std::string>& recent,
                        const std::string& path, std::optional<int64_t> now) {
  const StateCounts counts = count_states(tally, now);
  const int columns = std::max(40, platform::terminal_columns(stdout));
  std::string screen = "\x1b[H\x1b[J";
  screen += format_text("velmorin-logstat --follow %s   %s\n\n", path.c_str(),
                        now ? clock_text(*now).c_str() : "");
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
  screen += "\nrecent:\n";
  for (const std::string& line : recent) screen += "  " + line.substr(0, static_cast<std::size_t>(columns - 3));
  screen += "\nstalled and flash failed:\n";
  std::size_t listed = 0;
  tally.each_box([&](const BoxStory* box) {
    const BoxState state = tally.state_of(*box, now);
    if ((state != BoxState::stalled && state != BoxState::flash_failed) || listed >= kListedBoxes) {
      return;
    }
    ++listed;
    screen += format_text("  %-15s %-12s %s\n", dotted_address(box->address).c_str(),
                          kind_label(box->option_number).c_str(),
                          std::string(state_name(state)).c_str());
  });
  return screen;
}

int follow(const ToolCommandLine& command_line, LogTally& tally, const Options& options) {
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> summary_printed = finished->get_future().share();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  platform::on_termination_request([stop, summary_printed] {
    stop->store(true);
    summary_printed.wait_for(std::chrono::seconds(10));
  });
  tally.watch_changes();
  LogFollower follower(options.paths.front(), tally.options().since.has_value());
  // The screen is redrawn in place with escape sequences; a console that cannot act on them gets
  // the lines a pipe gets instead of the sequences as text.
  const bool screen = platform::is_terminal(stdout) && platform::enable_terminal_escapes(stdout);
  std::deque<std::string> recent;
  auto last_redraw = std::chrono::steady_clock::time_point{};
  auto last_metrics = std::chrono::steady_clock::time_point{};
  std::string error;
  int status = kSuccess;
  while (!stop->load()) {
    if (!follower.poll([&tally](std::string_view line) { tally.add_line(line); }, error)) {
      status = command_line.fail(error);
      break;
    }
    const std::optional<int64_t> now = local_now();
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
      std::fputs(live_screen(tally, recent, options.paths.front(), now).c_str(), stdout);
      last_redraw = moment;
    }
    std::fflush(stdout);
    if (!options.metrics_path.empty() && moment - last_metrics >= kMetricsInterval) {
      Options metrics_only;
      metrics_only.metrics_path = options.metrics_path;
      if (const auto failure = write_files(tally, metrics_only, now)) {
        status = command_line.fail(*failure);
        break;
      }
      last_metrics = moment;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  tally.finish();
  if (screen) std::fputs("\n", stdout);
  write_report(std::cout, tally, options);
  if (const auto failure = write_files(tally, options, local_now())) {
    status = command_line.fail(*failure);
  }
  finished->set_value();
  return status;
}

int run(int argc, char** argv) {
  ToolCommandLine command_line(kProgram, logstat_manual());
  CLI::App& app = command_line.app();
  Options options;
  std::string since_text;
  std::string stall_text = "10";
  std::vector<std::string> image_paths;
  app.add_option("FILE", options.paths, "log files; - is standard input");
  app.add_flag("--boxes", options.boxes, "one row per box");
  CLI::Option* csv = app.add_flag("--csv", options.csv, "print CSV");
  app.add_flag("--json", options.json, "print JSON")->excludes(csv);
  app.add_option("--since", since_text, "count from this time on");
  app.add_option("--stall", stall_text, "minutes without a done");
  // One file per --image, so that the logs after it stay logs.
  app.add_option("--image", image_paths, "an image the server serves")->allow_extra_args(false);
  CLI::Option* follow_flag = app.add_flag("--follow", options.follow, "follow the log");
  app.add_option("--metrics", options.metrics_path, "metrics file");
  app.add_option("--html", options.html_path, "page to write")->excludes(follow_flag);
  csv->excludes(follow_flag);
  command_line.add_program_version();
  if (const std::optional<int> status = command_line.parse(argc, argv)) return *status;

  TallyOptions tally_options;
  if (!since_text.empty()) {
    tally_options.since = parse_since(since_text);
    if (!tally_options.since) {
      return command_line.reject(
          "--since needs a time such as 2026-12-16, 2026-12-16 08:00 or 2026-12-16 08:00:30");
    }
  }
  const auto stall_minutes = parse_unsigned(stall_text, 1000000);
  if (!stall_minutes || *stall_minutes == 0) {
    return command_line.reject("--stall needs a whole number of minutes, at least 1");
  }
  tally_options.stall_seconds = static_cast<int64_t>(*stall_minutes) * 60;
  std::string error;
  if (!image_paths.empty()) {
    tally_options.images = read_images(image_paths, error);
    if (!tally_options.images) return command_line.fail(error);
  }
  if (options.follow && (options.paths.size() != 1 || options.paths.front() == kStandardInput)) {
    return command_line.reject("--follow reads one log file, named");
  }
  LogTally tally(tally_options);
  if (options.follow) return follow(command_line, tally, options);

  if (options.paths.empty()) options.paths.emplace_back(kStandardInput);
  auto files = open_inputs(options.paths, error);
  if (!files) return command_line.fail(error);
  for (std::size_t i = 0; i < options.paths.size(); ++i) {
    if (!read_log((*files)[i].get(), tally)) {
      return command_line.fail("cannot read '" + options.paths[i] + "': " + std::strerror(errno));
    }
  }
  tally.finish();
  write_report(std::cout, tally, options);
  if (const auto failure = write_files(tally, options, std::nullopt)) {
    return command_line.fail(*failure);
  }
  const LineCounts& lines = tally.lines();
  if (lines.begin + lines.done + lines.requests == 0) {
    std::cerr << kProgram
              << ": no request or download lines found; the server logs them at -d1 and above, "
                 "and with -quiet into its log file\n";
  }
  return lines.dropped > 0 ? kLowerBound : kSuccess;
}

}  // namespace
}  // namespace velmorin::tools

int main(int argc, char** argv) {
  return velmorin::tools::run_guarded(velmorin::tools::kProgram,
                                      [&] { return velmorin::tools::run(argc, argv); });
}
