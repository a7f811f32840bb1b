#include "tools/box/box_fleet.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/bytes.h"
#include "common/text.h"
#include "platform/tool_platform.h"

namespace velmorin::tools {
namespace {

// Datagrams read from one socket before the others get their turn.
constexpr int kDatagramsPerTurn = 64;
// Rounds end at least this often, so that progress is shown while nothing arrives.
constexpr auto kLongestRound = std::chrono::seconds(1);
// How often boxes waiting for a name look whether it has been found.
constexpr auto kLookupPoll = std::chrono::milliseconds(5);

struct BoxLinks {
  ImpairedLink to_server;
  ImpairedLink to_box;
};

// Host names looked up on threads of their own, each name once. A thread stuck on a name server
// that never answers holds up only the boxes that wait for that name, and ends with the process.
class NameLookups {
 public:
  // Once the lookup of `name` has ended, its result (holding nothing when the name does not
  // resolve); nothing while it runs. The first call starts it.
  std::optional<std::optional<uint32_t>> result(const std::string& name) {
    if (started_.insert(name).second) start(name);
    const std::lock_guard lock(shared_->mutex);
    const auto found = shared_->done.find(name);
    if (found == shared_->done.end()) return std::nullopt;
    return found->second;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::optional<uint32_t>> done;
  };

  void start(const std::string& name) {
    const auto look_up = [shared = shared_, name] {
      const std::vector<uint32_t> addresses = platform::resolve_ipv4(name);
      const std::lock_guard lock(shared->mutex);
      shared->done[name] =
          addresses.empty() ? std::nullopt : std::optional<uint32_t>(addresses.front());
    };
    if (!platform::start_detached_thread(look_up)) look_up();
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::set<std::string> started_;
};

void send_due(ImpairedLink& link, platform::UdpSocket& socket, Clock::time_point now) {
  while (std::optional<LinkDatagram> datagram = link.take_due(now)) {
    // A datagram the system refuses is lost like one the network drops: the time-out resends it.
    platform::send_to(socket, datagram->bytes, datagram->peer);
  }
}

void add(LinkCounters& sum, const LinkCounters& more) {
  sum.carried += more.carried;
  sum.lost += more.lost;
  sum.duplicated += more.duplicated;
  sum.held_back += more.held_back;
}

}  // namespace

std::optional<uint32_t> last_address_of(uint32_t first, std::size_t count) {
  if (count == 0) return first;
  const uint64_t last = uint64_t{first} + count - 1;
  if (last > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(last);
}

std::optional<std::vector<platform::UdpSocket>> open_box_sockets(
    std::size_t count, std::optional<uint32_t> first_address, std::string& error,
    bool& bad_address) {
  bad_address = false;
  const std::size_t allowed = platform::raise_open_file_limit(count + kFilesBesideSockets);
  if (allowed < count + kFilesBesideSockets) {
    const std::size_t boxes = allowed > kFilesBesideSockets ? allowed - kFilesBesideSockets : 0;
    error = format_text(
        "%zu boxes need %zu open files, but this system allows %zu, enough for %zu boxes: raise "
        "the hard limit (ulimit -Hn, or LimitNOFILE= for a service) or run fewer boxes",
        count, count + kFilesBesideSockets, allowed, boxes);
    return std::nullopt;
  }
  std::vector<platform::UdpSocket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    platform::UdpSocket socket = platform::open_udp_socket();
    if (!socket.is_open()) {
      error = format_text("cannot open a UDP socket for box %zu", i + 1);
      return std::nullopt;
    }
    if (first_address) {
      const auto address = static_cast<uint32_t>(*first_address + i);
      if (!platform::bind_address(socket, {address, 0})) {
        bad_address = true;
        error = format_text("box %zu cannot send from %s: it is no address of this machine", i + 1,
                            dotted_address(address).c_str());
        return std::nullopt;
      }
    } else if (!platform::bind_wildcard(socket, 0)) {
      error = format_text("cannot bind a UDP socket for box %zu", i + 1);
      return std::nullopt;
    }
    if (!platform::set_non_blocking(socket)) {
      error = format_text("cannot make the socket of box %zu non-blocking", i + 1);
      return std::nullopt;
    }
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

LinkCounters run_boxes(std::span<BoxSession> boxes, std::span<platform::UdpSocket> sockets,
                       const LinkPlan& link, const std::function<void()>& after_round) {
  std::vector<BoxLinks> links;
  links.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    links.push_back({ImpairedLink(link.rates, link.seed + 2 * i),
                     ImpairedLink(link.rates, link.seed + 2 * i + 1)});
  }
  NameLookups lookups;
  const auto hand_over = [&](std::size_t i, Clock::time_point now) {
    links[i].to_server.carry(boxes[i].outgoing(), boxes[i].destination(), now);
  };
  // Larger than any datagram, so that none is cut short and mistaken for a shorter reply.
  std::vector<uint8_t> buffer(65536);
  const auto receive_waiting = [&](std::size_t i, Clock::time_point now) {
    for (int turn = 0; turn < kDatagramsPerTurn; ++turn) {
      std::size_t length = 0;
      platform::Ipv4Endpoint sender;
      if (platform::receive_from(sockets[i], buffer, length, sender) !=
          platform::Received::datagram) {
        break;
      }
      links[i].to_box.carry(std::span(buffer).first(length), sender, now);
    }
  };
  const auto deliver_due = [&](std::size_t i, Clock::time_point now) {
    while (std::optional<LinkDatagram> datagram = links[i].to_box.take_due(now)) {
      if (boxes[i].on_datagram(datagram->bytes, datagram->peer, now)) hand_over(i, now);
    }
  };

  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].start(start)) hand_over(i, start);
  }
  std::vector<std::size_t> ready;
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (const std::size_t i : ready) receive_waiting(i, now);
    Clock::time_point wake = now + kLongestRound;
    std::size_t unfinished = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      BoxSession& box = boxes[i];
      deliver_due(i, now);
      if (const std::string* name = box.name_to_look_up()) {
        if (const auto address = lookups.result(*name)) {
          if (box.on_lookup(*address, now)) hand_over(i, now);
        } else {
          wake = std::min(wake, now + kLookupPoll);
        }
      }
      if (!box.finished() && now >= box.deadline()) {
        // An answer that already waits in the socket is no loss: take it before resending.
        receive_waiting(i, now);
        deliver_due(i, now);
        if (!box.finished() && now >= box.deadline() && box.on_deadline(now)) hand_over(i, now);
      }
      send_due(links[i].to_server, sockets[i], now);
      if (box.finished()) {
        sockets[i] = platform::UdpSocket{};  // closed: nothing more is read from it
        continue;
      }
      ++unfinished;
      wake = std::min(wake, box.deadline());
      for (const ImpairedLink* held : {&links[i].to_server, &links[i].to_box}) {
        if (const std::optional<Clock::time_point> due = held->next_due()) {
          wake = std::min(wake, *due);
        }
      }
    }
    after_round();
    if (unfinished == 0) break;

    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration{}));
    ready = platform::wait_for_datagrams(sockets, static_cast<int>(wait.count()));
  }
  LinkCounters sum;
  for (const BoxLinks& pair : links) {
    add(sum, pair.to_server.counters());
    add(sum, pair.to_box.counters());
  }
  return sum;
}

}  // namespace velmorin::tools
