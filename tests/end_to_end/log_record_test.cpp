// The log as the record of a rollout, against the real server: a disk that fills up and empties
// again cuts no line and the log reader counts exactly what was lost; a log moved aside and
// reopened on SIGHUP keeps every line once. POSIX only: signals, mount namespaces and /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "image/image.h"
#include "protocol/protocol.h"
#include "server/output.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

constexpr int kEndedBySigint = 128 + SIGINT;
const ImageHeader kImage{"00000000", 0, 0x201, 0x1000, 0x0203};

std::vector<uint8_t> image_of_blocks(int blocks) {
  std::vector<uint8_t> payload(static_cast<std::size_t>(blocks) * kBlockBytes - 100);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  return make_image_file(kImage, "+jbz", payload);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sum of N in every loss notice.
int lines_dropped(const std::vector<std::string>& lines) {
  const std::string label(kOutputBlockedHead);
  int total = 0;
  for (const std::string& line : lines) {
    if (line.starts_with(label)) total += number_after(line, label).value_or(0);
  }
  return total;
}

// Asks once, without resending, so that every line the server writes stands for one request.
bool ask_once(LoopbackClient& client, int port, std::span<const uint8_t> request) {
  return client.ask(port, request, 1, 5s).has_value();
}

std::vector<uint8_t> control_request(const std::string& box_name) {
  return encode_control_request({kImage.hardware, kImage.software_type, 0x0202, 0, box_name});
}

// Every block of the image, each asked once; false when one goes unanswered.
bool download_once(LoopbackClient& client, int data_port, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    if (!ask_once(client, data_port, encode_block_request(static_cast<uint16_t>(i), kBlockBytes))) {
      return false;
    }
  }
  return true;
}

bool can_mount_privately() {
  TempDir dir;
  return run_to_exit("unshare", {"-m", "true"}, dir, 10s).status == 0;
}

// A line of the server's log at -d1: a request's detail (after its prefix) or answer, a
// download's begin or end, or a notice; no line is a piece of one or two glued together.
bool is_whole_line(const std::string& line) {
  const auto count = [&](const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = line.find(piece); at != std::string::npos;
         at = line.find(piece, at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string notice(kOutputBlockedHead);
  if (line.starts_with(notice)) {
    return line == output_blocked_notice(number_after(line, notice).value_or(-1));
  }
  if (line.starts_with("\t-> <")) return line.ends_with(">") && count("\t-> <") == 1;
  if (line.starts_with("Begin uploading "))
    return line.ends_with(") ...") && count("uploading") == 1;
  if (line.starts_with("Done uploading ")) return line.ends_with(")") && count("uploading") == 1;
  return count(" H=") == 1 && line.ends_with("'") && count(notice) == 0;
}

TEST(LogRecord, AFullDiskCutsNoLineAndTheReaderCountsExactlyWhatWasLost) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: mount namespaces";
  if (!can_mount_privately()) GTEST_SKIP() << "no private mount namespace can be made here";
  constexpr int kBlocks = 5;
  constexpr int kRequestsEachPhase = 150;
  struct Case {
    std::string name;
    bool quiet;
    int log_lines_per_request;   // a request's detail line, and with -quiet its answer line
    int log_lines_per_download;  // with -quiet, its begin and end lines
  };
  for (const Case& c : {Case{"-d1", false, 1, 0}, Case{"-quiet -d1", true, 2, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write_file("code.zup", image_of_blocks(kBlocks));
    std::filesystem::create_directory(dir / "disk");
    const int port = free_port();
    // The server runs on a small file system of its own, mounted where it starts, seen from
    // here through /proc; the image stays outside it.
    std::vector<std::string> arguments{
        "-m",
        "sh",
        "-c",
        "mount -t tmpfs -o size=64k velmorin-test \"$PWD\" && cd \"$PWD\" && exec \"$0\" \"$@\"",
        built_program("velmorin"),
        "-h127.0.0.1",
        "-p" + std::to_string(port),
        "-d1"};
    if (c.quiet) arguments.push_back("-quiet");
    arguments.push_back("../code.zup");
    ChildProcess server("unshare", arguments, dir / "disk");
    const std::filesystem::path disk =
        std::filesystem::path("/proc") / std::to_string(server.pid()) / "cwd";
    const std::filesystem::path log = disk / (std::to_string(port) + ".log");
    LoopbackClient client;
    std::optional<int> data_port;
    for (int attempt = 0; attempt < 200 && !data_port; ++attempt) {
      const auto reply = client.ask(port, control_request("ready"), 1, 100ms);
      const auto answer = reply ? decode_control_reply(*reply) : std::nullopt;
      const auto target = answer ? decode_descriptor(*answer) : std::nullopt;
      if (target) data_port = target->port;
    }
    ASSERT_TRUE(data_port) << server.standard_output() << server.standard_error();
    const auto log_holds = [&](const std::string& text) {
      for (int i = 0; i < 500; ++i) {
        if (read_whole_file(log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    ASSERT_TRUE(log_holds("'ready'"));
    const std::size_t lines_before = lines_of(read_whole_file(log)).size();

    // Filled to the last byte; the log's own last page still has room for a few lines, so the
    // disk fills in the middle of one.
    {
      const std::string filler = (disk / "filler").string();
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::vector<char> chunk(512, 'f');
      for (int i = 0; i < 1000 && ::write(fd, chunk.data(), chunk.size()) > 0; ++i) {
      }
      ::close(fd);
    }
    int requests = 0;
    int downloads = 0;
    const auto serve = [&](const std::string& box_name) {
      for (int i = 0; i < kRequestsEachPhase; ++i) {
        ASSERT_TRUE(ask_once(client, port, control_request(box_name)));
        ++requests;
      }
      ASSERT_TRUE(download_once(client, *data_port, kBlocks));
      ++downloads;
    };
    serve("full");
    // The log's writer may be behind the replies: space returns only once it has filled the
    // log's last page, cutting a line there.
    const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    bool cut = false;
    for (int i = 0; i < 3000 && !cut; ++i) {
      cut = std::filesystem::file_size(log) % page == 0;
      if (!cut) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(cut) << "the disk never filled";
    std::filesystem::remove(disk / "filler");
    serve("after");
    ASSERT_TRUE(ask_once(client, port, control_request("last")));
    ++requests;
    ASSERT_TRUE(log_holds("'last'"));
    const std::string text = read_whole_file(log);
    server.send_signal(SIGINT);
    EXPECT_EQ(server.wait_for_exit(10s), kEndedBySigint);

    const std::vector<std::string> lines = lines_of(text);
    ASSERT_TRUE(text.ends_with("\n"));
    const std::vector<std::string> served(lines.begin() + static_cast<long>(lines_before),
                                          lines.end());
    const int dropped = lines_dropped(served);
    int kept = 0;
    for (const std::string& line : served) {
      EXPECT_TRUE(is_whole_line(line)) << line;
      if (!line.starts_with(kOutputBlockedHead)) ++kept;
    }
    RecordProperty("lines_dropped", dropped);
    EXPECT_EQ(kept + dropped,
              requests * c.log_lines_per_request + downloads * c.log_lines_per_download);

    // The reader sees every request the log holds and the exact loss, and says its counts are
    // a lower bound.
    dir.write_file("copy.log",
                   std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    const Finished report = run_to_exit(built_program("velmorin-logstat"), {"copy.log"}, dir);
    // A writer far behind the replies may have tried most lines after space returned.
    if (dropped > 0) {
      EXPECT_EQ(report.status, 3) << report.out << report.err;
      EXPECT_NE(report.out.find(format_text("note: the log is missing %d lines", dropped)),
                std::string::npos)
          << report.out;
    } else {
      EXPECT_EQ(report.status, 0) << report.out << report.err;
    }
    // Without -quiet the log has only the requests' detail lines, which the reader cannot
    // count as requests: their time and address went to the console.
    if (c.quiet) {
      const auto request_lines = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.find(" H=") != std::string::npos;
      });
      EXPECT_NE(report.out.find(format_text(" %d requests,", static_cast<int>(request_lines))),
                std::string::npos)
          << report.out;
    }
  }
}

TEST(LogRecord, ALogMovedAsideAndReopenedOnSighupHoldsEveryLineOnce) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: signals";
  constexpr int kBlocks = 60;
  TempDir dir;
  dir.write_file("code.zup", image_of_blocks(kBlocks));
  const int port = free_port();
  ServerUnderTest server(dir, {"-p" + std::to_string(port), "-quiet", "-d2", "code.zup"});
  ASSERT_TRUE(server.ready()) << server.diagnosis();
  const std::string log_name = std::to_string(port) + ".log";
  const int data_port = server.data_port(0);

  // The box downloads over and over until the new log has lines of its own.
  std::atomic<bool> enough{false};
  std::atomic<int> downloads{0};
  bool downloaded = true;
  std::thread box([&] {
    LoopbackClient client;
    while (!enough && downloads < 2000 && downloaded) {
      downloaded = download_once(client, data_port, kBlocks);
      if (downloaded) ++downloads;
    }
  });
  const auto wait_for = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  };
  // Moved in the middle of a download.
  EXPECT_TRUE(wait_for(
      [&] { return read_whole_file(dir / log_name).find("0100007f: 30\n") != std::string::npos; }));
  std::filesystem::rename(dir / log_name, dir / (log_name + ".1"));
  server.process().send_signal(SIGHUP);
  EXPECT_TRUE(
      wait_for([&] { return read_whole_file(dir / log_name).find('\n') != std::string::npos; }));
  enough = true;
  box.join();
  ASSERT_TRUE(downloaded);
  const std::string moved = read_whole_file(dir / (log_name + ".1"));
  const std::string log = server.log_after_stop();
  EXPECT_TRUE(moved.ends_with("\n"));
  EXPECT_EQ(server.process().standard_error(), "");

  // Both files together, the start-up left out and the time stamps cut off, are the lines of
  // the downloads, in order.
  std::vector<std::string> served;
  for (const std::string& line : lines_of(moved + log)) {
    if (line.starts_with("0100007f: ")) {
      served.push_back(line);
    } else if (line.starts_with("Begin uploading") || line.starts_with("Done uploading")) {
      served.push_back(line.substr(0, line.find(" (")));
    }
  }
  std::vector<std::string> expected;
  for (int d = 0; d < downloads; ++d) {
    expected.push_back("Begin uploading code to 127.0.0.1");
    for (int i = 0; i < kBlocks; ++i) expected.push_back(format_text("0100007f: %d", i));
    expected.push_back("Done uploading code to 127.0.0.1");
  }
  EXPECT_EQ(served, expected);
  EXPECT_EQ(lines_dropped(lines_of(moved + log)), 0);
}

TEST(LogRecord, ALogThatCannotBeReopenedGoesOnInTheFileItHad) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: signals";
  TempDir dir;
  dir.write_file("code.zup", image_of_blocks(2));
  const int port = free_port();
  ServerUnderTest server(dir, {"-p" + std::to_string(port), "-quiet", "-d1", "code.zup"});
  ASSERT_TRUE(server.ready()) << server.diagnosis();
  const std::string log_name = std::to_string(port) + ".log";
  std::filesystem::rename(dir / log_name, dir / "moved.log");
  std::filesystem::create_directory(dir / log_name);  // where the new log would go
  server.process().send_signal(SIGHUP);
  const std::string error = log_reopen_failure(log_name);
  for (int i = 0; i < 500 && server.process().standard_error().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.process().standard_error(), error);

  LoopbackClient client;
  ASSERT_TRUE(ask_once(client, server.server_port(), control_request("after")));
  for (int i = 0;
       i < 500 && read_whole_file(dir / "moved.log").find("'after'") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(read_whole_file(dir / "moved.log").find("'after'\n"), std::string::npos);
  EXPECT_TRUE(server.process().is_running());
  server.process().send_signal(SIGINT);
  EXPECT_EQ(server.process().wait_for_exit(10s), kEndedBySigint);
}

}  // namespace
}  // namespace velmorin::testing
