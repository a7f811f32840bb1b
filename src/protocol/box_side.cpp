// The box's side of both protocols: reading the control answer's descriptor, the info reply and
// the block replies. A box trusts nothing it receives until its length and sum are checked.
#include <algorithm>
#include <charconv>

#include "common/bytes.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

// The next token of `text` from `at`, tokens being separated by spaces and tabs.
std::string_view next_token(std::string_view text, std::size_t& at) {
  const std::size_t begin = text.find_first_not_of(" \t", at);
  if (begin == std::string_view::npos) {
    at = text.size();
    return {};
  }
  const std::size_t end = std::min(text.find_first_of(" \t", begin), text.size());
  at = end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<DescriptorTarget> decode_descriptor(std::string_view answer) {
  std::size_t at = 0;
  if (next_token(answer, at) != "udp:") return std::nullopt;
  const std::string_view address = next_token(answer, at);
  const std::string_view port_text = next_token(answer, at);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (address.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
      port == 0 || port > 0xffff) {
    return std::nullopt;
  }
  return DescriptorTarget{std::string(address), static_cast<uint16_t>(port)};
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
