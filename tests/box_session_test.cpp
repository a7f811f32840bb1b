// The emulated box of velmorin-box against the server's own decisions, with no sockets: lost,
// repeated and damaged replies, the answers and bodies that end a download, and resends shown
// needless by their second answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/bytes.h"
#include "support/box_driver.h"
#include "tools/box/box_session.h"

// Allocations made and not yet freed, counted across the process so that a test can tell what
// the calls it watches leave allocated.
namespace {
std::atomic<int64_t> g_live_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  ++g_live_allocations;
  return memory;
}

// GCC takes the free() below for one of memory from the standard operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  --g_live_allocations;
  std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

// Every other form that is not over-aligned goes the same way, so that no memory is taken by one
// allocator and given back to another (the standard library's temporary buffers take the
// nothrow form).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
  return operator new(size, nothrow);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { operator delete(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }

namespace velmorin::tools {
namespace {

using namespace ::velmorin::testing;
using namespace std::chrono_literals;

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
       "", 0, 0, 7},
      // A damaged reply is dropped like a lost one, so one forged datagram cannot end a download.
      {"a block reply with a changed byte",
       [](int step, std::vector<uint8_t> reply) {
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
         write_be32(std::span(unasked).first<4>(), read_be32(std::span(unasked).first<4>()) + 3);
         return std::vector<std::vector<uint8_t>>{unasked, std::move(reply)};
       },
       "", 0, 0, 0, 1},
      {"damaged replies until the tries run out",
       [](int step, std::vector<uint8_t> reply) {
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
    ServerLogic server(file);
    tools::Fleet fleet(fleet_plan());
    BoxSession box(fleet, box_running(0x0202));
    drive(box, server, c.network);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.succeeded(), c.failure.empty());
    EXPECT_EQ(box.failure_text(), c.failure);
    EXPECT_EQ(fleet.counters().retries, c.retries);
    EXPECT_EQ(fleet.counters().corrupt_replies, c.corrupt);
    EXPECT_EQ(fleet.counters().duplicate_replies, c.duplicate);
    EXPECT_EQ(fleet.counters().stray_replies, c.stray);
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
    FleetPlan fleet;
    uint16_t box_version;
    std::string answer;
    Failure failure;
    std::string failure_text;  // the beginning of the line
    int downloads_completed;
  };
  FleetPlan data_host = fleet_plan();
  data_host.data_host = platform::kLoopbackAddress;
  FleetPlan three_downloads = fleet_plan();
  three_downloads.downloads = 3;
  const auto expecting = [](const std::vector<uint8_t>& file) {
    FleetPlan plan = fleet_plan();
    plan.images = {fleet_image(file)};
    return plan;
  };
  const std::vector<Case> cases{
      {"a box already up to date", image_file(2000), "127.0.0.1", fleet_plan(), 0x0203, "none",
       Failure::offered_nothing, "the server offered nothing to this box (answer \"none\")", 0},
      {"the test kind", image_file(2000), "127.0.0.1", fleet_plan(), 0x0203, "testok",
       Failure::none, "", 1},
      {"a body whose sum is wrong", image_file(2000, true), "127.0.0.1", fleet_plan(), 0x0202,
       "udp: 127.0.0.1 8500 123", Failure::corrupt_body,
       "the downloaded body is corrupt: it carries the sum 0x", 0},
      {"an announced address that cannot be resolved", image_file(2000), "box.invalid",
       fleet_plan(), 0x0202, "udp: box.invalid 8500 123", Failure::unusable_offer,
       "an offer the box cannot use: the address \"box.invalid\" the server announced cannot be "
       "resolved; --data-host can replace it",
       0},
      {"an announced name that is looked up", image_file(2000), "server.example", fleet_plan(),
       0x0202, "udp: server.example 8500 123", Failure::none, "", 1},
      {"another body than the image expected, told at the length reply", image_file(2000),
       "127.0.0.1", expecting(image_file(3000)), 0x0202, "udp: 127.0.0.1 8500 123",
       Failure::body_differs,
       "the body differs from the image: the server announces a body of 2024 bytes, the "
       "image's has 3024",
       0},
      {"a body of the same length that differs in a block", image_file(2000), "127.0.0.1",
       expecting(image_file(2000, true)), 0x0202, "udp: 127.0.0.1 8500 123", Failure::body_differs,
       "the body differs from the image: block 1 differs from the image's, first at byte 2023", 0},
      {"an announced address that does not answer", image_file(2000), "10.0.0.5", fleet_plan(),
       0x0202, "udp: 10.0.0.5 8500 123", Failure::no_data_answer,
       "no answer from the data port 10.0.0.5:8500 to the request for the image length after 3 "
       "tries; the server announced 10.0.0.5, not the address 127.0.0.1 it was reached on: try "
       "--data-host 127.0.0.1, or start the server with -h127.0.0.1",
       0},
      {"the same address replaced by --data-host", image_file(2000), "10.0.0.5", data_host, 0x0202,
       "udp: 10.0.0.5 8500 123", Failure::none, "", 1},
      {"three downloads in a row", image_file(2000), "127.0.0.1", three_downloads, 0x0202,
       "udp: 127.0.0.1 8500 123", Failure::none, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLogic server(c.file, c.announced);
    tools::Fleet fleet(c.fleet);
    const uint32_t kind = c.answer == "testok" ? kTestKind : 0;
    BoxSession box(fleet, box_running(c.box_version, kind));
    drive(box, server, kFaithful);
    ASSERT_TRUE(box.finished());
    EXPECT_EQ(box.answer(), c.answer);
    EXPECT_EQ(box.succeeded(), c.failure == Failure::none);
    EXPECT_EQ(box.failure(), c.failure);
    EXPECT_EQ(box.failure_text().substr(0, c.failure_text.size()), c.failure_text);
    EXPECT_EQ(box.downloads_completed(), c.downloads_completed);
    EXPECT_EQ(fleet.counters().corrupt_replies, 0u);
  }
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
    FleetPlan plan = fleet_plan();
    plan.limits = {};  // adaptive: 250 ms before the first answer
    tools::Fleet fleet(plan);
    BoxSession box(fleet, box_running(0x0202));
    const Clock::time_point start{};
    ASSERT_TRUE(box.start(start));
    ASSERT_TRUE(box.on_deadline(start + 250ms));
    ASSERT_TRUE(box.on_datagram(answer, kServer, start + 251ms));
    EXPECT_FALSE(box.on_datagram(answer, kServer, start + 251ms + c.second_answer_after_first));
    EXPECT_EQ(fleet.counters().retries, 1u);
    EXPECT_EQ(fleet.counters().duplicate_replies, 1u);
    EXPECT_EQ(fleet.counters().needless_retries, c.needless);
  }
}

// A run of 100,000 boxes may cost 300 bytes a box, of which the loop that drives them needs up to
// 100: a box may cost 200, all it holds included, and holds no memory of its own between its
// events. What a body needs while it is checked, and failures' words, are not counted here.
TEST(BoxSession, ABoxCostsAtMost200BytesAndAllocatesNothingItKeeps) {
  static_assert(sizeof(BoxSession) <= 200);
  const std::vector<uint8_t> file = image_file(3 * kBlockBytes);
  ServerLogic server(file);
  FleetPlan plan = fleet_plan();
  plan.keep_body = false;
  plan.keep_answer = false;
  plan.reboot = 20ms;
  plan.images = {fleet_image(file)};
  plan.names = {{0, 50, "SN", true}};
  Fleet fleet(plan);
  std::vector<BoxSession> boxes;
  boxes.reserve(50);
  // One box in five is current already: answered "none", it holds no words for it either.
  const auto current = [](uint32_t i) { return i % 5 == 0; };
  for (uint32_t i = 0; i < 50; ++i) {
    boxes.emplace_back(fleet, box_running(current(i) ? 0x0203 : 0x0202, 0, i),
                       RolloutPlan{1ms * i, BoxFate::flashes});
  }
  int64_t kept = 0;  // allocations the boxes' events left behind
  const auto event = [&kept](const auto& call) {
    const int64_t before = g_live_allocations;
    const bool send = call();
    kept += g_live_allocations - before;
    return send;
  };
  Clock::time_point now{};
  for (uint32_t i = 0; i < 50; ++i) {
    BoxSession& box = boxes[i];
    bool send = event([&] { return box.start(now); });
    for (int step = 0; step < 100 && !box.finished(); ++step) {
      if (!send) {
        now = box.deadline();
        send = event([&] { return box.on_deadline(now); });
        continue;
      }
      const platform::Ipv4Endpoint to = box.destination();
      const std::vector<uint8_t> reply = server.reply_to(box.outgoing(), to);
      now += 1ms;
      send = event([&] { return box.on_datagram(reply, to, now); });
    }
    EXPECT_EQ(box.outcome(), current(i) ? Outcome::already_current : Outcome::upgraded)
        << box.failure_text();
  }
  // The fleet's one buffer of the datagram to send and its count of the one failure, and
  // nothing a box holds.
  EXPECT_LE(kept, 2);
  EXPECT_EQ(fleet.counters().downloads_completed, 40);
  EXPECT_EQ(boxes[0].failure_text(), "the server offered nothing to this box (answer \"none\")");
}

// Each box expects the image the server's own rule gives it: the one offered (one for its name
// before one for every box), else one for it that is not newer; a box that flashed it reports
// that image's version; answered "none", it is held back where one of them would be offered.
TEST(BoxSession, EachBoxExpectsTheImageThatFitsIt) {
  FleetPlan plan = fleet_plan();
  plan.names = {{0, 3, "SN", true}};
  const auto image = [](const char* file_name, ImageHeader header) {
    return FleetImage{file_name, header, nullptr};
  };
  plan.images = {image("code.zup", kHeader),
                 image("other.zup", {"00000000", 0, 0x301, 0x1000, 0x0301}),
                 image("named.zup", {"SN2", 0, 0x201, 0x1000, 0x0205})};
  Fleet fleet(plan);
  struct Case {
    uint32_t number;  // SN1, SN2, SN3
    uint32_t hardware;
    uint16_t version;
    std::string image;  // empty: none
    uint16_t new_version;
    Outcome answered_none;
  };
  const std::vector<Case> cases{
      {0, 0x201, 0x0202, "code.zup", 0x0203, Outcome::held_back},
      {1, 0x201, 0x0202, "named.zup", 0x0205, Outcome::held_back},
      {2, 0x301, 0x0300, "other.zup", 0x0301, Outcome::held_back},
      {2, 0x301, 0x0301, "other.zup", 0x0301, Outcome::already_current},
      {0, 0x201, 0x0204, "code.zup", 0x0203, Outcome::already_current},
      {2, 0x401, 0x0202, "", 0x0202, Outcome::nothing_offered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.number << " " << c.hardware << " " << c.version);
    BoxIdentitySpec identity = box_running(c.version, 0, c.number);
    identity.hardware = c.hardware;
    const BoxSession box(fleet, identity);
    EXPECT_EQ(box.image() ? box.image()->file_name : "", c.image);
    EXPECT_EQ(box.new_version(), c.new_version);
    EXPECT_EQ(fleet.outcome_of_none(identity), c.answered_none);
  }
}

}  // namespace
}  // namespace velmorin::tools
