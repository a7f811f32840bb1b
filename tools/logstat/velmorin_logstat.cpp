// velmorin-logstat: a rollout told from a server's log: the downloads per box and image kind,
// and each box's state, after the fact or live. The command line and the manual; the work is in
// the tools/logstat library.
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "tools/common/arguments.h"
#include "tools/common/front_end.h"
#include "tools/logstat/log_line.h"
#include "tools/logstat/logstat.h"
#include "tools/logstat/logstat_tool.h"

namespace velmorin::tools {
namespace {

// Used both for the command line's parser and by main for run_guarded, so the two give the same
// name.
constexpr const char* kProgram = "velmorin-logstat";

// Only text: nothing here is derived from the options that run declares. An option, default or
// limit changed there has to be changed in these strings by hand, and the other way round.
Manual logstat_manual() {
  Manual manual;
  manual.name = "velmorin-logstat - a rollout told from a velmorin server's log";
  // Two forms because --follow excludes --csv and --html in run; the second also shows that
  // following takes exactly one file, which follows_one_file checks.
  manual.synopsis = R"(velmorin-logstat [--boxes] [--csv | --json] [--since TIME] [--stall MINUTES]
                 [--late-copy-window SECONDS] [--image FILE]...
                 [--server NAME=FILE[,FILE...]]... [--metrics FILE] [--html FILE] [FILE...]
velmorin-logstat --follow [--json] [--since TIME] [--stall MINUTES] [--image FILE]...
                 [--metrics FILE] FILE | --server NAME=FILE
velmorin-logstat --help | --version
)";
  manual.description =
      R"(Reads the log files of a velmorin server and tells which boxes now run the new image,
which downloaded it and never came back, which came back still on the old version and
which stalled halfway. With no FILE, or with -, it reads standard input.

Files whose names share a stem (the name without its directory, rotation number and
.log: 8000.log and 8000.log.1 are server 8000) are one server's log, read oldest piece
first; files of different stems are different servers, and --server names one
explicitly. Several servers' lines are merged by time, and each box has one story
across them; a server's start-up stalls only its own open downloads.

The server writes what is read here at verbose level 1 and above (-d1): each control
request (time, the box's address, hardware code, software type, version and kind, and
the answer) and the begin and done lines of each download. Run it with -quiet so that
all of them go to its log file, as the service's example configuration does.

A box is its own name (the first token of its text; not empty and not the wildcard
name 00000000) or, without one, its address, with its hardware code and kind. Its
state:
current          answered "none", never downloaded; with --image, split into
                 "up to date" (an image given is for it as the server judges, but
                 no newer than what it runs) and "no image for it" (none is)
offered          given a descriptor, no download begun
downloading      a download begun, not done, for less than the stall time
stalled          a download begun, no done within --stall minutes or before its
                 server started again (judged on the log's last time; live, on
                 the wall clock: the report says which)
downloaded       a download done, and the box has not asked again since
upgraded         a download done, then a request reporting another version than
                 before the download
flash failed     a download done, then a request reporting the same version

Requests of the test kind (answered "testok") are counted apart and are no boxes.
CSV, JSON and the metrics write a kind as one word, code or language51 (option 101,
which kinds 1 and 51 share: the log names kinds by option number only).
Downloads are counted per server, address and kind. A begin starts a download only
for a box given a descriptor since its last download line (the last one given one);
other begin lines, and done lines with none open, are repeats. A request that repeats
the box's last within --late-copy-window seconds, or reports the version from before
the download within that window after its done, is a late copy and changes nothing.
A download with no done before its server started again or the log ended is
incomplete. Times are the log's, to the second: "<1s" means the begin and the done
line carry the same second.

The report says so when the log lost lines (the server's "output blocked" line): its
counts are then a lower bound and the exit status is 3. An address with several boxes
behind it is marked shared; boxes whose downloads cannot be told apart there (boxes
without names of their own, or downloads at once) are marked merged, and the share
upgraded says how many are. A log without request lines tells only the download
states.

--follow reads FILE.1 (the file FILE was rotated into) when there is one and FILE
whole, then FILE as it grows, on across its rotations (moved and replaced, copied
and emptied, several between two looks), told by what it read. Only a regular file
is followed: a FIFO or a device in its place is said once and waited out. On a
terminal it redraws a screen every second; elsewhere it prints one line per change
of a box's state (--json: one JSON object per line, the report at the end too).
Ctrl-C ends it within a second with the report and the status of a whole read; a
second Ctrl-C ends it at once.
)";
  // The defaults in brackets, 10 minutes and 2 seconds, repeat the starting values of stall_text
  // and late_copy_text in run.
  manual.options = R"(--boxes                 one row per box instead of per address and kind
--csv                   comma-separated values, a header line first
--json                  one JSON object, for scripts (with the time of the last line
                        read, last_line_time, and the clock stalls were judged on,
                        stall_clock)
--since TIME            count from the first request or download line at or after
                        TIME on the server's clock: 2026-12-16, "2026-12-16 08:00"
                        or 2026-12-16T08:00:30
--stall MINUTES         a download with no done for this long is stalled (10)
--late-copy-window SECONDS
                        how late a copy of a box's request may come (2); shorter
                        than any box takes to flash and restart
--server NAME=FILE[,FILE...]
                        one server's log, its pieces oldest first (may be given
                        several times)
--image FILE            an image the server serves; tells "up to date" from "no image
                        for it" (may be given several times)
--follow                read FILE whole, then as it grows, until Ctrl-C
--metrics FILE          write the counts in the Prometheus text format to FILE,
                        replaced whole (with --follow every few seconds); every
                        series is labelled with its server (see the manual page)
--html FILE             write one self-contained page with the counts, the rollout
                        curve and every box to FILE
--version               print the program's version and exit
)";
  // Status 3 is kLowerBound, which report_status returns when the tally counted dropped lines. It
  // still comes with a full report, so a script should not treat it like status 1.
  manual.exit_status = R"(0   the report was printed (also when Ctrl-C ended --follow)
1   a file is missing or cannot be read, or an output cannot be written
3   the report was printed, but the log says it lost lines: the counts are a lower bound
)";
  // The second example shows the grouping by stem: 8000.log.1 and 8000.log are two pieces of one
  // server, 8001.log is another server.
  manual.examples = R"(velmorin-logstat --since 2026-12-16 /var/log/velmorin/8000.log
velmorin-logstat --boxes --csv 8000.log.1 8000.log 8001.log > boxes.csv
velmorin-logstat --follow --metrics /var/lib/prometheus/node-exporter/velmorin-8000.prom 8000.log
velmorin-logstat --html rollout.html --image new.zup 8000.log
)";
  return manual;
}

// Works from cheap to costly: parse the line, check each value, read the image headers, and only
// then build the tally and open logs. Mistakes in the command line go through reject, files that
// cannot be read through fail.
int run(int argc, char** argv) {
  ToolCommandLine command_line(kProgram, logstat_manual());
  CLI::App& app = command_line.app();
  LogstatOptions options;
  std::string since_text;
  // The numbers are kept as text so that parse_unsigned checks them below and a bad one gets this
  // tool's own message. The defaults take the same path as a value given by the user.
  std::string stall_text = "10";
  std::string late_copy_text = "2";
  std::vector<std::string> image_paths;
  std::vector<std::string> server_texts;
  app.add_option("FILE", options.paths, "log files; - is standard input");
  app.add_flag("--boxes", options.boxes, "one row per box");
  // The option is kept because two exclusions need it: --json on the next line, and --follow,
  // which is declared only further down.
  CLI::Option* csv = app.add_flag("--csv", options.csv, "print CSV");
  app.add_flag("--json", options.json, "print JSON")->excludes(csv);
  app.add_option("--since", since_text, "count from this time on");
  app.add_option("--stall", stall_text, "minutes without a done");
  app.add_option("--late-copy-window", late_copy_text, "seconds a late request copy may lag");
  // Without allow_extra_args(false) a repeatable option takes the words after it as well: in
  // "--server A=a.log b.log" the log b.log would be read as a second NAME=FILE and refused.
  app.add_option("--server", server_texts, "NAME=FILE[,FILE...]: one server's log")
      ->allow_extra_args(false);
  // One file per --image, so that the logs after it stay logs.
  app.add_option("--image", image_paths, "an image the server serves")->allow_extra_args(false);
  CLI::Option* follow_flag = app.add_flag("--follow", options.follow, "follow the log");
  app.add_option("--metrics", options.metrics_path, "metrics file");
  // A page or CSV cannot be combined with following, while --metrics can, as its file is replaced
  // again and again during a live run.
  app.add_option("--html", options.html_path, "page to write")->excludes(follow_flag);
  csv->excludes(follow_flag);
  command_line.add_program_version();
  // A status means the run is over already, for example after --help or a line that does not
  // parse; an empty result means go on.
  if (const std::optional<int> status = command_line.parse(argc, argv)) return *status;

  TallyOptions tally_options;
  // Without --since the field stays unset and counting starts at the first line. A text that
  // parse_since cannot read is refused rather than ignored, as the counts would otherwise cover
  // more than was asked for.
  if (!since_text.empty()) {
    tally_options.since = parse_since(since_text);
    if (!tally_options.since) {
      return command_line.reject(
          "--since needs a time such as 2026-12-16, 2026-12-16 08:00 or 2026-12-16 08:00:30");
    }
  }
  const auto stall_minutes = parse_unsigned(stall_text, 1000000);
  // Zero is refused because a download would then count as stalled as soon as it began.
  if (!stall_minutes || *stall_minutes == 0) {
    return command_line.reject("--stall needs a whole number of minutes, at least 1");
  }
  // Minutes become seconds, the unit of the log's times: the default 10 gives 600. The limit of
  // 1000000 minutes gives 60000000 seconds, and the cast before the multiplication keeps it in 64
  // bits.
  tally_options.stall_seconds = static_cast<int64_t>(*stall_minutes) * 60;
  const auto late_copy_seconds = parse_unsigned(late_copy_text, 3600);
  // Unlike the stall time, 0 is accepted here, so only a missing value is tested. The limit is one
  // hour, since a window as long as a box's flash and restart would take its first real request
  // for a late copy.
  if (!late_copy_seconds) {
    return command_line.reject("--late-copy-window needs a whole number of seconds, 0 to 3600");
  }
  tally_options.late_copy_seconds = static_cast<int64_t>(*late_copy_seconds);
  // Done before the --follow check below, which counts the parsed servers and looks at their
  // paths.
  for (const std::string& text : server_texts) {
    auto server = parse_server_option(text);
    if (!server) return command_line.reject("--server needs NAME=FILE[,FILE...]");
    options.servers.push_back(std::move(*server));
  }
  std::string error;
  // With no --image the table stays unset instead of empty. The difference matters: only a given
  // table lets the report split "current" into "up to date" and "no image for it".
  if (!image_paths.empty()) {
    tally_options.images = read_images(image_paths, error);
    if (!tally_options.images) return command_line.fail(error);
  }
  // The parser cannot express this rule, because the one file may come as a FILE or inside a
  // --server, and standard input does not count.
  if (options.follow && !follows_one_file(options)) {
    return command_line.reject("--follow reads one log file, named");
  }
  // Built last, because it takes the options as they stand here; the since time, both windows and
  // the images must be set by now.
  LogTally tally(tally_options);
  return run_logstat_tool(command_line, tally, std::move(options));
}

}  // namespace
}  // namespace velmorin::tools

// All the work happens inside the callable given to run_guarded, whose result is the exit status
// of the process. The lambda captures argc and argv by reference, which is fine as both live until
// main returns.
int main(int argc, char** argv) {
  return velmorin::tools::run_guarded(velmorin::tools::kProgram,
                                      [&] { return velmorin::tools::run(argc, argv); });
}
