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

// These three values travel unchanged from the report functions through run_tool and run to main,
// and match the EXIT STATUS section of the manual. kBadCommandLine covers more than parse errors:
// run_tool also returns it when plan_of cannot build a plan, for example when a host name does not
// resolve.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kBadCommandLine = 2;
// The manual spells this port out as 8000, so a change here needs the same change in that text.
constexpr uint16_t kDefaultServerPort = 8000;
constexpr int kProgressWidth = 40;

// Printed as it stands for --help, in place of the help text CLI11 would build. The defaults and
// names in it are plain text that nothing ties to the code, so keep them in step with BoxOptions
// and run. In a raw string the backslash in the last example is an ordinary character, and the
// text ends at the first closing parenthesis followed by a double quote.
constexpr const char* kManual = R"(NAME
    velmorin-box - behave like a box: ask a velmorin server for an upgrade and download it

SYNOPSIS
    velmorin-box HOST[:PORT] --hardware CODE --type TYPE --version MAJOR.MINOR
                 [--kind KIND | --test] [--name NAME] [-o FILE] [--data-host ADDRESS]
                 [--timeout MS] [--retries N] [--time-limit SECONDS]
                 [--loss PERCENT] [--duplicate PERCENT] [--reorder PERCENT] [--seed N]
    velmorin-box HOST[:PORT] ... --boxes K --downloads N [--image FILE]
    velmorin-box --help

DESCRIPTION
    Sends the control request a box with this hardware code, software type, version and name
    sends to the server port (8000 unless PORT is given) for an image of the given kind, and
    prints the answer: "none", "testok" or the descriptor of a data port. When the answer is
    a descriptor, it asks that data port for the image's length and downloads every
    1024-byte block in turn, checking each reply's byte sum and the block index and size it
    echoes, then checks the body's own magic and byte sum, and writes the body to FILE.

    Each request is sent again when no answer comes within the time-out. The time-out
    follows the measured round trip (a smoothed estimate and its variation, kept between
    10 ms and 1 s; 250 ms before the first answer) and doubles with each resend up to 1 s;
    an answer to a request sent more than once is no measurement, since it cannot tell
    which sending it answers. A request of the data port is sent at most 24 times, enough
    for a download of the largest image over a link that loses a quarter of the datagrams
    each way; the control request at most 12 times, so that a host with no server behind
    it is reported within about ten seconds. Late and repeated answers are counted and
    never taken for the answer to a later request. A progress bar is drawn on standard
    error when it is a terminal. Retries, duplicate and stray replies are reported whether
    the download succeeds or fails.

    --loss, --duplicate and --reorder put a bad network between the boxes and the server,
    inside this tool and in each direction: that share of the datagrams is lost, delivered
    twice, or held back 1 to 5 ms so that later ones overtake it. They show how a fleet
    fares on a flaky link; the server is not touched. The draws follow --seed, so a run can
    be repeated.

    With --boxes or --downloads it runs K boxes at once in one process, each downloading the
    image N times (each time from the control request on). A failed download is counted and
    the box goes on with its next one. With --image, every body fetched is compared byte for
    byte with the body of FILE, the image the server serves. The report gives the downloads
    completed and failed, with the failures counted by reason, blocks and megabytes per
    second, the round-trip time of requests at the 50th and 99th percentile, the slowest
    download, the retries, the corrupt, duplicate and stray replies, the link's figures
    when it is impaired and, as its last line, the main figures as key=value words for
    scripts.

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

    Numbers are decimal, or hexadecimal when written with 0x.

EXIT STATUS
    0   the answer was a descriptor and every download completed with a valid body, or
        --test was answered "testok"
    1   a download failed: no answer within the retries or the time limit, the answer
        "none", a corrupt reply, a corrupt body, a body that differs from --image, or a
        file that cannot be written
    2   the command line is wrong

EXAMPLES
    velmorin-box 192.168.2.170 --hardware 0x201 --type 0x1000 --version 2.2 -o body.bin
    velmorin-box 127.0.0.1:8002 --hardware 0x201 --type 0x1000 --version 2.2 --test
    velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 2.2 --boxes 50 --downloads 20
    velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 2.2 --boxes 8 --downloads 3 \
                 --image demo.zup --loss 25 --duplicate 10 --reorder 10
)";

// The command line as parsed, before it is given meaning. The codes, kind and version stay strings
// because plan_of converts them with its own parsers and error texts; the plain integers are
// range-checked by CLI11 instead. The initial values are what holds when an option is absent.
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
  std::string image;
  // The command line accepts 1 to 60000, so 0 can only mean that the option was not given.
  int timeout_ms = 0;  // 0: adaptive
  // Zero is a legal choice, meaning a request is sent once and never again, so the mark for "not
  // given" has to be negative.
  int retries = -1;    // below 0: the defaults of each kind of request
  ImpairmentRates impairment;
  // Replaced in run by a clock value before parsing, so this zero is in force only if --seed 0
  // asks for it.
  uint64_t seed = 0;
  int time_limit_s = 0;  // 0: none
  int boxes = 1;
  int downloads = 1;
  bool load_mode = false;
};

// Only the first address a name resolves to is used; there is no fallback to the others. plan_of
// uses this for both hosts, and run_tool also hands it to every BoxSession.
std::optional<uint32_t> first_ipv4(const std::string& name) {
  const std::vector<uint32_t> addresses = platform::resolve_ipv4(name);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// The plan of every box the options describe; the reason in `error` when they describe none.
std::optional<BoxPlan> plan_of(const BoxOptions& options, std::string& error) {
  // All five values are parsed before any is judged. Each failed check below overwrites `error`,
  // so with a bad --hardware and a bad server only the server is reported. The caller must pass
  // `error` in empty, because any text in it counts as a failure.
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
  // The upper limits given to parse_unsigned match the width of these fields, so the casts lose no
  // bits: a --type of 0x10000 has already been refused. With --test the kind from the options is
  // parsed but not used.
  plan.request = {static_cast<uint32_t>(*hardware), static_cast<uint16_t>(*type), *version,
                  options.test ? kTestKind : static_cast<uint32_t>(*kind), options.name};
  // Names are looked up only once the syntax of every value is accepted, so a mistyped number is
  // reported without waiting for a lookup.
  const std::optional<uint32_t> server_address = first_ipv4(server->host);
  if (!server_address) {
    error = "cannot resolve the server '" + server->host + "'";
    return std::nullopt;
  }
  plan.server = {*server_address, server->port};
  // Without --data-host the field stays unset, which leaves the address announced in the
  // descriptor in use.
  if (!options.data_host.empty()) {
    plan.data_host = first_ipv4(options.data_host);
    if (!plan.data_host) {
      error = "cannot resolve the data host '" + options.data_host + "'";
      return std::nullopt;
    }
  }
  if (!options.image.empty()) {
    // The image is checked here, before any socket is opened, so an unusable reference file ends
    // the run at once instead of making every download look different from it.
    ImageFile image = read_image_file(options.image);
    if (image.verdict != ImageVerdict::valid) {
      error = "--image " + escaped_text(options.image) + ": " + image.reason;
      return std::nullopt;
    }
    image.body.resize(static_cast<std::size_t>(image.body_size));  // without the zeros after it
    // Copies of the plan share this one body through the pointer, so many boxes do not each need
    // their own copy of the image. It is const because all of them read the same bytes.
    plan.expected_body = std::make_shared<const std::vector<uint8_t>>(std::move(image.body));
  }
  if (options.time_limit_s > 0)
    plan.download_time_limit = std::chrono::seconds(options.time_limit_s);
  plan.downloads = options.downloads;
  if (options.timeout_ms > 0) {
    plan.limits.fixed_timeout = std::chrono::milliseconds(options.timeout_ms);
  }
  // One option sets both limits: --retries 5 replaces the 11 of the control request as well as the
  // 23 of the data port.
  if (options.retries >= 0)
    plan.limits.control_retries = plan.limits.data_retries = options.retries;
  return plan;
}

// "3 retries, 1 duplicate replies, 0 stray replies"
std::string exchange_text(const BoxCounters& counters) {
  // The casts make the arguments fit %llu on platforms where uint64_t is unsigned long rather than
  // unsigned long long.
  return format_text("%llu retries, %llu duplicate replies, %llu stray replies",
                     static_cast<unsigned long long>(counters.retries),
                     static_cast<unsigned long long>(counters.duplicate_replies),
                     static_cast<unsigned long long>(counters.stray_replies));
}

// Turns the finished session into messages and an exit status. The server's answer is not printed
// here, since after_round in run_tool has already shown it.
int report_single(const BoxSession& box, const BoxOptions& options) {
  if (!box.succeeded()) {
    std::cerr << "velmorin-box: " << box.failure() << "\n"
              << "velmorin-box: " << exchange_text(box.counters()) << "\n";
    return kFailure;
  }
  // A test run ends with the answer "testok" and downloads nothing, so there is no body to
  // describe or write.
  if (options.test) return kSuccess;
  const auto body = box.body();
  // Takes at most four bytes; the minimum keeps a body shorter than that from being read past its
  // end.
  const std::string magic(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 4));
  std::cout << "received " << box.body_size() << " body bytes in " << box.block_count()
            << " blocks from " << dotted_address(box.data_endpoint().address) << ":"
            << box.data_endpoint().port << ", " << exchange_text(box.counters()) << "\n"
            << "body valid: magic " << magic << ", sum "
            << format_text("0x%08x", box.body_check().computed_sum) << "\n";
  if (options.output.empty()) return kSuccess;
  // The file is opened only after a successful download, so a failed one leaves an existing file
  // of that name untouched. Binary mode keeps Windows from turning newline bytes into two.
  std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  // Closing before the test matters: the last bytes may still be buffered, and a full disk can
  // show up only when they are flushed. A failed open is caught by the same test, because the
  // stream stays in its failed state through the write.
  file.close();
  if (!file) {
    std::cerr << "velmorin-box: cannot write '" << options.output << "'\n";
    return kFailure;
  }
  std::cout << "wrote " << options.output << "\n";
  return kSuccess;
}

int report_load(std::span<const BoxSession> boxes, double seconds, const BoxOptions& options,
                const LinkCounters& link) {
  const LoadSummary summary = summarize(boxes, seconds);
  // Boxes are searched in index order, so the message comes from the lowest-numbered box that
  // holds a failure, which need not be the one that failed earliest.
  for (const BoxSession& box : boxes) {
    // The first failure shows what went wrong; the summary counts them all by reason.
    if (!box.failure().empty()) {
      std::cerr << "velmorin-box: a download failed: " << box.failure() << "\n";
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
  // Completing every download is not enough. If 1000 are expected and 1000 complete but one
  // corrupt reply was counted along the way, the exit status is still 1.
  const bool all_done =
      summary.downloads_completed == summary.downloads_expected && summary.corrupt_replies == 0;
  return all_done ? kSuccess : kFailure;
}

// Runs the steps in a fixed order: network, plan, one socket and session per box, the exchange
// itself, then the report. The first step that fails ends the run with its own status.
int run_tool(const BoxOptions& options) {
  // Before the plan: looking up the server's name needs the network layer too.
  if (!platform::start_network()) {
    std::cerr << "velmorin-box: the network cannot be used\n";
    return kFailure;
  }
  std::string error;
  const std::optional<BoxPlan> plan = plan_of(options, error);
  if (!plan) {
    std::cerr << "velmorin-box: " << error << "\nTry 'velmorin-box --help'.\n";
    return kBadCommandLine;
  }
  // Both vectors grow together, so the socket and the session of a box have the same index. Keep
  // them the same length and order, since run_boxes receives them side by side.
  std::vector<BoxSession> boxes;
  std::vector<platform::UdpSocket> sockets;
  for (int i = 0; i < options.boxes; ++i) {
    platform::UdpSocket socket = platform::open_udp_socket();
    // Port 0 lets the system pick a free port, so the boxes do not compete for one and each has
    // its own. Non-blocking mode makes a read with nothing waiting return at once, so one silent
    // box cannot hold up the others.
    if (!platform::bind_wildcard(socket, 0) || !platform::set_non_blocking(socket)) {
      std::cerr << "velmorin-box: cannot open a UDP socket for box " << i + 1 << "\n";
      return kFailure;
    }
    sockets.push_back(std::move(socket));
    boxes.emplace_back(*plan, first_ipv4);
  }

  // A single box shows its answer as soon as it has one, then its progress on a terminal.
  const bool draw_progress = !options.load_mode && platform::is_terminal(stderr);
  // This and drawn_percent are captured by reference and carry state from one call of after_round
  // to the next.
  bool answer_shown = false;
  // Starts at -1 so that the first bar, at 0 percent, counts as a change and is drawn. A value
  // still negative at the end means no bar was ever drawn.
  int drawn_percent = -1;
  const auto after_round = [&] {
    if (options.load_mode) return;
    // There is always a first box, because --boxes is 1 by default and accepts nothing below 1.
    const BoxSession& box = boxes.front();
    if (!answer_shown && !box.answer().empty()) {
      std::cout << box.answer() << "\n" << std::flush;
      answer_shown = true;
    }
    // The block count is zero until the image's length is known; returning here also keeps the
    // division below from dividing by zero.
    if (!draw_progress || box.block_count() == 0) return;
    const uint64_t done = box.counters().blocks_received;
    const auto total = static_cast<uint64_t>(box.block_count());
    // Multiplying first keeps the integer division useful: 999 of 1000 blocks gives 99900 / 1000 =
    // 99, where dividing first would give 0. Rounding down means 100 appears only when every block
    // is in.
    const auto percent = static_cast<int>(done * 100 / total);
    // The bar is redrawn only when the whole percentage moves, so an image of 2000 blocks causes a
    // redraw about every 20 blocks rather than at each one.
    if (percent == drawn_percent) return;
    std::cerr << progress_bar(done, total, kProgressWidth) << std::flush;
    drawn_percent = percent;
  };

  // Taken after name lookup, image reading and socket setup, so the rates in the load report cover
  // only the exchange.
  const Clock::time_point started = Clock::now();
  const LinkCounters link =
      run_boxes(boxes, sockets, {options.impairment, options.seed}, after_round);
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  // One more call shows whatever changed since the last round. The state it keeps stops it from
  // printing the same answer or percentage twice.
  after_round();
  // The code above prints no newline after a bar, so one is needed before the report, and only if
  // a bar was drawn.
  if (drawn_percent >= 0) std::cerr << "\n";
  if (options.load_mode) return report_load(boxes, elapsed.count(), options, link);
  return report_single(boxes.front(), options);
}

int run(int argc, char** argv) {
  CLI::App app{"behave like a box", "velmorin-box"};
  BoxOptions options;
  app.add_option("server", options.server, "HOST[:PORT]")->required();
  app.add_option("--hardware", options.hardware, "hardware code")->required();
  app.add_option("--type", options.type, "software type")->required();
  app.add_option("--version", options.version, "version MAJOR.MINOR")->required();
  CLI::Option* kind = app.add_option("--kind", options.kind, "image kind");
  // The two cannot be combined because --test puts its own kind in the request, and a --kind
  // beside it would be silently ignored.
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
  // Drawn afresh for each run unless given, and shown in the report so the run can be repeated.
  options.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  app.add_option("--seed", options.seed, "seed of the impairment");
  app.add_option("--image", options.image, "image file the server serves");
  app.add_option("--time-limit", options.time_limit_s, "seconds")->check(CLI::Range(1, 604800));
  CLI::Option* boxes =
      app.add_option("--boxes", options.boxes, "boxes at once")->check(CLI::Range(1, 1000));
  CLI::Option* downloads = app.add_option("--downloads", options.downloads, "downloads each")
                               ->check(CLI::Range(1, 1000000));
  // Load mode may fetch many bodies and report_load writes none of them, so -o is refused with
  // either option rather than ignored.
  boxes->excludes(output);
  downloads->excludes(output);

  // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help would
  // be reported as a bad command line. CLI11 raises it before it checks for required options, so
  // --help works on its own.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << kManual;
    return kSuccess;
  } catch (const CLI::ParseError& error) {
    std::cerr << "velmorin-box: " << error.what() << "\nTry 'velmorin-box --help'.\n";
    return kBadCommandLine;
  }
  // What counts is that an option was given, not its value: --boxes 1 equals the default, yet it
  // selects the load report and turns off the progress bar.
  options.load_mode = boxes->count() + downloads->count() > 0;
  return run_tool(options);
}

}  // namespace
}  // namespace velmorin::tools

int main(int argc, char** argv) { return velmorin::tools::run(argc, argv); }
