// The emulated box of velmorin-box against the server's own decisions, with no sockets: lost,
// repeated and damaged replies, the answers that end a download, and the tools' option values.
#include <gtest/gtest.h>

#include "image/image.h"
#include "tools/arguments.h"
#include "tools/box_session.h"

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

std::optional<uint32_t> resolve_loopback_only(const std::string& text) {
  if (text == "127.0.0.1") return platform::kLoopbackAddress;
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
    std::string failure;  // empty: the download succeeds
    uint64_t retries;
    uint64_t corrupt;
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
       "wrong byte sum to the request for block 1", 0, 1},
      {"a block reply cut short",
       [](int step, std::vector<uint8_t> reply) {
         if (step == 2) reply.resize(1000);
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "an answer of 1000 bytes to the request for block 0", 0, 1},
      {"a damaged control answer",
       [](int step, std::vector<uint8_t> reply) {
         if (step == 0) reply[20] = 'x';
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "a damaged answer to the control request", 0, 1},
      {"nothing ever answers",
       [](int, std::vector<uint8_t>) { return std::vector<std::vector<uint8_t>>{}; },
       "no answer from 127.0.0.1:8000 to the control request after 3 tries", 2, 0},
  };
  const std::vector<uint8_t> file = image_file(4 * kBlockBytes + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLogic server(file);
    BoxSession box(plan_for(0x0202), resolve_loopback_only);
    drive(box, server, c.network);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.succeeded(), c.failure.empty());
    EXPECT_NE(box.failure().find(c.failure), std::string::npos) << box.failure();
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
    std::string failure;  // empty: success
    int downloads_completed;
  };
  BoxPlan data_host = plan_for(0x0202);
  data_host.data_host = platform::kLoopbackAddress;
  BoxPlan three_downloads = plan_for(0x0202);
  three_downloads.downloads = 3;
  const std::vector<Case> cases{
      {"a box already up to date", image_file(2000), "127.0.0.1", plan_for(0x0203), "none",
       "the server offers no image to this box", 0},
      {"the test kind", image_file(2000), "127.0.0.1", plan_for(0x0203, kTestKind), "testok", "",
       1},
      {"a body whose sum is wrong", image_file(2000, true), "127.0.0.1", plan_for(0x0202),
       "udp: 127.0.0.1 8500 123", "the downloaded body is corrupt", 0},
      {"an announced address that cannot be resolved", image_file(2000), "10.0.0.5",
       plan_for(0x0202), "udp: 10.0.0.5 8500 123", "cannot be resolved", 0},
      {"the same address replaced by --data-host", image_file(2000), "10.0.0.5", data_host,
       "udp: 10.0.0.5 8500 123", "", 1},
      {"three downloads in a row", image_file(2000), "127.0.0.1", three_downloads,
       "udp: 127.0.0.1 8500 123", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLogic server(c.file, c.announced);
    BoxSession box(c.plan, resolve_loopback_only);
    drive(box, server, kFaithful);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.answer(), c.answer);
    EXPECT_EQ(box.succeeded(), c.failure.empty());
    EXPECT_NE(box.failure().find(c.failure), std::string::npos) << box.failure();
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
  const LoadSummary summary = summarize(boxes, 2.0);
  EXPECT_EQ(summary.downloads_expected, 3);
  EXPECT_EQ(summary.downloads_completed, 2);
  EXPECT_EQ(summary.downloads_failed, 1);
  EXPECT_EQ(summary.failures.at(Failure::offered_nothing), 1);
  EXPECT_EQ(summary.blocks, 6u);
  EXPECT_DOUBLE_EQ(summary.blocks_per_second, 3.0);
  EXPECT_EQ(summary.p50_us, 1000u);  // the test clock moves 1 ms for every reply
  const std::string text = summary_text(summary);
  const std::string last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(
      last_line.rfind("result downloads_completed=2 downloads_expected=3 downloads_failed=1 ", 0),
      0u)
      << last_line;
  EXPECT_NE(last_line.find(" corrupt_replies=0 "), std::string::npos);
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
  for (const std::string_view refused : {"2", "2.", ".3", "256.0", "2.3.4", "0x2.3", "v2.3"}) {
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
