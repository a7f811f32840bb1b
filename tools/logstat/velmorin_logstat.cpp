// velmorin-logstat: counts the downloads a server's log records, per box and image kind.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "tools/common/front_end.h"
#include "tools/logstat/logstat.h"

namespace velmorin::tools {
namespace {

constexpr const char* kProgram = "velmorin-logstat";
constexpr std::string_view kStandardInput = "-";

Manual logstat_manual() {
  Manual manual;
  manual.name = "velmorin-logstat - count the downloads a velmorin server's log records";
  manual.synopsis = R"(velmorin-logstat [--csv | --json] [--since TIME] [FILE...]
velmorin-logstat --help | --version
)";
  manual.description =
      R"(Reads the log files of a velmorin server, or captures of its console, and reports for
each box address and image kind how many downloads were begun, how many completed and
how many were left incomplete, how long each completed download took, and the totals.
With no FILE, or with -, it reads standard input. Several files are read as one log in
the order given, so name rotated logs oldest first.

The server writes the lines counted here at verbose level 1 and above (-d1): a begin
line when it answers a request for block 0 of an image and a done line when it answers
a request for the last block. Run it with -quiet so that they go to its log file.
)";
  manual.options = R"(--csv                   print one line of comma-separated values per box and kind
--json                  print one JSON object, for scripts
--since TIME            count from the first download line at or after TIME on the
                        server's clock: 2026-12-16, "2026-12-16 08:00" or
                        2026-12-16T08:00:30
--version               print the program's version and exit
)";
  manual.exit_status = R"(0   the report was printed
1   a file is missing or cannot be read; nothing is printed but the error
)";
  manual.examples = R"(velmorin-logstat --since 2026-12-16 /var/log/velmorin/8000.log
velmorin-logstat --csv 8000.log.1 8000.log > downloads.csv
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

int run(int argc, char** argv) {
  ToolCommandLine command_line(kProgram, logstat_manual());
  CLI::App& app = command_line.app();
  std::vector<std::string> paths;
  bool csv = false;
  bool json = false;
  std::string since_text;
  app.add_option("FILE", paths, "log files or console captures; - is standard input");
  CLI::Option* csv_flag = app.add_flag("--csv", csv, "print CSV");
  app.add_flag("--json", json, "print JSON")->excludes(csv_flag);
  app.add_option("--since", since_text, "count from this time on");
  command_line.add_program_version();
  if (const std::optional<int> status = command_line.parse(argc, argv)) return *status;

  std::optional<int64_t> since;
  if (!since_text.empty()) {
    since = parse_since(since_text);
    if (!since) {
      return command_line.reject(
          "--since needs a time such as 2026-12-16, 2026-12-16 08:00 or 2026-12-16 08:00:30");
    }
  }
  if (paths.empty()) paths.emplace_back(kStandardInput);
  std::string error;
  auto files = open_inputs(paths, error);
  if (!files) return command_line.fail(error);

  DownloadTally tally(since);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!read_log((*files)[i].get(), tally)) {
      return command_line.fail("cannot read '" + paths[i] + "': " + std::strerror(errno));
    }
  }
  const LogReport report = tally.finish();
  std::cout << (json ? report_json(report) : csv ? report_csv(report) : report_table(report));
  if (report.lines.begin + report.lines.done == 0) {
    std::cerr << kProgram
              << ": no download lines found; the server logs them at -d1 and above, and with "
                 "-quiet into its log file\n";
  }
  return kSuccess;
}

}  // namespace
}  // namespace velmorin::tools

int main(int argc, char** argv) {
  return velmorin::tools::run_guarded(velmorin::tools::kProgram,
                                      [&] { return velmorin::tools::run(argc, argv); });
}
