// The rollout view stays true when things go wrong: rehearsals through the real server on
// 127.0.0.1 over a lossy, duplicating and reordering link, a log rotated under a follower both
// ways, a follower restarted halfway, several servers' logs read together in any order and
// many boxes behind one address. Each time velmorin-logstat's rows must agree with the
// rehearsal's truth file box by box: states and versions.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "protocol/protocol.h"
#include "support/images.h"
#include "support/process.h"
#include "support/rehearsal.h"

namespace velmorin::testing {
namespace {

constexpr const char* kWineBindsAnyAddress =
    "a Windows program under Wine cannot send from an address of its own";

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Boxes the image upgrades, boxes already on it and boxes it is not for.
const std::string kFleet =
    "80 hardware=0x201 type=0x1000 version=2.2\n"
    "15 hardware=0x201 type=0x1000 version=2.3\n"
    "10 hardware=0x301 type=0x1000 version=2.2\n";

// Waits up to 30 s for `condition`; its value then.
bool eventually(const std::function<bool()>& condition) {
  for (int wait = 0; wait < 300 && !condition(); ++wait) std::this_thread::sleep_for(100ms);
  return condition();
}

// The rows of a whole read of `files` in `dir`.
std::vector<BoxRecord> read_boxes(const TempDir& dir, const std::string& image,
                                  const std::vector<std::string>& files) {
  std::vector<std::string> arguments{"--boxes", "--csv", "--image", image};
  arguments.insert(arguments.end(), files.begin(), files.end());
  const Finished read = run_to_exit(built_program("velmorin-logstat"), arguments, dir, 60s);
  EXPECT_EQ(read.status, 0) << read.err;
  return csv_records(read.out);
}

// The boxes of a follower's closing report, its last line of JSON.
std::vector<BoxRecord> boxes_of_report(const std::string& out) {
  std::vector<BoxRecord> records;
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto report = nlohmann::json::parse(text.substr(text.rfind('\n') + 1), nullptr, false);
  if (report.is_discarded() || !report.contains("boxes")) return records;
  for (const auto& box : report["boxes"]) {
    BoxRecord record;
    for (const auto& [key, value] : box.items()) {
      record[key] = value.is_string() ? value.get<std::string>()
                    : value.is_null() ? ""
                                      : value.dump();
    }
    records.push_back(record);
  }
  return records;
}

TEST(RolloutView, AgreesWithTheTruthOverALossyDuplicatingReorderingLink) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  struct Case {
    std::string name;
    std::vector<std::string> link;
  };
  const Case cases[] = {
      {"10% lost, duplicated and reordered",
       {"--loss", "10", "--duplicate", "10", "--reorder", "10", "--seed", "31"}},
      {"25% duplicated and reordered", {"--duplicate", "25", "--reorder", "25", "--seed", "32"}},
      {"30% lost", {"--loss", "30", "--seed", "39"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write_file("code.zup", code_image(8 * kBlockBytes));
    LoggingServer logging(dir);
    ASSERT_TRUE(logging.server.ready()) << logging.server.diagnosis();
    TempDir box_dir;
    box_dir.write_file("fleet.txt", bytes_of(kFleet));
    std::vector<std::string> options{"--reboot", "3"};
    options.insert(options.end(), c.link.begin(), c.link.end());
    const Finished rehearsal =
        rehearse(logging.port, {logging.image}, box_dir, "127.4.0.1", options);
    // With much lost, a box may give up its download or get no answer when it comes back: the
    // rehearsal then ends with 1.
    const bool given_up = rollout_value(rehearsal.out, "download_failed") != "0" ||
                          rollout_value(rehearsal.out, "not_confirmed") != "0";
    ASSERT_EQ(rehearsal.status, given_up ? 1 : 0) << rehearsal.out << rehearsal.err;
    box_dir.write_file("server.log", bytes_of(logging.server.log_after_stop()));
    const std::vector<TruthBox> truth = read_truth(box_dir.read_file("truth.csv"));
    ASSERT_EQ(truth.size(), 105u);
    EXPECT_EQ(disagreements(truth, read_boxes(box_dir, logging.image, {"server.log"})),
              std::vector<std::string>{});
  }
}

// Three followers of one server's log while it is rotated mid-rollout, first by renaming it
// and the server's reopening on SIGHUP, then by copying it and emptying it in place: one
// follows throughout; one is stopped halfway and another started in its place, which reads
// the history first. The one followed throughout and the one started late both end with
// the truth.
TEST(RolloutView, FollowersAcrossBothRotationsAndARestartAgreeWithTheTruth) {
  if (programs_are_windows()) GTEST_SKIP() << "a Windows program cannot be sent SIGINT from here";
  TempDir dir;
  dir.write_file("code.zup", code_image(8 * kBlockBytes));
  LoggingServer logging(dir);
  ASSERT_TRUE(logging.server.ready()) << logging.server.diagnosis();
  const std::filesystem::path& log = logging.log;
  const auto piece = [&](int index) { return log.string() + "." + std::to_string(index); };
  TempDir throughout_dir;
  TempDir stopped_dir;
  TempDir restarted_dir;
  const auto follow = [&](const TempDir& where) {
    return std::make_unique<ChildProcess>(
        built_program("velmorin-logstat"),
        std::vector<std::string>{"--follow", "--json", "--boxes", "--image", logging.image,
                                 "--metrics", "lines.prom", log.string()},
        where.path());
  };
  const auto throughout = follow(throughout_dir);
  const auto stopped = follow(stopped_dir);
  TempDir box_dir;
  box_dir.write_file("fleet.txt", bytes_of(kFleet));
  ChildProcess rehearsal(built_program("velmorin-box"),
                         rehearsal_arguments(logging.port, {logging.image}, "127.5.0.1",
                                             {"--reboot", "3", "--seed", "33"}),
                         box_dir.path());
  const auto logged = [&](const std::string& text) {
    return eventually([&] {
      return read_whole_file(log).find(text) != std::string::npos || !rehearsal.is_running();
    });
  };
  ASSERT_TRUE(logged("Done uploading"));
  stopped->send_signal(SIGINT);
  EXPECT_EQ(stopped->wait_for_exit(20s), 0) << stopped->how_it_ended();
  // Moved aside; the server makes a new log when it takes the signal.
  std::filesystem::rename(log, piece(1));
  logging.server.process().send_signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); }));
  const auto restarted = follow(restarted_dir);
  ASSERT_TRUE(restarted->wait_for_output("\"state\"", 30s)) << restarted->standard_error();
  ASSERT_TRUE(logged("Done uploading"));
  // Copied and emptied in place. The server is held still meanwhile so that no line falls
  // between the copy and the emptying, which would lose it for every reader.
  std::filesystem::rename(piece(1), piece(2));
  logging.server.process().send_signal(SIGSTOP);
  std::filesystem::copy_file(log, piece(1));
  std::filesystem::resize_file(log, 0);
  logging.server.process().send_signal(SIGCONT);
  ASSERT_EQ(rehearsal.wait_for_exit(120s), 0) << rehearsal.standard_output();

  const std::vector<TruthBox> truth = read_truth(box_dir.read_file("truth.csv"));
  ASSERT_EQ(truth.size(), 105u);
  logging.server.log_after_stop();
  const Finished whole = run_to_exit(built_program("velmorin-logstat"),
                                     {"--json", "--boxes", piece(2), piece(1), log.string()}, dir);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto lines = nlohmann::json::parse(whole.out)["lines"]["read"].get<int>();
  const std::string lines_read = "velmorin_log_lines_read_total{server=\"" + log.stem().string() +
                                 "\"} " + std::to_string(lines) + "\n";
  EXPECT_EQ(
      disagreements(truth, read_boxes(dir, logging.image, {piece(2), piece(1), log.string()})),
      std::vector<std::string>{})
      << "a whole read";
  for (ChildProcess* follower : {throughout.get(), restarted.get()}) {
    const bool first = follower == throughout.get();
    SCOPED_TRACE(first ? "followed throughout" : "restarted halfway");
    const TempDir& where = first ? throughout_dir : restarted_dir;
    // Caught up once its metrics, written every few seconds, count every line.
    EXPECT_TRUE(eventually([&] {
      return read_whole_file(where / "lines.prom").find(lines_read) != std::string::npos;
    })) << read_whole_file(where / "lines.prom")
        << "expected " << lines_read;
    follower->send_signal(SIGINT);
    ASSERT_EQ(follower->wait_for_exit(20s), 0) << follower->how_it_ended();
    EXPECT_EQ(disagreements(truth, boxes_of_report(follower->standard_output())),
              std::vector<std::string>{});
  }
}

// Three servers, each rehearsing a fleet of its own from addresses of its own at the same
// time, their logs read together in several orders (two of them, and all three), by their
// stems and by names given: every box is told as its truth has it, on the row of its server.
TEST(RolloutView, SeveralServersLogsReadTogetherInAnyOrderAgreeWithTheTruths) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  struct Site {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    std::unique_ptr<TempDir> box_dir = std::make_unique<TempDir>();
    std::unique_ptr<LoggingServer> logging;
    std::unique_ptr<ChildProcess> rehearsal;
    std::string file;  // its log's name in the reading directory
  };
  std::vector<Site> sites(3);
  TempDir read_dir;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    Site& site = sites[i];
    site.dir->write_file("code.zup", code_image(8 * kBlockBytes));
    site.logging = std::make_unique<LoggingServer>(*site.dir);
    ASSERT_TRUE(site.logging->server.ready()) << site.logging->server.diagnosis();
    site.box_dir->write_file("fleet.txt", bytes_of("40 hardware=0x201 type=0x1000 version=2.2\n"
                                                   "10 hardware=0x201 type=0x1000 version=2.3\n"
                                                   "5 hardware=0x301 type=0x1000 version=2.2\n"));
    site.rehearsal = std::make_unique<ChildProcess>(
        built_program("velmorin-box"),
        rehearsal_arguments(site.logging->port, {site.logging->image},
                            "127.6." + std::to_string(i) + ".1",
                            {"--reboot", "3", "--seed", std::to_string(34 + i)}),
        site.box_dir->path());
  }
  std::vector<std::vector<TruthBox>> truths;
  for (Site& site : sites) {
    ASSERT_EQ(site.rehearsal->wait_for_exit(120s), 0) << site.rehearsal->standard_output();
    site.file = site.logging->log.filename().string();
    read_dir.write_file(site.file, bytes_of(site.logging->server.log_after_stop()));
    truths.push_back(
        read_truth(site.box_dir->read_file("truth.csv"), std::to_string(site.logging->port)));
    ASSERT_EQ(truths.back().size(), 55u);
  }
  const std::string& image = sites[0].logging->image;  // the same image at every server
  const std::vector<std::vector<std::size_t>> orders{
      {0, 1}, {1, 0}, {0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
  for (const std::vector<std::size_t>& order : orders) {
    std::vector<std::string> files;
    std::vector<TruthBox> truth;
    std::string trace = "the logs of servers";
    for (const std::size_t i : order) {
      files.push_back(sites[i].file);
      truth.insert(truth.end(), truths[i].begin(), truths[i].end());
      trace += " " + std::to_string(i);
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(disagreements(truth, read_boxes(read_dir, image, files)), std::vector<std::string>{});
  }
  // Named on the command line, last first.
  std::vector<std::string> named;
  std::vector<TruthBox> truth;
  for (std::size_t i = sites.size(); i-- > 0;) {
    const std::string name = "site" + std::to_string(i);
    named.insert(named.end(), {"--server", name + "=" + sites[i].file});
    for (TruthBox box : truths[i]) {
      box.server = name;
      truth.push_back(box);
    }
  }
  SCOPED_TRACE("named with --server");
  EXPECT_EQ(disagreements(truth, read_boxes(read_dir, image, named)), std::vector<std::string>{});
}

// Twenty boxes behind each address, each with a name of its own, told apart by their names.
// (Boxes behind one address downloading at once may be flagged merged: whose download is whose
// is then uncertain, but each box's own requests still tell its state.)
TEST(RolloutView, BoxesBehindOneAddressAreToldApartByTheirNames) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  dir.write_file("code.zup", code_image(8 * kBlockBytes));
  LoggingServer logging(dir);
  ASSERT_TRUE(logging.server.ready()) << logging.server.diagnosis();
  TempDir box_dir;
  box_dir.write_file("fleet.txt", bytes_of("60 hardware=0x201 type=0x1000 version=2.2 serial=SN\n"
                                           "20 hardware=0x201 type=0x1000 version=2.3 "
                                           "serial=UP\n"));
  const Finished rehearsal =
      rehearse(logging.port, {logging.image}, box_dir, "127.7.0.1",
               {"--boxes-per-address", "20", "--reboot", "3", "--seed", "37"});
  ASSERT_EQ(rehearsal.status, 0) << rehearsal.out << rehearsal.err;
  box_dir.write_file("server.log", bytes_of(logging.server.log_after_stop()));
  const std::vector<TruthBox> truth = read_truth(box_dir.read_file("truth.csv"));
  ASSERT_EQ(truth.size(), 80u);
  std::set<std::string> addresses;
  for (const TruthBox& box : truth) addresses.insert(box.address);
  EXPECT_EQ(addresses.size(), 4u);
  EXPECT_EQ(disagreements(truth, read_boxes(box_dir, logging.image, {"server.log"})),
            std::vector<std::string>{});
}

// Without names, boxes behind one address cannot be told apart in the log: each address's row
// stands for all of them, so it is flagged merged, and the share upgraded says it is uncertain
// rather than showing a clean figure.
TEST(RolloutView, UnnamedBoxesBehindOneAddressAreFlaggedMergedNeverACleanShare) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  dir.write_file("code.zup", code_image(8 * kBlockBytes));
  LoggingServer logging(dir);
  ASSERT_TRUE(logging.server.ready()) << logging.server.diagnosis();
  TempDir box_dir;
  box_dir.write_file("fleet.txt", bytes_of("60 hardware=0x201 type=0x1000 version=2.2\n"));
  const Finished rehearsal =
      rehearse(logging.port, {logging.image}, box_dir, "127.7.1.1",
               {"--boxes-per-address", "20", "--reboot", "3", "--seed", "38"});
  ASSERT_EQ(rehearsal.status, 0) << rehearsal.out << rehearsal.err;
  box_dir.write_file("server.log", bytes_of(logging.server.log_after_stop()));
  const std::vector<BoxRecord> rows = read_boxes(box_dir, logging.image, {"server.log"});
  ASSERT_EQ(rows.size(), 3u);
  for (const BoxRecord& row : rows) {
    EXPECT_EQ(row.at("merged"), "yes") << row.at("box");
    EXPECT_EQ(row.at("shared_address"), "yes") << row.at("box");
  }
  const Finished summary = run_to_exit(built_program("velmorin-logstat"),
                                       {"--image", logging.image, "server.log"}, box_dir, 60s);
  EXPECT_EQ(summary.status, 0) << summary.err;
  const std::size_t share = summary.out.find("upgraded: ");
  ASSERT_NE(share, std::string::npos) << summary.out;
  EXPECT_NE(summary.out.substr(share, summary.out.find('\n', share) - share).find("uncertain"),
            std::string::npos)
      << summary.out;
}

}  // namespace
}  // namespace velmorin::testing
