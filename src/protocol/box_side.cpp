// The box's side of both protocols: reading the control answer's descriptor, the info reply and
// the block replies. A box trusts nothing it receives until its length and sum are checked.
#include <charconv>

#include "common/bytes.h"
#include "protocol/protocol.h"

namespace velmorin {

std::optional<DescriptorTarget> decode_descriptor(std::string_view answer) {
  // The address is the operator's text (-h), which may be empty; the port and the 123 after
  // it are the server's own.
  constexpr std::string_view kLead = "udp: ";
  constexpr std::string_view kTail = " 123";
  if (!answer.starts_with(kLead) || !answer.ends_with(kTail) ||
      answer.size() < kLead.size() + kTail.size()) {
    return std::nullopt;
  }
  const std::string_view middle =
      answer.substr(kLead.size(), answer.size() - kLead.size() - kTail.size());
  const std::size_t space = middle.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = middle.substr(space + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
      port == 0 || port > 0xffff) {
    return std::nullopt;
  }
  return DescriptorTarget{std::string(middle.substr(0, space)), static_cast<uint16_t>(port)};
}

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
