// The server's own decisions without its sockets, and a loop that runs one emulated box against
// them on a test clock, for the tests of velmorin-box's sessions, load report and rollout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"
#include "platform/tool_platform.h"
#include "protocol/protocol.h"
#include "table/upgrade_table.h"
#include "tools/box/box_session.h"

namespace velmorin::testing {

using tools::BoxIdentitySpec;
using tools::BoxSession;
using tools::FleetPlan;

inline constexpr platform::Ipv4Endpoint kServer{platform::kLoopbackAddress, 8000};
inline constexpr platform::Ipv4Endpoint kData{platform::kLoopbackAddress, 8500};
inline constexpr platform::Ipv4Endpoint kBox{platform::kLoopbackAddress, 40000};

inline const ImageHeader kHeader{"00000000", 0, 0x201, 0x1000, 0x0203};

// An image file of kHeader whose payload of `payload_size` bytes varies along it; `damaged`
// changes its last byte, so that its sum no longer holds.
std::vector<uint8_t> image_file(std::size_t payload_size, bool damaged = false);

// The server's decisions without its sockets: the upgrade table answers the control request,
// the data stream logic answers block requests from the image in memory.
class ServerLogic {
 public:
  // `registered_version` 0xffff offers the image to a box of any version, as -any does.
  explicit ServerLogic(const std::vector<uint8_t>& file, const std::string& announced = "127.0.0.1",
                       uint16_t registered_version = kHeader.version);

  std::vector<uint8_t> reply_to(std::span<const uint8_t> request, platform::Ipv4Endpoint to);

 private:
  UpgradeTable table_;
  ImageDescriptor image_;
};

// What the network makes of the reply to the request sent at `step`: the datagrams delivered.
using Network =
    std::function<std::vector<std::vector<uint8_t>>(int step, std::vector<uint8_t> reply)>;

// Every reply delivered once, as sent.
std::vector<std::vector<uint8_t>> faithful(int step, std::vector<uint8_t> reply);
inline const Network kFaithful = faithful;

// The one name these tests look up: a lookup gives it the loopback address, and nothing else.
std::optional<uint32_t> look_up(const std::string& name);

// The name every box of fleet_plan() sends.
inline constexpr const char* kBoxName = "1234ABCD";

// A fleet whose boxes have a fixed time-out of 100 ms and two resends, are named kBoxName, and
// keep the body and the answer.
FleetPlan fleet_plan();

// The fleet's box `number`, of kHeader's hardware and type, running `box_version` and asking
// for `kind`.
BoxIdentitySpec box_running(uint16_t box_version, uint32_t kind = 0, uint32_t number = 0);

// The image of `file` (made by image_file) as a fleet expects it, under `file_name`.
tools::FleetImage fleet_image(const std::vector<uint8_t>& file,
                              const std::string& file_name = "code.zup");

// Runs the box against the server until it finishes, for at most 200 steps. The clock moves on
// 1 ms for each datagram delivered, and to the deadline when nothing useful arrives.
void drive(BoxSession& box, ServerLogic& server, const Network& network);

}  // namespace velmorin::testing
