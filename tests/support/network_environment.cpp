// Starts the platform's network layer once, before any test opens a socket or looks up a host;
// where it cannot be started, every test fails at once with that reason instead of failing later
// on its first socket.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

class NetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(velmorin::platform::start_network()) << "the network layer cannot be started";
  }
};

[[maybe_unused]] const ::testing::Environment* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

}  // namespace
