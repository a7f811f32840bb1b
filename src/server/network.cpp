/*
 * Works out the address boxes are told to use and opens the sockets they talk to. set_up_network
 * drives the rest in a fixed order: the address text, the control port, one data port per image,
 * then the dial string built from the address and the port really bound. One counter of the next
 * data port is passed through every bind, so a port already tried is not searched again. A missing
 * port or an overlong override ends the set-up with nothing, while an address that cannot be found
 * leaves an empty text and the set-up goes on.
 */
#include "server/network.h"

#include <algorithm>

#include "common/bytes.h"

namespace velmorin {
namespace {

// Addresses hold their first octet in the high byte, so the shift leaves that octet: 0x7F000001
// gives 127.
constexpr bool is_loopback(uint32_t address) { return (address >> 24) == 127; }

}  // namespace

// A fixed port gets one try and leaves the counter alone; port 0 walks the counter upwards until a
// bind succeeds or the range ends. Failure shows only as kNoDataPort in the result, so callers
// must check the port.
BoundPort bind_udp_port(int requested_port, int& next_data_port, OutputRoutes& out) {
  BoundPort bound{platform::open_udp_socket(), kNoDataPort};
  if (!bound.socket.is_open()) out.console("server: can't open udp socket");
  for (;;) {
    if (requested_port == 0 && next_data_port > kLastDataPort) return bound;
    const int candidate = requested_port != 0 ? requested_port : next_data_port;
    if (platform::bind_wildcard(bound.socket, static_cast<uint16_t>(candidate))) {
      // Moves past the port just taken as well: starting at 8500 with 8500 in use and 8501 free,
      // it binds 8501 and leaves 8502 for the next call.
      if (requested_port == 0) ++next_data_port;
      bound.port = candidate;
      return bound;
    }
    if (requested_port != 0) {
      out.console(format_text("error: port %d in use\n", requested_port));
      return bound;
    }
    ++next_data_port;
  }
}

std::optional<uint32_t> choose_announced_address(std::span<const uint32_t> resolved,
                                                 std::span<const uint32_t> interfaces) {
  if (resolved.empty()) return std::nullopt;
  if (!is_loopback(resolved.front())) return resolved.front();
  const auto reachable = std::find_if_not(interfaces.begin(), interfaces.end(), is_loopback);
  // With loopback interfaces only, the resolved loopback address is still announced rather than
  // none.
  return reachable != interfaces.end() ? *reachable : resolved.front();
}

// Nothing is returned only for an override over the length limit (19 characters pass, 20 do not).
// A host name or address that cannot be found gives an empty string instead, which the caller
// accepts.
std::optional<std::string> host_address(const Settings& settings, OutputRoutes& out) {
  if (settings.host_ip_override) {
    const std::string& text = *settings.host_ip_override;
    if (text.size() > kMaxAddressText) {
      out.console(format_text("error: host IP '%s' is longer than %zu characters\n", text.c_str(),
                              kMaxAddressText));
      return std::nullopt;
    }
    out.console(format_text("Using Host with IP: %s as upgrade server\n", text.c_str()));
    return text;
  }
  const std::optional<std::string> name = platform::host_name();
  if (!name) {
    out.console("unable to determine hostname\n");
    return std::string();
  }
  const std::vector<uint32_t> resolved = platform::resolve_ipv4(*name);
  const std::optional<uint32_t> chosen =
      choose_announced_address(resolved, platform::interface_ipv4_addresses());
  if (!chosen) {
    out.console(format_text("unable to determine IP address of host %s\n", name->c_str()));
    return std::string();
  }
  const std::string text = dotted_address(*chosen);
  out.console(
      format_text("Using Host: %s with IP: %s as upgrade server\n", name->c_str(), text.c_str()));
  return text;
}

std::string make_dial_string(const std::string& address_text, int port) {
  std::string dial = format_text("%s.%d", address_text.c_str(), port);
  std::replace(dial.begin(), dial.end(), '.', '*');
  return dial;
}

std::optional<NetworkEndpoints> set_up_network(const Settings& settings,
                                               std::vector<ImageDescriptor>& images,
                                               OutputRoutes& out) {
  NetworkEndpoints endpoints;
  std::optional<std::string> address = host_address(settings, out);
  if (!address) return std::nullopt;
  endpoints.address_text = std::move(*address);
  if (settings.verbose_level >= 1) {
    out.console(format_text("This machine IP: %s\n", endpoints.address_text.c_str()));
  }

  int next_data_port = kFirstDataPort;
  // Checked before binding because bind_udp_port narrows the port to 16 bits, where 65536 would
  // become 0.
  const bool port_in_range = settings.server_port >= 0 && settings.server_port <= 65535;
  if (!port_in_range) {
    out.console(format_text("error: port %d is not between 0 and 65535\n", settings.server_port));
  }
  // A port out of range yields a default BoundPort, whose kNoDataPort leads to the same exit below
  // as a failed bind. With server port 0 the control socket takes the first free data port, and
  // the images follow after it.
  BoundPort control =
      port_in_range ? bind_udp_port(settings.server_port, next_data_port, out) : BoundPort{};
  if (control.port == kNoDataPort) {
    out.direct_error(format_text("ERROR: cannot bind to port %d\n", settings.server_port));
    return std::nullopt;
  }
  // A fleet keyed in at once sends its control requests in one burst: let them wait too.
  platform::set_receive_buffer(control.socket, kReceiveBufferBytes);
  endpoints.control_socket = std::move(control.socket);
  endpoints.server_port = control.port;
  if (settings.verbose_level >= 1) {
    out.console(format_text("Upgrade Server Port: %d\n", endpoints.server_port));
  }

  for (std::size_t i = 0; i < images.size(); ++i) {
    BoundPort data = bind_udp_port(0, next_data_port, out);
    platform::set_receive_buffer(data.socket, kReceiveBufferBytes);
    images[i].data_port = data.port;
    images[i].data_socket = std::move(data.socket);
    // load_image later hands this text to the upgrade table, so it has to be made here first.
    images[i].descriptor = encode_descriptor(endpoints.address_text, data.port);
    if (settings.verbose_level >= 1) {
      out.console(data_stream_line(i, data.port));
    }
    // A box told port -1 could never download, so an image without a port stops start-up.
    if (data.port == kNoDataPort) {
      out.console(format_text("error: no free data port from %d to %d for image %zu (%s)\n",
                              kFirstDataPort, kLastDataPort, i, images[i].path.c_str()));
      return std::nullopt;
    }
  }
  endpoints.dial_string = make_dial_string(endpoints.address_text, endpoints.server_port);
  return endpoints;
}

}  // namespace velmorin
