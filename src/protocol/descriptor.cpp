// The descriptor, "udp: <address> <port> 123": written by the server for each image, read back
// by a box (where to download from) and by the log reader (which answers offered an image).
#include <charconv>

#include "common/text.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

constexpr std::string_view kDescriptorHead = "udp: ";
constexpr std::string_view kDescriptorTail = " 123";

// A port as %d writes it: decimal digits without a sign or a leading zero, 1 to 65535.
std::optional<uint16_t> written_port(std::string_view text) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || text.front() == '0' || error != std::errc{} ||
      end != text.data() + text.size() || port > 0xffff) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

std::string encode_descriptor(std::string_view address_text, int data_port) {
  return std::string(kDescriptorHead) + std::string(address_text) + ' ' +
         std::to_string(data_port) + std::string(kDescriptorTail);
}

std::optional<DescriptorTarget> decode_descriptor(std::string_view answer) {
  if (!answer.starts_with(kDescriptorHead) || !answer.ends_with(kDescriptorTail) ||
      answer.size() < kDescriptorHead.size() + kDescriptorTail.size()) {
    return std::nullopt;
  }
  // The address is the operator's text as given (-h), which may be empty or hold spaces: the
  // port is what follows the last space.
  const std::string_view middle = answer.substr(
      kDescriptorHead.size(), answer.size() - kDescriptorHead.size() - kDescriptorTail.size());
  const std::size_t space = middle.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<uint16_t> port = written_port(middle.substr(space + 1));
  if (!port) return std::nullopt;
  return DescriptorTarget{std::string(middle.substr(0, space)), *port};
}

}  // namespace velmorin
