#include "tools/box/box_fleet.h"

#include <algorithm>

#include "platform/tool_platform.h"

namespace velmorin::tools {
namespace {

// Datagrams read from one socket before the others get their turn.
constexpr int kDatagramsPerTurn = 64;
// Rounds end at least this often, so that progress is shown while nothing arrives.
constexpr auto kLongestRound = std::chrono::seconds(1);

struct BoxLinks {
  ImpairedLink to_server;
  ImpairedLink to_box;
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

LinkCounters run_boxes(std::span<BoxSession> boxes, std::span<platform::UdpSocket> sockets,
                       const LinkPlan& link, const std::function<void()>& after_round) {
  std::vector<BoxLinks> links;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    links.push_back({ImpairedLink(link.rates, link.seed + 2 * i),
                     ImpairedLink(link.rates, link.seed + 2 * i + 1)});
  }
  const auto hand_over = [&](std::size_t i, Clock::time_point now) {
    links[i].to_server.carry(boxes[i].outgoing(), boxes[i].destination(), now);
  };
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].start(start)) hand_over(i, start);
  }
  // Larger than any datagram, so that none is cut short and mistaken for a shorter reply.
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + kLongestRound;
    std::size_t unfinished = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      BoxSession& box = boxes[i];
      while (std::optional<LinkDatagram> datagram = links[i].to_box.take_due(now)) {
        if (box.on_datagram(datagram->bytes, datagram->peer, now)) hand_over(i, now);
      }
      if (!box.finished() && now >= box.deadline() && box.on_deadline(now)) hand_over(i, now);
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
    for (const std::size_t i :
         platform::wait_for_datagrams(sockets, static_cast<int>(wait.count()))) {
      for (int turn = 0; turn < kDatagramsPerTurn; ++turn) {
        std::size_t length = 0;
        platform::Ipv4Endpoint sender;
        if (platform::receive_from(sockets[i], buffer, length, sender) !=
            platform::Received::datagram) {
          break;
        }
        links[i].to_box.carry(std::span(buffer).first(length), sender, Clock::now());
      }
    }
  }
  LinkCounters sum;
  for (const BoxLinks& pair : links) {
    add(sum, pair.to_server.counters());
    add(sum, pair.to_box.counters());
  }
  return sum;
}

}  // namespace velmorin::tools
