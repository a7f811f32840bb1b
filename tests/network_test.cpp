/*
 * Checks how the server picks the address it announces, forms a dial string, sizes its receive
 * buffer and takes a UDP data port. The first tests work on plain values and on the packaged text,
 * while the port tests bind real sockets and so depend on the ports free on the host. They share a
 * fixture that captures console output, and pass bind_udp_port a counter that moves on when a
 * search takes a port.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/tool_platform.h"
#include "server/network.h"
#include "support/captured_stream.h"
#include "support/temp_dir.h"

namespace velmorin {
namespace {

constexpr uint32_t kLan = 0xc0a802aa;         // 192.168.2.170
constexpr uint32_t kOtherLan = 0x0a000005;    // 10.0.0.5
constexpr uint32_t kLoopback = 0x7f000001;    // 127.0.0.1
constexpr uint32_t kDebianHost = 0x7f000101;  // 127.0.1.1

TEST(ChooseAnnouncedAddress, PrefersAReachableAddress) {
  struct Case {
    const char* name;
    std::vector<uint32_t> resolved;
    std::vector<uint32_t> interfaces;
    std::optional<uint32_t> expected;
  };
  const std::vector<Case> cases{
      {"first resolved address", {kLan, kOtherLan}, {kOtherLan}, kLan},
      {"loopback name: first non-loopback interface",
       {kDebianHost},
       {kLoopback, kOtherLan, kLan},
       kOtherLan},
      {"loopback name, only loopback interfaces", {kLoopback}, {kLoopback}, kLoopback},
      {"loopback name, no interfaces", {kDebianHost}, {}, kDebianHost},
      {"name does not resolve", {}, {kLan}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_announced_address(c.resolved, c.interfaces), c.expected);
  }
}

TEST(Texts, DialString) {
  EXPECT_EQ(make_dial_string("192.168.2.170", 8000), "192*168*2*170*8000");
  EXPECT_EQ(make_dial_string("", 8000), "*8000");
}

// The sysctl drop-in an install ships raises the host's limit to the queue the server asks for.
TEST(ReceiveQueue, TheInstalledSysctlDropInAllowsWhatTheServerAsks) {
  const std::string drop_in = testing::packaging_text("sysctl.conf");
  // The leading newline ties the key to the start of a line. The rest of the text must be the
  // number and one newline, so the setting has to stay last.
  const std::string setting = "\nnet.core.rmem_max = ";
  const std::size_t at = drop_in.find(setting);
  ASSERT_NE(at, std::string::npos) << drop_in;
  EXPECT_EQ(drop_in.substr(at + setting.size()), std::to_string(kReceiveBufferBytes) + "\n");
}

class BindUdpPort : public ::testing::Test {
 protected:
  std::string console_text() const { return console_.text(); }
  testing::CapturedStream console_;
  // Built from console_, so it must stay declared after it.
  OutputRoutes routes_{console_.get()};
};

TEST_F(BindUdpPort, SearchSkipsBusyPortsSilentlyAndMovesTheCounterPastThePortTaken) {
  // Hold a port near the top of the range, where servers of other tests seldom are.
  platform::UdpSocket holder = platform::open_udp_socket();
  int busy = kLastDataPort - 100;
  while (busy < kLastDataPort - 10 &&
         !platform::bind_wildcard(holder, static_cast<uint16_t>(busy))) {
    ++busy;
  }
  // Stops the test when none of the 90 ports tried could be bound. Otherwise at least eleven ports
  // lie above busy for the search.
  ASSERT_EQ(platform::local_port(holder), busy);
  int next = busy;
  const BoundPort bound = bind_udp_port(0, next, routes_);
  EXPECT_GT(bound.port, busy);
  EXPECT_EQ(next, bound.port + 1);
  EXPECT_EQ(platform::local_port(bound.socket), bound.port);
  EXPECT_EQ(console_text(), "");
}

TEST_F(BindUdpPort, BusyRequestedPortIsReportedAndFails) {
  platform::UdpSocket holder = platform::open_udp_socket();
  ASSERT_TRUE(platform::bind_wildcard(holder, 0));
  const int busy = platform::local_port(holder);
  int next = kFirstDataPort;
  const BoundPort bound = bind_udp_port(busy, next, routes_);
  EXPECT_EQ(bound.port, kNoDataPort);
  // The socket is open even though the bind failed, so kNoDataPort is what tells the failure.
  EXPECT_TRUE(bound.socket.is_open());
  EXPECT_EQ(next, kFirstDataPort);
  EXPECT_EQ(console_text(), "error: port " + std::to_string(busy) + " in use\n");
}

TEST_F(BindUdpPort, ExhaustedRangeGivesMinusOneWithoutTrying) {
  int next = kLastDataPort + 1;
  EXPECT_EQ(bind_udp_port(0, next, routes_).port, kNoDataPort);
  EXPECT_EQ(next, kLastDataPort + 1);
}

}  // namespace
}  // namespace velmorin
