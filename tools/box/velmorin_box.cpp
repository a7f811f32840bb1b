// velmorin-box: behaves like a box, so that an operator can see what the server offers a box
// and fetch it before walking to a telephone; with --boxes, many boxes at once as a load test.
#include <algorithm>
#include <iostream>

#include "common/bytes.h"
#include "common/text.h"
#include "platform/tool_platform.h"
#include "tools/box/box_fleet.h"
#include "tools/box/box_session.h"
#include "tools/common/files.h"
#include "tools/common/front_end.h"

namespace velmorin::tools {
namespace {

constexpr uint16_t kDefaultServerPort = 8000;
// How often load mode shows its progress on a terminal.
constexpr auto kLoadProgressInterval = std::chrono::seconds(2);
// The width assumed when a terminal does not tell its own.
constexpr int kDefaultColumns = 80;
constexpr const char* kProgram = "velmorin-box";

Manual box_manual() {
  Manual manual;
  manual.name =
      "velmorin-box - behave like a box: ask a velmorin server for an upgrade and download it";
  manual.synopsis = R"(velmorin-box HOST[:PORT] --hardware CODE --type TYPE --version VERSION
             [--kind KIND] [--name NAME] [-o FILE] [--data-host ADDRESS]
             [--timeout MS] [--retries N] [--time-limit SECONDS]
             [--loss PERCENT] [--duplicate PERCENT] [--reorder PERCENT] [--seed N]
velmorin-box HOST[:PORT] --test
velmorin-box HOST[:PORT] ... --boxes K --downloads N [--image FILE]
velmorin-box --help
)";
  manual.description =
      R"(Sends the control request a box with this hardware code, software type, version and name
sends to the server port (8000 unless PORT is given) for an image of the given kind, and
prints the answer: "none", "testok" or the descriptor of a data port. When the answer is
a descriptor, it asks that data port for the image's length and downloads every
1024-byte block in turn, checking each reply's byte sum and the block index and size it
echoes, then checks the body's own magic and byte sum, and writes the body to FILE.
--hardware, --type and --version are required except with --test, which every server
answers "testok" whatever the box runs.

Each request is sent again when no answer comes within the time-out. The time-out
follows the measured round trip (a smoothed estimate and its variation, kept between
10 ms and 1 s; 250 ms before the first answer) and doubles with each resend up to 1 s;
an answer to a request sent more than once is no measurement, since it cannot tell
which sending it answers. A request of the data port is sent at most 24 times, enough
for a download of the largest image over a link that loses a quarter of the datagrams
each way; the control request at most 12 times, so that a host with no server behind
it is reported within about ten seconds. Late and repeated answers are counted and
never taken for the answer to a later request. A failure is told in one line that names
its reason. On a terminal a progress bar is drawn on standard error; elsewhere one line
sums up the download there. Retries, duplicate and stray replies are reported whether
the download succeeds or fails.

--loss, --duplicate and --reorder put a bad network between the boxes and the server,
inside this tool and in each direction: that share of the datagrams is lost, delivered
twice, or held back 1 to 5 ms so that later ones overtake it. They show how a fleet
fares on a flaky link; the server is not touched. The draws follow --seed, so a run can
be repeated.

With --boxes or --downloads it runs K boxes at once in one process, each downloading the
image N times (each time from the control request on). A failed download is counted and
the box goes on with its next one. With --image, every body fetched is compared byte for
byte with the body of FILE, the image the server serves. On a terminal it shows a
progress line every few seconds; at the end it prints the downloads done and failed
(with the failures counted by reason), the retries, the bytes, blocks and megabytes per
second, the round-trip time of requests at the 50th and 99th percentile, the slowest
download and the slowest box, the duplicate, corrupt and stray replies, the link's
figures when it is impaired and, as its last line, the main figures as key=value words
for scripts.
)";
  manual.options =
      server_option_lines() + identity_option_lines("the box reports") +
      R"(--kind KIND             kind of image wanted: 0 code (the default), other kinds language
                        packs
--test                  send the test kind and expect the answer "testok"
--name NAME             the box's name (none by default, so only images for every box
                        are offered)
)" + output_option_line("write the downloaded body to FILE") +
      R"(--data-host ADDRESS     download from ADDRESS instead of the address the descriptor
                        announces (the server may announce one this machine cannot reach)
--timeout MS            a fixed time-out of each request, in milliseconds (default:
                        adaptive)
--retries N             resends of a request that gets no answer (default 11 for the
                        control request, 23 for the data port's requests)
--time-limit SECONDS    give up a download that takes longer than this (default: no
                        limit; a download whose server stops answering ends when its
                        tries run out)
--loss PERCENT          lose this share of the datagrams, each way (default 0)
--duplicate PERCENT     deliver this share of the datagrams twice, each way (default 0)
--reorder PERCENT       hold this share of the datagrams back 1 to 5 ms, each way
                        (default 0)
--seed N                seed of the losses, duplicates and delays (default: drawn
                        from the clock and shown in the report)
--boxes K               run K boxes at once (default 1)
--downloads N           downloads for each box (default 1)
--image FILE            the image the server serves; every body fetched must equal its
                        body
)";
  manual.exit_status =
      R"(0   the answer was a descriptor and every download completed with a valid body, or
    --test was answered "testok"
1   a download failed: no answer within the retries or the time limit, the answer
    "none", a corrupt reply, a corrupt body, a body that differs from --image, no memory
    for the body, or a file that cannot be written
)";
  manual.examples =
      R"(velmorin-box 192.168.2.170 --hardware 0x201 --type 0x1000 --version 2.2 -o body.bin
velmorin-box 127.0.0.1:8002 --test
velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 0x0202 --boxes 50 --downloads 20
velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 2.2 --boxes 8 --downloads 3 \
             --image demo.zup --loss 25 --duplicate 10 --reorder 10
)";
  return manual;
}

struct BoxOptions {
  std::string server;
  BoxIdentityText identity;
  std::string kind = "0";
  bool test = false;
  std::string name;
  std::string output;
  std::string data_host;
  std::string image;
  int timeout_ms = 0;  // 0: adaptive
  int retries = -1;    // below 0: the defaults of each kind of request
  ImpairmentRates impairment;
  uint64_t seed = 0;
  int time_limit_s = 0;  // 0: none
  int boxes = 1;
  int downloads = 1;
  bool load_mode = false;
};

std::optional<uint32_t> first_ipv4(const std::string& name) {
  const std::vector<uint32_t> addresses = platform::resolve_ipv4(name);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// The plan of every box the options describe. Nothing, with the reason in `error`, when they
// describe none; `bad_command_line` tells whether the command line itself is at fault.
std::optional<BoxPlan> plan_of(const BoxOptions& options, std::string& error,
                               bool& bad_command_line) {
  bad_command_line = true;
  const std::optional<BoxIdentity> identity =
      parse_box_identity(options.identity, options.test, error);
  if (!identity) return std::nullopt;
  const std::optional<uint32_t> kind = parse_kind(options.kind, error);
  if (!kind) return std::nullopt;
  const auto server = split_host_port(options.server, kDefaultServerPort);
  if (!server) {
    error = "the server is written HOST or HOST:PORT";
    return std::nullopt;
  }

  bad_command_line = false;
  BoxPlan plan;
  plan.request = {identity->hardware, identity->software_type, identity->version,
                  options.test ? kTestKind : *kind, options.name};
  const std::optional<uint32_t> server_address = first_ipv4(server->host);
  if (!server_address) {
    error = "cannot resolve the server '" + server->host + "'";
    return std::nullopt;
  }
  plan.server = {*server_address, server->port};
  if (!options.data_host.empty()) {
    plan.data_host = first_ipv4(options.data_host);
    if (!plan.data_host) {
      error = "cannot resolve the data host '" + options.data_host + "'";
      return std::nullopt;
    }
  }
  if (!options.image.empty()) {
    ImageFile image = read_image_file(options.image);
    if (image.verdict != ImageVerdict::valid) {
      error = "--image " + escaped_text(options.image) + ": " + image.reason;
      return std::nullopt;
    }
    // Without the zeros after it.
    plan.expected_body = std::make_shared<const std::vector<uint8_t>>(
        image.body.begin(), image.body.begin() + static_cast<std::ptrdiff_t>(image.body_size));
  }
  if (options.time_limit_s > 0) {
    plan.download_time_limit = std::chrono::seconds(options.time_limit_s);
  }
  plan.downloads = options.downloads;
  if (options.timeout_ms > 0) {
    plan.limits.fixed_timeout = std::chrono::milliseconds(options.timeout_ms);
  }
  if (options.retries >= 0) {
    plan.limits.control_retries = plan.limits.data_retries = options.retries;
  }
  return plan;
}

TransferProgress transfer_of(const BoxSession& box, Clock::time_point started) {
  return {box.counters().bytes_received, box.body_size(),
          std::chrono::duration<double>(Clock::now() - started).count()};
}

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
    return command_line.fail(exchange_text(box.counters()));
  }
  if (options.test) return kSuccess;
  const auto body = box.body();
  const std::string magic(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 4));
  std::cout << "received " << box.body_size() << " body bytes in " << box.block_count()
            << " blocks from " << dotted_address(box.data_endpoint().address) << ":"
            << box.data_endpoint().port << ", " << exchange_text(box.counters()) << "\n"
            << "body valid: magic " << escaped_text(magic) << ", sum "
            << format_text("0x%08x", box.body_check().computed_sum) << "\n";
  if (options.output.empty()) return kSuccess;
  if (const auto failure = write_output_file(options.output, body)) {
    return command_line.fail(*failure);
  }
  std::cout << "wrote " << options.output << "\n";
  return kSuccess;
}

int report_load(const ToolCommandLine& command_line, std::span<const BoxSession> boxes,
                double seconds, const BoxOptions& options, const LinkCounters& link) {
  const LoadSummary summary = summarize(boxes, seconds);
  for (const BoxSession& box : boxes) {
    // The first failure shows what went wrong; the report counts them all by reason.
    if (box.failure() != Failure::none) {
      command_line.fail("a download failed: " + box.failure_text());
      break;
    }
  }
  if (options.impairment.any()) {
    const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    std::cout << format_text(
        "link each way         loss %g %%, duplicates %g %%, reordered %g %%, seed %llu\n"
        "link datagrams        %llu carried, %llu lost, %llu duplicated, %llu held back\n",
        options.impairment.loss_percent, options.impairment.duplicate_percent,
        options.impairment.reorder_percent, count(options.seed), count(link.carried),
        count(link.lost), count(link.duplicated), count(link.held_back));
  }
  std::cout << summary_text(summary);
  const LoadProgress& progress = summary.progress;
  const bool all_done =
      progress.downloads_completed == progress.downloads_expected && summary.corrupt_replies == 0;
  return all_done ? kSuccess : kFailure;
}

int run_tool(const ToolCommandLine& command_line, const BoxOptions& options) {
  // Before the plan: looking up the server's name needs the network layer too.
  if (!platform::start_network()) return command_line.fail("the network cannot be used");
  std::string error;
  bool bad_command_line = false;
  const std::optional<BoxPlan> plan = plan_of(options, error, bad_command_line);
  if (!plan) return bad_command_line ? command_line.reject(error) : command_line.fail(error);
  std::vector<BoxSession> boxes;
  std::vector<platform::UdpSocket> sockets;
  for (int i = 0; i < options.boxes; ++i) {
    platform::UdpSocket socket = platform::open_udp_socket();
    if (!platform::bind_wildcard(socket, 0) || !platform::set_non_blocking(socket)) {
      return command_line.fail(format_text("cannot open a UDP socket for box %d", i + 1));
    }
    sockets.push_back(std::move(socket));
    boxes.emplace_back(*plan, first_ipv4);
  }

  const bool on_terminal = platform::is_terminal(stderr);
  const Clock::time_point started = Clock::now();
  Clock::time_point next_load_progress = started + kLoadProgressInterval;
  // A single box shows its answer as soon as it has one, then its progress on a terminal.
  bool answer_shown = false;
  std::string drawn_bar;
  const auto after_round = [&] {
    const Clock::time_point now = Clock::now();
    if (options.load_mode) {
      if (!on_terminal || now < next_load_progress) return;
      next_load_progress = now + kLoadProgressInterval;
      std::cerr << load_progress_line(progress_of(boxes),
                                      std::chrono::duration<double>(now - started).count())
                << std::flush;
      return;
    }
    const BoxSession& box = boxes.front();
    if (!answer_shown && !box.answer().empty()) {
      std::cout << escaped_text(box.answer()) << "\n" << std::flush;
      answer_shown = true;
    }
    if (!on_terminal || box.block_count() == 0) return;
    const int columns = platform::terminal_columns(stderr);
    const std::string bar =
        progress_bar(transfer_of(box, started), columns > 0 ? columns : kDefaultColumns);
    if (bar == drawn_bar) return;
    std::cerr << bar << std::flush;
    drawn_bar = bar;
  };

  const LinkCounters link =
      run_boxes(boxes, sockets, {options.impairment, options.seed}, after_round);
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  after_round();
  if (options.load_mode) return report_load(command_line, boxes, elapsed.count(), options, link);
  if (!drawn_bar.empty()) {
    std::cerr << "\n";
  } else if (boxes.front().block_count() > 0) {
    std::cerr << progress_summary(transfer_of(boxes.front(), started));
  }
  return report_single(command_line, boxes.front(), options);
}

int run(int argc, char** argv) {
  ToolCommandLine command_line(kProgram, box_manual());
  CLI::App& app = command_line.app();
  BoxOptions options;
  command_line.add_server(app, options.server);
  command_line.add_box_identity(app, options.identity, "the box reports");
  CLI::Option* kind = command_line.add_kind(app, options.kind);
  app.add_flag("--test", options.test, "ask for testok")->excludes(kind);
  app.add_option("--name", options.name, "box name");
  CLI::Option* output = command_line.add_output_file(app, options.output, "body file to write");
  app.add_option("--data-host", options.data_host, "address of the data port");
  app.add_option("--timeout", options.timeout_ms, "milliseconds")->check(CLI::Range(1, 60000));
  app.add_option("--retries", options.retries, "resends")->check(CLI::Range(0, 100));
  app.add_option("--loss", options.impairment.loss_percent, "percent")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--duplicate", options.impairment.duplicate_percent, "percent")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--reorder", options.impairment.reorder_percent, "percent")
      ->check(CLI::Range(0.0, 100.0));
  // Drawn afresh for each run unless given, and shown in the report so the run can be repeated.
  options.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  app.add_option("--seed", options.seed, "seed of the impairment");
  app.add_option("--image", options.image, "image file the server serves");
  app.add_option("--time-limit", options.time_limit_s, "seconds")->check(CLI::Range(1, 604800));
  CLI::Option* boxes =
      app.add_option("--boxes", options.boxes, "boxes at once")->check(CLI::Range(1, 1000));
  CLI::Option* downloads = app.add_option("--downloads", options.downloads, "downloads each")
                               ->check(CLI::Range(1, 1000000));
  boxes->excludes(output);
  downloads->excludes(output);

  if (const std::optional<int> status = command_line.parse(argc, argv)) return *status;
  options.load_mode = boxes->count() + downloads->count() > 0;
  return run_tool(command_line, options);
}

}  // namespace
}  // namespace velmorin::tools

int main(int argc, char** argv) {
  return velmorin::tools::run_guarded(velmorin::tools::kProgram,
                                      [&] { return velmorin::tools::run(argc, argv); });
}
