// One image named on the command line, as the server holds it from start-up to the end of the
// process. Network set-up fills the port, socket and descriptor text; image loading fills the
// rest. After start-up only its own data stream thread reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmorin {

inline constexpr int kBlockBytes = 1024;
inline constexpr int kNoDataPort = -1;

struct ImageDescriptor {
  std::string path;
  std::vector<uint8_t> body;  // the body followed by kBlockBytes zero bytes
  int32_t body_size = 0;
  int32_t block_count = 0;
  std::vector<uint32_t> block_sums;  // byte_sum of each block's 1024 bytes, zero tail included
  int32_t data_port = kNoDataPort;
  platform::UdpSocket data_socket;
  int32_t option_number = 0;
  std::string descriptor;  // "udp: <address> <port> 123", what a box is told to use
};

}  // namespace velmorin
