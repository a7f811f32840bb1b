// The emulator's core: the queue of the boxes' next moments, and both ways of reaching the
// network, which must bring each reply to the box it was sent to, even when several boxes send
// from one address.
#include "tools/box/box_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "platform/tool_platform.h"
#include "tools/box/deadline_queue.h"

namespace velmorin::tools {
namespace {

using namespace std::chrono_literals;

// Wine binds a socket asked for an address that is not its host's to the wildcard address, so
// the boxes' own addresses are tried only where the programs run natively.
#ifdef _WIN32
constexpr bool kOwnAddressesHonoured = false;
#else
constexpr bool kOwnAddressesHonoured = true;
#endif

// Makes 20000 random changes to the queue and to a plain std::map whose minimum is found by a full
// scan, and compares the two after each step.
TEST(DeadlineQueue, GivesTheSoonestMomentWhateverMovesAndLeaves) {
  constexpr std::size_t kBoxes = 300;
  DeadlineQueue queue(kBoxes);
  std::map<std::size_t, Clock::time_point> model;
  // std::mt19937 yields the same numbers from the same seed everywhere, so a failing step fails
  // again on the next run.
  std::mt19937 draw(7);
  const Clock::time_point start{};
  for (int step = 0; step < 20000; ++step) {
    const std::size_t box = draw() % kBoxes;
    if (draw() % 4 == 0) {
      // The drawn box may not be queued; removing an absent box has to change nothing, as erase
      // does in the model.
      queue.remove(box);
      model.erase(box);
    } else {
      // With 300 boxes and only 1000 possible moments, equal moments are common. The box may
      // already be queued, and then set must move it, earlier or later, rather than add it twice.
      const Clock::time_point moment = start + std::chrono::microseconds(draw() % 1000);
      queue.set(box, moment);
      model[box] = moment;
    }
    ASSERT_EQ(queue.empty(), model.empty());
    for (std::size_t probe : {box, (box + 1) % kBoxes}) {
      ASSERT_EQ(queue.contains(probe), model.count(probe) == 1);
    }
    // An empty model has no minimum: min_element would return end, which must not be dereferenced.
    if (model.empty()) continue;
    const auto soonest = std::min_element(model.begin(), model.end(), [](auto& a, auto& b) {
      return a.second < b.second;
    });
    ASSERT_EQ(queue.soonest(), soonest->second);
    // Boxes with equal moments may come out in either order, so the box's moment is compared and
    // not its number. at throws if the queue names a box that the model does not hold.
    ASSERT_EQ(model.at(queue.soonest_box()), soonest->second);
  }
}

// Every box sends one datagram carrying its number to an echo socket, which answers each to
// where it came from; each box must receive its own number back, and the echo must have seen
// the box's own address.
void expect_each_box_hears_its_own_echo(std::size_t boxes, const BoxAddresses& addresses,
                                        bool socket_per_box) {
  // The function returns void because the ASSERT macros leave it with a plain return; a failed
  // case ends here and the caller goes on to the next one.
  std::string error;
  bool bad_address = false;
  const std::unique_ptr<BoxTransport> transport =
      open_box_transport(boxes, addresses, socket_per_box, error, bad_address);
  ASSERT_NE(transport, nullptr) << error;

  platform::UdpSocket echo = platform::open_udp_socket();
  // Port 0 lets the system choose a free port, which can be asked for only after the bind.
  ASSERT_TRUE(platform::bind_address(echo, {platform::kLoopbackAddress, 0}));
  const platform::Ipv4Endpoint echo_at{platform::kLoopbackAddress, platform::local_port(echo)};
  std::map<uint32_t, std::size_t> senders_per_address;
  std::vector<int> heard(boxes, 0);
  // In groups small enough for the echo's receive queue.
  constexpr std::size_t kGroup = 50;
  for (std::size_t first = 0; first < boxes; first += kGroup) {
    const std::size_t end = std::min(boxes, first + kGroup);
    for (std::size_t box = first; box < end; ++box) {
      // The number travels high byte first: box 599, or 0x0257, sends 02 57.
      const std::vector<uint8_t> number{static_cast<uint8_t>(box >> 8),
                                        static_cast<uint8_t>(box)};
      transport->send(box, number, echo_at);
    }
    transport->flush();
    std::vector<uint8_t> buffer(64);
    // Counts datagrams, not boxes: they may arrive in any order, so the box is read from the
    // payload.
    for (std::size_t i = first; i < end; ++i) {
      std::size_t length = 0;
      platform::Ipv4Endpoint sender;
      ASSERT_EQ(platform::receive_from_within(echo, buffer, length, sender, 5000),
                platform::Received::datagram);
      ASSERT_EQ(length, 2u);
      const std::size_t box = std::size_t{buffer[0]} << 8 | buffer[1];
      if (const std::optional<uint32_t> address = addresses.of(box)) {
        EXPECT_EQ(sender.address, *address) << "box " << box;
      }
      ++senders_per_address[sender.address];
      platform::send_to(echo, std::span(buffer).first(length), sender);
    }
    // Counts the boxes heard exactly once over all groups so far, which is why the wait below
    // compares with end and not with the group's size. A second reply makes a box's count 2 and
    // drops it from the tally.
    const auto heard_so_far = [&] { return std::count(heard.begin(), heard.end(), 1); };
    for (int wait = 0; wait < 100 && heard_so_far() < std::ptrdiff_t(end); ++wait) {
      transport->receive(50, [&](std::size_t box, std::span<const uint8_t> datagram,
                                 platform::Ipv4Endpoint, Clock::time_point) {
        // A failed ASSERT leaves only this callback, before the bytes are read.
        ASSERT_EQ(datagram.size(), 2u);
        EXPECT_EQ(std::size_t{datagram[0]} << 8 | datagram[1], box);
        ++heard[box];
      });
    }
  }
  if (addresses.first) {
    EXPECT_EQ(senders_per_address.size(), addresses.count(boxes));
  }
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 1), int(boxes));
}

TEST(BoxTransport, EachReplyReachesTheBoxItWasSentTo) {
  struct Case {
    const char* name;
    std::size_t boxes;
    BoxAddresses addresses;
    bool socket_per_box;
  };
  // Each case with addresses has its own stretch of the loopback range. The empty BoxAddresses has
  // no first address, so it is the one case that also runs where own addresses are not honoured.
  const Case cases[] = {
      {"one address each, shared sockets", 600, {0x7f030001, 1}, false},
      {"seven boxes behind each address, shared sockets", 600, {0x7f040001, 7}, false},
      {"one address each, a socket per box", 300, {0x7f050001, 1}, true},
      {"three boxes behind each address, a socket per box", 300, {0x7f060001, 3}, true},
      {"addresses the system picks", 100, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.addresses.first && !kOwnAddressesHonoured) continue;
    expect_each_box_hears_its_own_echo(c.boxes, c.addresses, c.socket_per_box);
  }
}

TEST(BoxTransport, FinishedBoxesHearNothingMore) {
  if (!kOwnAddressesHonoured) GTEST_SKIP();
  std::string error;
  bool bad_address = false;
  for (const bool socket_per_box : {false, true}) {
    const std::unique_ptr<BoxTransport> transport =
        open_box_transport(2, {0x7f070001, 1}, socket_per_box, error, bad_address);
    ASSERT_NE(transport, nullptr) << error;
    platform::UdpSocket echo = platform::open_udp_socket();
    ASSERT_TRUE(platform::bind_address(echo, {platform::kLoopbackAddress, 0}));
    const platform::Ipv4Endpoint echo_at{platform::kLoopbackAddress, platform::local_port(echo)};
    for (std::size_t box = 0; box < 2; ++box) transport->send(box, std::vector<uint8_t>{1}, echo_at);
    transport->flush();
    std::vector<uint8_t> buffer(8);
    for (int i = 0; i < 2; ++i) {
      std::size_t length = 0;
      platform::Ipv4Endpoint sender;
      ASSERT_EQ(platform::receive_from_within(echo, buffer, length, sender, 5000),
                platform::Received::datagram);
      platform::send_to(echo, std::span(buffer).first(length), sender);
    }
    // Both replies have been sent by now, so the one to box 0 may already be waiting and must
    // still not be handed over.
    transport->release(0);
    std::vector<std::size_t> heard;
    for (int wait = 0; wait < 40 && heard.empty(); ++wait) {
      transport->receive(50, [&](std::size_t box, std::span<const uint8_t>,
                                 platform::Ipv4Endpoint, Clock::time_point) {
        heard.push_back(box);
      });
    }
    EXPECT_EQ(heard, std::vector<std::size_t>{1}) << (socket_per_box ? "a socket per box" : "shared");
  }
}

TEST(BoxTransport, AnAddressOfAnotherMachineIsRefusedBeforeAnyBoxRuns) {
  if (!kOwnAddressesHonoured) GTEST_SKIP();
  for (const bool socket_per_box : {false, true}) {
    std::string error;
    bool bad_address = false;
    // The address lies in a block reserved for documentation, so no machine should own it. The
    // separate bad_address flag tells the caller that the address is the cause.
    EXPECT_EQ(open_box_transport(4, {0xc0000201, 2}, socket_per_box, error, bad_address),
              nullptr);
    EXPECT_TRUE(bad_address);
    EXPECT_EQ(error, "box 1 cannot send from 192.0.2.1: it is no address of this machine");
  }
}

}  // namespace
}  // namespace velmorin::tools
