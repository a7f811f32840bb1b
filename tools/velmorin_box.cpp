// velmorin-box: behaves like a box, so that an operator can see what the server offers a box
// and fetch it before walking to a telephone; with --boxes, many boxes at once as a load test.
#include <algorithm>
#include <iostream>

#include "common/bytes.h"
#include "common/text.h"
#include "tools/box_session.h"
#include "tools/files.h"
#include "tools/front_end.h"

namespace velmorin::tools {
namespace {

constexpr uint16_t kDefaultServerPort = 8000;
// Datagrams read from one socket before the others get their turn.
constexpr int kDatagramsPerTurn = 64;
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
velmorin-box HOST[:PORT] --test
velmorin-box HOST[:PORT] ... --boxes K --downloads N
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

Each request is sent again when no answer comes within the time-out, at most N more
times. A failure is told in one line that names its reason. On a terminal a progress bar
is drawn on standard error; elsewhere one line sums up the download there.

With --boxes or --downloads it runs K boxes at once in one process, each downloading the
image N times (each time from the control request on). On a terminal it shows a progress
line every few seconds; at the end it prints the downloads done and failed (by reason),
the retries, the bytes, blocks and megabytes per second, the round-trip time of requests
at the 50th and 99th percentile, the slowest box, the corrupt replies and, as its last
line, the same figures as key=value words for scripts.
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
--timeout MS            time-out of each request, in milliseconds (default 1000)
--retries N             resends of a request that gets no answer (default 4)
--time-limit SECONDS    stop after this long, whatever is left (default 120)
--boxes K               run K boxes at once (default 1)
--downloads N           downloads for each box (default 1)
)";
  manual.exit_status =
      R"(0   the answer was a descriptor and every download completed with a valid body, or
    --test was answered "testok"
1   no answer within the retries or the time limit, the answer "none", a corrupt reply,
    a corrupt body, or a file that cannot be written
)";
  manual.examples =
      R"(velmorin-box 192.168.2.170 --hardware 0x201 --type 0x1000 --version 2.2 -o body.bin
velmorin-box 127.0.0.1:8002 --test
velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 0x0202 --boxes 50 --downloads 20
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
  int timeout_ms = 1000;
  int retries = 4;
  int time_limit_s = 120;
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
  const auto kind = parse_unsigned(options.kind, 0xffffffff);
  if (!kind) {
    error = "--kind needs a number of at most 32 bits";
    return std::nullopt;
  }
  const auto server = split_host_port(options.server, kDefaultServerPort);
  if (!server) {
    error = "the server is written HOST or HOST:PORT";
    return std::nullopt;
  }

  bad_command_line = false;
  BoxPlan plan;
  plan.request = {identity->hardware, identity->software_type, identity->version,
                  options.test ? kTestKind : static_cast<uint32_t>(*kind), options.name};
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
  plan.downloads = options.downloads;
  plan.limits = {std::chrono::milliseconds(options.timeout_ms), options.retries};
  return plan;
}

void send_for(BoxSession& box, platform::UdpSocket& socket) {
  // A datagram the system refuses is lost like one the network drops: the time-out resends it.
  platform::send_to(socket, box.outgoing(), box.destination());
}

// Runs the boxes, each on its own socket, until all have finished or `limit` has passed, and
// calls `after_round` after each round. Boxes still running at the limit are stopped with
// `limit_text`.
void run_boxes(std::vector<BoxSession>& boxes, std::vector<platform::UdpSocket>& sockets,
               Clock::duration limit, const std::string& limit_text,
               const std::function<void()>& after_round) {
  const Clock::time_point stop_at = Clock::now() + limit;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].start(Clock::now())) send_for(boxes[i], sockets[i]);
  }
  // Larger than any datagram, so that none is cut short and mistaken for a shorter reply.
  std::vector<uint8_t> buffer(65536);
  std::size_t unfinished = boxes.size();
  while (unfinished > 0) {
    Clock::time_point now = Clock::now();
    if (now >= stop_at) {
      for (BoxSession& box : boxes) box.stop(now, limit_text);
      return;
    }
    Clock::time_point wake = stop_at;
    for (const BoxSession& box : boxes) {
      if (!box.finished()) wake = std::min(wake, box.deadline());
    }
    // Rounds end at least every second, so that progress is shown while nothing arrives.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::clamp(wake - now, Clock::duration{}, Clock::duration{std::chrono::seconds(1)}));
    for (const std::size_t i :
         platform::wait_for_datagrams(sockets, static_cast<int>(wait.count()))) {
      for (int turn = 0; turn < kDatagramsPerTurn; ++turn) {
        std::size_t length = 0;
        platform::Ipv4Endpoint sender;
        if (platform::receive_from(sockets[i], buffer, length, sender) !=
            platform::Received::datagram) {
          break;
        }
        if (boxes[i].on_datagram(std::span(buffer).first(length), sender, Clock::now())) {
          send_for(boxes[i], sockets[i]);
        }
      }
    }
    now = Clock::now();
    unfinished = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (!boxes[i].finished() && now >= boxes[i].deadline() && boxes[i].on_deadline(now)) {
        send_for(boxes[i], sockets[i]);
      }
      if (boxes[i].finished()) {
        sockets[i] = platform::UdpSocket{};  // closed: nothing more is read from it
      } else {
        ++unfinished;
      }
    }
    after_round();
  }
}

TransferProgress transfer_of(const BoxSession& box, Clock::time_point started) {
  return {box.counters().bytes_received, box.body_size(),
          std::chrono::duration<double>(Clock::now() - started).count()};
}

int report_single(const ToolCommandLine& command_line, const BoxSession& box,
                  const BoxOptions& options) {
  if (!box.succeeded()) return command_line.fail(box.failure_text());
  if (options.test) return kSuccess;
  const auto body = box.body();
  const std::string magic(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 4));
  std::cout << "received " << box.body_size() << " body bytes in " << box.block_count()
            << " blocks from " << dotted_address(box.data_endpoint().address) << ":"
            << box.data_endpoint().port << ", " << box.counters().retries << " retries\n"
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
                double seconds) {
  const LoadSummary summary = summarize(boxes, seconds);
  for (const BoxSession& box : boxes) {
    // The first failure shows what went wrong; the report counts them all by reason.
    if (box.failure() != Failure::none) {
      command_line.fail("a box failed: " + box.failure_text());
      break;
    }
  }
  std::cout << summary_text(summary);
  const LoadProgress& progress = summary.progress;
  const bool all_done =
      progress.downloads_completed == progress.downloads_expected && summary.corrupt_replies == 0;
  return all_done ? kSuccess : kFailure;
}

int run_tool(const ToolCommandLine& command_line, const BoxOptions& options) {
  std::string error;
  bool bad_command_line = false;
  const std::optional<BoxPlan> plan = plan_of(options, error, bad_command_line);
  if (!plan) return bad_command_line ? command_line.reject(error) : command_line.fail(error);
  if (!platform::start_network()) return command_line.fail("the network cannot be used");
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

  run_boxes(boxes, sockets, std::chrono::seconds(options.time_limit_s),
            format_text(" of %d s", options.time_limit_s), after_round);
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  after_round();
  if (options.load_mode) return report_load(command_line, boxes, elapsed.count());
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
  CLI::Option* kind = app.add_option("--kind", options.kind, "image kind");
  app.add_flag("--test", options.test, "ask for testok")->excludes(kind);
  app.add_option("--name", options.name, "box name");
  CLI::Option* output = command_line.add_output_file(app, options.output, "body file to write");
  app.add_option("--data-host", options.data_host, "address of the data port");
  app.add_option("--timeout", options.timeout_ms, "milliseconds")->check(CLI::Range(1, 60000));
  app.add_option("--retries", options.retries, "resends")->check(CLI::Range(0, 100));
  app.add_option("--time-limit", options.time_limit_s, "seconds")->check(CLI::Range(1, 86400));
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
