// The bad link of the box emulator: the shares it loses, repeats and holds back, the order in
// which it delivers, and runs that repeat under the same seed.
#include "tools/box/impairment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tool_platform.h"

namespace velmorin::tools {
namespace {

using namespace std::chrono_literals;

constexpr platform::Ipv4Endpoint kPeer{platform::kLoopbackAddress, 8500};

// What left the link: each datagram's first byte pair as a number, with its delay.
struct Delivery {
  int number;
  Clock::duration delay;
};

// Sends `count` numbered datagrams, one every `gap`, and takes out whatever falls due, in the
// order the link gives them.
std::vector<Delivery> pass(ImpairedLink& link, int count, Clock::duration gap) {
  std::vector<Delivery> out;
  // Time is simulated: the link is handed time points that start at the clock's epoch, so nothing
  // sleeps and the delays do not depend on the machine's speed.
  const Clock::time_point start{};
  std::vector<Clock::time_point> sent_at;
  // Runs after each send and then once for each due time still pending, so held copies leave when
  // they fall due and the link is empty at the end.
  const auto take_until = [&](Clock::time_point now) {
    while (std::optional<LinkDatagram> datagram = link.take_due(now)) {
      // Number 300 travels as bytes 1 and 44 and is read back as 1 << 8 | 44, which limits a run
      // to 65536 datagrams.
      const int number = datagram->bytes[0] << 8 | datagram->bytes[1];
      EXPECT_EQ(datagram->peer, kPeer);
      EXPECT_EQ(datagram->bytes.size(), 1032u);
      out.push_back({number, datagram->due - sent_at[static_cast<std::size_t>(number)]});
    }
  };
  for (int i = 0; i < count; ++i) {
    const Clock::time_point now = start + i * gap;
    std::vector<uint8_t> bytes(1032, 0);
    bytes[0] = static_cast<uint8_t>(i >> 8);
    bytes[1] = static_cast<uint8_t>(i);
    // The send time has to be stored before take_until runs, because a datagram that is not held
    // falls due in this same step and is looked up by its number.
    sent_at.push_back(now);
    link.carry(bytes, kPeer, now);
    take_until(now);
  }
  while (const std::optional<Clock::time_point> due = link.next_due()) take_until(*due);
  return out;
}

TEST(ImpairedLink, LosesRepeatsAndHoldsBackItsShares) {
  struct Case {
    std::string name;
    ImpairmentRates rates;
    double delivered_per_datagram;  // 1 - loss, times 1 + duplicates
    // A share of the copies delivered, not of the datagrams sent: with everything twice and late
    // it is 1.0, not 2.0.
    double held_per_copy;
  };
  const std::vector<Case> cases{
      {"a clean link", {}, 1.0, 0.0},
      {"25 % loss", {25, 0, 0}, 0.75, 0.0},
      {"10 % each", {10, 10, 10}, 0.9 * 1.1, 0.1},
      {"everything lost", {100, 100, 100}, 0.0, 0.0},
      {"everything twice and late", {0, 100, 100}, 2.0, 1.0},
  };
  constexpr int kCount = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImpairedLink link(c.rates, 7);
    const std::vector<Delivery> out = pass(link, kCount, 1ms);
    // The tolerance amounts to 300 of 20000 datagrams, about five standard deviations in the 25 %
    // case.
    EXPECT_NEAR(static_cast<double>(out.size()) / kCount, c.delivered_per_datagram, 0.015);
    int held = 0;
    for (const Delivery& delivery : out) {
      if (delivery.delay == Clock::duration::zero()) continue;
      ++held;
      EXPECT_GE(delivery.delay, ImpairedLink::kShortestHold);
      EXPECT_LE(delivery.delay, ImpairedLink::kLongestHold);
    }
    // With everything lost there is no copy to divide by.
    if (!out.empty()) {
      EXPECT_NEAR(static_cast<double>(held) / static_cast<double>(out.size()), c.held_per_copy,
                  0.015);
    }
    const LinkCounters& counters = link.counters();
    EXPECT_EQ(counters.carried, static_cast<uint64_t>(kCount));
    // When everything is lost this holds only if the duplicates are 0 too, so a lost datagram must
    // not be counted as repeated.
    EXPECT_EQ(counters.carried - counters.lost + counters.duplicated, out.size());
    EXPECT_EQ(counters.held_back, static_cast<uint64_t>(held));
  }
}

TEST(ImpairedLink, HeldBackDatagramsAreOvertakenAndNothingLeavesEarlyOrOutOfDueOrder) {
  ImpairedLink link({0, 0, 30}, 11);
  const std::vector<Delivery> out = pass(link, 2000, 1ms);
  ASSERT_EQ(out.size(), 2000u);
  int overtaken = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].number < out[i - 1].number) ++overtaken;
    const auto due = [&](std::size_t k) {
      // The due time is rebuilt from the send time, the number times 1 ms, plus the delay.
      return out[k].number * Clock::duration(1ms) + out[k].delay;
    };
    EXPECT_LE(due(i - 1), due(i));
  }
  // About 30 % of 2000, or 600, are held back; the floor is far lower because held datagrams can
  // also leave in order.
  EXPECT_GT(overtaken, 100);
}

TEST(ImpairedLink, TheSameSeedGivesTheSameFates) {
  const ImpairmentRates rates{25, 10, 10};
  const auto fates = [&](uint64_t seed) {
    // A new link for each call leaves the seed as the one thing that differs between runs.
    ImpairedLink link(rates, seed);
    std::vector<std::pair<int, Clock::duration::rep>> seen;
    for (const Delivery& delivery : pass(link, 500, 1ms)) {
      seen.emplace_back(delivery.number, delivery.delay.count());
    }
    return seen;
  };
  EXPECT_EQ(fates(42), fates(42));
  EXPECT_NE(fates(42), fates(43));
}

}  // namespace
}  // namespace velmorin::tools
