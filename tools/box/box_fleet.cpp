#include "tools/box/box_fleet.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/tool_platform.h"
#include "tools/box/deadline_queue.h"

namespace velmorin::tools {
namespace {

// Rounds end at least this often, so that progress is shown while nothing arrives.
constexpr auto kLongestRound = std::chrono::seconds(1);
// How often boxes waiting for a name look whether it has been found.
constexpr auto kLookupPoll = std::chrono::milliseconds(5);
// Receives without waiting before time-outs are judged, so that an answer already waiting is
// taken rather than its request resent.
constexpr int kReceiveTurnsBeforeTimeouts = 16;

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

struct BoxLinks {
  ImpairedLink to_server;
  ImpairedLink to_box;
};

void add(LinkCounters& sum, const LinkCounters& more) {
  sum.carried += more.carried;
  sum.lost += more.lost;
  sum.duplicated += more.duplicated;
  sum.held_back += more.held_back;
}

// The run of one fleet: the boxes, what they wait for, and the links when the network is
// impaired. Each handler takes one event to its box and files what the box does next.
class FleetRun {
 public:
  FleetRun(std::span<BoxSession> boxes, BoxTransport& transport, const LinkPlan& link)
      : boxes_(boxes),
        transport_(transport),
        link_(link),
        impaired_(link.rates.any()),
        deadlines_(boxes.size()),
        link_due_(impaired_ ? boxes.size() : 0),
        looking_up_(boxes.size(), false),
        ended_(boxes.size(), false),
        unfinished_(boxes.size()) {
    if (impaired_) links_.resize(boxes.size());
    deliver_ = [this](std::size_t box, std::span<const uint8_t> datagram,
                      platform::Ipv4Endpoint sender, Clock::time_point now) {
      on_arrival(box, datagram, sender, now);
    };
  }
  // The delivery handler points at this run.
  FleetRun(const FleetRun&) = delete;
  FleetRun& operator=(const FleetRun&) = delete;

  void start() {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < boxes_.size(); ++i) settle(i, boxes_[i].start(now), now);
  }

  bool finished() const { return unfinished_ == 0; }

  // One round: sends what the last one queued, waits for the soonest event, and handles every
  // event that has come.
  void round() {
    transport_.flush();
    const Clock::time_point now = Clock::now();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(next_wake(now) - now, Clock::duration{}));
    // What the boxes answer to a batch leaves before the next batch is read, so that the
    // server has work while this loop reads.
    bool more = transport_.receive(static_cast<int>(wait.count()), deliver_);
    transport_.flush();
    for (int turn = 0; more && turn < kReceiveTurnsBeforeTimeouts; ++turn) {
      more = transport_.receive(0, deliver_);
      transport_.flush();
    }
    const Clock::time_point after = Clock::now();
    deliver_link_due(after);
    handle_deadlines(after);
    handle_lookups(after);
  }

  LinkCounters link_counters() const {
    LinkCounters sum;
    for (const std::unique_ptr<BoxLinks>& pair : links_) {
      if (!pair) continue;
      add(sum, pair->to_server.counters());
      add(sum, pair->to_box.counters());
    }
    return sum;
  }

 private:
  Clock::time_point next_wake(Clock::time_point now) const {
    Clock::time_point wake = now + kLongestRound;
    if (!deadlines_.empty()) wake = std::min(wake, deadlines_.soonest());
    if (!link_due_.empty()) wake = std::min(wake, link_due_.soonest());
    if (!waiting_for_names_.empty()) wake = std::min(wake, now + kLookupPoll);
    return wake;
  }

  BoxLinks& links_of(std::size_t box) {
    std::unique_ptr<BoxLinks>& pair = links_[box];
    if (!pair) {
      pair = std::make_unique<BoxLinks>(
          BoxLinks{ImpairedLink(link_.rates, link_.seed + 2 * box),
                   ImpairedLink(link_.rates, link_.seed + 2 * box + 1)});
    }
    return *pair;
  }

  void note_link_due(std::size_t box) {
    const BoxLinks& pair = *links_[box];
    std::optional<Clock::time_point> due = pair.to_server.next_due();
    if (const std::optional<Clock::time_point> back = pair.to_box.next_due()) {
      due = due ? std::min(*due, *back) : *back;
    }
    if (due) {
      link_due_.set(box, *due);
    } else {
      link_due_.remove(box);
    }
  }

  // Files what box `box` does after an event: sends its datagram when `send`, and waits for its
  // next moment, for a name, or for nothing once it has finished.
  void settle(std::size_t box, bool send, Clock::time_point now) {
    BoxSession& session = boxes_[box];
    if (send) {
      if (impaired_) {
        links_of(box).to_server.carry(session.outgoing(), session.destination(), now);
        send_link_due(box, now);
      } else {
        transport_.send(box, session.outgoing(), session.destination());
      }
    }
    if (session.finished()) {
      if (ended_[box]) return;
      ended_[box] = true;
      --unfinished_;
      deadlines_.remove(box);
      transport_.release(box);
      return;
    }
    deadlines_.set(box, session.deadline());
    if (session.name_to_look_up() != nullptr && !looking_up_[box]) {
      looking_up_[box] = true;
      waiting_for_names_.push_back(box);
    }
  }

  void on_arrival(std::size_t box, std::span<const uint8_t> datagram,
                  platform::Ipv4Endpoint sender, Clock::time_point now) {
    if (ended_[box]) return;
    if (impaired_) {
      links_of(box).to_box.carry(datagram, sender, now);
      deliver_link_due(box, now);
      return;
    }
    settle(box, boxes_[box].on_datagram(datagram, sender, now), now);
  }

  // Sends what the box's link to the server holds that has fallen due.
  void send_link_due(std::size_t box, Clock::time_point now) {
    BoxLinks& pair = *links_[box];
    while (std::optional<LinkDatagram> datagram = pair.to_server.take_due(now)) {
      transport_.send(box, datagram->bytes, datagram->peer);
    }
    note_link_due(box);
  }

  // Passes on what the box's links hold that has fallen due: to the network, and to the box.
  void deliver_link_due(std::size_t box, Clock::time_point now) {
    send_link_due(box, now);
    BoxLinks& pair = *links_[box];
    while (std::optional<LinkDatagram> datagram = pair.to_box.take_due(now)) {
      if (ended_[box]) break;
      settle(box, boxes_[box].on_datagram(datagram->bytes, datagram->peer, now), now);
    }
    note_link_due(box);
  }

  void deliver_link_due(Clock::time_point now) {
    due_.clear();
    while (!link_due_.empty() && link_due_.soonest() <= now) {
      due_.push_back(link_due_.soonest_box());
      link_due_.remove(due_.back());
    }
    for (const std::size_t box : due_) deliver_link_due(box, now);
  }

  void handle_deadlines(Clock::time_point now) {
    // Taken out first, so that a box is woken at most once a round whatever it does.
    due_.clear();
    while (!deadlines_.empty() && deadlines_.soonest() <= now) {
      due_.push_back(deadlines_.soonest_box());
      deadlines_.remove(due_.back());
    }
    for (const std::size_t box : due_) {
      BoxSession& session = boxes_[box];
      settle(box, now >= session.deadline() && session.on_deadline(now), now);
    }
  }

  void handle_lookups(Clock::time_point now) {
    std::erase_if(waiting_for_names_, [&](std::size_t box) {
      BoxSession& session = boxes_[box];
      const std::string* name = session.name_to_look_up();
      if (name != nullptr) {
        const std::optional<std::optional<uint32_t>> address = lookups_.result(*name);
        if (!address) return false;
        looking_up_[box] = false;
        settle(box, session.on_lookup(*address, now), now);
        return !looking_up_[box];
      }
      looking_up_[box] = false;
      return true;
    });
  }

  std::span<BoxSession> boxes_;
  BoxTransport& transport_;
  LinkPlan link_;
  bool impaired_;
  DeadlineQueue deadlines_;
  DeadlineQueue link_due_;
  std::vector<std::unique_ptr<BoxLinks>> links_;  // only when impaired, made on first use
  NameLookups lookups_;
  std::vector<bool> looking_up_;
  std::vector<std::size_t> waiting_for_names_;
  std::vector<bool> ended_;
  std::vector<std::size_t> due_;
  std::size_t unfinished_;
  BoxTransport::Delivery deliver_;
};

}  // namespace

LinkCounters run_boxes(std::span<BoxSession> boxes, BoxTransport& transport, const LinkPlan& link,
                       const std::function<void()>& after_round) {
  FleetRun run(boxes, transport, link);
  run.start();
  after_round();
  while (!run.finished()) {
    run.round();
    after_round();
  }
  return run.link_counters();
}

}  // namespace velmorin::tools
