// Any datagram on the server port: decoded, looked up in a small fixed table and answered. A
// reply may only answer a request whose magic, version, payload length and sum hold, must be a
// well-formed 144-byte reply carrying one of the answers the table can give, and must not depend
// on the verbose level.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "fuzz_check.h"
#include "platform/tool_platform.h"
#include "protocol/protocol.h"

namespace {

using velmorin::fuzzing::require;

constexpr std::array<std::string_view, 3> kDescriptors{
    "udp: 127.0.0.1 8500 123", "udp: 127.0.0.1 8501 123", "udp: 127.0.0.1 8502 123"};

const velmorin::UpgradeTable& fixed_table() {
  static const velmorin::UpgradeTable table = [] {
    velmorin::UpgradeTable t;
    t.register_image(0, "00000000", 0x201, 0x1000, 0x0203, kDescriptors[0]);
    t.register_image(51, "1234ABCD", 0x301, 0x100, 0xffff, kDescriptors[1]);
    t.register_image(1, "00000000", 0x40101, 0xffff, 0xffff, kDescriptors[2]);
    return t;
  }();
  return table;
}

std::string fixed_clock() { return "Wed Dec 16 14:28:25 2026"; }

bool is_checksummed_request(std::span<const uint8_t> datagram) {
  if (datagram.size() < velmorin::kControlHeaderBytes) return false;
  const std::size_t payload_length = velmorin::read_be16(datagram.subspan<8, 2>());
  return std::string_view(reinterpret_cast<const char*>(datagram.data()), 4) == "jbox" &&
         velmorin::read_be32(datagram.subspan<4, 4>()) == velmorin::kControlVersion &&
         16 + payload_length <= datagram.size() &&
         velmorin::read_be32(datagram.subspan<12, 4>()) ==
             velmorin::byte_sum(datagram.subspan(16, payload_length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const velmorin::platform::Ipv4Endpoint sender{velmorin::platform::kLoopbackAddress, 4000};

  const velmorin::ControlAnswer quiet =
      velmorin::answer_control_request(datagram, sender, fixed_table(), 0, fixed_clock);
  const velmorin::ControlAnswer verbose =
      velmorin::answer_control_request(datagram, sender, fixed_table(), 3, fixed_clock);
  require(quiet.lines.empty());
  require(!verbose.lines.empty());
  require(quiet.reply == verbose.reply);
  if (quiet.reply.empty()) return 0;

  require(is_checksummed_request(datagram));
  const std::optional<std::string> answer = velmorin::decode_control_reply(quiet.reply);
  require(answer.has_value());
  require(*answer == "none" || *answer == "testok" ||
          std::find(kDescriptors.begin(), kDescriptors.end(), *answer) != kDescriptors.end());
  return 0;
}
