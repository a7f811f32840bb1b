// Start-up of the real server: switches, banner and usage, the log file, ports and the
// failures that stop it, each with its message and exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "image/image.h"
#include "server/server.h"
#include "support/images.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

// The usage text with the default port 8000, as the server prints it when given no image.
const std::string kUsageDefault8000 = fixture_text("usage_8000.txt");

Finished run_server_to_exit(const TempDir& dir, const std::vector<std::string>& arguments) {
  return run_to_exit(built_program("velmorin"), arguments, dir);
}

TEST(Startup, WithoutImagesPrintsBannerAndUsageAndCreatesTheLog) {
  TempDir dir;
  const Finished run = run_server_to_exit(dir, {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "velmorin version 2.0\n" + kUsageDefault8000);
  EXPECT_TRUE(std::filesystem::exists(dir / "8000.log"));
}

TEST(Startup, UsageShowsThePortTheSwitchesLeftAndUnknownSwitchesComeFirst) {
  TempDir dir;
  const Finished run = run_server_to_exit(dir, {"-x", "-p9000", "-quiet"});
  EXPECT_EQ(run.status, 1);
  std::string usage = kUsageDefault8000;
  usage.replace(usage.find("default is 8000"), 15, "default is 9000");
  EXPECT_EQ(run.out, "unknown switch -x\nvelmorin version 2.0\n" + usage);
  EXPECT_TRUE(std::filesystem::exists(dir / "9000.log"));
}

TEST(Startup, UnwritableLogIsReportedOnceBeforeTheBannerAndOutputGoesToTheConsole) {
  TempDir dir;
  std::filesystem::create_directory(dir / "8000.log");
  const Finished run = run_server_to_exit(dir, {"-y", "-quiet", "missing.zup"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.substr(0, run.out.find("Using Host")),
            "unknown switch -y\ncan't open 8000.log for writing\nvelmorin version 2.0\n");
  EXPECT_NE(run.out.find("error: can't open 'missing.zup' for reading\n"), std::string::npos);
}

TEST(Startup, QuietModeSendsEverythingButTheBannerToTheLog) {
  TempDir dir;
  const int port = free_port();
  const Finished run = run_server_to_exit(
      dir, {"-quiet", "-h127.0.0.1", "-p" + std::to_string(port), "missing.zup"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "velmorin version 2.0\n");
  const std::string log = read_program_text(dir, std::to_string(port) + ".log");
  EXPECT_EQ(log,
            "Using Host with IP: 127.0.0.1 as upgrade server\n"
            "error: can't open 'missing.zup' for reading\n");
}

TEST(Startup, RestartAppendsToTheLog) {
  TempDir dir;
  const std::vector<std::string> arguments{"-quiet", "-h1.2.3.4",
                                           "-p" + std::to_string(free_port()), "missing.zup"};
  run_server_to_exit(dir, arguments);
  run_server_to_exit(dir, arguments);
  const std::string log = read_program_text(dir, arguments[2].substr(2) + ".log");
  EXPECT_EQ(log.size(), 2 * std::string("Using Host with IP: 1.2.3.4 as upgrade server\n"
                                        "error: can't open 'missing.zup' for reading\n")
                                .size());
}

TEST(Startup, RefusedSettingsStopTheServerWithAClearError) {
  struct Case {
    std::vector<std::string> arguments;
    std::string log_name;
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"-p70000"},
       "70000.log",
       "error: port 70000 is not between 0 and 65535\n",
       "ERROR: cannot bind to port 70000\n"},
      {{"-p-1"},
       "-1.log",
       "error: port -1 is not between 0 and 65535\n",
       "ERROR: cannot bind to port -1\n"},
      {{"-p99999999999999999999"},
       "2147483647.log",
       "error: port 2147483647 is not between 0 and 65535\n",
       "ERROR: cannot bind to port 2147483647\n"},
      {{"-h123456789.1234567890", "-p0"},
       "0.log",
       "error: host IP '123456789.1234567890' is longer than 19 characters\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    TempDir dir;
    dir.write_file("a.zup", code_image());
    std::vector<std::string> arguments = c.arguments;
    if (c.arguments.front().rfind("-h", 0) != 0) arguments.push_back("-h127.0.0.1");
    arguments.push_back("a.zup");
    const Finished run = run_server_to_exit(dir, arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(c.message + "server failed to start\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.error);
    EXPECT_TRUE(std::filesystem::exists(dir / c.log_name));
  }
}

TEST(Startup, AnnouncesPortsDescriptorsAndDialString) {
  TempDir dir;
  dir.write_file("a.zup", code_image());
  const int port = free_port();
  ServerUnderTest server(dir, {"-h10.0.0.5", "-p" + std::to_string(port), "a.zup", "a.zup"});
  ASSERT_TRUE(server.ready()) << server.process().standard_output();
  const std::string out = server.process().standard_output();
  EXPECT_NE(out.find("Using Host with IP: 10.0.0.5 as upgrade server\nThis machine IP: 10.0.0.5\n"
                     "Upgrade Server Port: " +
                     std::to_string(port) + "\n"),
            std::string::npos);
  EXPECT_GE(server.data_port(0), 8500);
  EXPECT_GT(server.data_port(1), server.data_port(0));
  EXPECT_NE(out.find("\t100#10*0*0*5*" + std::to_string(port) + "#\t(to upgrade code)\n"),
            std::string::npos);
}

// The lines of `text`, each without its line end; a text ending in a line end has no empty
// last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// What a server printed on its console and in its log from start until it was stopped.
struct StartupOutput {
  std::string console;
  std::string log;
};

// Starts the server, waits until it is ready to serve and stops it with SIGINT, on which it
// writes out what it still holds, so that both streams are complete.
StartupOutput start_and_stop(const TempDir& dir, const std::vector<std::string>& arguments,
                             const std::string& log_name) {
  ChildProcess server(built_program("velmorin"), arguments, dir.path());
  const std::string ready = "Upgrade server ready...\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((server.standard_output() + read_program_text(dir, log_name)).find(ready) ==
             std::string::npos &&
         server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  server.send_signal(SIGINT);
  server.wait_for_exit(30s);
  return {server.standard_output(), read_program_text(dir, log_name)};
}

// Everything after the banner that a server on 127.0.0.1 and `server_port` prints while it
// starts, at `verbose_level`, for `images` bound to `data_ports`.
std::string expected_startup_text(int verbose_level, int server_port,
                                  const std::vector<ImageFile>& images,
                                  const std::vector<int>& data_ports) {
  const std::string address = "127.0.0.1";
  std::string text = format_text("Using Host with IP: %s as upgrade server\n", address.c_str());
  if (verbose_level >= 1) {
    text += format_text("This machine IP: %s\n", address.c_str());
    text += format_text("Upgrade Server Port: %d\n", server_port);
    for (std::size_t i = 0; i < data_ports.size(); ++i) {
      text += format_text("Data stream %zu port: %d\n", i, data_ports[i]);
    }
  }
  std::vector<ImageDescriptor> descriptors(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ImageHeader& header = *images[i].header;
    descriptors[i].option_number = option_number_of(header.kind);
    text += format_text("image found: %s -- %s\n", kind_label(descriptors[i].option_number).c_str(),
                        image_label(header.hardware, header.software_type, header.version).c_str());
    if (verbose_level >= 2) {
      text += format_text("Number of 1024 blocks: %d\n", images[i].block_count);
    }
  }
  text += dial_instructions(descriptors, make_dial_string(address, server_port));
  text += "\nThis program runs continuously; Press <ctrl>-c to abort.\n";
  text += "Upgrade server ready...\n";
  return text;
}

TEST(Startup, PrintsExactlyItsStartupLinesOnTheConsoleOrInTheLog) {
  const std::map<std::string, std::vector<uint8_t>> files{
      {"code.zup", code_image(2500)},
      {"language.zup",
       make_image_file({"00000000", 51, 0x301, 0x400, 0x0105}, "+jxz", varied_payload(700))}};
  struct Case {
    int verbose_level;
    std::vector<std::string> images;
  };
  const std::vector<Case> cases{{0, {"code.zup"}},
                                {1, {"code.zup"}},
                                {2, {"code.zup"}},
                                {0, {"code.zup", "language.zup"}},
                                {1, {"code.zup", "language.zup"}},
                                {2, {"code.zup", "language.zup"}}};
  const std::string banner = format_text("%s version 2.0\n", kProgramName);
  for (const Case& c : cases) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(format_text("-d%d, %zu images%s", c.verbose_level, c.images.size(),
                               quiet ? ", -quiet" : ""));
      TempDir dir;
      std::vector<ImageFile> images;
      for (const std::string& name : c.images) {
        dir.write_file(name, files.at(name));
        images.push_back(judge_image(name, files.at(name)));
      }
      const int port = free_port();
      std::vector<std::string> arguments{"-h127.0.0.1", "-p" + std::to_string(port)};
      if (c.verbose_level > 0) arguments.push_back("-d" + std::to_string(c.verbose_level));
      if (quiet) arguments.push_back("-quiet");
      arguments.insert(arguments.end(), c.images.begin(), c.images.end());

      const StartupOutput output = start_and_stop(dir, arguments, std::to_string(port) + ".log");
      const std::string& startup = quiet ? output.log : output.console;
      std::vector<int> data_ports;
      if (c.verbose_level >= 1) {
        for (std::size_t i = 0; i < images.size(); ++i) {
          data_ports.push_back(
              number_after(startup, format_text("Data stream %zu port: ", i)).value_or(-1));
        }
      }
      const std::string expected = expected_startup_text(c.verbose_level, port, images, data_ports);
      EXPECT_EQ(lines_of(output.console), lines_of(banner + (quiet ? "" : expected)));
      EXPECT_EQ(lines_of(output.log), lines_of(quiet ? expected : ""));
    }
  }
}

TEST(Startup, PortZeroIsSearchedLikeADataPortAndBusyPortsAreSkippedSilently) {
  platform::UdpSocket holder = platform::open_udp_socket();
  if (!platform::bind_wildcard(holder, 8500)) GTEST_SKIP() << "port 8500 is in use elsewhere";
  TempDir dir;
  dir.write_file("a.zup", code_image());
  ServerUnderTest server(dir, {"-p0", "a.zup"});
  ASSERT_TRUE(server.ready());
  EXPECT_GT(server.server_port(), 8500);
  EXPECT_GT(server.data_port(0), server.server_port());
  EXPECT_EQ(server.process().standard_output().find("8500"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "0.log"));
}

}  // namespace
}  // namespace velmorin::testing
