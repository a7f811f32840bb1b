#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace velmorin::testing {
namespace {

// A TCP socket, closed when it goes.
class TcpSocket {
 public:
  TcpSocket() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~TcpSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits for `events` on `socket` until `deadline`; false when the time ran out first.
bool wait_for(const TcpSocket& socket, short events,
              std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Under a millisecond left rounds down to 0, and poll would take a negative time-out as no limit
  // at all.
  if (left.count() <= 0) return false;
  pollfd watched{socket.descriptor(), events, 0};
  // A hang-up or an error also counts as ready; the send or recv that follows then tells which it
  // was.
  return ::poll(&watched, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

// Binding to port 0 makes the system choose a free port, which getsockname reads back. The socket
// closes on return, so another process may take the port before the caller does.
int free_tcp_port() {
  const TcpSocket socket;
  sockaddr_in address = loopback(0);
  if (::bind(socket.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    return 0;
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::optional<HttpResponse> http_get(int port, const std::string& target,
                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const TcpSocket socket;
  const sockaddr_in address = loopback(port);
  if (::connect(socket.descriptor(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    return std::nullopt;
  }
  const std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // One send may take only part of the request, so each round goes on from the bytes already sent.
  // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
  // that ends the test program.
  for (std::size_t sent = 0; sent < request.size();) {
    if (!wait_for(socket, POLLOUT, deadline)) return std::nullopt;
    const ssize_t count =
        ::send(socket.descriptor(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(count);
  }
  std::string answer;
  for (;;) {
    if (!wait_for(socket, POLLIN, deadline)) return std::nullopt;
    char buffer[8192];
    const ssize_t count = ::recv(socket.descriptor(), buffer, sizeof buffer, 0);
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  // "HTTP/1.x NNN reason", header lines, an empty line, the body.
  const std::size_t body = answer.find("\r\n\r\n");
  // "HTTP/1.0 200" is 12 characters long, so this length makes sure the three status digits at 9
  // to 11 exist.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 || body == std::string::npos) {
    return std::nullopt;
  }
  HttpResponse response;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(answer[i]))) return std::nullopt;
    response.status = response.status * 10 + (answer[i] - '0');
  }
  response.body = answer.substr(body + 4);
  return response;
}

std::string percent_encoded(const std::string& text) {
  std::string encoded;
  for (const char c : text) {
    // isalnum is undefined for a negative char, and a sign-extended byte would print more than two
    // digits: 0xE9 must give %E9.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return encoded;
}

}  // namespace velmorin::testing
