/*
 * Turns a parsed command line into an exit status. Follow mode goes straight to follow_log;
 * otherwise the named and grouped servers become one list, their files are opened together, and
 * read_logs fills one LogTally from them. The tally is finished before the report is printed, and
 * the metrics and page files come after it. Helpers hand failures back as text or an empty
 * optional, and run_logstat_tool passes them to command_line.fail.
 */
#include "tools/logstat/logstat_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>

#include "common/calendar.h"
#include "image/image.h"
#include "tools/common/files.h"
#include "tools/logstat/live_view.h"
#include "tools/logstat/logstat_output.h"

namespace velmorin::tools {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The deleter of a File that holds stdin: dropping it leaves the process's own stream open, where
// fclose would close it.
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
    // With an error_code, a missing path does not throw: is_directory says false and the fopen
    // below gives the reason. Directories are refused here because fopen can succeed on one and
    // fail only at the first read.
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

}  // namespace

bool follows_one_file(const LogstatOptions& options) {
  const std::vector<std::string>& paths =
      options.servers.size() == 1 ? options.servers.front().paths : options.paths;
  // Entries are counted, not files: a FILE beside a --server makes 2 and fails, and --server
  // A=x.log,y.log makes 1 but fails on its two paths.
  const std::size_t given = options.paths.size() + options.servers.size();
  return given == 1 && paths.size() == 1 && paths.front() != kStandardInput;
}

std::optional<UpgradeTable> read_images(const std::vector<std::string>& paths, std::string& error) {
  UpgradeTable images;
  for (const std::string& path : paths) {
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    std::array<uint8_t, kImageHeaderBytes> header{};
    // Only the header is read, so an image's size does not matter. The test of file comes first
    // because fread must not get a null stream.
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

void write_report(std::ostream& out, const LogTally& tally, const LogstatOptions& options,
                  bool one_line) {
  // JSON wins over CSV if both are set. For JSON, boxes adds a member to the same object; for the
  // other forms it picks a different report.
  if (options.json) {
    write_json(out, tally, options.boxes, one_line);
  } else if (options.csv) {
    options.boxes ? write_boxes_csv(out, tally) : write_downloads_csv(out, tally);
  } else {
    options.boxes ? write_box_table(out, tally) : write_summary(out, tally);
  }
  out.flush();
}

MetricsTimes machine_metrics_times(std::optional<int64_t> now) {
  MetricsTimes times;
  times.now = now;
  times.written = static_cast<int64_t>(std::time(nullptr));
  times.unix_time_of = [](int64_t log_time) -> std::optional<int64_t> {
    std::tm local = calendar_time(log_time);
    local.tm_isdst = -1;  // whichever the zone's rules give for that date
    const std::time_t unix_time = std::mktime(&local);
    // mktime returns -1 for a time it cannot represent, so the last second before 1970 counts as
    // unknown too.
    if (unix_time == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(unix_time);
  };
  return times;
}

std::optional<std::string> write_files(const LogTally& tally, const LogstatOptions& options,
                                       std::optional<int64_t> now) {
  // An empty result means success. A failure on the metrics file returns at once and leaves the
  // page unwritten.
  if (!options.metrics_path.empty()) {
    const auto failure = write_output_file(options.metrics_path, [&](std::ostream& out) {
      write_metrics(out, tally, machine_metrics_times(now));
    });
    if (failure) return failure;
  }
  if (!options.html_path.empty()) {
    return write_output_file(options.html_path, [&](std::ostream& out) { write_html(out, tally); });
  }
  return std::nullopt;
}

std::optional<ServerLogs> parse_server_option(std::string_view text) {
  const std::size_t equals = text.find('=');
  // The first = splits, so A=x=1.log is server A with the file x=1.log.
  if (equals == 0 || equals == std::string_view::npos || equals + 1 == text.size()) {
    return std::nullopt;
  }
  ServerLogs server{std::string(text.substr(0, equals)), {}};
  std::string_view files = text.substr(equals + 1);
  for (;;) {
    const std::size_t comma = files.find(',');
    const std::string_view file = files.substr(0, comma);
    // Catches empty names anywhere in the list: for "x," the first round takes x, the second finds
    // nothing left and the whole option is refused.
    if (file.empty()) return std::nullopt;
    server.paths.emplace_back(file);
    if (comma == std::string_view::npos) break;
    files.remove_prefix(comma + 1);
  }
  return server;
}

int run_logstat_tool(const ToolCommandLine& command_line, LogTally& tally, LogstatOptions options) {
  if (options.follow) return follow_log(command_line, tally, options);
  std::string error;
  if (options.paths.empty() && options.servers.empty()) {
    options.paths.emplace_back(kStandardInput);
  }
  std::vector<ServerLogs> servers = options.servers;
  for (ServerLogs& server : group_logs_by_server(options.paths)) {
    servers.push_back(std::move(server));
  }
  // Flattened in the order the loop below walks the servers, since next_file pairs each path with
  // its open file by position alone.
  std::vector<std::string> all_paths;
  for (const ServerLogs& server : servers) {
    all_paths.insert(all_paths.end(), server.paths.begin(), server.paths.end());
  }
  auto files = open_inputs(all_paths, error);
  if (!files) return command_line.fail(error);
  std::vector<std::vector<LogPiece>> pieces;
  std::size_t next_file = 0;
  for (const ServerLogs& server : servers) {
    tally.add_server(server.name);
    auto& server_pieces = pieces.emplace_back();
    for (const std::string& path : server.paths) {
      // A LogPiece gets a bare pointer; files keeps ownership and must outlive read_logs.
      server_pieces.push_back(LogPiece{path, (*files)[next_file++].get()});
    }
  }
  std::string failed;
  if (!read_logs(pieces, tally, failed)) {
    return command_line.fail("cannot read '" + failed + "': " + std::strerror(errno));
  }
  tally.finish();
  write_report(std::cout, tally, options);
  if (const auto failure = write_files(tally, options, std::nullopt)) {
    return command_line.fail(*failure);
  }
  const LineCounts& lines = tally.lines();
  // The hint goes to standard error, so CSV or JSON on standard output stays parseable, and the
  // exit status does not change.
  if (lines.begin + lines.done + lines.requests == 0) {
    std::cerr << command_line.program()
              << ": no request or download lines found; the server logs them at -d1 and above, "
                 "and with -quiet into its log file\n";
  }
  return report_status(tally);
}

int report_status(const LogTally& tally) {
  return tally.lines().dropped > 0 ? kLowerBound : kSuccess;
}

}  // namespace velmorin::tools
