// A fleet of emulated boxes on a bad link, against the real server on 127.0.0.1: velmorin-box
// loses, repeats and holds back datagrams each way, and on its default settings every download
// still completes and matches the image byte for byte.
#include <gtest/gtest.h>

#include <iostream>

#include "common/text.h"
#include "image/image.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

// About 50 blocks, the last one partial.
std::vector<uint8_t> image_with_payload_seed(uint8_t seed) {
  std::vector<uint8_t> payload(50 * kBlockBytes - 300);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(i * 29 + seed);
  }
  return make_image_file({"00000000", 0, 0x201, 0x1000, 0x0203}, "+jbz", payload);
}

// The value of `key=` in the report's last line, the one for scripts.
std::string result_value(const std::string& out, const std::string& key) {
  const std::size_t line = out.rfind("\nresult ");
  if (line == std::string::npos) return "";
  const std::size_t at = out.find(" " + key + "=", line);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 2;
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

class FleetOnABadLink : public ::testing::Test {
 protected:
  FleetOnABadLink()
      : image_(image_with_payload_seed(7)),
        other_(image_with_payload_seed(8)),
        server_(write_images(), {"image.zup"}) {}

  const TempDir& write_images() {
    dir_.write_file("image.zup", image_);
    dir_.write_file("other.zup", other_);
    return dir_;
  }

  // Boxes that run version 2.2 and fetch the image the server offers them, checked against
  // `expected` (a file in the server's directory).
  Finished run_fleet(const std::string& expected, const std::vector<std::string>& more) {
    std::vector<std::string> arguments{"127.0.0.1:" + std::to_string(server_.server_port()),
                                       "--hardware",
                                       "0x201",
                                       "--type",
                                       "0x1000",
                                       "--version",
                                       "2.2",
                                       "--image",
                                       (dir_ / expected).string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    TempDir box_dir;
    return run_to_exit(built_program("velmorin-box"), arguments, box_dir, 120s);
  }

  TempDir dir_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> other_;
  ServerUnderTest server_;
};

TEST_F(FleetOnABadLink, EveryDownloadCompletesAndMatchesOnDefaultSettings) {
  ASSERT_TRUE(server_.ready()) << server_.process().standard_output();
  struct Link {
    std::string name;
    std::vector<std::string> options;
  };
  const std::vector<Link> links{
      {"clean", {}},
      {"25 % loss", {"--loss", "25"}},
      {"10 % loss, duplicates and reordering",
       {"--loss", "10", "--duplicate", "10", "--reorder", "10"}},
      {"25 % loss, 10 % duplicates and reordering",
       {"--loss", "25", "--duplicate", "10", "--reorder", "10"}},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    std::vector<std::string> options{"--boxes", "3", "--downloads", "2"};
    options.insert(options.end(), link.options.begin(), link.options.end());
    const auto started = std::chrono::steady_clock::now();
    const Finished fleet = run_fleet("image.zup", options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(fleet.status, 0) << fleet.out << fleet.err << server_.diagnosis();
    EXPECT_EQ(result_value(fleet.out, "downloads_completed"), "6") << fleet.out;
    EXPECT_EQ(result_value(fleet.out, "downloads_failed"), "0");
    EXPECT_EQ(result_value(fleet.out, "corrupt_replies"), "0");
    // The figures of each link, for whoever compares runs.
    std::cout << link.name << ": " << result_value(fleet.out, "downloads_completed")
              << " downloads, " << result_value(fleet.out, "retries") << " retries, "
              << result_value(fleet.out, "duplicate_replies") << " duplicates, "
              << format_text("%.1f s", took.count()) << "\n";
  }
}

TEST_F(FleetOnABadLink, EachBodyThatDiffersFromTheImageFailsItsDownloadAndTheBoxGoesOn) {
  ASSERT_TRUE(server_.ready()) << server_.process().standard_output();
  const Finished fleet = run_fleet("other.zup", {"--boxes", "2", "--downloads", "2"});
  EXPECT_EQ(fleet.status, 1);
  EXPECT_EQ(result_value(fleet.out, "downloads_failed"), "4") << fleet.out;
  EXPECT_NE(fleet.out.find("\n  the body differs from the image: 4\n"), std::string::npos)
      << fleet.out;
  EXPECT_NE(fleet.err.find("velmorin-box: a download failed: the body differs from the image: "
                           "block 0 differs from the image's, first at byte 11\n"),
            std::string::npos)
      << fleet.err;
}

}  // namespace
}  // namespace velmorin::testing
