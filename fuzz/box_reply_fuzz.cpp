// Whatever a box reads from the network: a sequence of datagrams, each preceded by its length as
// two big-endian bytes, handed to an emulated box as if its server had sent them. Every datagram
// also goes through each box-side decoder on its own. A decoder may accept only what its encoder
// can produce again, and must point only into the bytes it was given; the box may ask only for
// what the replies so far entitle it to, and may call a download complete only when the body it
// put together verifies.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fuzz_check.h"
#include "platform/tool_platform.h"
#include "protocol/protocol.h"
#include "tools/box/box_session.h"

namespace {

using velmorin::fuzzing::require;

constexpr velmorin::platform::Ipv4Endpoint kServer{velmorin::platform::kLoopbackAddress, 8000};

void check_descriptor(std::string_view text) {
  const std::optional<velmorin::DescriptorTarget> target = velmorin::decode_descriptor(text);
  if (!target) return;
  // Only what the server writes is read: writing the target again gives the text back.
  require(target->port != 0);
  require(velmorin::encode_descriptor(target->address, target->port) == text);
}

void check_decoders(std::span<const uint8_t> datagram) {
  if (const std::optional<std::string> answer = velmorin::decode_control_reply(datagram)) {
    require(datagram.size() == velmorin::kControlReplyBytes);
    require(answer->size() <= velmorin::kAnswerBytes);
    require(answer->find('\0') == std::string::npos);
    if (answer->size() < velmorin::kAnswerBytes) {
      require(velmorin::decode_control_reply(velmorin::encode_control_reply(*answer)) == *answer);
    }
    check_descriptor(*answer);
  }
  check_descriptor(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));

  if (const std::optional<velmorin::InfoReply> info = velmorin::decode_info_reply(datagram)) {
    require(datagram.size() == velmorin::kInfoReplyBytes);
    require(velmorin::read_be32(datagram.subspan<4, 4>()) == info->body_size);
    const auto again = velmorin::decode_info_reply(velmorin::encode_info_reply(info->body_size));
    require(again && again->body_size == info->body_size &&
            again->block_size == velmorin::kBlockBytes);
  }

  const uint16_t echoed = datagram.size() >= 6 ? velmorin::read_be16(datagram.subspan<4, 2>()) : 0;
  const velmorin::BlockReplyCheck check = velmorin::decode_block_reply(datagram, echoed);
  if (check.verdict == velmorin::BlockReplyVerdict::valid) {
    require(check.block_index == echoed);
    require(check.data.size() == velmorin::kBlockBytes);
    require(check.data.data() == datagram.data() + 8);
    require(velmorin::decode_block_reply(datagram, static_cast<uint16_t>(echoed + 1)).verdict ==
            velmorin::BlockReplyVerdict::other_index);
  } else {
    require(check.data.empty());
  }
}

// What the box may send after a reply: only the requests of the exchange, to the server or to
// the data port it was told of.
void check_request(const velmorin::tools::BoxSession& box) {
  const std::span<const uint8_t> request = box.outgoing();
  const velmorin::tools::BoxIdentitySpec& identity = box.identity();
  const std::vector<uint8_t> asked = velmorin::encode_control_request(
      {identity.hardware, identity.software_type, identity.version, identity.kind, box.name()});
  if (std::equal(request.begin(), request.end(), asked.begin(), asked.end())) {
    require(box.destination() == kServer);
    return;
  }
  require(box.destination() == box.data_endpoint());
  const std::optional<velmorin::BlockRequest> decoded = velmorin::decode_block_request(request);
  require(decoded && decoded->stored_sum == decoded->computed_sum);
  if (decoded->block_size == 0) return;
  require(decoded->block_size == velmorin::kBlockBytes);
  require(decoded->block_index < box.block_count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmorin::tools::FleetPlan plan;
  plan.server = kServer;
  plan.downloads = 2;
  plan.names = {{0, 1, "fuzzbox", false}};
  velmorin::tools::Fleet fleet(plan);
  velmorin::tools::BoxSession box(fleet, {0, 0x201, 0x1000, 0x0202, 0}, std::nullopt);
  const auto now = velmorin::tools::Clock::time_point{};
  require(box.start(now));

  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    const std::size_t length =
        std::min<std::size_t>(velmorin::read_be16(rest.first<2>()), rest.size() - 2);
    const std::span<const uint8_t> datagram = rest.subspan(2, length);
    rest = rest.subspan(2 + length);
    check_decoders(datagram);
    if (box.finished()) continue;
    if (box.on_datagram(datagram, box.destination(), now)) check_request(box);
    // An announced name resolves nowhere here.
    if (box.name_to_look_up() != nullptr && box.on_lookup(std::nullopt, now)) check_request(box);
  }
  if (box.succeeded()) {
    require(fleet.counters().downloads_completed == plan.downloads);
    require(box.body_check().verdict == velmorin::BodyVerdict::valid);
  }
  require(box.succeeded() || !box.finished() || !box.failure_text().empty());
  return 0;
}
