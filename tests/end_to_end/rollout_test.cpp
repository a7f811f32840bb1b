// A fleet's rollout rehearsed against the real server on 127.0.0.1: velmorin-box keys in a few
// hundred boxes of mixed kinds, each from an address of its own, with failed flashes and boxes
// that vanish. Its truth file and its report must agree, and the server's log must tell the
// same story box by box. Counts and correspondence only; nothing here judges speed.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "support/images.h"
#include "support/process.h"
#include "support/rehearsal.h"

namespace velmorin::testing {
namespace {

// Wine binds a socket asked for an address that is not its host's to the wildcard address, so
// its boxes all send from 127.0.0.1 and one it cannot have is not refused; Windows itself, like
// Linux, owns all of 127.0.0.0/8 and refuses the others.
constexpr const char* kWineBindsAnyAddress =
    "a Windows program under Wine cannot send from an address of its own";

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// What the server's log says of one address, in the order it says it.
struct LoggedBox {
  std::vector<std::string> reported_versions;  // of each control request, "0202"
  int control_lines_after_done = 0;            // control requests after the last download's end
  bool done = false;
};

// The control request lines ("TIME ADDRESS  H=... V=0202 ...") and the "Done uploading" lines
// of a -quiet -d1 log, by address.
std::map<std::string, LoggedBox> boxes_in_log(const std::string& log) {
  std::map<std::string, LoggedBox> boxes;
  for (const std::string& line : split(log, '\n')) {
    if (const std::size_t detail = line.find("  H="); detail != std::string::npos) {
      const std::size_t begin = line.rfind(' ', detail - 1) + 1;
      LoggedBox& box = boxes[line.substr(begin, detail - begin)];
      const std::size_t version = line.find(" V=", detail);
      box.reported_versions.push_back(line.substr(version + 3, 4));
      if (box.done) ++box.control_lines_after_done;
    } else if (line.rfind("Done uploading code to ", 0) == 0) {
      const std::size_t begin = std::string("Done uploading code to ").size();
      LoggedBox& box = boxes[line.substr(begin, line.find(' ', begin) - begin)];
      box.done = true;
      box.control_lines_after_done = 0;
    }
  }
  return boxes;
}

// The boxes share a few sockets, or each has its own: the rehearsal must not tell.
class RolloutOverEitherTransport : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Rollout, RolloutOverEitherTransport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& transport) {
                           return transport.param ? "SocketPerBox" : "SharedSockets";
                         });

TEST_P(RolloutOverEitherTransport, TheTruthFileTheReportAndTheServersLogAgreeBoxByBox) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  dir.write_file("code.zup", code_image(20 * kBlockBytes));
  ServerUnderTest server(dir, {"-quiet", "code.zup"});
  ASSERT_TRUE(server.ready()) << server.console();
  TempDir box_dir;
  box_dir.write_file("fleet.txt", bytes_of("# boxes the image upgrades\n"
                                           "240 hardware=0x201 type=0x1000 version=2.2\n"
                                           "\n"
                                           "40 hardware=0x201 type=0x1000 version=2.3  # current\n"
                                           "20 hardware=0x301 type=0x1000 version=2.2 kind=0\n"));
  std::vector<std::string> options{"--reboot", "0.5", "--seed", "21"};
  if (GetParam()) options.emplace_back("--socket-per-box");
  const Finished rehearsal =
      rehearse(server.server_port(), {(dir / "code.zup").string()}, box_dir, "127.1.0.1", options);
  ASSERT_EQ(rehearsal.status, 0) << rehearsal.out << rehearsal.err;

  std::string truth = box_dir.read_file("truth.csv");
  ASSERT_FALSE(truth.empty());
  truth.pop_back();  // the last line end
  const std::vector<std::string> rows = split(truth, '\n');
  ASSERT_EQ(rows.size(), 301u);
  EXPECT_EQ(rows[0],
            "address,hardware,type,version_before,version_after,kind,outcome,keyed_in,"
            "download_end,came_back,name,image");
  std::map<std::string, int> outcomes;
  std::set<std::string> addresses;
  const std::map<std::string, LoggedBox> logged = boxes_in_log(server.log_after_stop());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> row = split(rows[i], ',');
    ASSERT_EQ(row.size(), 12u) << rows[i];
    SCOPED_TRACE(rows[i]);
    const std::string& address = row[0];
    const std::string& outcome = row[6];
    ++outcomes[outcome];
    addresses.insert(address);
    // Each group's boxes in file order, from 127.1.0.1 on.
    const std::size_t box = i - 1;
    EXPECT_EQ(address,
              "127.1." + std::to_string((box + 1) / 256) + "." + std::to_string((box + 1) % 256));
    const std::string expected_start = box < 240   ? "0x201,0x1000,2.2"
                                       : box < 280 ? "0x201,0x1000,2.3"
                                                   : "0x301,0x1000,2.2";
    EXPECT_EQ(rows[i].substr(address.size() + 1, expected_start.size()), expected_start);
    EXPECT_FALSE(row[7].empty());  // every box was keyed in

    const auto found = logged.find(address);
    ASSERT_NE(found, logged.end()) << "the log does not name " << address;
    const LoggedBox& in_log = found->second;
    const std::vector<std::string>& versions = in_log.reported_versions;
    ASSERT_FALSE(versions.empty());
    // A request resent on a busy machine is logged again; the versions still tell the visits.
    if (outcome == "upgraded") {
      EXPECT_EQ(row[4], "2.3");
      EXPECT_EQ(versions.front(), "0202");
      EXPECT_EQ(versions.back(), "0203");
      EXPECT_TRUE(in_log.done);
      EXPECT_GE(in_log.control_lines_after_done, 1);
    } else if (outcome == "flash failed") {
      EXPECT_EQ(row[4], "2.2");
      EXPECT_EQ(std::set<std::string>(versions.begin(), versions.end()),
                std::set<std::string>{"0202"});
      EXPECT_TRUE(in_log.done);
      EXPECT_GE(in_log.control_lines_after_done, 1);
      EXPECT_FALSE(row[9].empty());
    } else if (outcome == "vanished") {
      EXPECT_EQ(row[4], "");
      EXPECT_TRUE(in_log.done);
      EXPECT_EQ(in_log.control_lines_after_done, 0);
      EXPECT_TRUE(row[9].empty());
    } else {
      EXPECT_TRUE(outcome == "already current" || outcome == "nothing offered") << outcome;
      EXPECT_EQ(row[4], row[3]);
      EXPECT_FALSE(in_log.done);
      EXPECT_TRUE(row[8].empty());
    }
  }
  EXPECT_EQ(addresses.size(), 300u);
  EXPECT_EQ(logged.size(), 300u);
  // The report counts what the truth file holds.
  EXPECT_EQ(outcomes["already current"], 40);
  EXPECT_EQ(outcomes["nothing offered"], 20);
  EXPECT_EQ(outcomes["upgraded"] + outcomes["flash failed"] + outcomes["vanished"], 240);
  EXPECT_GT(outcomes["flash failed"], 0);
  EXPECT_GT(outcomes["vanished"], 0);
  const std::vector<std::pair<std::string, std::string>> keys{
      {"upgraded", "upgraded"},
      {"flash failed", "flash_failed"},
      {"vanished", "vanished"},
      {"already current", "already_current"},
      {"nothing offered", "nothing_offered"},
      {"held back", "held_back"},
      {"download failed", "download_failed"},
      {"not confirmed", "not_confirmed"}};
  for (const auto& [label, key] : keys) {
    EXPECT_EQ(rollout_value(rehearsal.out, key), std::to_string(outcomes[label])) << key;
  }
  EXPECT_EQ(rollout_value(rehearsal.out, "boxes"), "300");
}

TEST(Rollout, AThousandBoxesSharingSocketsEachReachTheServerFromTheirOwnAddress) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  dir.write_file("code.zup", code_image(4 * kBlockBytes));
  ServerUnderTest server(dir, {"-quiet", "code.zup"});
  ASSERT_TRUE(server.ready()) << server.console();
  TempDir box_dir;
  const Finished run =
      run_to_exit(built_program("velmorin-box"),
                  {"127.0.0.1:" + std::to_string(server.server_port()), "--hardware", "0x201",
                   "--type", "0x1000", "--version", "2.2", "--boxes", "1000", "--image",
                   (dir / "code.zup").string(), "--from", "127.3.0.1"},
                  box_dir, 180s);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::map<std::string, LoggedBox> logged = boxes_in_log(server.log_after_stop());
  // 127.3.0.1 to 127.3.3.232, each asking and downloading once (or more, when resent).
  std::set<std::string> expected;
  for (int box = 1; box <= 1000; ++box) {
    expected.insert("127.3." + std::to_string(box / 256) + "." + std::to_string(box % 256));
  }
  std::set<std::string> seen;
  for (const auto& entry : logged) seen.insert(entry.first);
  EXPECT_EQ(seen, expected);
  for (const auto& [address, box] : logged) {
    EXPECT_TRUE(box.done) << address;
    EXPECT_FALSE(box.reported_versions.empty()) << address;
  }
}

TEST(Rollout, FleetFilesAndAddressRangesThatDescribeNoRunAreRefusedInOneLine) {
  struct Case {
    std::string name;
    std::string fleet;  // written to fleet.txt and used when not empty
    std::vector<std::string> options;
    std::string error;  // the first line of standard error
  };
  const std::vector<Case> cases{
      {"a count that is no number",
       "# ok so far\n10 hardware=0x201 type=0x1000 version=2.2\nten hardware=0x201 type=1 "
       "version=2.2\n",
       {},
       "velmorin-box: fleet.txt: line 3: the count \"ten\" is not a number of boxes from 1 to "
       "100000"},
      {"an unknown field",
       "10 hardware=0x201 type=0x1000 version=2.2 colour=red\n",
       {},
       "velmorin-box: fleet.txt: line 1: unknown field \"colour=red\" (the fields are "
       "hardware=, type=, version=, kind=, name= and serial=)"},
      {"a file with comments only",
       "# nothing yet\n\n",
       {},
       "velmorin-box: fleet.txt: it names no boxes: each line gives a count and the boxes' "
       "hardware=, type= and version="},
      {"a range past the last address",
       "",
       {"--hardware", "0x201", "--type", "0x1000", "--version", "2.2", "--boxes", "10", "--from",
        "255.255.255.250"},
       "velmorin-box: --from 255.255.255.250 with 10 boxes runs past 255.255.255.255"},
      {"an address this machine does not have",
       "",
       {"--hardware", "0x201", "--type", "0x1000", "--version", "2.2", "--boxes", "2", "--from",
        "192.0.2.1"},
       "velmorin-box: box 1 cannot send from 192.0.2.1: it is no address of this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (programs_are_windows() && c.name == "an address this machine does not have") continue;
    TempDir dir;
    std::vector<std::string> arguments{"127.0.0.1:9"};
    if (!c.fleet.empty() || c.options.empty()) {
      dir.write_file("fleet.txt", bytes_of(c.fleet));
      arguments.insert(arguments.end(), {"--fleet", "fleet.txt"});
    }
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Finished run = run_to_exit(built_program("velmorin-box"), arguments, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error);
    EXPECT_EQ(run.out, "");
  }
}

TEST(Rollout, AnAddressRangeCrossesAnOctet) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  dir.write_file("code.zup", code_image());
  ServerUnderTest server(dir, {"-quiet", "code.zup"});
  ASSERT_TRUE(server.ready()) << server.console();
  TempDir box_dir;
  const Finished boxes = run_to_exit(
      built_program("velmorin-box"),
      {"127.0.0.1:" + std::to_string(server.server_port()), "--hardware", "0x201", "--type",
       "0x1000", "--version", "2.2", "--boxes", "10", "--from", "127.1.0.250"},
      box_dir, 60s);
  EXPECT_EQ(boxes.status, 0) << boxes.out << boxes.err;
  std::set<std::string> logged;
  for (const auto& [address, box] : boxes_in_log(server.log_after_stop())) logged.insert(address);
  EXPECT_EQ(logged, (std::set<std::string>{"127.1.0.250", "127.1.0.251", "127.1.0.252",
                                           "127.1.0.253", "127.1.0.254", "127.1.0.255", "127.1.1.0",
                                           "127.1.1.1", "127.1.1.2", "127.1.1.3"}));
}

// velmorin-logstat reads the server's log of a rehearsed rollout and must tell each box's fate
// as the rehearsal's truth file records it, and count the states as the rehearsal does. The
// image is for one software type, or for any (0xffff): boxes of another type on the image's
// version are then up to date, not without an image, for the server, the truth and the reader.
TEST(Rollout, TheLogReaderAgreesWithTheTruthBoxByBox) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  struct Case {
    uint16_t image_type;
    std::map<std::string, int> truth_counts;  // of the outcomes the rehearsal cannot draw
  };
  const Case cases[] = {
      {0x1000, {{"already current", 30}, {"nothing offered", 20 + 10 + 10}}},
      {0xffff, {{"already current", 30 + 10}, {"nothing offered", 20 + 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_text("image type 0x%04x", c.image_type));
    TempDir dir;
    ImageHeader header = kCodeHeader;
    header.software_type = c.image_type;
    dir.write_file("code.zup", make_image_file(header, "+jbz", varied_payload(20 * kBlockBytes)));
    ServerUnderTest server(dir, {"-quiet", "-d1", "code.zup"});
    ASSERT_TRUE(server.ready()) << server.console();
    TempDir box_dir;
    box_dir.write_file("fleet.txt",
                       bytes_of("200 hardware=0x201 type=0x1000 version=2.2\n"
                                "30 hardware=0x201 type=0x1000 version=2.3\n"
                                "20 hardware=0x301 type=0x1000 version=2.2\n"
                                "10 hardware=0x201 type=0x2000 version=2.3\n"
                                "10 hardware=0x201 type=0x1000 version=2.3 kind=51\n"));
    const Finished rehearsal =
        rehearse(server.server_port(), {(dir / "code.zup").string()}, box_dir, "127.2.0.1",
                 {"--reboot", "0.5", "--loss", "2", "--seed", "22"});
    ASSERT_EQ(rehearsal.status, 0) << rehearsal.out << rehearsal.err;
    box_dir.write_file("server.log", bytes_of(server.log_after_stop()));
    // Its boxes come back within a second of their download: no request is a late copy.
    const Finished read = run_to_exit(built_program("velmorin-logstat"),
                                      {"--boxes", "--csv", "--late-copy-window", "0", "--image",
                                       (dir / "code.zup").string(), "server.log"},
                                      box_dir, 60s);
    ASSERT_EQ(read.status, 0) << read.err;

    const std::vector<TruthBox> truth = read_truth(box_dir.read_file("truth.csv"));
    ASSERT_EQ(truth.size(), 270u);
    EXPECT_EQ(disagreements(truth, csv_records(read.out)), std::vector<std::string>{});
    std::map<std::string, int> truth_outcomes;
    for (const TruthBox& box : truth) {
      if (box.outcome == "already current" || box.outcome == "nothing offered") {
        ++truth_outcomes[box.outcome];
      }
    }
    EXPECT_EQ(truth_outcomes, c.truth_counts);
  }
}

// Boxes with names of their own, and two images that fit different boxes, through the real
// server: each box sends its own name (the server's log shows it), expects and downloads the
// image that fits it, and comes back on that image's version; the truth names both.
TEST(Rollout, BoxesNamedBySerialTakeTheImageThatFitsThem) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  dir.write_file("code.zup", code_image(3 * kBlockBytes));
  const ImageHeader other{"00000000", 0, 0x301, 0x1000, 0x0301};
  dir.write_file("other.zup", make_image_file(other, "+jbz", varied_payload(5 * kBlockBytes)));
  ServerUnderTest server(dir, {"-quiet", "-d1", "code.zup", "other.zup"});
  ASSERT_TRUE(server.ready()) << server.console();
  TempDir box_dir;
  box_dir.write_file("fleet.txt", bytes_of("60 hardware=0x201 type=0x1000 version=2.2 serial=LAB\n"
                                           "40 hardware=0x301 type=0x1000 version=3.0 serial=NET\n"
                                           "5 hardware=0x401 type=0x1000 version=1.0 name=SOLO\n"));
  const Finished rehearsal =
      rehearse(server.server_port(), {(dir / "code.zup").string(), (dir / "other.zup").string()},
               box_dir, "127.3.0.1", {"--reboot", "0.5", "--seed", "23"});
  ASSERT_EQ(rehearsal.status, 0) << rehearsal.out << rehearsal.err;

  // The text each address sent, as the log's detail lines show it ('LAB01').
  std::map<std::string, std::set<std::string>> logged_names;
  for (const std::string& line : split(server.log_after_stop(), '\n')) {
    const std::size_t detail = line.find("  H=");
    if (detail == std::string::npos) continue;
    const std::size_t begin = line.rfind(' ', detail - 1) + 1;
    const std::size_t quote = line.find('\'', detail);
    ASSERT_NE(quote, std::string::npos) << line;
    logged_names[line.substr(begin, detail - begin)].insert(
        line.substr(quote + 1, line.rfind('\'') - quote - 1));
  }
  std::string truth = box_dir.read_file("truth.csv");
  truth.pop_back();
  const std::vector<std::string> rows = split(truth, '\n');
  ASSERT_EQ(rows.size(), 106u);
  std::set<std::string> names;
  std::map<std::string, int> downloads_by_image;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    const std::vector<std::string> row = split(rows[i], ',');
    ASSERT_EQ(row.size(), 12u);
    const std::size_t box = i - 1;
    const std::string& name = row[10];
    const std::string& image = row[11];
    EXPECT_EQ(name, box < 60    ? format_text("LAB%02zu", box + 1)
                    : box < 100 ? format_text("NET%02zu", box - 59)
                                : "SOLO");
    names.insert(name);
    EXPECT_EQ(logged_names[row[0]], std::set<std::string>{name});
    const std::string& outcome = row[6];
    if (box >= 100) {
      EXPECT_EQ(outcome, "nothing offered");
      EXPECT_EQ(image, "");
      continue;
    }
    const bool code = box < 60;
    EXPECT_EQ(image, code ? "code.zup" : "other.zup");
    ++downloads_by_image[image];
    if (outcome == "upgraded") {
      EXPECT_EQ(row[4], code ? "2.3" : "3.1");
    }
    EXPECT_TRUE(outcome == "upgraded" || outcome == "flash failed" || outcome == "vanished")
        << outcome;
  }
  EXPECT_EQ(names.size(), 101u);  // every box of a serial group has a name of its own
  EXPECT_EQ(downloads_by_image, (std::map<std::string, int>{{"code.zup", 60}, {"other.zup", 40}}));
}

// A server started with -h alone announces no address: its descriptors read "udp:  PORT 123",
// and the log reader still sees the box it offered an image to as offered.
TEST(Rollout, TheLogReaderSeesOffersOfAServerThatAnnouncesNoAddress) {
  TempDir dir;
  dir.write_file("code.zup", code_image());
  ServerUnderTest server(dir, {"-h", "-quiet", "code.zup"});
  ASSERT_TRUE(server.ready()) << server.console();
  LoopbackClient client;
  const auto reply =
      client.ask(server.server_port(), encode_control_request({0x201, 0x1000, 0x0202, 0, "box"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(decode_control_reply(*reply), "udp:  " + std::to_string(server.data_port(0)) + " 123");
  dir.write_file("server.log", bytes_of(server.log_after_stop()));
  const Finished read =
      run_to_exit(built_program("velmorin-logstat"), {"--boxes", "--csv", "server.log"}, dir, 60s);
  ASSERT_EQ(read.status, 0) << read.err;
  const std::vector<std::string> lines = split(read.out, '\n');
  ASSERT_GE(lines.size(), 2u) << read.out;
  const std::vector<std::string> row = split(lines[1], ',');
  ASSERT_GE(row.size(), 5u) << read.out;
  EXPECT_EQ(row[0], "127.0.0.1");
  EXPECT_EQ(row[4], "offered") << read.out;
}

}  // namespace
}  // namespace velmorin::testing
