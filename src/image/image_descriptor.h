// One image named on the command line, as the server holds it from start-up to the end of the
// process. Network set-up fills the port, socket and descriptor text; image loading fills the
// rest. After start-up only its own data stream thread reads it.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace velmorin {

inline constexpr int kBlockBytes = 1024;
inline constexpr int kNoDataPort = -1;

// Allocates through platform::allocate_bulk, and leaves new elements as the memory holds them
// instead of filling them: an image body is allocated once, then read into. Memory reused from
// the vector's own capacity holds what it held, so size_body writes the zero tail itself.
template <class T>
struct BulkAllocator {
  using value_type = T;

  BulkAllocator() = default;
  template <class U>
  explicit BulkAllocator(const BulkAllocator<U>&) {}

  T* allocate(std::size_t count) {
    uint8_t* memory = platform::allocate_bulk(count * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return reinterpret_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t count) {
    platform::release_bulk(reinterpret_cast<uint8_t*>(memory), count * sizeof(T));
  }
  template <class U>
  void construct(U* at) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const BulkAllocator<U>&) const {
    return true;
  }
};

// An image body as the server holds it: the body followed by kBlockBytes zero bytes.
using BodyBytes = std::vector<uint8_t, BulkAllocator<uint8_t>>;

struct ImageDescriptor {
  std::string path;
  BodyBytes body;
  int32_t body_size = 0;
  int32_t block_count = 0;
  std::vector<uint32_t> block_sums;  // byte_sum of each block's 1024 bytes, zero tail included
  int32_t data_port = kNoDataPort;
  platform::UdpSocket data_socket;
  int32_t option_number = 0;
  // The header's own, whatever the upgrade policy registered.
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;
  std::string descriptor;  // "udp: <address> <port> 123", what a box is told to use
};

}  // namespace velmorin
