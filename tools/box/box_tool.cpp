#include "tools/box/box_tool.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "common/bytes.h"
#include "common/text.h"
#include "platform/tool_platform.h"
#include "protocol/protocol.h"
#include "tools/box/box_fleet.h"
#include "tools/box/box_session.h"
#include "tools/box/fleet_file.h"
#include "tools/box/load_report.h"
#include "tools/box/progress_bar.h"
#include "tools/box/rollout.h"
#include "tools/common/files.h"

namespace velmorin::tools {
namespace {

constexpr uint16_t kDefaultServerPort = 8000;
// How often load mode shows its progress on a terminal.
constexpr auto kLoadProgressInterval = std::chrono::seconds(2);
// The width assumed when a terminal does not tell its own.
constexpr int kDefaultColumns = 80;
// A fleet file far larger than any fleet a run holds is no fleet file.
constexpr uint64_t kLargestFleetFile = 4 << 20;
// The longest time limit, in seconds: a week; a longer one is a slip of the keyboard.
constexpr double kLongestTimeLimit = 7 * 24 * 3600;
// The shortest positive one: a limit shorter than a millisecond ends every download at once.
constexpr double kShortestTimeLimit = 0.001;
// Addresses no box sends from: the multicast block 224.0.0.0/4 and the limited broadcast.
constexpr uint32_t kFirstMulticast = 0xe0000000;
constexpr uint32_t kLastMulticast = 0xefffffff;
constexpr uint32_t kLimitedBroadcast = 0xffffffff;

std::optional<uint32_t> first_ipv4(const std::string& name) {
  const std::vector<uint32_t> addresses = platform::resolve_ipv4(name);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// Everything a run needs to start its boxes.
struct RunPlan {
  FleetPlan fleet;
  std::vector<BoxIdentitySpec> boxes;
  std::vector<RolloutPlan> parts;  // each box's, in a rollout
  BoxAddresses addresses;
};

// The most images one run is given.
constexpr std::size_t kMostImages = 64;

// A reason the options describe no run: the command line's fault (status 2) or not (status 1).
struct PlanError {
  std::string text;
  bool bad_command_line = true;
};

// What every box of the run shares: the server, the limits, the images expected.
std::optional<FleetPlan> shared_plan(const BoxOptions& options, PlanError& error) {
  const auto server = split_host_port(options.server, kDefaultServerPort);
  if (!server) {
    error = {"the server is written HOST or HOST:PORT"};
    return std::nullopt;
  }
  FleetPlan plan;
  const std::optional<uint32_t> server_address = first_ipv4(server->host);
  if (!server_address) {
    error = {"cannot resolve the server '" + server->host + "'", false};
    return std::nullopt;
  }
  plan.server = {*server_address, server->port};
  if (!options.data_host.empty()) {
    plan.data_host = first_ipv4(options.data_host);
    if (!plan.data_host) {
      error = {"cannot resolve the data host '" + options.data_host + "'", false};
      return std::nullopt;
    }
  }
  if (options.images.size() > kMostImages) {
    error = {
        format_text("--image is given %zu times, at most %zu", options.images.size(), kMostImages)};
    return std::nullopt;
  }
  for (const std::string& path : options.images) {
    ImageFile file = read_image_file(path);
    if (file.verdict != ImageVerdict::valid) {
      error = {"--image " + escaped_text(path) + ": " + file.reason, false};
      return std::nullopt;
    }
    // Without the zeros after it.
    plan.images.push_back(
        {std::filesystem::path(path).filename().string(), *file.header,
         std::make_shared<const std::vector<uint8_t>>(
             file.body.begin(), file.body.begin() + static_cast<std::ptrdiff_t>(file.body_size))});
  }
  if (options.time_limit_s > 0) {
    plan.download_time_limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.time_limit_s));
  }
  plan.downloads = options.downloads;
  if (options.timeout_ms > 0) {
    plan.limits.fixed_timeout = std::chrono::milliseconds(options.timeout_ms);
  }
  if (options.retries >= 0) {
    plan.limits.control_retries = plan.limits.data_retries = options.retries;
  }
  plan.keep_body = !options.output.empty();
  plan.keep_answer = !options.load_mode && !options.rollout;
  return plan;
}

// The groups of boxes: those of the fleet file, or `--boxes` boxes of the identity options.
std::optional<std::vector<FleetGroup>> groups_of(const BoxOptions& options, PlanError& error) {
  if (!options.fleet.empty()) {
    std::string reason;
    const std::optional<std::vector<uint8_t>> bytes =
        read_bounded_file(options.fleet, kLargestFleetFile, reason);
    if (!bytes) {
      error = {"--fleet: " + reason};
      return std::nullopt;
    }
    const std::string text(bytes->begin(), bytes->end());
    auto groups = parse_fleet(text, kMostBoxes, reason);
    if (!groups) error = {escaped_text(options.fleet) + ": " + reason};
    return groups;
  }
  std::string reason;
  const std::optional<BoxIdentity> identity =
      parse_box_identity(options.identity, options.test, reason);
  if (!identity) {
    error = {reason};
    return std::nullopt;
  }
  const std::optional<uint32_t> kind = parse_kind(options.kind, reason);
  if (!kind) {
    error = {reason};
    return std::nullopt;
  }
  return std::vector<FleetGroup>{{static_cast<std::size_t>(options.boxes), *identity,
                                  options.test ? kTestKind : *kind, options.name}};
}

// The rollout's draws; its reboot time and new version go to `fleet`.
std::optional<RolloutRates> rollout_rates(const BoxOptions& options, FleetPlan& fleet,
                                          PlanError& error) {
  RolloutRates rates{options.ramp_s, options.reboot_s, options.flash_failure_percent,
                     options.vanish_percent, options.seed};
  fleet.reboot =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.reboot_s));
  if (!options.ask_again.empty()) {
    const std::optional<AskAgain> ask_again = parse_ask_again(options.ask_again);
    if (!ask_again) {
      error = {format_text(
          "--ask-again needs SECONDS[,TIMES]: a wait of %g to %g seconds, e.g. "
          "30 or 2.5, and at most %d times (default %d), e.g. 30,120",
          kShortestAskAgainWait, kLongestAskAgainWait, kMostAsksAgain, kDefaultAsksAgain)};
      return std::nullopt;
    }
    fleet.ask_again = *ask_again;
  }
  if (!options.new_version.empty()) {
    const std::optional<uint16_t> version = parse_version(options.new_version);
    if (!version) {
      error = {"--new-version needs MAJOR.MINOR, e.g. 2.3, or a word of at most 16 bits"};
      return std::nullopt;
    }
    fleet.new_version = *version;
  } else if (fleet.images.empty()) {
    error = {"--rollout needs the version the boxes flash: --image FILE or --new-version V"};
    return std::nullopt;
  }
  if (options.flash_failure_percent + options.vanish_percent > 100) {
    error = {"--flash-failures and --vanish add up to more than 100 percent"};
    return std::nullopt;
  }
  return rates;
}

// Why `count` boxes cannot send from `first` (written `first_text`) to `last`, one address each:
// the range holds 0.0.0.0, a multicast address or the limited broadcast, none of which a box can
// send from (a x.x.x.255 may be a host of a larger network, so only 255.255.255.255 is refused).
// Nothing when they can.
std::optional<std::string> unusable_source_range(const std::string& first_text,
                                                 const BoxAddresses& addresses, uint32_t last,
                                                 std::size_t count) {
  const uint32_t first = *addresses.first;
  const auto refuse = [&](uint32_t address, const char* what) {
    const std::string head =
        count == 1 ? "--from " + first_text + " is"
                   : format_text("--from %s with %zu boxes reaches %s at box %llu,",
                                 first_text.c_str(), count, dotted_address(address).c_str(),
                                 static_cast<unsigned long long>(address - first) *
                                         addresses.per_address +
                                     1);
    return head + " " + what + ", which no box can send from";
  };
  if (first == 0) return refuse(first, "the unspecified address");
  if (first <= kLastMulticast && last >= kFirstMulticast) {
    return refuse(std::max(first, kFirstMulticast), "a multicast address (224.0.0.0/4)");
  }
  if (last == kLimitedBroadcast) return refuse(last, "the broadcast address");
  return std::nullopt;
}

std::optional<RunPlan> run_plan_of(const BoxOptions& options, PlanError& error) {
  // Written so that NaN fails too.
  if (!(options.time_limit_s == 0 || (options.time_limit_s >= kShortestTimeLimit &&
                                      options.time_limit_s <= kLongestTimeLimit))) {
    error = {format_text("--time-limit needs seconds from %g to %g (a week), e.g. 0.5, or 0 for "
                         "none",
                         kShortestTimeLimit, kLongestTimeLimit)};
    return std::nullopt;
  }
  // The server keeps names of at most kMaxBoxName characters and cuts longer ones, which would
  // then reach it as another box's name.
  if (options.name.size() > kMaxBoxName) {
    error = {format_text("--name is %zu characters long; a box's name has at most %zu",
                         options.name.size(), kMaxBoxName)};
    return std::nullopt;
  }
  const std::optional<std::vector<FleetGroup>> groups = groups_of(options, error);
  if (!groups) return std::nullopt;
  std::size_t count = 0;
  for (const FleetGroup& group : *groups) count += group.boxes;

  RunPlan run;
  run.addresses.per_address = static_cast<std::size_t>(options.boxes_per_address);
  if (!options.from.empty()) {
    run.addresses.first = parse_ipv4(options.from);
    if (!run.addresses.first) {
      error = {"--from needs an IPv4 address such as 127.1.0.1"};
      return std::nullopt;
    }
    const std::optional<uint32_t> last =
        last_address_of(*run.addresses.first, run.addresses.count(count));
    if (!last) {
      error = {format_text("--from %s with %zu boxes runs past 255.255.255.255",
                           options.from.c_str(), count)};
      return std::nullopt;
    }
    if (const auto reason =
            unusable_source_range(options.from, run.addresses, *last, count)) {
      error = {*reason};
      return std::nullopt;
    }
  }
  std::optional<FleetPlan> shared = shared_plan(options, error);
  if (!shared) return std::nullopt;
  run.fleet = std::move(*shared);
  std::optional<RolloutRates> rates;
  if (options.rollout && !(rates = rollout_rates(options, run.fleet, error))) return std::nullopt;

  if (rates) run.parts = draw_rollout(count, *rates);
  run.boxes.reserve(count);
  for (const FleetGroup& group : *groups) {
    if (!group.name.empty()) {
      run.fleet.names.push_back({run.boxes.size(), group.boxes, group.name, group.numbered});
    }
    for (std::size_t i = 0; i < group.boxes; ++i) {
      run.boxes.push_back({static_cast<uint32_t>(run.boxes.size()), group.identity.hardware,
                           group.identity.software_type, group.identity.version, group.kind});
    }
  }
  return run;
}

TransferProgress transfer_of(const BoxSession& box, Clock::time_point started) {
  return {box.fleet().counters().bytes_received, box.body_size(),
          std::chrono::duration<double>(Clock::now() - started).count()};
}

// One box as it goes: its answer as soon as it has one, then a progress bar on a terminal, or
// a line that sums up the download elsewhere.
class SingleBoxView {
 public:
  explicit SingleBoxView(const BoxSession& box) : box_(box) {}

  void after_round() {
    if (!answer_shown_ && !box_.answer().empty()) {
      std::cout << escaped_text(box_.answer()) << "\n" << std::flush;
      answer_shown_ = true;
    }
    if (!on_terminal_ || box_.block_count() == 0) return;
    const int columns = platform::terminal_columns(stderr);
    const std::string bar =
        progress_bar(transfer_of(box_, started_), columns > 0 ? columns : kDefaultColumns);
    if (bar == drawn_bar_) return;
    std::cerr << bar << std::flush;
    drawn_bar_ = bar;
  }

  void finish() {
    after_round();
    if (!drawn_bar_.empty()) {
      std::cerr << "\n";
    } else if (box_.block_count() > 0) {
      std::cerr << progress_summary(transfer_of(box_, started_));
    }
  }

 private:
  const BoxSession& box_;
  const bool on_terminal_ = platform::is_terminal(stderr);
  const Clock::time_point started_ = Clock::now();
  bool answer_shown_ = false;
  std::string drawn_bar_;
};

// Many boxes as they go: a line every few seconds on a terminal, nothing elsewhere.
class FleetView {
 public:
  FleetView(std::span<const BoxSession> boxes, const Fleet& fleet) : boxes_(boxes), fleet_(fleet) {}

  void after_round() {
    const Clock::time_point now = Clock::now();
    if (!on_terminal_ || now < next_line_) return;
    next_line_ = now + kLoadProgressInterval;
    std::cerr << load_progress_line(progress_of(boxes_, fleet_),
                                    std::chrono::duration<double>(now - started_).count())
              << std::flush;
  }

 private:
  std::span<const BoxSession> boxes_;
  const Fleet& fleet_;
  const bool on_terminal_ = platform::is_terminal(stderr);
  const Clock::time_point started_ = Clock::now();
  Clock::time_point next_line_ = started_ + kLoadProgressInterval;
};

// "3 retries, 1 duplicate replies, 0 stray replies"
std::string exchange_text(const BoxCounters& counters) {
  return format_text("%llu retries, %llu duplicate replies, %llu stray replies",
                     static_cast<unsigned long long>(counters.retries),
                     static_cast<unsigned long long>(counters.duplicate_replies),
                     static_cast<unsigned long long>(counters.stray_replies));
}

int report_single(const ToolCommandLine& command_line, const BoxSession& box,
                  const BoxOptions& options) {
  if (!box.succeeded()) {
    command_line.fail(box.failure_text());
    return command_line.fail(exchange_text(box.fleet().counters()));
  }
  if (options.test) return kSuccess;
  std::cout << "received " << box.body_size() << " body bytes in " << box.block_count()
            << " blocks from " << dotted_address(box.data_endpoint().address) << ":"
            << box.data_endpoint().port << ", " << exchange_text(box.fleet().counters()) << "\n"
            << "body valid: magic " << escaped_text(box.magic()) << ", sum "
            << format_text("0x%08x", box.body_check().computed_sum) << "\n";
  if (options.output.empty()) return kSuccess;
  if (const auto failure = write_output_file(options.output, box.body())) {
    return command_line.fail(*failure);
  }
  std::cout << "wrote " << options.output << "\n";
  return kSuccess;
}

void report_link(const BoxOptions& options, const LinkCounters& link) {
  if (!options.impairment.any()) return;
  const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  std::cout << format_text(
      "link each way         loss %g %%, duplicates %g %%, reordered %g %%, seed %llu\n"
      "link datagrams        %llu carried, %llu lost, %llu duplicated, %llu held back\n",
      options.impairment.loss_percent, options.impairment.duplicate_percent,
      options.impairment.reorder_percent, count(options.seed), count(link.carried),
      count(link.lost), count(link.duplicated), count(link.held_back));
}

int report_load(const ToolCommandLine& command_line, std::span<const BoxSession> boxes,
                const Fleet& fleet, double seconds, const BoxOptions& options,
                const LinkCounters& link) {
  const LoadSummary summary = summarize(boxes, fleet, seconds);
  for (const BoxSession& box : boxes) {
    // The first failure shows what went wrong; the report counts them all by reason.
    if (box.failure() != Failure::none) {
      command_line.fail("a download failed: " + box.failure_text());
      break;
    }
  }
  report_link(options, link);
  std::cout << summary_text(summary);
  const LoadProgress& progress = summary.progress;
  const bool all_done =
      progress.downloads_completed == progress.downloads_expected && summary.corrupt_replies == 0;
  return all_done ? kSuccess : kFailure;
}

int report_rollout(const ToolCommandLine& command_line, std::span<const BoxSession> boxes,
                   const Fleet& fleet, double seconds, const BoxOptions& options,
                   const LinkCounters& link, const BoxAddresses& addresses) {
  int status = kSuccess;
  for (const BoxSession& box : boxes) {
    // The first box that fared otherwise than planned shows why; the report counts them all.
    if (fell_short(box)) {
      command_line.fail(std::string("a box ") + outcome_label(box.outcome()) + ": " +
                        box.failure_text());
      break;
    }
  }
  if (!options.truth.empty()) {
    if (const auto failure = write_output_file(options.truth, [&](std::ostream& out) {
          write_truth_csv(out, boxes, addresses);
        })) {
      command_line.fail(*failure);
      status = kFailure;
    }
  }
  report_link(options, link);
  const RolloutSummary summary = summarize_rollout(boxes, fleet, seconds);
  std::cout << rollout_summary_text(summary);
  return summary.as_planned() ? status : kFailure;
}

}  // namespace

int run_box_tool(const ToolCommandLine& command_line, const BoxOptions& options) {
  // Before the plan: looking up the server's name needs the network layer too.
  if (!platform::start_network()) return command_line.fail("the network cannot be used");
  PlanError error;
  std::optional<RunPlan> run = run_plan_of(options, error);
  if (!run) {
    return error.bad_command_line ? command_line.reject(error.text) : command_line.fail(error.text);
  }
  bool bad_address = false;
  const std::unique_ptr<BoxTransport> transport = open_box_transport(
      run->boxes.size(), run->addresses, options.socket_per_box, error.text, bad_address);
  if (!transport) {
    return bad_address ? command_line.reject(error.text) : command_line.fail(error.text);
  }
  Fleet fleet(run->fleet);
  std::vector<BoxSession> boxes;
  boxes.reserve(run->boxes.size());
  for (const BoxIdentitySpec& box : run->boxes) {
    boxes.emplace_back(fleet, box,
                       run->parts.empty() ? std::nullopt : std::optional(run->parts[box.number]));
  }
  // The boxes hold all of it now; the plan's lists would cost as much again per box.
  run->boxes = {};
  run->parts = {};

  const Clock::time_point started = Clock::now();
  const LinkPlan link{options.impairment, options.seed};
  if (!options.load_mode && !options.rollout) {
    SingleBoxView view(boxes.front());
    run_boxes(boxes, *transport, link, [&view] { view.after_round(); });
    view.finish();
    return report_single(command_line, boxes.front(), options);
  }
  FleetView view(boxes, fleet);
  const LinkCounters counters = run_boxes(boxes, *transport, link, [&view] { view.after_round(); });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (options.rollout) {
    return report_rollout(command_line, boxes, fleet, seconds, options, counters,
                          run->addresses);
  }
  return report_load(command_line, boxes, fleet, seconds, options, counters);
}

}  // namespace velmorin::tools
