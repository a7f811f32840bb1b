// Start-up of the real server: switches, banner and usage, the log file, ports and the
// failures that stop it, each with its message and exit status.
#include <gtest/gtest.h>

#include "image/image.h"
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
