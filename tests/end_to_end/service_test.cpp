// The service tools as an operator runs them: velmorin-logstat on the log of a real server that
// boxes downloaded from, and on files it cannot read; velmorin-image offer's exit statuses.
#include <gtest/gtest.h>

#include "image/image.h"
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
  const Finished box = run_to_exit(
      built_program("velmorin-box"),
      {"127.0.0.1:" + std::to_string(port), "--hardware", "0x201", "--type", "0x1000",
       "--version", "2.2", "--downloads", "3"},
      dir, 30s);
  ASSERT_EQ(box.status, 0) << box.out << box.err;

  const std::string log = (dir / (std::to_string(port) + ".log")).string();
  const Finished csv = run_to_exit(built_program("velmorin-logstat"), {"--csv", log}, dir);
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.err, "");
  const std::string header =
      "box,kind,begun,completed,incomplete,done_without_begin,seconds_min,seconds_max,"
      "shared_address\n";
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

TEST(OfferTool, ExitStatusTellsWhetherAnImageIsOffered) {
  TempDir dir;
  dir.write_file("code.zup", code_image());
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {{"--version", "2.2"}, 0},
      {{"--version", "2.3"}, 1},
      {{"--version", "2.3", "--any"}, 0},
      {{"--version", "2.3", "--any", "--any2"}, 2},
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
