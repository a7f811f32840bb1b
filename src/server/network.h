// The server's UDP endpoints: the address it announces, the control socket on the server port,
// one data socket per image searched from 8500 to 9000, the descriptor texts and the dial
// string. Runs once on the main thread during start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image_descriptor.h"
#include "platform/platform.h"
#include "server/output.h"
#include "server/settings.h"

namespace velmorin {

inline constexpr int kFirstDataPort = 8500;
inline constexpr int kLastDataPort = 9000;
inline constexpr std::size_t kMaxAddressText = 19;
// Receive queue asked for on the control port and each data port: room for thousands of waiting
// requests, so that a burst (a fleet keyed in at once), or one box flooding a port, does not
// push other boxes' requests out. The host may grant less (Linux: net.core.rmem_max, which the
// installed sysctl drop-in raises to this size).
inline constexpr int kReceiveBufferBytes = 4 << 20;

struct BoundPort {
  platform::UdpSocket socket;  // handed back even when never bound
  int port = kNoDataPort;
};

// Binds `requested_port`, or when it is 0 the first free port from `next_data_port` to 9000,
// moving `next_data_port` past every port tried. Failures print their messages.
BoundPort bind_udp_port(int requested_port, int& next_data_port, OutputRoutes& out);

// The address a box is told to use when no override is given: the first resolved address, or,
// when that is a loopback address no box can reach, the first non-loopback interface address.
// Nothing when the name resolved to no IPv4 address.
std::optional<uint32_t> choose_announced_address(std::span<const uint32_t> resolved,
                                                 std::span<const uint32_t> interfaces);

// The address text announced to boxes; nothing when the override is too long to be used.
std::optional<std::string> host_address(const Settings& settings, OutputRoutes& out);

// "<address>.<port>" with every '.' replaced by '*'.
std::string make_dial_string(const std::string& address_text, int port);

struct NetworkEndpoints {
  std::string address_text;
  platform::UdpSocket control_socket;
  int server_port = 0;  // the port bound
  std::string dial_string;
};

// Brings up every endpoint and fills one ImageDescriptor per image with its port, socket and
// descriptor. Nothing when the server cannot start; the messages are printed already.
std::optional<NetworkEndpoints> set_up_network(const Settings& settings,
                                               std::vector<ImageDescriptor>& images,
                                               OutputRoutes& out);

}  // namespace velmorin
