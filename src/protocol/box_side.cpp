// The box's side of the data stream protocol: reading the info reply and the block replies
// (descriptor.cpp reads the control answer's descriptor). A box trusts nothing it receives
// until its length and sum are checked.
#include "common/bytes.h"
#include "protocol/protocol.h"

namespace velmorin {

std::optional<InfoReply> decode_info_reply(std::span<const uint8_t> datagram) {
  if (datagram.size() != kInfoReplyBytes) return std::nullopt;
  const auto reply = datagram.first<kInfoReplyBytes>();
  if (read_be32(reply.subspan<0, 4>()) != byte_sum(reply.subspan<4, 8>())) return std::nullopt;
  return InfoReply{read_be32(reply.subspan<4, 4>()), read_be16(reply.subspan<10, 2>())};
}

BlockReplyCheck decode_block_reply(std::span<const uint8_t> datagram, uint16_t expected_index) {
  BlockReplyCheck check;
  if (datagram.size() != kBlockReplyBytes) return check;
  const auto reply = datagram.first<kBlockReplyBytes>();
  if (read_be32(reply.subspan<0, 4>()) != byte_sum(reply.subspan<4, kBlockReplyBytes - 4>())) {
    check.verdict = BlockReplyVerdict::sum_mismatch;
    return check;
  }
  check.block_index = read_be16(reply.subspan<4, 2>());
  if (read_be16(reply.subspan<6, 2>()) != kBlockBytes) {
    check.verdict = BlockReplyVerdict::wrong_size;
  } else if (check.block_index != expected_index) {
    check.verdict = BlockReplyVerdict::other_index;
  } else {
    check.verdict = BlockReplyVerdict::valid;
    check.data = reply.subspan<8, kBlockBytes>();
  }
  return check;
}

}  // namespace velmorin
