// A minute of a fleet upgrading: 64 emulated boxes fetch two images from one server over and
// over. Every download must arrive whole and sound, no box may give up, and the server's memory
// must stay flat. The duration bounds the test; nothing here judges how fast the machine is.
#include <gtest/gtest.h>

#include <algorithm>

#include "image/image.h"
#include "support/images.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

constexpr auto kSoakDuration = 50s;
constexpr auto kMemoryWindow = 10s;
constexpr int kMaxRounds = 2000;
// An instrumented server keeps allocation records and shadow memory that keep filling during
// the first minute (about 6 MB under AddressSanitizer); only a real leak shows past this.
constexpr long kMemorySlackKilobytes = kInstrumentedBuild ? 16384 : 2048;

std::vector<uint8_t> payload_of(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * seed + i / 251);
  return payload;
}

// 32 boxes of one model, each downloading its image twice.
std::vector<std::string> fleet_arguments(int server_port, const std::string& hardware,
                                         const std::string& type) {
  return {"127.0.0.1:" + std::to_string(server_port),
          "--hardware",
          hardware,
          "--type",
          type,
          "--version",
          "1.0",
          "--boxes",
          "32",
          "--downloads",
          "2",
          "--timeout",
          "1000",
          "--retries",
          "8",
          "--time-limit",
          "120"};
}

std::string result_line(const std::string& out) {
  const std::size_t at = out.rfind("result ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

struct MemorySample {
  std::chrono::steady_clock::duration at;
  long kilobytes;
};

TEST(Soak, SixtyFourBoxesDownloadTwoImagesOverAndOver) {
  TempDir dir;
  dir.write_file("code.zup", make_image_file(kCodeHeader, "+jbz", payload_of(100 * 1024 + 17, 13)));
  dir.write_file("lang.jup", make_image_file({"00000000", 51, 0x301, 0x400, 0x0105}, "+jxz",
                                             payload_of(60 * 1024 + 999, 29)));
  const SmallQuarantine small_quarantine;
  ServerUnderTest server(dir, {"code.zup", "lang.jup"});
  ASSERT_TRUE(server.ready());

  std::vector<MemorySample> memory;
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  while (std::chrono::steady_clock::now() - start < kSoakDuration && rounds < kMaxRounds) {
    ++rounds;
    TempDir code_dir;
    TempDir lang_dir;
    ChildProcess code_fleet(built_program("velmorin-box"),
                            fleet_arguments(server.server_port(), "0x201", "0x1000"),
                            code_dir.path());
    ChildProcess lang_fleet(
        built_program("velmorin-box"),
        [&] {
          auto arguments = fleet_arguments(server.server_port(), "0x301", "0x400");
          arguments.insert(arguments.end(), {"--kind", "51"});
          return arguments;
        }(),
        lang_dir.path());
    const std::optional<int> code_status = code_fleet.wait_for_exit(150s);
    const std::optional<int> lang_status = lang_fleet.wait_for_exit(150s);
    memory.push_back(
        {std::chrono::steady_clock::now() - start, server.process().resident_kilobytes()});
    for (ChildProcess* fleet : {&code_fleet, &lang_fleet}) {
      SCOPED_TRACE(fleet->standard_output() + fleet->standard_error());
      EXPECT_EQ(
          result_line(fleet->standard_output()).substr(0, 81),
          "result downloads_completed=64 downloads_expected=64 downloads_failed=0 blocks_per");
      EXPECT_NE(result_line(fleet->standard_output()).find(" corrupt_replies=0 "),
                std::string::npos);
    }
    ASSERT_EQ(code_status, 0) << server.diagnosis();
    ASSERT_EQ(lang_status, 0) << server.diagnosis();
    ASSERT_TRUE(server.process().is_running()) << server.diagnosis();
  }

  // Memory: the most the server held in the first ten seconds against the last ten.
  const auto elapsed = memory.back().at;
  long first_window = 0;
  long last_window = 0;
  for (const MemorySample& sample : memory) {
    if (sample.at <= kMemoryWindow) first_window = std::max(first_window, sample.kilobytes);
    if (sample.at >= elapsed - kMemoryWindow) last_window = std::max(last_window, sample.kilobytes);
  }
  ASSERT_GT(first_window, 0);
  RecordProperty("rounds", rounds);
  RecordProperty("first_window_kilobytes", static_cast<int>(first_window));
  RecordProperty("last_window_kilobytes", static_cast<int>(last_window));
  EXPECT_LE(last_window, first_window + kMemorySlackKilobytes) << "after " << rounds << " rounds";

  // Still answering: one more box downloads the code image alone.
  TempDir last_dir;
  const Finished last =
      run_to_exit(built_program("velmorin-box"),
                  {"127.0.0.1:" + std::to_string(server.server_port()), "--hardware", "0x201",
                   "--type", "0x1000", "--version", "1.0", "-o", "body.bin"},
                  last_dir);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last_dir.read_file("body.bin"), dir.read_file("code.zup").substr(kImageHeaderBytes));
}

}  // namespace
}  // namespace velmorin::testing
