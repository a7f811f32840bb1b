// velmorin-logstat: counts the downloads a server's log records, per box and image kind.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "tools/common/front_end.h"
#include "tools/logstat/logstat.h"
#include "velmorin_version.h"

namespace velmorin::tools {
namespace {

constexpr std::string_view kStandardInput = "-";

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

int no_close(std::FILE*) { return 0; }

// Opens every input before any is read, so that a wrong name fails before a report is printed.
std::optional<std::vector<File>> open_inputs(const std::vector<std::string>& paths) {
  std::vector<File> files;
  for (const std::string& path : paths) {
    if (path == kStandardInput) {
      files.emplace_back(stdin, no_close);
      continue;
    }
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      std::cerr << "velmorin-logstat: cannot read '" << path << "': it is a directory\n";
      return std::nullopt;
    }
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
      std::cerr << "velmorin-logstat: cannot read '" << path << "': " << std::strerror(errno)
                << "\n";
      return std::nullopt;
    }
    files.push_back(std::move(file));
  }
  return files;
}

int run(int argc, char** argv) {
  CLI::App app{"count the downloads a velmorin log records", "velmorin-logstat"};
  // A log path such as /var/log/velmorin/8000.log is a path, never a Windows-style "/option".
  app.allow_windows_style_options(false);
  std::vector<std::string> paths;
  bool csv = false;
  bool json = false;
  std::string since_text;
  app.add_option("FILE", paths, "log files or console captures; - is standard input");
  CLI::Option* csv_flag = app.add_flag("--csv", csv, "print CSV");
  app.add_flag("--json", json, "print JSON")->excludes(csv_flag);
  app.add_option("--since", since_text, "count from this time on, e.g. 2026-12-16 or '2026-12-16 08:00'");
  app.set_version_flag("--version", std::string("velmorin-logstat ") + std::string(kPackageVersion));
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    return app.exit(success);
  } catch (const CLI::ParseError& error) {
    std::cerr << "velmorin-logstat: " << error.what() << "\nTry 'velmorin-logstat --help'.\n";
    return kBadCommandLine;
  }
  std::optional<int64_t> since;
  if (!since_text.empty()) {
    since = parse_since(since_text);
    if (!since) {
      std::cerr << "velmorin-logstat: --since needs a time such as 2026-12-16, 2026-12-16 08:00 "
                   "or 2026-12-16 08:00:30\n";
      return kBadCommandLine;
    }
  }
  if (paths.empty()) paths.emplace_back(kStandardInput);
  auto files = open_inputs(paths);
  if (!files) return kFailure;

  DownloadTally tally(since);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!read_log((*files)[i].get(), tally)) {
      std::cerr << "velmorin-logstat: cannot read '" << paths[i] << "': " << std::strerror(errno)
                << "\n";
      return kFailure;
    }
  }
  const LogReport report = tally.finish();
  std::cout << (json ? report_json(report) : csv ? report_csv(report) : report_table(report));
  if (report.lines.begin + report.lines.done == 0) {
    std::cerr << "velmorin-logstat: no download lines found; the server logs them at -d1 and "
                 "above, and with -quiet into its log file\n";
  }
  return kSuccess;
}

}  // namespace
}  // namespace velmorin::tools

int main(int argc, char** argv) { return velmorin::tools::run(argc, argv); }
