// The emulated box of velmorin-box against the server's own decisions, with no sockets: lost,
// repeated and damaged replies, the answers that end a download, and the tools' option values.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "image/image.h"
#include "platform/tool_platform.h"
#include "tools/box/box_session.h"
#include "tools/box/fleet_file.h"
#include "tools/box/rollout.h"
#include "tools/common/arguments.h"

namespace velmorin::tools {
namespace {

using namespace std::chrono_literals;

constexpr platform::Ipv4Endpoint kServer{platform::kLoopbackAddress, 8000};
// The port has to match the 8500 that ServerLogic writes into its offer. reply_to compares the
// whole endpoint, so a box sent anywhere else meets silence.
constexpr platform::Ipv4Endpoint kData{platform::kLoopbackAddress, 8500};
constexpr platform::Ipv4Endpoint kBox{platform::kLoopbackAddress, 40000};

// Version 0x0203 (2.3) is the pivot of these tests: a box at 0x0202 is offered the image, while
// one at 0x0203 gets "none" unless it asks with the test kind or the image is registered as
// 0xffff.
const ImageHeader kHeader{"00000000", 0, 0x201, 0x1000, 0x0203};

// The payload runs 1, 14, 27 and so on, wrapping at 256, and depends on nothing but the size. Two
// calls with the same size therefore give the same file, which lets a test build the served and
// the expected image separately.
std::vector<uint8_t> image_file(std::size_t payload_size, bool damaged = false) {
  std::vector<uint8_t> payload(payload_size);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> file = make_image_file(kHeader, "+jbz", payload);
  // The bit is flipped after make_image_file has stored its sum, so the file carries a sum that no
  // longer fits the body. With a payload of 2000 the body has 2024 bytes and the damage sits at
  // offset 2023.
  if (damaged) file.back() ^= 0x01;
  return file;
}

// The server's decisions without its sockets: the upgrade table answers the control request,
// the data stream logic answers block requests from the image in memory.
class ServerLogic {
 public:
  // `registered_version` 0xffff offers the image to a box of any version, as -any does.
  explicit ServerLogic(const std::vector<uint8_t>& file, const std::string& announced = "127.0.0.1",
                       uint16_t registered_version = kHeader.version) {
    table_.register_image(kHeader.kind, kHeader.target_name, kHeader.hardware,
                          kHeader.software_type, registered_version,
                          "udp: " + announced + " 8500 123");
    image_.body.assign(file.begin() + kImageHeaderBytes, file.end());
    // The size is taken before the zeros are appended, so the announced length stays that of the
    // real body. The padding keeps a whole-block read that starts inside the body within the
    // buffer. Indexing comes last, once the descriptor is complete.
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
    // reply_length, not the size of the reply buffer, says how much of it is the answer. A length
    // of zero becomes an empty vector and so also counts as silence.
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

// An empty reply is passed on as one empty datagram, which drive skips, so a silent server needs
// no case of its own here.
const Network kFaithful = [](int, std::vector<uint8_t> reply) {
  return std::vector<std::vector<uint8_t>>{std::move(reply)};
};

// The one name these tests look up: a lookup gives it the loopback address, and nothing else.
std::optional<uint32_t> look_up(const std::string& name) {
  if (name == "server.example") return platform::kLoopbackAddress;
  return std::nullopt;
}

BoxPlan plan_for(uint16_t box_version, uint32_t kind = 0) {
  BoxPlan plan;
  plan.request = {kHeader.hardware, kHeader.software_type, box_version, kind, "1234ABCD"};
  plan.server = kServer;
  // These limits allow two retries, so a request goes out three times in all before the box gives
  // up.
  plan.limits = {100ms, 2, 2};
  plan.keep_body = true;
  return plan;
}

// Runs the box against the server until it finishes, for at most 200 steps. The clock moves on
// 1 ms for each datagram delivered, and to the deadline when nothing useful arrives.
void drive(BoxSession& box, ServerLogic& server, const Network& network) {
  // Time starts at the clock's epoch and moves only inside this function, so the timings the tests
  // compare do not depend on the speed of the host.
  Clock::time_point now{};
  bool send = box.start(now);
  // The cap turns a box that would never end into an unfinished one, which a caller can assert on.
  // A look-up uses up a step too, so it shifts the step numbers the network sees afterwards.
  for (int step = 0; step < 200 && !box.finished(); ++step) {
    if (const std::string* name = box.name_to_look_up()) {
      send = box.on_lookup(look_up(*name), now);
      continue;
    }
    bool sent_next = false;
    if (send) {
      // Taken before any reply is delivered, because on_datagram can move the box on to another
      // port. A second copy of the control answer must still come from the server port, although
      // the box is asking the data port by then.
      const platform::Ipv4Endpoint to = box.destination();
      for (const std::vector<uint8_t>& datagram :
           network(step, server.reply_to(box.outgoing(), to))) {
        if (datagram.empty()) continue;  // the server sent nothing
        now += 1ms;
        // on_datagram stands on the left of || so that it runs for each datagram; the other way
        // round, later copies would be skipped once sent_next is true. Delivery also goes on after
        // the box has finished, so a repeat of the last block is still counted.
        sent_next = box.on_datagram(datagram, to, now) || sent_next;
      }
    }
    // A box waiting for a name has no deadline: the look-up comes next, at the same moment.
    if (!sent_next && !box.finished() && box.name_to_look_up() == nullptr) {
      // The jump serves planned waits as well as lost replies: a rollout box keyed in after 5 ms
      // would never send its first request without it.
      now = box.deadline();
      sent_next = box.on_deadline(now);
    }
    send = sent_next;
  }
}

// Each row pairs a network with the counts it must leave behind. The body is the payload plus 24
// bytes, here 4 * kBlockBytes + 124, which makes five blocks. An undisturbed download therefore
// takes seven requests: control, length and blocks 0 to 4.
TEST(BoxSession, DownloadsLockStepThroughLostRepeatedAndDamagedReplies) {
  struct Case {
    std::string name;
    Network network;
    std::string failure;  // the whole line; empty: the download succeeds
    uint64_t retries;
    uint64_t corrupt;
    uint64_t duplicate = 0;
    uint64_t stray = 0;
  };
  // Step 0 asks the server port, step 1 the length, step 2 block 0 and so on.
  const auto silent_from = [](int first_silent_step) -> Network {
    // Captured by value, because the returned lambda is called long after the parameter of
    // silent_from is gone.
    return [first_silent_step](int step, std::vector<uint8_t> reply) {
      if (step >= first_silent_step) return std::vector<std::vector<uint8_t>>{};
      return std::vector<std::vector<uint8_t>>{std::move(reply)};
    };
  };
  const std::vector<Case> cases{
      {"every reply as sent", kFaithful, "", 0, 0},
      {"every third reply lost",
       [](int step, std::vector<uint8_t> reply) {
         // Steps 2, 5 and 8 lose the replies for blocks 0, 2 and 4. Each block is asked for again
         // in the following step, which gives three retries and ten steps in all.
         if (step % 3 == 2) return std::vector<std::vector<uint8_t>>{};
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "", 3, 0},
      {"every reply twice, the second one late",
       [](int, std::vector<uint8_t> reply) {
         // Seven requests bring seven surplus copies. The first copy moves the box on, and the
         // second must count as a duplicate rather than as stray or corrupt.
         return std::vector<std::vector<uint8_t>>{reply, reply};
       },
       "", 0, 0, 7},
      // A damaged reply is dropped like a lost one, so one forged datagram cannot end a download.
      {"a block reply with a changed byte",
       [](int step, std::vector<uint8_t> reply) {
         // Step 3 carries block 1. The box drops the reply, waits out its deadline and asks for
         // block 1 again in step 4, hence one corrupt reply and one retry.
         if (step == 3) reply[100] ^= 0x40;
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "", 1, 1},
      {"a block reply cut short",
       [](int step, std::vector<uint8_t> reply) {
         if (step == 2) reply.resize(1000);
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "", 1, 1},
      {"a damaged control answer",
       [](int step, std::vector<uint8_t> reply) {
         if (step == 0) reply[20] = 'x';
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "", 1, 1},
      {"a reply for a block never asked for, then the one asked for",
       [](int step, std::vector<uint8_t> reply) {
         if (step != 2) return std::vector<std::vector<uint8_t>>{std::move(reply)};
         std::vector<uint8_t> unasked = reply;
         unasked[5] = 3;  // block 3 instead of block 0: its sum then counts 3 more
         // With the sum adjusted, the reply passes the damage check and is refused for its block
         // number alone, so it counts as stray and not as corrupt. The right reply follows in the
         // same step, so no retry is needed.
         write_be32(std::span(unasked).first<4>(), read_be32(std::span(unasked).first<4>()) + 3);
         return std::vector<std::vector<uint8_t>>{unasked, std::move(reply)};
       },
       "", 0, 0, 0, 1},
      {"damaged replies until the tries run out",
       [](int step, std::vector<uint8_t> reply) {
         // Steps 3, 4 and 5 all bring a damaged block 1. That makes three corrupt replies but two
         // retries, as the first sending is not a retry. The failure reads as silence because a
         // damaged reply does not count as an answer.
         if (step >= 3) reply[100] ^= 0x40;
         return std::vector<std::vector<uint8_t>>{std::move(reply)};
       },
       "no answer from the data port 127.0.0.1:8500 at block 1 after 3 tries", 2, 3},
      {"nothing ever answers", silent_from(0),
       "no answer to the control request from 127.0.0.1:8000 after 3 tries", 2, 0},
      {"the data port falls silent at block 1", silent_from(3),
       "no answer from the data port 127.0.0.1:8500 at block 1 after 3 tries", 2, 0},
  };
  const std::vector<uint8_t> file = image_file(4 * kBlockBytes + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server, RoundTrips and box for each row keep the counts of one case out of the next.
    ServerLogic server(file);
    RoundTrips round_trips;
    BoxSession box(plan_for(0x0202), round_trips);
    drive(box, server, c.network);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.succeeded(), c.failure.empty());
    EXPECT_EQ(box.failure_text(), c.failure);
    EXPECT_EQ(box.counters().retries, c.retries);
    EXPECT_EQ(box.counters().corrupt_replies, c.corrupt);
    EXPECT_EQ(box.counters().duplicate_replies, c.duplicate);
    EXPECT_EQ(box.counters().stray_replies, c.stray);
    // A failed download leaves no complete body to compare, so the checks below are for the rows
    // with an empty failure text.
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
  // Makes a plan that compares the download with the body of `file`, header left out. A payload of
  // 3000 gives 3024 bytes against the 2024 served, which already shows at the length reply. A
  // damaged file of equal length passes that point and is told apart in block 1.
  const auto expecting = [](const std::vector<uint8_t>& file) {
    BoxPlan plan = plan_for(0x0202);
    plan.expected_body =
        std::make_shared<const std::vector<uint8_t>>(file.begin() + kImageHeaderBytes, file.end());
    return plan;
  };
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
      {"an announced name that is looked up", image_file(2000), "server.example", plan_for(0x0202),
       "udp: server.example 8500 123", Failure::none, "", 1},
      {"another body than the image expected, told at the length reply", image_file(2000),
       "127.0.0.1", expecting(image_file(3000)), "udp: 127.0.0.1 8500 123", Failure::body_differs,
       "the body differs from the image: the server announces a body of 2024 bytes, the "
       "image's has 3024",
       0},
      {"a body of the same length that differs in a block", image_file(2000), "127.0.0.1",
       expecting(image_file(2000, true)), "udp: 127.0.0.1 8500 123", Failure::body_differs,
       "the body differs from the image: block 1 differs from the image's, first at byte 2023", 0},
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
    RoundTrips round_trips;
    BoxSession box(c.plan, round_trips);
    drive(box, server, kFaithful);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.answer(), c.answer);
    EXPECT_EQ(box.succeeded(), c.failure == Failure::none);
    EXPECT_EQ(box.failure(), c.failure);
    // Comparing the beginning leaves out varying details, such as the digits of a wrong sum. An
    // empty expected text matches any line, so the successful rows rest on succeeded() and
    // failure() above.
    EXPECT_EQ(box.failure_text().substr(0, c.failure_text.size()), c.failure_text);
    EXPECT_EQ(box.counters().downloads_completed, c.downloads_completed);
    // This holds for the damaged image too: each of its datagrams arrives as it was sent, and it
    // is the sum over the whole body that does not fit.
    EXPECT_EQ(box.counters().corrupt_replies, 0u);
  }
}

TEST(BoxSession, SummaryCountsEveryBoxAndEndsWithALineForScripts) {
  const std::vector<uint8_t> file = image_file(2 * kBlockBytes);  // a body of 3 blocks
  RoundTrips round_trips;
  std::vector<BoxSession> boxes;
  // The two boxes at 2.2 download and the one at 2.3 is refused. All three record into the same
  // round_trips, from which the summary takes its percentiles.
  for (const uint16_t version : std::initializer_list<uint16_t>{0x0202, 0x0202, 0x0203}) {
    ServerLogic server(file);
    // Growing the vector may move the earlier boxes, so no reference to a box may be kept across
    // this line. That is why boxes.back() is fetched again for drive.
    boxes.emplace_back(plan_for(version), round_trips);
    drive(boxes.back(), server, kFaithful);
  }
  const uint32_t body = boxes.front().body_size();
  // The refused box adds no bytes, which leaves two bodies. The 2.0 s passed in below set the
  // rates, 6 blocks / 2.0 s = 3.0 per second, and are separate from the test clock behind the
  // 0.005 s of a download.
  const std::string bytes = std::to_string(2 * body);
  EXPECT_EQ(load_progress_line(progress_of(boxes), 2.0),
            "2 s: 2 of 3 downloads done, 1 failed, 0 retries, " + bytes + " bytes\n");
  const LoadSummary summary = summarize(boxes, round_trips, 2.0);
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

TEST(BoxSession, ASecondAnswerAsFarApartAsTheSendingsShowsTheResendWasNeedless) {
  struct Case {
    std::string name;
    Clock::duration second_answer_after_first;
    uint64_t needless;
  };
  // The request goes out at 0 and again at 250 ms; the first answer comes 1 ms later.
  const std::vector<Case> cases{
      {"the answer to each sending: the first was only late", 240ms, 1},
      {"one answer repeated by the network", 2ms, 0},
  };
  const auto answer = encode_control_reply("udp: 127.0.0.1 8500 123");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTrips round_trips;
    BoxPlan plan = plan_for(0x0202);
    plan.limits = {};  // adaptive: 250 ms before the first answer
    BoxSession box(plan, round_trips);
    const Clock::time_point start{};
    ASSERT_TRUE(box.start(start));
    ASSERT_TRUE(box.on_deadline(start + 250ms));
    ASSERT_TRUE(box.on_datagram(answer, kServer, start + 251ms));
    // In the first row this answer comes at 491 ms, 240 ms after the first and so close to the 250
    // ms between the sendings: each sending got its own answer. In the second row it comes at 253
    // ms, too soon for that. Both count as duplicates and give the box nothing to send, even
    // though it has moved on to the data port.
    EXPECT_FALSE(box.on_datagram(answer, kServer, start + 251ms + c.second_answer_after_first));
    EXPECT_EQ(box.counters().retries, 1u);
    EXPECT_EQ(box.counters().duplicate_replies, 1u);
    EXPECT_EQ(box.counters().needless_retries, c.needless);
  }
}

TEST(BoxSession, ARolloutEndsEachBoxWithItsOutcomeAndTheTruthFileTellsIt) {
  struct Case {
    std::string name;
    uint32_t hardware;
    uint16_t version;
    BoxFate fate;
    uint16_t registered_version;
    Outcome outcome;
    std::string truth_row;  // after the address; times from the test clock
  };
  // Keyed in 5 ms after the start; each reply takes 1 ms; a download of 2 blocks ends after 4
  // replies; the box asks again 20 ms later.
  const std::vector<Case> cases{
      {"flashed and confirmed", 0x201, 0x0202, BoxFate::flashes, 0x0203, Outcome::upgraded,
       "0x201,0x1000,2.2,2.3,0,upgraded,0.005,0.009,0.029"},
      {"a failed flash is offered the image again", 0x201, 0x0202, BoxFate::flash_fails, 0x0203,
       Outcome::flash_failed, "0x201,0x1000,2.2,2.2,0,flash failed,0.005,0.009,0.029"},
      {"gone after the download", 0x201, 0x0202, BoxFate::vanishes, 0x0203, Outcome::vanished,
       "0x201,0x1000,2.2,,0,vanished,0.005,0.009,"},
      {"on the new version already", 0x201, 0x0203, BoxFate::flashes, 0x0203,
       Outcome::already_current, "0x201,0x1000,2.3,2.3,0,already current,0.005,,"},
      {"on a later version", 0x201, 0x0204, BoxFate::flashes, 0x0203, Outcome::already_current,
       "0x201,0x1000,2.4,2.4,0,already current,0.005,,"},
      {"a hardware the image is not for", 0x301, 0x0202, BoxFate::flashes, 0x0203,
       Outcome::nothing_offered, "0x301,0x1000,2.2,2.2,0,nothing offered,0.005,,"},
      {"a server that offers the image whatever the version", 0x201, 0x0202, BoxFate::flashes,
       0xffff, Outcome::not_confirmed, "0x201,0x1000,2.2,2.3,0,not confirmed,0.005,0.009,0.029"},
  };
  const std::vector<uint8_t> file = image_file(kBlockBytes + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered as 0xffff, the image is offered even to a box on 2.3. The request after the flash
    // then gets an offer again instead of "none", and the upgrade stays unconfirmed.
    ServerLogic server(file, "127.0.0.1", c.registered_version);
    BoxPlan plan = plan_for(c.version);
    plan.request.hardware = c.hardware;
    plan.keep_body = false;
    // 0x0203 is the version a box has after a successful flash. The times end up in the last three
    // columns of the truth row, 0.005,0.009,0.029. A box that downloads nothing leaves the last
    // two empty, and one that vanishes leaves the last empty along with its final version.
    plan.rollout = RolloutPlan{5ms, 20ms, c.fate, 0x0203, kHeader};
    RoundTrips round_trips;
    std::vector<BoxSession> boxes;
    boxes.emplace_back(plan, round_trips);
    drive(boxes.front(), server, kFaithful);
    ASSERT_TRUE(boxes.front().finished());
    // A refusal alone does not settle the outcome. Boxes at 0x0203 and 0x0204 are at or past the
    // new version and count as already current, while hardware 0x301 at 2.2 counts as nothing
    // offered.
    EXPECT_EQ(boxes.front().outcome(), c.outcome) << boxes.front().failure_text();
    EXPECT_TRUE(boxes.front().body().empty());  // checked as it came, not held
    EXPECT_EQ(truth_csv(boxes, 0x7f010001),
              std::string(kTruthHeader) + "127.1.0.1," + c.truth_row + "\n");
    EXPECT_EQ(truth_csv(boxes, std::nullopt).substr(std::string(kTruthHeader).size()),
              "," + c.truth_row + "\n");
  }
}

TEST(Rollout, DrawsFollowTheSeedAndTheShares) {
  RolloutRates rates;
  rates.ramp_seconds = 10;
  rates.flash_failure_percent = 20;
  rates.vanish_percent = 10;
  rates.seed = 99;
  const std::vector<RolloutPlan> plans = draw_rollout(10000, rates);
  std::map<BoxFate, int> fates;
  for (const RolloutPlan& plan : plans) {
    ++fates[plan.fate];
    // The moment lies in a half-open range: zero is allowed, the full ramp of 10 s is not.
    EXPECT_GE(plan.keyed_in, Clock::duration{});
    EXPECT_LT(plan.keyed_in, 10s);
  }
  // Shares within a few standard deviations of 10,000 draws.
  EXPECT_NEAR(fates[BoxFate::flash_fails], 2000, 200);
  // The standard deviation sqrt(n * p * (1 - p)) is 40 for the 20% share and 30 for the 10% share,
  // so both tolerances are five of them. The fixed seed makes the counts the same on each run.
  EXPECT_NEAR(fates[BoxFate::vanishes], 1000, 150);
  const std::vector<RolloutPlan> again = draw_rollout(10000, rates);
  EXPECT_TRUE(std::equal(plans.begin(), plans.end(), again.begin(), [](auto& a, auto& b) {
    return a.keyed_in == b.keyed_in && a.fate == b.fate;
  }));
}

TEST(FleetFile, GroupsOfBoxesAndOneLineNamingWhatIsWrong) {
  std::string error;
  const auto groups = parse_fleet(
      "# a fleet\n"
      "\n"
      "800 hardware=0x201 type=0x1000 version=2.2\r\n"
      "  150\tversion=0x0203 type=4096 hardware=513 kind=1   # in any order\n"
      "50 hardware=0x301 type=0x1000 version=2.2 name=1234ABCD",
      10000, error);
  ASSERT_TRUE(groups) << error;
  // 4096 and 513 are 0x1000 and 0x201 in decimal, and 2.2 is 0x0202, so neither spelling nor field
  // order shows in the result. The carriage return, the tab and the trailing comment leave no
  // trace either, and the last line needs no newline.
  EXPECT_EQ(*groups, (std::vector<FleetGroup>{{800, {0x201, 0x1000, 0x0202}, 0, ""},
                                              {150, {0x201, 0x1000, 0x0203}, 1, ""},
                                              {50, {0x301, 0x1000, 0x0202}, 0, "1234ABCD"}}));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {"",
       "it names no boxes: each line gives a count and the boxes' hardware=, type= and "
       "version="},
      {"0 hardware=1 type=1 version=1.0",
       "line 1: the count \"0\" is not a number of boxes from 1 to 100"},
      {"# x\n5 hardware=1 type=1\n", "line 2: version= is missing"},
      {"5 hardware=1 type=1 version=1.0 type=2", "line 1: type= is given twice"},
      {"5 hardware=1 type=0x10000 version=1.0",
       "line 1: type=0x10000: type needs a number of at most 16 bits, e.g. 0x1000"},
      {"5 hardware=1 type=1 version=2.3.4",
       "line 1: version=2.3.4: version needs MAJOR.MINOR, e.g. 2.2, or a word of at most 16 "
       "bits, e.g. 0x0202"},
      {"5 hardware=1 type=1 version=1.0 name=", "line 1: name=: name needs a name without spaces"},
      {"5 hardware=1 type=1 version=1.0 2.2",
       "line 1: unknown field \"2.2\" (the fields are hardware=, type=, version=, kind= and "
       "name=)"},
      {"60 hardware=1 type=1 version=1.0\n60 hardware=1 type=1 version=1.0\n",
       "line 2: the fleet grows to 120 boxes, more than the 100 one run holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(parse_fleet(c.text, 100, error));
    // The string still held the previous row's message before the call, so a refusal has to
    // replace the text and not add to it.
    EXPECT_EQ(error, c.error);
  }
}

TEST(RoundTrips, PercentilesFromBucketsThatCostTheSameWhateverTheCount) {
  RoundTrips round_trips;
  // Without any entry the percentile is zero, so a summary of boxes that got no reply still has a
  // figure to print.
  EXPECT_EQ(round_trips.percentile(0.5), 0u);
  for (int i = 1; i <= 100; ++i) round_trips.add(std::chrono::microseconds(i));
  EXPECT_EQ(round_trips.percentile(0.50), 50u);  // exact below 128 us
  EXPECT_EQ(round_trips.percentile(0.99), 99u);
  round_trips.add(1000ms);
  // The largest of the 101 entries. The low end of its bucket is returned, 576 us under the
  // 1,000,000 added, where 1/64 would allow 15,625.
  EXPECT_EQ(round_trips.percentile(1.0), 999424u);  // within 1/64 below
  RoundTrips slow;
  for (int i = 0; i < 1000; ++i) slow.add(std::chrono::microseconds(1000 + i));
  // The values run from 1000 to 1999, so the 500th is 1499. It is reported 11 us too low, since a
  // percentile takes the start of its bucket.
  EXPECT_EQ(slow.percentile(0.5), 1488u);  // 1499 in a bucket of 16 from 1488
  EXPECT_EQ(slow.count(), 1000u);
}

TEST(ProgressBar, FitsTheTerminalAndTellsBytesRateAndTimeLeft) {
  struct Case {
    TransferProgress progress;
    int columns;
    std::string line;
  };
  // In the first row 2500 bytes in 2.0 s make 1250 B/s, the remaining 7500 bytes need 6 s, and 25%
  // fills 4 of 16 cells. The bar takes the room the figures leave, 16, 21 and 14 cells, so the
  // three full lines are all 59 columns wide. With no time elapsed there is no rate to divide by,
  // and dashes stand for the time left.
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
    // One column must stay free, because a terminal can wrap once its last column is filled, and
    // the next \r would then return to the start of a new line.
    EXPECT_LT(line.size() - 1, static_cast<std::size_t>(c.columns));  // without the \r
  }
  EXPECT_EQ(progress_summary({10000, 10000, 0.5}), "10000 of 10000 bytes in 0.5 s, 20.0 kB/s\n");
}

TEST(ToolArguments, NumbersVersionsAndServerAddresses) {
  EXPECT_EQ(parse_unsigned("513", 0xffff), 513u);
  EXPECT_EQ(parse_unsigned("0x201", 0xffff), 0x201u);
  EXPECT_EQ(parse_unsigned("0X10000", 0xffffffff), 0x10000u);
  // 0x10000 is one above the limit given here, while the larger limit above lets it through. A
  // leading space or a minus sign is refused, although strtoul would take both.
  for (const std::string_view refused : {"", "0x", "-1", "12a", " 1", "0x10000"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_unsigned(refused, 0xffff));
  }

  // Major and minor fill one byte each: 2 * 256 + 3 is 0x0203. That is why 255 is the highest
  // major and 256.0 is refused below.
  EXPECT_EQ(parse_version("2.3"), 0x0203);
  EXPECT_EQ(parse_version("255.0"), 0xff00);
  EXPECT_EQ(parse_version("0x0203"), 0x0203);
  EXPECT_EQ(parse_version("0XFF00"), 0xff00);
  // 515 is 0x0203 written in decimal, but a bare number is refused: a whole word needs the 0x
  // prefix, so "2" cannot be taken for one either.
  for (const std::string_view refused :
       {"2", "2.", ".3", "256.0", "2.3.4", "0x2.3", "v2.3", "515", "0x10000", "0x"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_version(refused));
  }

  EXPECT_EQ(parse_ipv4("127.1.0.1"), 0x7f010001u);
  EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xffffffffu);
  // Zero is a valid result, so a caller has to test the optional and not the number to notice a
  // refusal.
  EXPECT_EQ(parse_ipv4("0.0.0.0"), 0u);
  // Four decimal parts without leading zeros are required. This is stricter than inet_aton, which
  // accepts 127.1.0 and reads 01 as octal. Names such as localhost are refused and not looked up.
  for (const std::string_view refused :
       {"", "127.1.0", "127.1.0.1.", "127.1.0.256", "01.2.3.4", "1..2.3", "a.b.c.d", "localhost",
        "1.2.3.4 ", "-1.2.3.4"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_ipv4(refused));
  }

  // The second argument is the port used when the text names none; a port in the text replaces it.
  EXPECT_EQ(split_host_port("10.0.0.5", 8000), (HostAndPort{"10.0.0.5", 8000}));
  EXPECT_EQ(split_host_port("localhost:8002", 8000), (HostAndPort{"localhost", 8002}));
  // The default does not fill in after a colon: "host:" is refused, and so are port 0 and 65536,
  // one past the 16-bit range. The host part may not be empty, with or without a port.
  for (const std::string_view refused : {"", ":8000", "host:", "host:0", "host:65536"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(split_host_port(refused, 8000));
  }
}

}  // namespace
}  // namespace velmorin::tools
