// The platform calls that only the operator tools, the tests and the benchmarks make: receiving
// with a time limit, serving many sockets from one thread, the terminal, and files made to be
// renamed. The server's own seam is platform.h; the same implementation files serve both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmorin::platform {

constexpr uint32_t kLoopbackAddress = 0x7f000001;  // 127.0.0.1

// How many runs send_batch has handed to the system as one segmented send since the process
// started; always 0 where the system cannot segment. Lets a test see that runs stay whole.
std::size_t segmented_sends();

// The port a bound socket listens on, 0 when unknown.
uint16_t local_port(const UdpSocket& socket);

// Binds to the local address and port of `local` (port 0: any free port), so that what the
// socket sends comes from that address. False when it is no address of this machine, the port
// is taken, or the socket is not open.
bool bind_address(UdpSocket& socket, Ipv4Endpoint local);

// Raises the number of files and sockets this process may hold open towards `wanted`, as far as
// the system allows, and returns the number it may now hold. Where the system sets no such
// limit on sockets, `wanted`.
std::size_t raise_open_file_limit(std::size_t wanted);

// As receive_from, but gives up with `retry` after `timeout_ms` milliseconds without a datagram.
Received receive_from_within(UdpSocket& socket, std::span<uint8_t> buffer, std::size_t& length,
                             Ipv4Endpoint& sender, int timeout_ms);

// Makes receives on `socket` come back at once with `retry` when no datagram is waiting, so
// that one thread can serve many sockets. False when the socket is not open or the system
// refused.
bool set_non_blocking(UdpSocket& socket);

// Waits at most `timeout_ms` milliseconds until at least one of `sockets` has a datagram
// waiting. The indexes of those that have, in increasing order; none after the time-out, a
// signal or an error. Sockets that are not open are passed over.
std::vector<std::size_t> wait_for_datagrams(std::span<const UdpSocket> sockets, int timeout_ms);

// One socket standing for many hosts of this machine, as an emulated fleet needs: each datagram
// sent names the address it is sent from, and each datagram received tells the address it was
// sent to, both in batches. Only where the system can (Linux); elsewhere every host needs a
// socket bound to its own address.
bool can_send_from_chosen_address();

// Makes receives on `socket` tell the local address each datagram was sent to. False when the
// system cannot, or refused.
bool report_local_addresses(UdpSocket& socket);

// Marks what `socket` sends as never to be fragmented. Small datagrams lose nothing by it,
// and Linux then numbers them from a counter of the socket's own instead of a table every
// socket of the host shares. False when the system cannot, or refused.
bool set_dont_fragment(UdpSocket& socket);

// A datagram to send from `from` (an address of this machine; the port is the socket's).
struct SourcedDatagram {
  std::span<const uint8_t> bytes;
  uint32_t from = 0;
  Ipv4Endpoint to;
};

// Sends the datagrams in order without waiting, in as few system calls as the system allows.
// One the system refuses is passed over, as a network drops it. Returns how many were sent.
std::size_t send_batch_from(UdpSocket& socket, std::span<const SourcedDatagram> datagrams);

// A datagram received with the local address it was sent to; `buffer` is the room for it.
struct AddressedDatagram {
  std::span<uint8_t> buffer;
  std::size_t length = 0;
  Ipv4Endpoint sender;
  uint32_t local_address = 0;
};

// Takes the datagrams already waiting on the non-blocking `socket`, at most slots.size() (and
// kMaxBatchDatagrams), without waiting. Datagrams cut short by their buffer, and those whose
// local address is not told, are dropped. Returns how many slots, from the first, hold one.
std::size_t receive_batch_addressed(UdpSocket& socket, std::span<AddressedDatagram> slots);

// Whether `stream` writes to an interactive terminal (progress is drawn only there).
bool is_terminal(std::FILE* stream);

// The width in columns of the terminal `stream` writes to; 0 when it is no terminal or the width
// is unknown.
int terminal_columns(std::FILE* stream);

// Makes the terminal `stream` writes to act on ANSI escape sequences (cursor moves, clearing), so
// that a screen can be redrawn in place. False when it cannot: a Windows console too old to
// understand them, or no console at all. POSIX terminals always can.
bool enable_terminal_escapes(std::FILE* stream);

// Calls `stop` on a thread of its own at the first request to end the program (Ctrl-C, SIGINT or
// SIGTERM; Ctrl-C or Ctrl-Break in a Windows console) and lets the program run on, so that it
// ends in its own time with its own exit status; a second request ends it at once by the
// system's default action. Call before any other thread starts. False when it cannot be
// arranged; requests then take the default action.
bool on_stop_request(std::function<void()> stop);

// Creates the file `path` for writing bytes, failing when anything already has that name, so
// that a file made to be renamed later never writes through a link or over another's file.
// Null with errno set on failure.
std::FILE* create_new_file(const std::string& path);

// Opens the regular file `path` for reading bytes so that other processes may go on writing,
// renaming and deleting it meanwhile: a log held open by a reader must never block its rotation.
// Anything else the name may lead to (a FIFO, a device, a directory) is refused with
// `not_regular` set, and opening never waits for a writer as opening a FIFO does. Null on
// failure, with errno set when the file is missing or cannot be read.
std::FILE* open_regular_for_reading(const std::string& path, bool& not_regular);

// Moves the read position of `file` to `offset` bytes from its start. False on failure.
bool seek_file(std::FILE* file, int64_t offset);

// The size in bytes of the open `file` (not of whatever has its name now); nothing when it
// cannot be told. Neither this nor seek_file is limited to 2 GiB.
std::optional<int64_t> open_file_size(std::FILE* file);

// What a file is, whatever its name: an open file and a name lead to the same file exactly when
// their identities are equal (a log reader tells a log moved away from its successor by this).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nothing when it cannot be told, or nothing has the name.
std::optional<FileIdentity> file_identity(std::FILE* file);
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace velmorin::platform
