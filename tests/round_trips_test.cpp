// The round trips a fleet of emulated boxes had answered, kept in buckets.
#include <gtest/gtest.h>

#include "tools/box/round_trips.h"

namespace velmorin::tools {
namespace {

using namespace std::chrono_literals;

TEST(RoundTrips, PercentilesFromBucketsThatCostTheSameWhateverTheCount) {
  RoundTrips round_trips;
  EXPECT_EQ(round_trips.percentile(0.5), 0u);
  for (int i = 1; i <= 100; ++i) round_trips.add(std::chrono::microseconds(i));
  EXPECT_EQ(round_trips.percentile(0.50), 50u);  // exact below 128 us
  EXPECT_EQ(round_trips.percentile(0.99), 99u);
  round_trips.add(1000ms);
  EXPECT_EQ(round_trips.percentile(1.0), 999424u);  // within 1/64 below
  RoundTrips slow;
  for (int i = 0; i < 1000; ++i) slow.add(std::chrono::microseconds(1000 + i));
  EXPECT_EQ(slow.percentile(0.5), 1488u);  // 1499 in a bucket of 16 from 1488
  EXPECT_EQ(slow.count(), 1000u);
}

}  // namespace
}  // namespace velmorin::tools
