// The service tools as an operator runs them: velmorin-logstat on the log of a real server that
// boxes downloaded from, and on files it cannot read; velmorin-image offer's exit statuses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "image/image.h"
#include "protocol/protocol.h"
#include "server/output.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

std::vector<uint8_t> code_image() {
  return make_image_file({"00000000", 0, 0x201, 0x1000, 0x0203}, "+jbz",
                         std::vector<uint8_t>(3000, 0x5a));
}

TEST(LogstatTool, CountsTheDownloadsARealServerLogged) {
  TempDir dir;
  dir.write_file("code.zup", code_image());
  const int port = free_port();
  ServerUnderTest server(dir, {"-quiet", "-p" + std::to_string(port), "code.zup"});
  ASSERT_TRUE(server.ready()) << server.log();
  const Finished box = run_to_exit(built_program("velmorin-box"),
                                   {"127.0.0.1:" + std::to_string(port), "--hardware", "0x201",
                                    "--type", "0x1000", "--version", "2.2", "--downloads", "3"},
                                   dir, 30s);
  ASSERT_EQ(box.status, 0) << box.out << box.err;

  const std::string log = (dir / (std::to_string(port) + ".log")).string();
  const Finished csv = run_to_exit(built_program("velmorin-logstat"), {"--csv", log}, dir);
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.err, "");
  const std::string header =
      "box,kind,begun,completed,incomplete,done_without_begin,seconds_min,seconds_max,"
      "shared_address,server\n";
  ASSERT_EQ(csv.out.substr(0, header.size()), header);
  EXPECT_EQ(csv.out.substr(header.size(), 23), "127.0.0.1,code,3,3,0,0,") << csv.out;
}

TEST(LogstatTool, AFileItCannotReadIsOneErrorAndNoReport) {
  TempDir dir;
  dir.write_file("good.log", std::vector<uint8_t>{'x', '\n'});
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"missing.log", "velmorin-logstat: cannot read 'missing.log': No such file or directory\n"},
      {"folder", "velmorin-logstat: cannot read 'folder': it is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Finished run = run_to_exit(built_program("velmorin-logstat"), {"good.log", c.file}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error);
  }
}

// A small rollout as a server at -quiet -d1 logs it: one box upgraded, one flash failed, one
// stalled by a server start, one answered none, and lines the server could not write. The boxes
// report the wildcard name: each is known by its address.
std::string small_rollout_log() {
  const auto request = [](const char* time, const char* box, const char* version,
                          const char* answer) {
    return std::string("Thu Dec 17 ") + time + " 2026 " + box + "  H=00000201 S=1000 V=" + version +
           " T=00 '00000000 box'\n\t-> <" + answer + ">\n";
  };
  const auto download = [](const char* word, const char* time, const char* box) {
    return std::string(word) + " uploading code to " + box + " (Thu Dec 17 " + time + " 2026)" +
           (word[0] == 'B' ? " ...\n" : "\n");
  };
  const char* offer = "udp: 10.0.0.99 8500 123";
  return "Upgrade server ready...\n" + request("08:00:00", "10.0.0.1", "0202", offer) +
         download("Begin", "08:00:01", "10.0.0.1") + download("Done", "08:01:00", "10.0.0.1") +
         request("08:03:00", "10.0.0.1", "0203", "none") +
         request("08:00:00", "10.0.0.2", "0202", offer) +
         download("Begin", "08:00:01", "10.0.0.2") + download("Done", "08:01:30", "10.0.0.2") +
         request("08:04:00", "10.0.0.2", "0202", offer) +
         request("08:05:00", "10.0.0.3", "0203", "none") +
         request("08:06:00", "10.0.0.4", "0202", offer) +
         download("Begin", "08:06:01", "10.0.0.4") + "output blocked: 4 lines dropped\n" +
         "Upgrade server ready...\n";
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(LogstatTool, BoxesAndTheirStatesWithTheLostLinesInTheExitStatus) {
  TempDir dir;
  dir.write_file("8000.log", bytes_of(small_rollout_log()));
  const Finished run =
      run_to_exit(built_program("velmorin-logstat"), {"--boxes", "--csv", "8000.log"}, dir);
  EXPECT_EQ(run.status, 3) << run.err;  // the log lost lines: the counts are a lower bound
  EXPECT_EQ(run.out,
            "box,hardware,type,kind,state,version_before,version_after,first_seen,last_seen,"
            "downloads_begun,downloads_completed,seconds,shared_address,name,server,merged\n"
            "10.0.0.1,0x00000201,0x1000,code,upgraded,2.2,2.3,2026-12-17 08:00:00,"
            "2026-12-17 08:03:00,1,1,59,no,,8000,no\n"
            "10.0.0.2,0x00000201,0x1000,code,flash_failed,2.2,2.2,2026-12-17 08:00:00,"
            "2026-12-17 08:04:00,1,1,89,no,,8000,no\n"
            "10.0.0.3,0x00000201,0x1000,code,current,2.3,,2026-12-17 08:05:00,"
            "2026-12-17 08:05:00,0,0,,no,,8000,no\n"
            "10.0.0.4,0x00000201,0x1000,code,stalled,2.2,,2026-12-17 08:06:00,"
            "2026-12-17 08:06:01,1,0,,no,,8000,no\n");
  const Finished summary = run_to_exit(built_program("velmorin-logstat"), {"8000.log"}, dir);
  EXPECT_EQ(summary.status, 3);
  EXPECT_NE(summary.out.find("upgraded: 1 of 3 boxes offered an image (33.3%)\n"),
            std::string::npos)
      << summary.out;
  EXPECT_NE(summary.out.find("note: the log is missing 4 lines"), std::string::npos);
}

TEST(LogstatTool, MetricsAreWholeAndPassPromtool) {
  TempDir dir;
  dir.write_file("8000.log", bytes_of(small_rollout_log()));
  const Finished run = run_to_exit(built_program("velmorin-logstat"),
                                   {"--metrics", "velmorin.prom", "8000.log"}, dir);
  EXPECT_EQ(run.status, 3) << run.err;
  const std::string metrics = dir.read_file("velmorin.prom");
  // The log holds no start-up lines and no image is given: the version offered is not known.
  for (const char* line :
       {"velmorin_boxes{server=\"8000\",kind=\"code\",hardware=\"00000201\",version=\"\","
        "state=\"upgraded\"} 1\n",
        "velmorin_boxes{server=\"8000\",kind=\"code\",hardware=\"00000201\",version=\"\","
        "state=\"flash_failed\"} 1\n",
        "velmorin_downloads_begun_total{server=\"8000\",kind=\"code\"} 3\n",
        "velmorin_downloads_completed_total{server=\"8000\",kind=\"code\"} 2\n",
        "velmorin_log_lines_lost_total{server=\"8000\"} 4\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  // Written beside and renamed: nothing else is left in the folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
  }
  EXPECT_EQ(files, 4u);  // the log, the metrics, and the tool's captured outputs
  if (programs_are_windows() || std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
  }
  const Finished check =
      run_to_exit("/bin/sh", {"-c", "promtool check metrics < velmorin.prom"}, dir, 30s);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
}

TEST(LogstatTool, ThePageStandsAloneAndRendersInAHeadlessBrowser) {
  TempDir dir;
  dir.write_file("8000.log", bytes_of(small_rollout_log()));
  const Finished run =
      run_to_exit(built_program("velmorin-logstat"), {"--html", "rollout.html", "8000.log"}, dir);
  EXPECT_EQ(run.status, 3) << run.err;
  const std::string page = dir.read_file("rollout.html");
  // Self-contained: nothing to fetch, nothing to run.
  for (const char* outside : {"<script", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  std::string chromium;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0) {
      chromium = name;
      break;
    }
  }
  if (programs_are_windows() || chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed";
  }
  std::filesystem::create_directory(dir / "profile");
  const Finished dom = run_to_exit(
      chromium,
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + (dir / "profile").string(), "--dump-dom",
       "file://" + (dir / "rollout.html").string()},
      dir, 90s);
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The browser's own document: the curve is drawn, and the table has a row for each box.
  EXPECT_NE(dom.out.find("<svg id=\"curve\""), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("<polyline id=\"upgraded\""), std::string::npos);
  const std::size_t table = dom.out.find("<table id=\"boxes\">");
  ASSERT_NE(table, std::string::npos);
  const std::string rows = dom.out.substr(table, dom.out.find("</table>", table) - table);
  std::size_t count = 0;
  for (std::size_t at = rows.find("<tr>"); at != std::string::npos;
       at = rows.find("<tr>", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u + 4u);  // the heading and four boxes
}

TEST(LogstatTool, FollowsALogAcrossARotationOneLinePerChange) {
  TempDir dir;
  const std::filesystem::path log = dir / "8000.log";
  const auto append = [&](const std::string& text) {
    std::ofstream(log, std::ios::binary | std::ios::app) << text;
  };
  append("Upgrade server ready...\n");
  ChildProcess follow(built_program("velmorin-logstat"), {"--follow", "8000.log"}, dir.path());
  // Time stamps of now: a live follower tells a stalled download by the clock.
  const auto request = [] {
    return time_stamp() +
           " 10.0.0.1  H=00000201 S=1000 V=0202 T=00 'box'\r\n\t-> <udp: 10.0.0.99 8500 123>\r\n";
  };
  // Written until the follower has seen it.
  bool offered = false;
  for (int attempt = 0; attempt < 50 && !offered; ++attempt) {
    append(request());
    offered = follow.wait_for_output("10.0.0.1 box 0x00000201 code: new -> offered\n", 200ms);
  }
  ASSERT_TRUE(offered) << follow.standard_output() << follow.standard_error();
  append("Begin uploading code to 10.0.0.1 (" + time_stamp() + ") ...\r\n");
  ASSERT_TRUE(follow.wait_for_output("code: offered -> downloading\n"));
  // Copied and emptied in place (logrotate's copytruncate); the server writes on.
  std::filesystem::copy_file(log, dir / "8000.log.1");
  std::filesystem::resize_file(log, 0);
  append("Done uploading code to 10.0.0.1 (" + time_stamp() + ")\r\n");
  ASSERT_TRUE(follow.wait_for_output("code: downloading -> downloaded\n"));
  // Moved away and replaced by a new file, as the packaged rotation does.
  std::filesystem::rename(log, dir / "8000.log.2");
  append(time_stamp() + " 10.0.0.1  H=00000201 S=1000 V=0203 T=00 'box'\r\n\t-> <none>\r\n");
  ASSERT_TRUE(follow.wait_for_output("code: downloaded -> upgraded\n")) << follow.standard_output();
  // Ended as by Ctrl-C, with the summary; a Windows program cannot be sent SIGINT from here.
  if (!programs_are_windows()) {
    follow.send_signal(SIGINT);
    follow.wait_for_exit(10s);
    EXPECT_NE(follow.standard_output().find("upgraded: 1 of 1 boxes offered an image"),
              std::string::npos)
        << follow.standard_output();
  }
  const std::string out = follow.standard_output();
  // No change told twice.
  for (const char* change :
       {"-> offered\n", "-> downloading\n", "-> downloaded\n", "-> upgraded\n"}) {
    const std::size_t first = out.find(change);
    EXPECT_NE(first, std::string::npos) << change;
    EXPECT_EQ(out.find(change, first + 1), std::string::npos) << change << out;
  }
}

// The packaged log rotation, read by logrotate itself, for the logs in `dir` and signalling
// only the server `pid` where the package signals every running instance; nothing when the
// configuration has no such signal to replace.
std::optional<std::string> log_rotation_for(const TempDir& dir, pid_t pid) {
  std::string config = packaging_text("logrotate");
  const std::string logs = "/var/log/velmorin/";
  const std::size_t logs_at = config.find(logs);
  const std::size_t signal_at = config.find("systemctl kill");
  if (logs_at == std::string::npos || signal_at == std::string::npos) return std::nullopt;
  const std::size_t line_end = config.find('\n', signal_at);
  config.replace(signal_at, line_end - signal_at, "kill -HUP " + std::to_string(pid));
  config.replace(logs_at, logs.size(), dir.path().string() + "/");
  if (config.find("systemctl") != std::string::npos) return std::nullopt;
  return config;
}

TEST(LogRotation, MovesTheLogAsideAndTheSignalledServerWritesOnInANewOne) {
  if (programs_are_windows() || std::system("command -v logrotate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "logrotate is not installed, or the server has no SIGHUP";
  }
  TempDir dir;
  dir.write_file("code.zup", code_image());
  const int port = free_port();
  const std::string log_name = std::to_string(port) + ".log";
  ServerUnderTest server(dir, {"-quiet", "-p" + std::to_string(port), "code.zup"});
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string before = server.log();

  const std::optional<std::string> config = log_rotation_for(dir, server.process().pid());
  ASSERT_TRUE(config) << packaging_text("logrotate");
  dir.write_file("logrotate.conf", bytes_of(*config));
  const Finished rotation = run_to_exit(
      "logrotate",
      {"--force", "--state", (dir / "logrotate.state").string(), (dir / "logrotate.conf").string()},
      dir, 30s);
  ASSERT_EQ(rotation.status, 0) << rotation.out << rotation.err;
  EXPECT_EQ(read_program_text(dir, log_name + ".1"), before);

  // The server makes the new log itself; what it writes from then on goes there alone.
  LoopbackClient client;
  const auto after_rotation = encode_control_request({0x201, 0x1000, 0x0202, 0, "rotated"});
  ASSERT_TRUE(client.ask(server.server_port(), after_rotation)) << server.diagnosis();
  ASSERT_TRUE(server.wait_for_log("'rotated'")) << server.diagnosis();
  EXPECT_EQ(server.log().find("Upgrade server ready..."), std::string::npos) << server.log();
  EXPECT_EQ(read_program_text(dir, log_name + ".1"), before);
}

TEST(OfferTool, ExitStatusTellsWhetherAnImageIsOffered) {
  TempDir dir;
  dir.write_file("code.zup", code_image());
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {{"--version", "2.2"}, 0},          {{"--version", "2.3"}, 1},
      {{"--version", "2.3", "--any"}, 0}, {{"--version", "2.3", "--any", "--any2"}, 2},
      {{"--version", "two"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"offer", "--hardware", "0x201", "--type", "0x1000"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.push_back("code.zup");
    SCOPED_TRACE(arguments[6]);
    const Finished run = run_to_exit(built_program("velmorin-image"), arguments, dir);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
  }
}

}  // namespace
}  // namespace velmorin::testing
