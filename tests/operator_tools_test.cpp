// The emulated box of velmorin-box against the server's own decisions, with no sockets: lost,
// repeated and damaged replies, the answers that end a download, and the tools' option values.
#include <gtest/gtest.h>

#include "image/image.h"
#include "platform/tool_platform.h"
#include "tools/common/arguments.h"
#include "tools/box/box_session.h"

namespace velmorin::tools {
namespace {

using namespace std::chrono_literals;

constexpr platform::Ipv4Endpoint kServer{platform::kLoopbackAddress, 8000};
constexpr platform::Ipv4Endpoint kData{platform::kLoopbackAddress, 8500};
constexpr platform::Ipv4Endpoint kBox{platform::kLoopbackAddress, 40000};

const ImageHeader kHeader{"00000000", 0, 0x201, 0x1000, 0x0203};

std::vector<uint8_t> image_file(std::size_t payload_size, bool damaged = false) {
  std::vector<uint8_t> payload(payload_size);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> file = make_image_file(kHeader, "+jbz", payload);
  if (damaged) file.back() ^= 0x01;
  return file;
}

// The server's decisions without its sockets: the upgrade table answers the control request,
// the data stream logic answers block requests from the image in memory.
class ServerLogic {
 public:
  explicit ServerLogic(const std::vector<uint8_t>& file,
                       const std::string& announced = "127.0.0.1") {
    table_.register_image(kHeader.kind, kHeader.target_name, kHeader.hardware,
                          kHeader.software_type, kHeader.version,
                          "udp: " + announced + " 8500 123");
    image_.body.assign(file.begin() + kImageHeaderBytes, file.end());
    image_.body_size = static_cast<int32_t>(image_.body.size());
    image_.body.resize(image_.body.size() + kBlockBytes, 0);
    index_blocks(image_);
  }

  std::vector<uint8_t> reply_to(std::span<const uint8_t> request, platform::Ipv4Endpoint to) {
    const auto no_time = [] { return std::string(); };
    if (to == kServer) return answer_control_request(request, kBox, table_, 0, no_time).reply;
    if (to != kData) return {};
    StreamAnswer answer;
    answer_block_request(request, kBox, image_, 0, no_time, answer);
    return {answer.reply.begin(),
            answer.reply.begin() + static_cast<std::ptrdiff_t>(answer.reply_length)};
  }

 private:
  UpgradeTable table_;
  ImageDescriptor image_;
};

// What the network makes of the reply to the request sent at `step`: the datagrams delivered.
using Network =
    std::function<std::vector<std::vector<uint8_t>>(int step, std::vector<uint8_t> reply)>;

const Network kFaithful = [](int, std::vector<uint8_t> reply) {
  return std::vector<std::vector<uint8_t>>{std::move(reply)};
};

constexpr uint32_t kElsewhere = 0x0a000005;  // 10.0.0.5, never reached: these tests send nothing

std::optional<uint32_t> resolve_loopback_only(const std::string& text) {
  if (text == "127.0.0.1") return platform::kLoopbackAddress;
  if (text == "10.0.0.5") return kElsewhere;
  return std::nullopt;
}

BoxPlan plan_for(uint16_t box_version, uint32_t kind = 0) {
  BoxPlan plan;
  plan.request = {kHeader.hardware, kHeader.software_type, box_version, kind, "1234ABCD"};
  plan.server = kServer;
  plan.limits = {100ms, 2, 2};
  return plan;
}

// Runs the box against the server until it finishes, for at most 200 steps. The clock moves on
// 1 ms for each datagram delivered, and to the deadline when nothing useful arrives.
void drive(BoxSession& box, ServerLogic& server, const Network& network) {
  Clock::time_point now{};
  bool send = box.start(now);
  for (int step = 0; step < 200 && !box.finished(); ++step) {
    bool sent_next = false;
    if (send) {
      const platform::Ipv4Endpoint to = box.destination();
      for (const std::vector<uint8_t>& datagram :
           network(step, server.reply_to(box.outgoing(), to))) {
        if (datagram.empty()) continue;  // the server sent nothing
        now += 1ms;
        sent_next = box.on_datagram(datagram, to, now) || sent_next;
      }
    }
    if (!sent_next && !box.finished()) {
      now = box.deadline();
      sent_next = box.on_deadline(now);
    }
    send = sent_next;
  }
}

TEST(BoxSession, DownloadsLockStepThroughLostRepeatedAndDamagedReplies) {
  struct Case {
    std::string name;
    Network network;
    std::string failure;  // the whole line; empty: the download succeeds
    uint64_t retries;
    uint64_t corrupt;
  };
  // Step 0 asks the server port, step 1 the length, step 2 block 0 and so on.
  const auto silent_from = [](int first_silent_step) -> Network {
    return [first_silent_step](int step, std::vector<uint8_t> reply) {
      if (step >= first_silent_step) return std::vector<std::vector<uint8_t>>{};
      return std::vector<std::vector<uint8_t>>{std::move(reply)};
    };
  };
  const std::vector<Case> cases{
      {"every reply as sent", kFaithful, "", 0, 0},
      {"every third reply lost",
       [](int step, std::vector<uint8_t> reply) {
         if (step % 3 == 2) return std::vector<std::vector<uint8_t>>{};
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "", 3, 0},
      {"every reply twice, the second one late",
       [](int, std::vector<uint8_t> reply) {
         return std::vector<std::vector<uint8_t>>{reply, reply};
       },
       "", 0, 0},
      {"a block reply with a changed byte",
       [](int step, std::vector<uint8_t> reply) {
         if (step == 3) reply[100] ^= 0x40;
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "a reply that does not fit the request: an answer with a wrong byte sum from "
       "127.0.0.1:8500 to the request for block 1",
       0, 1},
      {"a block reply cut short",
       [](int step, std::vector<uint8_t> reply) {
         if (step == 2) reply.resize(1000);
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "a reply that does not fit the request: an answer of 1000 bytes from 127.0.0.1:8500 to "
       "the request for block 0",
       0, 1},
      {"a damaged control answer",
       [](int step, std::vector<uint8_t> reply) {
         if (step == 0) reply[20] = 'x';
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "a reply that does not fit the request: a damaged answer from 127.0.0.1:8000 to the "
       "control request",
       0, 1},
      {"nothing ever answers", silent_from(0),
       "no answer to the control request from 127.0.0.1:8000 after 3 tries", 2, 0},
      {"the data port falls silent at block 1", silent_from(3),
       "no answer from the data port 127.0.0.1:8500 at block 1 after 3 tries", 2, 0},
  };
  const std::vector<uint8_t> file = image_file(4 * kBlockBytes + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLogic server(file);
    BoxSession box(plan_for(0x0202), resolve_loopback_only);
    drive(box, server, c.network);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.succeeded(), c.failure.empty());
    EXPECT_EQ(box.failure_text(), c.failure);
    EXPECT_EQ(box.counters().retries, c.retries);
    EXPECT_EQ(box.counters().corrupt_replies, c.corrupt);
    if (!box.succeeded()) continue;
    EXPECT_EQ(box.block_count(), 5);
    EXPECT_TRUE(std::equal(box.body().begin(), box.body().end(), file.begin() + kImageHeaderBytes,
                           file.end()));
    EXPECT_EQ(box.body().size(), file.size() - kImageHeaderBytes);
  }
}

TEST(BoxSession, AnswersAndBodiesDecideTheOutcome) {
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    std::string announced;
    BoxPlan plan;
    std::string answer;
    Failure failure;
    std::string failure_text;  // the beginning of the line
    int downloads_completed;
  };
  BoxPlan data_host = plan_for(0x0202);
  data_host.data_host = platform::kLoopbackAddress;
  BoxPlan three_downloads = plan_for(0x0202);
  three_downloads.downloads = 3;
  const std::vector<Case> cases{
      {"a box already up to date", image_file(2000), "127.0.0.1", plan_for(0x0203), "none",
       Failure::offered_nothing, "the server offered nothing to this box (answer \"none\")", 0},
      {"the test kind", image_file(2000), "127.0.0.1", plan_for(0x0203, kTestKind), "testok",
       Failure::none, "", 1},
      {"a body whose sum is wrong", image_file(2000, true), "127.0.0.1", plan_for(0x0202),
       "udp: 127.0.0.1 8500 123", Failure::corrupt_body,
       "the downloaded body is corrupt: it carries the sum 0x", 0},
      {"an announced address that cannot be resolved", image_file(2000), "box.invalid",
       plan_for(0x0202), "udp: box.invalid 8500 123", Failure::unusable_offer,
       "an offer the box cannot use: the address \"box.invalid\" the server announced cannot be "
       "resolved; --data-host can replace it",
       0},
      {"an announced address that does not answer", image_file(2000), "10.0.0.5", plan_for(0x0202),
       "udp: 10.0.0.5 8500 123", Failure::no_data_answer,
       "no answer from the data port 10.0.0.5:8500 to the request for the image length after 3 "
       "tries; the server announced 10.0.0.5, not the address 127.0.0.1 it was reached on: try "
       "--data-host 127.0.0.1, or start the server with -h127.0.0.1",
       0},
      {"the same address replaced by --data-host", image_file(2000), "10.0.0.5", data_host,
       "udp: 10.0.0.5 8500 123", Failure::none, "", 1},
      {"three downloads in a row", image_file(2000), "127.0.0.1", three_downloads,
       "udp: 127.0.0.1 8500 123", Failure::none, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLogic server(c.file, c.announced);
    BoxSession box(c.plan, resolve_loopback_only);
    drive(box, server, kFaithful);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.answer(), c.answer);
    EXPECT_EQ(box.succeeded(), c.failure == Failure::none);
    EXPECT_EQ(box.failure(), c.failure);
    EXPECT_EQ(box.failure_text().substr(0, c.failure_text.size()), c.failure_text);
    EXPECT_EQ(box.counters().downloads_completed, c.downloads_completed);
    EXPECT_EQ(box.counters().corrupt_replies, 0u);
  }
}

TEST(BoxSession, SummaryCountsEveryBoxAndEndsWithALineForScripts) {
  const std::vector<uint8_t> file = image_file(2 * kBlockBytes);  // a body of 3 blocks
  std::vector<BoxSession> boxes;
  for (const uint16_t version : std::initializer_list<uint16_t>{0x0202, 0x0202, 0x0203}) {
    ServerLogic server(file);
    boxes.emplace_back(plan_for(version), resolve_loopback_only);
    drive(boxes.back(), server, kFaithful);
  }
  const uint32_t body = boxes.front().body_size();
  const std::string bytes = std::to_string(2 * body);
  EXPECT_EQ(load_progress_line(progress_of(boxes), 2.0),
            "2 s: 2 of 3 downloads done, 1 failed, 0 retries, " + bytes + " bytes\n");
  const LoadSummary summary = summarize(boxes, 2.0);
  EXPECT_EQ(summary.failures.at(Failure::offered_nothing), 1);
  EXPECT_EQ(summary.progress.blocks, 6u);
  // Each download takes five replies of 1 ms on the test clock; the refused box one.
  EXPECT_EQ(
      summary_text(summary),
      "boxes                 3\n"
      "downloads done        2 of 3\n"
      "downloads failed      1\n"
      "  the server offered nothing: 1\n"
      "retries               0\n"
      "bytes                 " +
          bytes +
          "\n"
          "seconds               2.000\n"
          "blocks per second     3.0\n"
          "megabytes per second  0.003\n"
          "round trip p50        1000 us\n"
          "round trip p99        1000 us\n"
          "slowest download      0.005 s (box 1)\n"
          "slowest box           1 (0.005 s)\n"
          "duplicate replies     0\n"
          "corrupt replies       0\n"
          "stray replies         0\n"
          "result downloads_completed=2 downloads_expected=3 downloads_failed=1 "
          "blocks_per_second=3.0 megabytes_per_second=0.003 p50_us=1000 p99_us=1000 retries=0 "
          "corrupt_replies=0 duplicate_replies=0 slowest_download_seconds=0.005 failed_boxes=1 "
          "bytes=" +
          bytes + " slowest_box=1 slowest_seconds=0.005\n");
}

TEST(ProgressBar, FitsTheTerminalAndTellsBytesRateAndTimeLeft) {
  struct Case {
    TransferProgress progress;
    int columns;
    std::string line;
  };
  const std::vector<Case> cases{
      {{2500, 10000, 2.0}, 60, "\r[####............]  25% 2500/10000 bytes 1.2 kB/s 0:06 left"},
      {{0, 10000, 0.0}, 60, "\r[.....................]   0% 0/10000 bytes 0 B/s --:-- left"},
      {{10000, 10000, 0.5}, 60, "\r[##############] 100% 10000/10000 bytes 20.0 kB/s 0:00 left"},
      // Narrower: the figures that fit, without a bar, the time left going first.
      {{2500, 10000, 2.0}, 40, "\r25% 2500/10000 bytes 1.2 kB/s"},
      {{2500, 10000, 2.0}, 8, "\r25%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = progress_bar(c.progress, c.columns);
    EXPECT_EQ(line, c.line);
    EXPECT_LT(line.size() - 1, static_cast<std::size_t>(c.columns));  // without the \r
  }
  EXPECT_EQ(progress_summary({10000, 10000, 0.5}), "10000 of 10000 bytes in 0.5 s, 20.0 kB/s\n");
}

TEST(ToolArguments, NumbersVersionsAndServerAddresses) {
  EXPECT_EQ(parse_unsigned("513", 0xffff), 513u);
  EXPECT_EQ(parse_unsigned("0x201", 0xffff), 0x201u);
  EXPECT_EQ(parse_unsigned("0X10000", 0xffffffff), 0x10000u);
  for (const std::string_view refused : {"", "0x", "-1", "12a", " 1", "0x10000"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_unsigned(refused, 0xffff));
  }

  EXPECT_EQ(parse_version("2.3"), 0x0203);
  EXPECT_EQ(parse_version("255.0"), 0xff00);
  EXPECT_EQ(parse_version("0x0203"), 0x0203);
  EXPECT_EQ(parse_version("0XFF00"), 0xff00);
  for (const std::string_view refused :
       {"2", "2.", ".3", "256.0", "2.3.4", "0x2.3", "v2.3", "515", "0x10000", "0x"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_version(refused));
  }

  EXPECT_EQ(split_host_port("10.0.0.5", 8000), (HostAndPort{"10.0.0.5", 8000}));
  EXPECT_EQ(split_host_port("localhost:8002", 8000), (HostAndPort{"localhost", 8002}));
  for (const std::string_view refused : {"", ":8000", "host:", "host:0", "host:65536"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(split_host_port(refused, 8000));
  }
}

}  // namespace
}  // namespace velmorin::tools
