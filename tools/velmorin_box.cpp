// velmorin-box: behaves like a box, so that an operator can see what the server offers a box
// and fetch it before walking to a telephone; with --boxes, many boxes at once as a load test.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>

#include "common/bytes.h"
#include "common/text.h"
#include "tools/arguments.h"
#include "tools/box_fleet.h"
#include "tools/box_session.h"

namespace velmorin::tools {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kBadCommandLine = 2;
constexpr uint16_t kDefaultServerPort = 8000;
constexpr int kProgressWidth = 40;

constexpr const char* kManual = R"(NAME
    velmorin-box - behave like a box: ask a velmorin server for an upgrade and download it

SYNOPSIS
    velmorin-box HOST[:PORT] --hardware CODE --type TYPE --version MAJOR.MINOR
                 [--kind KIND | --test] [--name NAME] [-o FILE] [--data-host ADDRESS]
                 [--timeout MS] [--retries N] [--time-limit SECONDS]
    velmorin-box HOST[:PORT] ... --boxes K --downloads N
    velmorin-box --help

DESCRIPTION
    Sends the control request a box with this hardware code, software type, version and name
    sends to the server port (8000 unless PORT is given) for an image of the given kind, and
    prints the answer: "none", "testok" or the descriptor of a data port. When the answer is
    a descriptor, it asks that data port for the image's length and downloads every
    1024-byte block in turn, checking each reply's byte sum and the block index and size it
    echoes, then checks the body's own magic and byte sum, and writes the body to FILE.

    Each request is sent again when no answer comes within the time-out, at most N more
    times. A progress bar is drawn on standard error when it is a terminal.

    With --boxes or --downloads it runs K boxes at once in one process, each downloading the
    image N times (each time from the control request on), and prints the downloads
    completed, blocks and megabytes per second, the round-trip time of requests at the 50th
    and 99th percentile, the retries, the corrupt replies and, as its last line, the same
    figures as key=value words for scripts.

OPTIONS
    -h, --help              print this manual and exit
    --hardware CODE         hardware code the box reports, e.g. 0x201 (required)
    --type TYPE             software type the box reports, e.g. 0x1000 (required)
    --version MAJOR.MINOR   version the box runs, in decimal, e.g. 2.2 (required)
    --kind KIND             kind of image wanted: 0 code (the default), other kinds language
                            packs
    --test                  send the test kind and expect the answer "testok"
    --name NAME             the box's name (none by default, so only images for every box
                            are offered)
    -o, --output FILE       write the downloaded body to FILE
    --data-host ADDRESS     download from ADDRESS instead of the address the descriptor
                            announces (the server may announce one this machine cannot reach)
    --timeout MS            time-out of each request, in milliseconds (default 1000)
    --retries N             resends of a request that gets no answer (default 4)
    --time-limit SECONDS    stop after this long, whatever is left (default 120)
    --boxes K               run K boxes at once (default 1)
    --downloads N           downloads for each box (default 1)

    Numbers are decimal, or hexadecimal when written with 0x.

EXIT STATUS
    0   the answer was a descriptor and every download completed with a valid body, or
        --test was answered "testok"
    1   no answer within the retries or the time limit, the answer "none", a corrupt reply,
        a corrupt body, or a file that cannot be written
    2   the command line is wrong

EXAMPLES
    velmorin-box 192.168.2.170 --hardware 0x201 --type 0x1000 --version 2.2 -o body.bin
    velmorin-box 127.0.0.1:8002 --hardware 0x201 --type 0x1000 --version 2.2 --test
    velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 2.2 --boxes 50 --downloads 20
)";

struct BoxOptions {
  std::string server;
  std::string hardware;
  std::string type;
  std::string version;
  std::string kind = "0";
  bool test = false;
  std::string name;
  std::string output;
  std::string data_host;
  int timeout_ms = 0;  // 0: adaptive
  int retries = -1;    // below 0: the defaults of each kind of request
  ImpairmentRates impairment;
  uint64_t seed = 0;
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

// The plan of every box the options describe; the reason in `error` when they describe none.
std::optional<BoxPlan> plan_of(const BoxOptions& options, std::string& error) {
  const auto hardware = parse_unsigned(options.hardware, 0xffffffff);
  const auto type = parse_unsigned(options.type, 0xffff);
  const auto kind = parse_unsigned(options.kind, 0xffffffff);
  const auto version = parse_version(options.version);
  const auto server = split_host_port(options.server, kDefaultServerPort);
  if (!hardware) error = "--hardware needs a number of at most 32 bits, e.g. 0x201";
  if (!type) error = "--type needs a number of at most 16 bits, e.g. 0x1000";
  if (!kind) error = "--kind needs a number of at most 32 bits";
  if (!version) error = "--version needs MAJOR.MINOR with each part from 0 to 255, e.g. 2.2";
  if (!server) error = "the server is written HOST or HOST:PORT";
  if (!error.empty()) return std::nullopt;

  BoxPlan plan;
  plan.request = {static_cast<uint32_t>(*hardware), static_cast<uint16_t>(*type), *version,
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
  if (options.timeout_ms > 0) {
    plan.limits.fixed_timeout = std::chrono::milliseconds(options.timeout_ms);
  }
  if (options.retries >= 0)
    plan.limits.control_retries = plan.limits.data_retries = options.retries;
  return plan;
}

int report_single(const BoxSession& box, bool finished_in_time, const BoxOptions& options) {
  if (!finished_in_time) {
    std::cerr << "velmorin-box: stopped by the time limit of " << options.time_limit_s << " s\n";
    return kFailure;
  }
  if (!box.succeeded()) {
    std::cerr << "velmorin-box: " << box.failure() << "\n";
    return kFailure;
  }
  if (options.test) return kSuccess;
  const auto body = box.body();
  const std::string magic(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 4));
  std::cout << "received " << box.body_size() << " body bytes in " << box.block_count()
            << " blocks from " << dotted_address(box.data_endpoint().address) << ":"
            << box.data_endpoint().port << ", " << box.counters().retries << " retries\n"
            << "body valid: magic " << magic << ", sum "
            << format_text("0x%08x", box.body_check().computed_sum) << "\n";
  if (options.output.empty()) return kSuccess;
  std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  file.close();
  if (!file) {
    std::cerr << "velmorin-box: cannot write '" << options.output << "'\n";
    return kFailure;
  }
  std::cout << "wrote " << options.output << "\n";
  return kSuccess;
}

int report_load(std::span<const BoxSession> boxes, bool finished_in_time, double seconds) {
  const LoadSummary summary = summarize(boxes, seconds);
  for (const BoxSession& box : boxes) {
    // The first failure shows what went wrong; the summary counts them all.
    if (!box.failure().empty()) {
      std::cerr << "velmorin-box: a box failed: " << box.failure() << "\n";
      break;
    }
  }
  if (!finished_in_time) std::cerr << "velmorin-box: stopped by the time limit\n";
  std::cout << summary_text(summary);
  const bool all_done =
      summary.downloads_completed == summary.downloads_expected && summary.corrupt_replies == 0;
  return all_done ? kSuccess : kFailure;
}

int run_tool(const BoxOptions& options) {
  std::string error;
  const std::optional<BoxPlan> plan = plan_of(options, error);
  if (!plan) {
    std::cerr << "velmorin-box: " << error << "\nTry 'velmorin-box --help'.\n";
    return kBadCommandLine;
  }
  if (!platform::start_network()) {
    std::cerr << "velmorin-box: the network cannot be used\n";
    return kFailure;
  }
  std::vector<BoxSession> boxes;
  std::vector<platform::UdpSocket> sockets;
  for (int i = 0; i < options.boxes; ++i) {
    platform::UdpSocket socket = platform::open_udp_socket();
    if (!platform::bind_wildcard(socket, 0) || !platform::set_non_blocking(socket)) {
      std::cerr << "velmorin-box: cannot open a UDP socket for box " << i + 1 << "\n";
      return kFailure;
    }
    sockets.push_back(std::move(socket));
    boxes.emplace_back(*plan, first_ipv4);
  }

  // A single box shows its answer as soon as it has one, then its progress on a terminal.
  const bool draw_progress = !options.load_mode && platform::is_terminal(stderr);
  bool answer_shown = false;
  int drawn_percent = -1;
  const auto after_round = [&] {
    if (options.load_mode) return;
    const BoxSession& box = boxes.front();
    if (!answer_shown && !box.answer().empty()) {
      std::cout << box.answer() << "\n" << std::flush;
      answer_shown = true;
    }
    if (!draw_progress || box.block_count() == 0) return;
    const uint64_t done = box.counters().blocks_received;
    const auto total = static_cast<uint64_t>(box.block_count());
    const auto percent = static_cast<int>(done * 100 / total);
    if (percent == drawn_percent) return;
    std::cerr << progress_bar(done, total, kProgressWidth) << std::flush;
    drawn_percent = percent;
  };

  const Clock::time_point started = Clock::now();
  run_boxes(boxes, sockets, {options.impairment, options.seed}, after_round);
  const bool finished_in_time = true;
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  after_round();
  if (drawn_percent >= 0) std::cerr << "\n";
  if (options.load_mode) return report_load(boxes, finished_in_time, elapsed.count());
  return report_single(boxes.front(), finished_in_time, options);
}

int run(int argc, char** argv) {
  CLI::App app{"behave like a box", "velmorin-box"};
  BoxOptions options;
  app.add_option("server", options.server, "HOST[:PORT]")->required();
  app.add_option("--hardware", options.hardware, "hardware code")->required();
  app.add_option("--type", options.type, "software type")->required();
  app.add_option("--version", options.version, "version MAJOR.MINOR")->required();
  CLI::Option* kind = app.add_option("--kind", options.kind, "image kind");
  app.add_flag("--test", options.test, "ask for testok")->excludes(kind);
  app.add_option("--name", options.name, "box name");
  CLI::Option* output = app.add_option("-o,--output", options.output, "body file to write");
  app.add_option("--data-host", options.data_host, "address of the data port");
  app.add_option("--timeout", options.timeout_ms, "milliseconds")->check(CLI::Range(1, 60000));
  app.add_option("--retries", options.retries, "resends")->check(CLI::Range(0, 100));
  app.add_option("--loss", options.impairment.loss_percent, "percent")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--duplicate", options.impairment.duplicate_percent, "percent")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--reorder", options.impairment.reorder_percent, "percent")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--seed", options.seed, "seed of the impairment");
  app.add_option("--time-limit", options.time_limit_s, "seconds")->check(CLI::Range(1, 86400));
  CLI::Option* boxes =
      app.add_option("--boxes", options.boxes, "boxes at once")->check(CLI::Range(1, 1000));
  CLI::Option* downloads = app.add_option("--downloads", options.downloads, "downloads each")
                               ->check(CLI::Range(1, 1000000));
  boxes->excludes(output);
  downloads->excludes(output);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << kManual;
    return kSuccess;
  } catch (const CLI::ParseError& error) {
    std::cerr << "velmorin-box: " << error.what() << "\nTry 'velmorin-box --help'.\n";
    return kBadCommandLine;
  }
  options.load_mode = boxes->count() + downloads->count() > 0;
  return run_tool(options);
}

}  // namespace
}  // namespace velmorin::tools

int main(int argc, char** argv) { return velmorin::tools::run(argc, argv); }
