// The operator tools as operators run them: velmorin-image makes and judges image files,
// velmorin-box fetches images from the real server on 127.0.0.1, alone and as many boxes, and
// velmorin-logstat follows the server's log until Ctrl-C.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "image/image.h"
#include "protocol/protocol.h"
#include "support/images.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

std::string text_of(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Finished run_image_tool(const TempDir& dir, const std::vector<std::string>& arguments) {
  return run_to_exit(built_program("velmorin-image"), arguments, dir);
}

// The box tool asking 127.0.0.1:`server_port`, in its own directory, so that its output files
// never meet the server's.
Finished run_box_with(int server_port, const std::vector<std::string>& more) {
  TempDir dir;
  std::vector<std::string> arguments{"127.0.0.1:" + std::to_string(server_port), "--timeout", "500",
                                     "--retries", "4"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return run_to_exit(built_program("velmorin-box"), arguments, dir);
}

// The same for a box that the code image upgrades when it runs version 2.2.
Finished run_box(int server_port, const std::string& version,
                 const std::vector<std::string>& more) {
  std::vector<std::string> arguments{"--hardware", "0x201",     "--type",
                                     "0x1000",     "--version", version};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return run_box_with(server_port, arguments);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

TEST(ImageTool, MakeWritesWhatTheLibraryMakesAndInfoAcceptsIt) {
  struct Case {
    std::string magic;
    std::size_t payload_size;
    ImageHeader header;
    std::vector<std::string> header_options;
    std::string kind_line;
  };
  const std::vector<Case> cases{
      {"+jxz", 0, kCodeHeader, {}, "0 (option 100, code)"},
      {"+jbz", 1, kCodeHeader, {}, "0 (option 100, code)"},
      {"+jbx",
       5000,
       {"1234ABCD", 3, 0x301, 0x100, 0x0105},
       {"--kind", "3", "--name", "1234ABCD", "--hardware", "0x301", "--type", "256", "--version",
        "1.5"},
       "3 (option 103, language 53)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic);
    TempDir dir;
    const std::vector<uint8_t> payload = varied_payload(c.payload_size);
    dir.write_file("payload.bin", payload);
    std::vector<std::string> arguments{"make",  "--payload", "payload.bin", "--magic",
                                       c.magic, "-o",        "made.zup"};
    if (c.header_options.empty()) {
      arguments.insert(arguments.end(),
                       {"--hardware", "0x201", "--type", "0x1000", "--version", "2.3"});
    }
    arguments.insert(arguments.end(), c.header_options.begin(), c.header_options.end());
    const Finished made = run_image_tool(dir, arguments);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(dir.read_file("made.zup"), text_of(make_image_file(c.header, c.magic, payload)));

    const Finished info = run_image_tool(dir, {"info", "made.zup"});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(first_line(info.out), "made.zup: valid");
    EXPECT_NE(info.out.find("  kind           " + c.kind_line + "\n"), std::string::npos)
        << info.out;
    EXPECT_NE(
        info.out.find("  image label    " +
                      image_label(c.header.hardware, c.header.software_type, c.header.version)),
        std::string::npos);
  }
}

TEST(ImageTool, InfoRefusesBrokenImagesAndGivesTheReason) {
  TempDir dir;
  const std::vector<uint8_t> good = make_image_file(kCodeHeader, "+jbz", varied_payload(3000));
  std::vector<uint8_t> unknown_magic = good;
  unknown_magic[kImageHeaderBytes + 3] = 'q';
  std::vector<uint8_t> wrong_sum = good;
  wrong_sum.back() ^= 0x20;
  dir.write_file("good.zup", good);
  dir.write_file("short.zup", std::span(good).first(10));
  dir.write_file("magic.zup", unknown_magic);
  dir.write_file("sum.zup", wrong_sum);
  dir.write_file("large.zup", good);
  // Sparse: one byte more than a box can address, without writing 64 MiB.
  std::filesystem::resize_file(dir / "large.zup", kImageHeaderBytes + kMaxServedBodyBytes + 1);

  struct Case {
    std::string file;
    std::string verdict_line;
  };
  const std::vector<Case> cases{
      {"short.zup", "short.zup: too short (10 bytes, shorter than the 24-byte header)\n"},
      {"magic.zup",
       "magic.zup: unknown magic (the body begins with \"+jbq\", not +jxz, +jbz or +jbx)\n"},
      {"sum.zup", "sum.zup: sum mismatch (stored 0x"},
      {"large.zup",
       "large.zup: too large to serve (67108865 body bytes, a box can fetch at most 67108864)\n"},
      {"missing.zup", "missing.zup: unreadable (no such file)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Finished info = run_image_tool(dir, {"info", c.file});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out.rfind(c.verdict_line, 0), 0u) << info.out;
  }

  const Finished mixed = run_image_tool(dir, {"info", "--json", "good.zup", "sum.zup"});
  EXPECT_EQ(mixed.status, 1);
  const auto reports = nlohmann::json::parse(mixed.out, nullptr, false);
  ASSERT_TRUE(reports.is_array() && reports.size() == 2) << mixed.out;
  EXPECT_EQ(reports[0]["file"], "good.zup");
  EXPECT_EQ(reports[0]["verdict"], "valid");
  EXPECT_EQ(reports[0]["valid"], true);
  EXPECT_EQ(reports[1]["file"], "sum.zup");
  EXPECT_EQ(reports[1]["verdict"], "sum mismatch");
  EXPECT_EQ(reports[1]["valid"], false);
}

TEST(ImageTool, InfoPrintsTheTargetNameEscaped) {
  TempDir dir;
  dir.write_file("forged.zup", make_image_file({"a\x1b[2J\nb", 0, 0x201, 0x1000, 0x0203}, "+jbz",
                                               varied_payload(10)));
  const Finished info = run_image_tool(dir, {"info", "forged.zup"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("  target name    a\\x1b[2J\\x0ab\n"), std::string::npos) << info.out;
}

// The names in `dir` but the captured output of the programs run there, so that a test can see
// that a failed write left nothing behind.
std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "stdout.txt" && name != "stderr.txt") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ImageTool, MakeFailsWithOneLineAndLeavesNothingWhenAFileLetsItDown) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: /dev/full and a FIFO";
  TempDir dir;
  dir.write_file("payload.bin", varied_payload(100));
  dir.write_file("existing.zup", varied_payload(3));
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Sparse: one byte more than a body may carry, without writing 64 MiB.
  dir.write_file("huge.bin", varied_payload(1));
  std::filesystem::resize_file(dir / "huge.bin", kMaxServedBodyBytes + 1);
  const std::vector<std::string> names_before = names_in(dir);

  struct Case {
    std::string payload;
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases{
      {"payload.bin", "/dev/full", "cannot write '/dev/full': No space left on device"},
      {"payload.bin", "missing/made.zup",
       "cannot write 'missing/made.zup': No such file or directory"},
      {"folder", "made.zup", "cannot read 'folder': not a regular file"},
      {"pipe", "made.zup", "cannot read 'pipe': not a regular file"},
      {"huge.bin", "made.zup", "cannot read 'huge.bin': larger than 67108864 bytes"},
      {"payload.bin", "existing.zup", "'existing.zup' exists; --force replaces it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> arguments{"make",    "--hardware", "0x201", "--type",
                                       "0x1000",  "--version",  "2.3",   "--payload",
                                       c.payload, "-o",         c.output};
    if (c.output == "/dev/full") arguments.push_back("--force");
    const Finished made = run_image_tool(dir, arguments);
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, "velmorin-image: " + c.error + "\n");
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(names_in(dir), names_before);
    EXPECT_EQ(dir.read_file("existing.zup"), text_of(varied_payload(3)));
  }

  const Finished forced =
      run_image_tool(dir, {"make", "--hardware", "0x201", "--type", "0x1000", "--version", "2.3",
                           "--payload", "payload.bin", "-o", "existing.zup", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(dir.read_file("existing.zup"),
            text_of(make_image_file(kCodeHeader, "+jbz", varied_payload(100))));
  EXPECT_EQ(names_in(dir), names_before);
}

class BoxAgainstServer : public ::testing::Test {
 protected:
  // A code image and a language pack (kind 1) for the same boxes, with partial last blocks.
  BoxAgainstServer()
      : code_(make_image_file(kCodeHeader, "+jbz", varied_payload(5000))),
        language_(
            make_image_file({"00000000", 1, 0x201, 0x1000, 0x0203}, "+jxz", varied_payload(1100))),
        // -d2 prints a line for every block, so under ThreadSanitizer every thread of the
        // server writes through the shared output routes all the time.
        server_(write_images(),
                {"-d2", "-p" + std::to_string(free_port()), "code.zup", "language.zup"}) {}

  const TempDir& write_images() {
    dir_.write_file("code.zup", code_);
    dir_.write_file("language.zup", language_);
    return dir_;
  }

  static std::string body_of(const std::vector<uint8_t>& file) {
    return text_of(std::span(file).subspan(kImageHeaderBytes));
  }

  TempDir dir_;
  std::vector<uint8_t> code_;
  std::vector<uint8_t> language_;
  ServerUnderTest server_;
};

TEST_F(BoxAgainstServer, DownloadsTheOfferedImageByteForByte) {
  ASSERT_TRUE(server_.ready()) << server_.process().standard_output();
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::string> options;
    int data_stream;
    std::string body;
  };
  const std::vector<Case> cases{
      {"code", "2.2", {}, 0, body_of(code_)},
      {"the version as the word a box reports", "0x0202", {}, 0, body_of(code_)},
      {"language pack", "2.2", {"--kind", "1"}, 1, body_of(language_)},
      {"code through --data-host", "2.2", {"--data-host", "127.0.0.1"}, 0, body_of(code_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const std::string path = (out / "body.bin").string();
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-o", path});
    const Finished box = run_box(server_.server_port(), c.version, options);
    EXPECT_EQ(box.status, 0) << box.err;
    EXPECT_EQ(first_line(box.out),
              "udp: 127.0.0.1 " + std::to_string(server_.data_port(c.data_stream)) + " 123");
    EXPECT_EQ(last_line(box.out), "wrote " + path);
    EXPECT_EQ(out.read_file("body.bin"), c.body);
    // Standard error is no terminal here: no bar, one line that sums up the download.
    const std::string size = std::to_string(c.body.size());
    EXPECT_EQ(box.err.rfind(size + " of " + size + " bytes in ", 0), 0u) << box.err;
    EXPECT_EQ(box.err.find('\n'), box.err.size() - 1) << box.err;
    EXPECT_EQ(box.err.find('\r'), std::string::npos);
  }
}

TEST_F(BoxAgainstServer, AnswersOtherThanADescriptor) {
  ASSERT_TRUE(server_.ready()) << server_.process().standard_output();
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string answer;
    int status;
    std::string error;
  };
  const std::string offered_nothing =
      "velmorin-box: the server offered nothing to this box (answer \"none\")\n"
      "velmorin-box: 0 retries, 0 duplicate replies, 0 stray replies\n";
  const std::vector<Case> cases{
      {"a box that runs the offered version",
       {"--hardware", "0x201", "--type", "0x1000", "--version", "2.3"},
       "none",
       1,
       offered_nothing},
      {"a kind nobody offers",
       {"--hardware", "0x201", "--type", "0x1000", "--version", "2.2", "--kind", "5"},
       "none",
       1,
       offered_nothing},
      {"the test kind",
       {"--hardware", "1", "--type", "1", "--version", "2.3", "--test"},
       "testok",
       0,
       ""},
      {"the test kind without an identity", {"--test"}, "testok", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished box = run_box_with(server_.server_port(), c.options);
    EXPECT_EQ(box.status, c.status);
    EXPECT_EQ(box.out, c.answer + "\n");
    EXPECT_EQ(box.err, c.error);
  }
}

TEST(BoxTool, AnEmptyAnnouncedAddressFailsInOneLineUnlessADataHostIsGiven) {
  TempDir dir;
  const std::vector<uint8_t> code = make_image_file(kCodeHeader, "+jbz", varied_payload(1500));
  dir.write_file("code.zup", code);
  // -h alone: the server announces no address at all.
  ServerUnderTest server(dir, {"-h", "-p" + std::to_string(free_port()), "code.zup"});
  ASSERT_TRUE(server.ready()) << server.process().standard_output();
  const std::string announced = "udp:  " + std::to_string(server.data_port(0)) + " 123";

  const Finished box = run_box(server.server_port(), "2.2", {});
  EXPECT_EQ(box.status, 1);
  EXPECT_EQ(box.out, announced + "\n");
  EXPECT_EQ(box.err,
            "velmorin-box: an offer the box cannot use: the server announced an empty address "
            "(\"" +
                announced +
                "\"); --data-host can give one, or start the server with -h "
                "and its address\n"
                "velmorin-box: 0 retries, 0 duplicate replies, 0 stray replies\n");

  TempDir out;
  const std::string path = (out / "body.bin").string();
  const Finished fetched =
      run_box(server.server_port(), "2.2", {"--data-host", "127.0.0.1", "-o", path});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(out.read_file("body.bin"), text_of(std::span(code).subspan(kImageHeaderBytes)));
}

TEST_F(BoxAgainstServer, AnOutputThatCannotBeWrittenFailsWithOneLineAndLeavesNothing) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: /dev/full";
  ASSERT_TRUE(server_.ready()) << server_.process().standard_output();
  TempDir out;
  const std::string missing = (out / "missing" / "body.bin").string();
  struct Case {
    std::string output;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"/dev/full", "No space left on device"},
      {missing, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const Finished box = run_box(server_.server_port(), "2.2", {"-o", c.output});
    EXPECT_EQ(box.status, 1);
    EXPECT_EQ(last_line(box.err), "velmorin-box: cannot write '" + c.output + "': " + c.reason);
    EXPECT_EQ(box.out.find("wrote "), std::string::npos) << box.out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(BoxAgainstServer, ManyBoxesFetchTwoImagesAtOnce) {
  ASSERT_TRUE(server_.ready()) << server_.process().standard_output();
  TempDir code_dir;
  TempDir language_dir;
  const std::vector<std::string> common{"127.0.0.1:" + std::to_string(server_.server_port()),
                                        "--hardware",
                                        "0x201",
                                        "--type",
                                        "0x1000",
                                        "--version",
                                        "2.2",
                                        "--boxes",
                                        "8",
                                        "--downloads",
                                        "3"};
  std::vector<std::string> language_arguments = common;
  language_arguments.insert(language_arguments.end(), {"--kind", "1"});
  ChildProcess code_boxes(built_program("velmorin-box"), common, code_dir.path());
  ChildProcess language_boxes(built_program("velmorin-box"), language_arguments,
                              language_dir.path());
  for (ChildProcess* boxes : {&code_boxes, &language_boxes}) {
    EXPECT_EQ(boxes->wait_for_exit(), 0) << boxes->standard_error();
    const std::string result = last_line(boxes->standard_output());
    EXPECT_EQ(
        result.rfind("result downloads_completed=24 downloads_expected=24 downloads_failed=0 ", 0),
        0u)
        << boxes->standard_output();
    EXPECT_NE(result.find(" corrupt_replies=0"), std::string::npos) << result;
  }
  // Every download announced its start; a box that resent its request for block 0 (a late
  // reply on a busy machine) announces it again. The console has a writer thread of its own,
  // which may still be behind the last replies the boxes received.
  const std::array<std::string, 2> begins{"Begin uploading code to 127.0.0.1 (",
                                          "Begin uploading language 51 to 127.0.0.1 ("};
  const auto count_of = [](const std::string& out, const std::string& begin) {
    std::size_t count = 0;
    for (std::size_t at = out.find(begin); at != std::string::npos; at = out.find(begin, at + 1)) {
      ++count;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string out = server_.process().standard_output();
  while ((count_of(out, begins[0]) < 24 || count_of(out, begins[1]) < 24) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    out = server_.process().standard_output();
  }
  for (const std::string& begin : begins) EXPECT_GE(count_of(out, begin), 24u) << begin << out;
}

TEST(BoxTool, GivesUpWithinItsBoundsWhenNothingAnswers) {
  // A port that is bound, so nothing else answers on it, and never read.
  platform::UdpSocket silent = platform::open_udp_socket();
  ASSERT_TRUE(platform::bind_wildcard(silent, 0));
  const int port = platform::local_port(silent);
  struct Case {
    std::vector<std::string> limits;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--timeout", "100", "--retries", "2"},
       "velmorin-box: no answer to the control request from 127.0.0.1:" + std::to_string(port) +
           " after 3 tries\n"
           "velmorin-box: 2 retries, 0 duplicate replies, 0 stray replies\n"},
      {{"--timeout", "60000", "--time-limit", "1"},
       "velmorin-box: stopped by the time limit of 1 s\n"
       "velmorin-box: 0 retries, 0 duplicate replies, 0 stray replies\n"},
      {{"--timeout", "60000", "--time-limit", "0.25"},
       "velmorin-box: stopped by the time limit of 0.25 s\n"
       "velmorin-box: 0 retries, 0 duplicate replies, 0 stray replies\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    std::vector<std::string> arguments{"127.0.0.1:" + std::to_string(port),
                                       "--hardware",
                                       "0x201",
                                       "--type",
                                       "0x1000",
                                       "--version",
                                       "2.2"};
    arguments.insert(arguments.end(), c.limits.begin(), c.limits.end());
    const Finished box = run_to_exit(built_program("velmorin-box"), arguments, dir);
    EXPECT_EQ(box.status, 1);
    EXPECT_EQ(box.err, c.error);
    EXPECT_EQ(box.out, "");
  }
}

// What no box could send is refused before anything is sent, with status 2 and one line; the
// values beside them are taken, and the box then waits in vain on a silent port. (A range of
// boxes through a x.x.x.255 is taken: the rollout tests run one.)
TEST(BoxTool, RefusesUpFrontWhatNoBoxCouldSend) {
  platform::UdpSocket silent = platform::open_udp_socket();
  ASSERT_TRUE(platform::bind_wildcard(silent, 0));
  const std::string server = "127.0.0.1:" + std::to_string(platform::local_port(silent));
  TempDir dir;
  const std::string long_name_fleet =
      "5 hardware=1 type=1 version=1.0 name=" + std::string(kMaxBoxName + 1, 'N');
  dir.write_file("long-name.fleet",
                 std::vector<uint8_t>(long_name_fleet.begin(), long_name_fleet.end()));
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string error;  // the first line of standard error
  };
  const std::string time_limit_error =
      "velmorin-box: --time-limit needs seconds from 0.001 to 604800 (a week), e.g. 0.5, or 0 "
      "for none";
  const std::string no_answer =
      "velmorin-box: no answer to the control request from " + server + " after 1 tries";
  const std::vector<Case> cases{
      {{"--time-limit=-1"}, 2, time_limit_error},
      {{"--time-limit", "nan"}, 2, time_limit_error},
      {{"--time-limit", "inf"}, 2, time_limit_error},
      {{"--time-limit", "1e9"}, 2, time_limit_error},
      {{"--time-limit", "0.0001"}, 2, time_limit_error},
      {{"--time-limit", "0"}, 1, no_answer},
      {{"--from", "0.0.0.0"},
       2,
       "velmorin-box: --from 0.0.0.0 is the unspecified address, which no box can send from"},
      {{"--from", "255.255.255.255"},
       2,
       "velmorin-box: --from 255.255.255.255 is the broadcast address, which no box can send "
       "from"},
      {{"--from", "224.0.0.1"},
       2,
       "velmorin-box: --from 224.0.0.1 is a multicast address (224.0.0.0/4), which no box can "
       "send from"},
      {{"--from", "239.255.255.255", "--boxes", "2"},
       2,
       "velmorin-box: --from 239.255.255.255 with 2 boxes reaches 239.255.255.255 at box 1, a "
       "multicast address (224.0.0.0/4), which no box can send from"},
      {{"--from", "223.255.255.250", "--boxes", "10"},
       2,
       "velmorin-box: --from 223.255.255.250 with 10 boxes reaches 224.0.0.0 at box 7, a "
       "multicast address (224.0.0.0/4), which no box can send from"},
      {{"--from", "255.255.255.250", "--boxes", "6"},
       2,
       "velmorin-box: --from 255.255.255.250 with 6 boxes reaches 255.255.255.255 at box 6, the "
       "broadcast address, which no box can send from"},
      {{"--name", std::string(kMaxBoxName + 1, 'N')},
       2,
       "velmorin-box: --name is 128 characters long; a box's name has at most 127"},
      {{"--name", std::string(kMaxBoxName, 'N')}, 1, no_answer},
      {{"--fleet", "long-name.fleet"},
       2,
       "velmorin-box: long-name.fleet: line 1: name=" + std::string(40, 'N') +
           "...: name needs a name without spaces of at most 127 characters"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.options.front() + " " + c.options.back().substr(0, 20);
    SCOPED_TRACE(shown);
    std::vector<std::string> arguments{server, "--timeout", "100", "--retries", "0"};
    if (c.options.front() != "--fleet") {
      arguments.insert(arguments.end(),
                       {"--hardware", "0x201", "--type", "0x1000", "--version", "2.2"});
    }
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Finished box = run_to_exit(built_program("velmorin-box"), arguments, dir);
    EXPECT_EQ(box.status, c.status);
    EXPECT_EQ(first_line(box.err), c.error) << box.err;
  }
}

// A stand-in for the server on 127.0.0.1 that gives the answers a test chooses, on one port
// that serves as its server port and its data port alike.
class ScriptedServer {
 public:
  ScriptedServer() {
    EXPECT_TRUE(platform::bind_wildcard(socket_, 0));
    port_ = platform::local_port(socket_);
  }
  int port() const { return port_; }

  // Waits (at most 5 s) for a request and answers it with `reply`. False when none came.
  bool answer_next(std::span<const uint8_t> reply) {
    std::vector<uint8_t> buffer(2048);
    std::size_t length = 0;
    platform::Ipv4Endpoint sender;
    for (int wait = 0; wait < 50; ++wait) {
      if (platform::receive_from_within(socket_, buffer, length, sender, 100) ==
          platform::Received::datagram) {
        return platform::send_to(socket_, reply, sender);
      }
    }
    return false;
  }

 private:
  platform::UdpSocket socket_ = platform::open_udp_socket();
  int port_ = 0;
};

TEST(BoxTool, NamesEachFailureInOneLineAndEscapesWhatTheServerSays) {
  {
    SCOPED_TRACE("an answer carrying a line end and a terminal escape");
    ScriptedServer server;
    TempDir dir;
    ChildProcess box(built_program("velmorin-box"),
                     {"127.0.0.1:" + std::to_string(server.port()), "--test"}, dir.path());
    ASSERT_TRUE(server.answer_next(encode_control_reply("testok\x1b[2J\nDone uploading")));
    EXPECT_EQ(box.wait_for_exit(), 1);
    EXPECT_EQ(box.standard_output(), "testok\\x1b[2J\\x0aDone uploading\n");
    EXPECT_EQ(box.standard_error(),
              "velmorin-box: a reply that does not fit the request: the answer "
              "\"testok\\x1b[2J\\x0aDone uploading\" to the test kind, not \"testok\" from "
              "127.0.0.1:" +
                  std::to_string(server.port()) +
                  " to the control request\n"
                  "velmorin-box: 0 retries, 0 duplicate replies, 0 stray replies\n");
  }
  {
    SCOPED_TRACE("a data port that falls silent at block 0");
    ScriptedServer server;
    TempDir dir;
    const std::string port = std::to_string(server.port());
    ChildProcess box(built_program("velmorin-box"),
                     {"127.0.0.1:" + port, "--hardware", "1", "--type", "1", "--version", "1.0",
                      "--timeout", "100", "--retries", "1"},
                     dir.path());
    ASSERT_TRUE(server.answer_next(encode_control_reply("udp: 127.0.0.1 " + port + " 123")));
    ASSERT_TRUE(server.answer_next(encode_info_reply(3000)));
    EXPECT_EQ(box.wait_for_exit(), 1);
    // The failure in one line, then what the exchange took.
    const std::string error = box.standard_error();
    EXPECT_NE(error.find("\nvelmorin-box: no answer from the data port 127.0.0.1:" + port +
                         " at block 0 after 2 tries\n"),
              std::string::npos)
        << error;
    EXPECT_EQ(last_line(error), "velmorin-box: 1 retries, 0 duplicate replies, 0 stray replies");
  }
}

// velmorin-logstat --follow ended as by Ctrl-C: within a generous bound, with the summary and
// the report's status, also when the log's name leads to a FIFO, whose opening would wait for a
// writer for ever. On a pipe with --json every line is one JSON object, the summary too.
TEST(LogstatTool, CtrlCEndsAFollowerWithTheSummaryAndTheReportsStatus) {
  if (programs_are_windows()) GTEST_SKIP() << "a Windows program cannot be sent SIGINT from here";
  TempDir dir;
  dir.write_file("code.zup", code_image());
  const int port = free_port();
  ServerUnderTest server(dir, {"-quiet", "-d1", "-p" + std::to_string(port), "code.zup"});
  ASSERT_TRUE(server.ready()) << server.diagnosis();
  const Finished box = run_box(port, "2.2", {});
  ASSERT_EQ(box.status, 0) << box.out << box.err;
  ASSERT_TRUE(server.wait_for_log("Done uploading")) << server.diagnosis();
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);

  struct Case {
    std::string log;
    std::string seen;  // on standard output, or with `fifo` on standard error, before Ctrl-C
    bool fifo;
  };
  const Case cases[] = {
      {std::to_string(port) + ".log", "\"state\":\"downloaded\"", false},
      {"fifo.log", "velmorin-logstat: 'fifo.log' is not a regular file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ChildProcess follow(built_program("velmorin-logstat"), {"--follow", "--json", c.log},
                        dir.path());
    bool seen = false;
    for (int wait = 0; wait < 100 && !seen && follow.is_running(); ++wait) {
      seen = c.fifo ? follow.standard_error().find(c.seen) != std::string::npos
                    : follow.wait_for_output(c.seen, 100ms);
      if (!seen) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(seen) << follow.standard_output() << follow.standard_error();
    follow.send_signal(SIGINT);
    EXPECT_EQ(follow.wait_for_exit(20s), 0) << follow.how_it_ended() << follow.standard_error();
    std::string out = follow.standard_output();
    ASSERT_FALSE(out.empty());
    out.pop_back();
    std::vector<nlohmann::json> objects;
    for (std::size_t start = 0; start <= out.size();) {
      const std::size_t end = std::min(out.find('\n', start), out.size());
      objects.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
      EXPECT_FALSE(objects.back().is_discarded()) << out.substr(start, end - start);
      start = end + 1;
    }
    const nlohmann::json& summary = objects.back();
    ASSERT_TRUE(summary.contains("states")) << out;
    EXPECT_EQ(summary["states"]["downloaded"], c.fifo ? 0 : 1) << out;
    EXPECT_EQ(summary["last_line_time"].is_string(), !c.fifo) << out;
    // Said once, however long it waited.
    const std::string err = follow.standard_error();
    EXPECT_EQ(err.find("not a regular file", err.find("not a regular file") + 1), std::string::npos)
        << err;
  }
  // Named with --server, a follower's series carry that name instead of the log's stem.
  ChildProcess named(built_program("velmorin-logstat"),
                     {"--follow", "--server", "site-a=" + cases[0].log, "--metrics", "named.prom"},
                     dir.path());
  bool labelled = false;
  for (int wait = 0; wait < 200 && !labelled && named.is_running(); ++wait) {
    labelled = read_whole_file(dir / "named.prom")
                   .find("velmorin_log_lines_read_total{server=\"site-a\"}") != std::string::npos;
    if (!labelled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(labelled) << read_whole_file(dir / "named.prom") << named.standard_error();
  named.send_signal(SIGINT);
  EXPECT_EQ(named.wait_for_exit(20s), 0) << named.how_it_ended();
}

// Followers of a rehearsed rollout whose log the packaged rotation moves aside twice (the server
// told by SIGHUP each time), one started before and one between the two, end with every box
// as a whole read of the moved files and the log tells it.
TEST(LogstatTool, FollowersAcrossRotationsAgreeWithAWholeReadBoxByBox) {
  if (programs_are_windows()) GTEST_SKIP() << "a Windows program cannot be sent SIGINT from here";
  TempDir dir;
  dir.write_file("code.zup", code_image(8 * 1024));
  const int port = free_port();
  ServerUnderTest server(dir, {"-quiet", "-d1", "-p" + std::to_string(port), "code.zup"});
  ASSERT_TRUE(server.ready()) << server.diagnosis();
  const std::filesystem::path log = dir / (std::to_string(port) + ".log");
  const auto moved = [&](int index) { return log.string() + "." + std::to_string(index); };
  const auto wait_for = [](const std::function<bool()>& condition) {
    for (int wait = 0; wait < 300 && !condition(); ++wait) std::this_thread::sleep_for(100ms);
    return condition();
  };
  const auto follow = [&](const TempDir& where) {
    return std::make_unique<ChildProcess>(
        built_program("velmorin-logstat"),
        std::vector<std::string>{"--follow", "--json", "--boxes", "--metrics", "lines.prom",
                                 log.string()},
        where.path());
  };
  TempDir first_dir;
  TempDir second_dir;
  TempDir box_dir;
  const auto first = follow(first_dir);
  ChildProcess rehearsal(built_program("velmorin-box"),
                         {"127.0.0.1:" + std::to_string(port),
                          "--boxes",
                          "120",
                          "--hardware",
                          "0x201",
                          "--type",
                          "0x1000",
                          "--version",
                          "2.2",
                          "--rollout",
                          "--image",
                          (dir / "code.zup").string(),
                          "--from",
                          "127.3.0.1",
                          "--ramp",
                          "3",
                          "--reboot",
                          "0.5",
                          "--flash-failures",
                          "10",
                          "--vanish",
                          "10"},
                         box_dir.path());
  const auto logged = [&](const std::string& text) {
    return wait_for([&] {
      return read_whole_file(log).find(text) != std::string::npos || !rehearsal.is_running();
    });
  };
  ASSERT_TRUE(logged("Done uploading"));
  // The server makes the new log when it takes the signal.
  const auto rotate = [&] {
    std::filesystem::rename(log, moved(1));
    server.process().send_signal(SIGHUP);
    return wait_for([&] { return std::filesystem::exists(log); });
  };
  ASSERT_TRUE(rotate());
  // The second follower has begun once it tells the boxes of the history.
  const auto second = follow(second_dir);
  ASSERT_TRUE(second->wait_for_output("\"state\"", 30s)) << second->standard_error();
  ASSERT_TRUE(logged("Done uploading"));
  std::filesystem::rename(moved(1), moved(2));
  ASSERT_TRUE(rotate());
  ASSERT_EQ(rehearsal.wait_for_exit(60s), 0) << rehearsal.standard_output();

  const Finished whole = run_to_exit(built_program("velmorin-logstat"),
                                     {"--json", "--boxes", moved(2), moved(1), log.string()}, dir);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto expected = nlohmann::json::parse(whole.out);
  const std::string lines_read = "velmorin_log_lines_read_total{server=\"" + log.stem().string() +
                                 "\"} " + std::to_string(expected["lines"]["read"].get<int>()) +
                                 "\n";
  for (ChildProcess* follower : {first.get(), second.get()}) {
    SCOPED_TRACE(follower == first.get() ? "started first" : "started between the rotations");
    const TempDir& where = follower == first.get() ? first_dir : second_dir;
    // Caught up once its metrics, written every few seconds, count every line.
    EXPECT_TRUE(wait_for([&] {
      return read_whole_file(where / "lines.prom").find(lines_read) != std::string::npos;
    })) << read_whole_file(where / "lines.prom");
    follower->send_signal(SIGINT);
    ASSERT_EQ(follower->wait_for_exit(20s), 0) << follower->how_it_ended();
    std::string out = follower->standard_output();
    out.pop_back();
    const auto summary = nlohmann::json::parse(out.substr(out.rfind('\n') + 1));
    EXPECT_EQ(summary["lines"], expected["lines"]);
    EXPECT_EQ(summary["states"], expected["states"]);
    ASSERT_EQ(summary["boxes"].size(), expected["boxes"].size());
    for (std::size_t i = 0; i < expected["boxes"].size(); ++i) {
      ASSERT_EQ(summary["boxes"][i], expected["boxes"][i]);
    }
  }
}

TEST(Tools, HelpIsAManualAndAWrongCommandLineExitsWithTwo) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    int status;
    std::string text;  // in standard output when the status is 0, else in standard error
  };
  const std::vector<Case> cases{
      {"velmorin-image", {"--help"}, 0, "SYNOPSIS\n    velmorin-image info [--json] FILE...\n"},
      {"velmorin-image", {"make", "--help"}, 0, "EXIT STATUS\n"},
      {"velmorin-box", {"--help"}, 0, "SYNOPSIS\n    velmorin-box HOST[:PORT] --hardware CODE"},
      {"velmorin-logstat", {"--help"}, 0, "NAME\n    velmorin-logstat - "},
      {"velmorin-logstat", {"--help"}, 0, "EXAMPLES\n    velmorin-logstat "},
      {"velmorin-logstat",
       {"--bogus"},
       2,
       "velmorin-logstat: The following argument was not expected: --bogus\n"
       "Try 'velmorin-logstat --help'.\n"},
      {"velmorin-logstat", {"--since", "yesterday"}, 2, "Try 'velmorin-logstat --help'.\n"},
      {"velmorin-image", {}, 2, "velmorin-image: A subcommand is required"},
      {"velmorin-image", {"info"}, 2, "FILE is required"},
      {"velmorin-image",
       {"make", "--hardware", "1", "--type", "1", "--version", "2.3.1", "--generate", "10", "-o",
        "x.zup"},
       2,
       "--version needs MAJOR.MINOR"},
      {"velmorin-image",
       {"make", "--hardware", "1", "--type", "1", "--version", "1.0", "-o", "x"},
       2,
       "--payload or --generate is required"},
      {"velmorin-box",
       {"127.0.0.1", "--type", "1", "--version", "1.0"},
       2,
       "--hardware is required"},
      {"velmorin-box",
       {"127.0.0.1", "--hardware", "1", "--type", "1", "--version", "1.0", "--boxes", "2", "-o",
        "x"},
       2,
       "excludes"},
      {"velmorin-box",
       {"127.0.0.1:0", "--hardware", "1", "--type", "1", "--version", "1.0"},
       2,
       "the server is written HOST or HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.arguments.empty() ? "" : c.arguments.front()));
    TempDir dir;
    const Finished run = run_to_exit(built_program(c.program), c.arguments, dir);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.text), std::string::npos)
        << run.out << run.err;
  }
}

}  // namespace
}  // namespace velmorin::testing
