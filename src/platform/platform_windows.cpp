// Windows implementation of the platform layer: Windows Sockets 1.1, gethostbyname,
// GetAdaptersAddresses, CreateThread and localtime_s. Every receive error is turned into
// "receive again" here, as in the POSIX file.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Windows' fd_set is a plain array of sockets; make room for a box emulator's many sockets
// (10,000 boxes at most).
#ifndef FD_SETSIZE
#define FD_SETSIZE 10240
#endif
// winsock2.h must come before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/platform.h"
#include "platform/tool_platform.h"

// Not in older SDKs' headers: the console mode bit that makes a console act on ANSI escape
// sequences, understood from Windows 10 on.
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// Not in every SDK's headers: stops an ICMP port-unreachable, earned by an earlier send_to, from
// failing the next recvfrom with WSAECONNRESET.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace velmorin::platform {
namespace {

SOCKET socket_of(const UdpSocket& socket) { return static_cast<SOCKET>(socket.handle()); }

sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

// Winsock counts bytes in int; a larger buffer is simply used in part.
int winsock_length(std::size_t size) {
  constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<int>(size < kLargest ? size : kLargest);
}

DWORD WINAPI run_thread_body(LPVOID argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

}  // namespace

void close_socket_handle(std::intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

bool start_network() {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  if (LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
    ::WSACleanup();
    return false;
  }
  return true;
}

UdpSocket open_udp_socket() {
  const SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (handle == INVALID_SOCKET) return UdpSocket{};
  // Best effort: where this is refused, receive_from still turns WSAECONNRESET into retry.
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(handle, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned,
             nullptr, nullptr);
  return UdpSocket{static_cast<std::intptr_t>(handle)};
}

bool bind_wildcard(UdpSocket& socket, uint16_t port) {
  if (!socket.is_open()) return false;
  const sockaddr_in address = to_sockaddr({INADDR_ANY, port});
  return ::bind(socket_of(socket), reinterpret_cast<const sockaddr*>(&address),
                static_cast<int>(sizeof address)) == 0;
}

bool bind_address(UdpSocket& socket, Ipv4Endpoint local) {
  if (!socket.is_open()) return false;
  const sockaddr_in address = to_sockaddr(local);
  return ::bind(socket_of(socket), reinterpret_cast<const sockaddr*>(&address),
                static_cast<int>(sizeof address)) == 0;
}

// Windows sets no limit on the number of sockets a process holds, only on memory.
std::size_t raise_open_file_limit(std::size_t wanted) { return wanted; }

uint16_t local_port(const UdpSocket& socket) {
  sockaddr_in address{};
  int size = static_cast<int>(sizeof address);
  if (!socket.is_open() ||
      ::getsockname(socket_of(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

Received receive_from(UdpSocket& socket, std::span<uint8_t> buffer, std::size_t& length,
                      Ipv4Endpoint& sender) {
  sockaddr_in from{};
  int from_size = static_cast<int>(sizeof from);
  const int received =
      ::recvfrom(socket_of(socket), reinterpret_cast<char*>(buffer.data()),
                 winsock_length(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  if (received == SOCKET_ERROR) {
    // WSAECONNRESET (an earlier send was refused) and every other error: receive again.
    return ::WSAGetLastError() == WSAEMSGSIZE ? Received::too_long : Received::retry;
  }
  if (from.sin_family != AF_INET || from.sin_port == 0) return Received::retry;
  length = static_cast<std::size_t>(received);
  sender = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
  return Received::datagram;
}

Received receive_from_within(UdpSocket& socket, std::span<uint8_t> buffer, std::size_t& length,
                             Ipv4Endpoint& sender, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket_of(socket), &readable);
  timeval timeout{};
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_usec = (timeout_ms % 1000) * 1000;
  // A negative time-out waits for ever, as poll() does in the POSIX file.
  if (::select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &timeout) <= 0) {
    return Received::retry;
  }
  return receive_from(socket, buffer, length, sender);
}

bool set_non_blocking(UdpSocket& socket) {
  u_long non_blocking = 1;
  return socket.is_open() && ::ioctlsocket(socket_of(socket), FIONBIO, &non_blocking) == 0;
}

// Windows can choose a datagram's source address only through WSASendMsg one datagram at a
// time, without batches: the emulated fleet keeps a socket per box there.
bool can_send_from_chosen_address() { return false; }
bool report_local_addresses(UdpSocket&) { return false; }
bool set_dont_fragment(UdpSocket&) { return false; }
std::size_t send_batch_from(UdpSocket&, std::span<const SourcedDatagram>) { return 0; }
std::size_t receive_batch_addressed(UdpSocket&, std::span<AddressedDatagram>) { return 0; }

std::vector<std::size_t> wait_for_datagrams(std::span<const UdpSocket> sockets, int timeout_ms) {
  // Too large for the stack with room for every socket.
  const auto set = std::make_unique<fd_set>();
  fd_set& readable = *set;
  FD_ZERO(&readable);
  for (const UdpSocket& socket : sockets) {
    if (socket.is_open() && readable.fd_count < FD_SETSIZE) FD_SET(socket_of(socket), &readable);
  }
  std::vector<std::size_t> ready;
  timeval timeout{};
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_usec = (timeout_ms % 1000) * 1000;
  // select() with no socket at all fails at once on Windows instead of waiting.
  if (readable.fd_count == 0) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return ready;
  }
  if (::select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &timeout) <= 0) {
    return ready;
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i].is_open() && FD_ISSET(socket_of(sockets[i]), &readable)) ready.push_back(i);
  }
  return ready;
}

bool send_to(UdpSocket& socket, std::span<const uint8_t> datagram, Ipv4Endpoint destination) {
  const sockaddr_in address = to_sockaddr(destination);
  const int size = winsock_length(datagram.size());
  if (static_cast<std::size_t>(size) != datagram.size()) return false;
  return ::sendto(socket_of(socket), reinterpret_cast<const char*>(datagram.data()), size, 0,
                  reinterpret_cast<const sockaddr*>(&address),
                  static_cast<int>(sizeof address)) == size;
}

// Windows Sockets 1.1 has no batched calls: a batch is one datagram received, and the replies
// are sent one by one.
std::size_t receive_batch(UdpSocket& socket, std::span<ReceivedDatagram> slots) {
  if (slots.empty()) return 0;
  ReceivedDatagram& slot = slots.front();
  return receive_from(socket, slot.buffer, slot.length, slot.sender) == Received::datagram ? 1 : 0;
}

std::size_t send_batch(UdpSocket& socket, std::span<const OutgoingDatagram> datagrams) {
  // sendto takes one piece: a two-piece datagram is joined in a buffer kept by the thread,
  // which stops growing once it has held the largest datagram.
  thread_local std::vector<uint8_t> joined;
  std::size_t sent = 0;
  for (const OutgoingDatagram& datagram : datagrams) {
    std::span<const uint8_t> bytes = datagram.head;
    if (!datagram.tail.empty()) {
      joined.assign(datagram.head.begin(), datagram.head.end());
      joined.insert(joined.end(), datagram.tail.begin(), datagram.tail.end());
      bytes = joined;
    }
    if (send_to(socket, bytes, datagram.destination)) ++sent;
  }
  return sent;
}

std::size_t segmented_sends() { return 0; }

uint8_t* allocate_bulk(std::size_t bytes) {
  // Committed pages read as zeros; large pages need a privilege a server seldom has.
  return static_cast<uint8_t*>(::VirtualAlloc(nullptr, std::max<std::size_t>(bytes, 1),
                                              MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void release_bulk(uint8_t* memory, std::size_t) {
  if (memory != nullptr) ::VirtualFree(memory, 0, MEM_RELEASE);
}

bool set_receive_buffer(UdpSocket& socket, int bytes) {
  return socket.is_open() &&
         ::setsockopt(socket_of(socket), SOL_SOCKET, SO_RCVBUF,
                      reinterpret_cast<const char*>(&bytes), static_cast<int>(sizeof bytes)) == 0;
}

std::optional<std::string> host_name() {
  char name[128] = {};
  if (::gethostname(name, static_cast<int>(sizeof name - 1)) != 0) return std::nullopt;
  return std::string(name);
}

std::vector<uint32_t> resolve_ipv4(const std::string& name) {
  std::vector<uint32_t> addresses;
  // Winsock keeps gethostbyname's result per thread; it stays valid until this thread's next call.
  const hostent* host = ::gethostbyname(name.c_str());
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != sizeof(in_addr)) {
    return addresses;
  }
  for (char* const* entry = host->h_addr_list; *entry != nullptr; ++entry) {
    in_addr address{};
    std::memcpy(&address, *entry, sizeof address);
    addresses.push_back(ntohl(address.s_addr));
  }
  return addresses;
}

std::vector<uint32_t> interface_ipv4_addresses() {
  std::vector<uint32_t> addresses;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> storage;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the call that fills it: try a few times.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    storage = std::make_unique<unsigned char[]>(size);
    result = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.get()), &size);
  }
  if (result != NO_ERROR) return addresses;
  for (const IP_ADAPTER_ADDRESSES* adapter =
           reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.get());
       adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      const SOCKET_ADDRESS& socket_address = unicast->Address;
      if (socket_address.lpSockaddr == nullptr || socket_address.lpSockaddr->sa_family != AF_INET ||
          socket_address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in))) {
        continue;
      }
      sockaddr_in address{};
      std::memcpy(&address, socket_address.lpSockaddr, sizeof address);
      addresses.push_back(ntohl(address.sin_addr.s_addr));
    }
  }
  return addresses;
}

bool start_detached_thread(std::function<void()> body) {
  auto* owned = new std::function<void()>(std::move(body));
  const HANDLE thread = ::CreateThread(nullptr, 0, run_thread_body, owned, 0, nullptr);
  if (thread == nullptr) {
    delete owned;
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

// Writes to a closed pipe fail with an error on Windows, and no signal ends the process.
void protect_standard_streams() {}

namespace {

std::function<void()>& before_console_exit() {
  static std::function<void()> action;
  return action;
}

BOOL WINAPI on_console_control(DWORD) {
  before_console_exit()();
  return FALSE;  // the next handler, the default one, ends the process
}

}  // namespace

// Windows has no request to reload: `reload` is never run.
bool on_termination_request(std::function<void()> before_exit, std::function<void()>) {
  before_console_exit() = std::move(before_exit);
  return ::SetConsoleCtrlHandler(on_console_control, TRUE) != 0;
}

namespace {

std::function<void()>& on_console_stop() {
  static std::function<void()> action;
  return action;
}

// The first Ctrl-C or Ctrl-Break asks the program to stop and is taken here; a second goes on
// to the default handler, which ends the process. Closing the console ends it whatever a
// handler does, so it is passed on at once.
BOOL WINAPI on_console_stop_request(DWORD event) {
  static std::atomic<bool> asked{false};
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (asked.exchange(true)) return FALSE;
  on_console_stop()();
  return TRUE;
}

}  // namespace

bool on_stop_request(std::function<void()> stop) {
  on_console_stop() = std::move(stop);
  return ::SetConsoleCtrlHandler(on_console_stop_request, TRUE) != 0;
}

// _write translates line ends as the stream's mode asks and counts the bytes taken from `text`.
std::size_t write_unbuffered(std::FILE* file, std::string_view text) {
  const int fd = ::_fileno(file);
  std::size_t written = 0;
  while (written < text.size()) {
    const std::size_t chunk = std::min<std::size_t>(text.size() - written, 1u << 30);
    const int count = ::_write(fd, text.data() + written, static_cast<unsigned>(chunk));
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  return written;
}

bool local_time(std::tm& now) {
  const std::time_t seconds = std::time(nullptr);
  return seconds != static_cast<std::time_t>(-1) && ::localtime_s(&now, &seconds) == 0;
}

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

int terminal_columns(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// Keeps the console's other mode bits as they are; a console that does not know the bit (before
// Windows 10) refuses it, and one that has it already needs no change.
bool enable_terminal_escapes(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::FILE* create_new_file(const std::string& path) {
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = ::_fdopen(fd, "wb");
  if (file == nullptr) ::_close(fd);
  return file;
}

namespace {

// Every kind of sharing, so that a reader or a probe never stops another process from writing,
// renaming or deleting the file. Names are taken in the ANSI code page, as the C runtime's fopen
// and main's arguments take them.
HANDLE open_sharing_all(const std::string& path, DWORD access) {
  return ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The errno of the C runtime for the reasons a file cannot be opened.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

std::optional<FileIdentity> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
}
}  // namespace

// The C runtime's own fopen shares no right to delete, so that a file it holds open cannot be
// renamed: the handle is made here and handed to the runtime, which closes it with the stream.
// Only a disk file is a regular file; a directory cannot be opened this way at all.
std::FILE* open_regular_for_reading(const std::string& path, bool& not_regular) {
  not_regular = false;
  const HANDLE handle = open_sharing_all(path, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_of(::GetLastError());
    return nullptr;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    not_regular = true;
    ::CloseHandle(handle);
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "rb");
  if (file == nullptr) {
    const int reason = errno;
    ::_close(fd);
    errno = reason;
  }
  return file;
}

bool seek_file(std::FILE* file, int64_t offset) { return ::_fseeki64(file, offset, SEEK_SET) == 0; }

std::optional<int64_t> open_file_size(std::FILE* file) {
  const intptr_t handle = ::_get_osfhandle(::_fileno(file));
  LARGE_INTEGER size{};
  if (handle == -1 || !::GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &size)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(size.QuadPart);
}

std::optional<FileIdentity> file_identity(std::FILE* file) {
  const intptr_t handle = ::_get_osfhandle(::_fileno(file));
  if (handle == -1) return std::nullopt;
  return identity_of(reinterpret_cast<HANDLE>(handle));
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  // Opened for no access at all, so that it reads nothing and hinders no one.
  const HANDLE handle = open_sharing_all(path, 0);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto identity = identity_of(handle);
  ::CloseHandle(handle);
  return identity;
}

}  // namespace velmorin::platform
