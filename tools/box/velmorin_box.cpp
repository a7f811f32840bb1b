// velmorin-box: behaves like a box, so that an operator can see what the server offers a box
// and fetch it before walking to a telephone; with --boxes, many boxes at once as a load test;
// with --rollout, a whole fleet's rollout rehearsed against a real server. The command line and
// the manual; the work is in the tools/box library.
#include <chrono>
#include <iterator>
#include <string>

#include "protocol/protocol.h"
#include "tools/box/box_session.h"
#include "tools/box/box_tool.h"
#include "tools/box/retry_timer.h"
#include "tools/box/rollout.h"
#include "tools/common/front_end.h"

namespace velmorin::tools {
namespace {

// Given both to the command line in run and to run_guarded in main, so the two use one and the
// same name for the program.
constexpr const char* kProgram = "velmorin-box";

// Builds the manual from raw string literals joined to computed pieces. Counts and durations taken
// from constants, such as RetryTimer::kFloor or kDefaultControlRetries, follow the code by
// themselves; figures typed into the text do not. The box limit, for one, is written out as 100000
// here while run checks against kMostBoxes, and the name limit appears as 127 in the description
// but as kMaxBoxName in the options, so such pairs must change together. Each line break and blank
// inside a raw literal is part of the text.
Manual box_manual() {
  Manual manual;
  manual.name =
      "velmorin-box - behave like a box: ask a velmorin server for an upgrade and download it";
  // Kept by hand in step with the rules set in run. -o stands only in the form for a single box,
  // because --boxes, --downloads, --fleet and --rollout each exclude it there, and the fleet file
  // and the box count are alternatives because --fleet excludes --boxes.
  manual.synopsis = R"(velmorin-box HOST[:PORT] --hardware CODE --type TYPE --version VERSION
             [--kind KIND] [--name NAME] [-o FILE] [--data-host ADDRESS]
             [--from ADDRESS] [--timeout MS] [--retries N] [--time-limit SECONDS]
             [--loss PERCENT] [--duplicate PERCENT] [--reorder PERCENT] [--seed N]
velmorin-box HOST[:PORT] --test
velmorin-box HOST[:PORT] ... --boxes K --downloads N [--image FILE ...] [--from ADDRESS]
             [--boxes-per-address N] [--socket-per-box]
velmorin-box HOST[:PORT] (--fleet FILE | ... --boxes K) --rollout
             (--image FILE ... | --new-version VERSION) [--from ADDRESS] [--ramp SECONDS]
             [--reboot SECONDS] [--ask-again SECONDS[,TIMES]]
             [--flash-failures PERCENT] [--vanish PERCENT] [--truth FILE]
velmorin-box --help
)";
  // The retry constants count resends, so the text adds one for the first sending: 3 resends read
  // as 4 times. BoxSession::on_deadline counts the same way. The promise about a link that loses a
  // quarter each way rests on kDefaultDataRetries: one try succeeds with a chance of 0.75 * 0.75 =
  // 0.5625, so about 44 of 100 fail, and each block of a large image has to get through within its
  // tries. Lowering the constant can make that promise untrue, as a change to the control retries
  // or the timer can the ten seconds given for a silent host.
  manual.description =
      R"(Sends the control request a box with this hardware code, software type, version and name
sends to the server port (8000 unless PORT is given) for an image of the given kind, and
prints the answer: "none", "testok" or the descriptor of a data port. When the answer is
a descriptor, it asks that data port for the image's length and downloads every
1024-byte block in turn, checking each reply's byte sum and the block index and size it
echoes, then checks the body's own magic and byte sum, and writes the body to FILE.
--hardware, --type and --version are required except with --test, which every server
answers "testok" whatever the box runs. A descriptor that names a host instead of an
address is looked up once, without holding up other boxes, within the download's limits.

Each request is sent again when no answer comes within the time-out. The time-out
follows the measured round trip (a smoothed estimate and its variation, kept between
)" + duration_words(RetryTimer::kFloor) +
      " and " + duration_words(RetryTimer::kCeiling) + "; " + duration_words(RetryTimer::kInitial) +
      " before the first answer). " + count_words(RetryTimer::kResendsBeforeBackoff) +
      R"( resends in a row are what random
loss does; from the next on, the server looks silent and the time-out doubles with each
resend, up to )" +
      duration_words(RetryTimer::kCeiling) +
      R"(. Once an answer comes, the next request waits the estimate again, so a
random loss costs one time-out and no more. An answer to a request
sent more than once is no measurement, since it cannot tell which sending it answers;
but when both sendings are answered, the resend was needless (the server was only busy)
and the first answer's round trip counts. Before a request is sent again, an answer
already waiting for it is read. A reply that arrives damaged (a wrong byte sum or
length) is counted as corrupt and dropped like a lost one, so one forged datagram cannot
end a download. A request of the data port is sent at most )" +
      std::to_string(kDefaultDataRetries + 1) + R"( times, enough for a
download of the largest image over a link that loses a quarter of the datagrams each
way; the control request at most )" +
      std::to_string(kDefaultControlRetries + 1) +
      R"( times, so that a host with no server behind it is
reported within about ten seconds. Late and repeated answers are counted as duplicates,
replies to nothing asked as stray, and neither is ever taken for the answer to a later
request. A failure is told in one line that names its reason. On a terminal a progress
bar is drawn on standard error; elsewhere one line sums up the download there. Retries,
duplicate and stray replies are reported whether the download succeeds or fails.

--loss, --duplicate and --reorder put a bad network between the boxes and the server,
inside this tool and in each direction: that share of the datagrams is lost, delivered
twice, or held back 1 to 5 ms so that later ones overtake it. They show how a fleet
fares on a flaky link; the server is not touched. The draws follow --seed, so a run can
be repeated.

With --boxes or --downloads it runs K boxes at once in one process (at most 100000), each
downloading the image N times (each time from the control request on). A failed
download is counted and the box goes on with its next one. With --image, every block
fetched is compared with the body of FILE, the image the server serves, and a server
that announces another length fails at once. --image may be given for each image the
server serves: each box expects the one the server's own rule gives it (the image for
its name before one for every box; else one for its kind, hardware and type that is not
newer than what it runs), and a box no image is for takes any sound body. Bodies are
checked as they arrive and not held, so memory follows the boxes, not the image. With --from, box i sends from ADDRESS
plus i, so that the server's log names one address per box; every address of
127.0.0.0/8 is this machine's own, so --from 127.1.0.1 needs no setting up. With
--boxes-per-address N, N boxes send from each address, told apart by their ports as
boxes behind one NAT router are. With --from on Linux the boxes share a few sockets,
each datagram naming its box's address, and send and receive in batches, so a run of
100000 boxes needs neither many open files nor much time of its own; elsewhere, or
with --socket-per-box, each box has a socket of its own (at most 10000 boxes), and the
open-file limit is raised to what the boxes need, or an error says how many boxes it
allows. On a terminal it shows a progress line every few seconds; at the end it prints
the downloads done and failed (with the failures counted by reason), the retries, the
bytes, blocks and megabytes per second, the round-trip time of requests at the 50th and
99th percentile, the slowest download and the slowest box, the duplicate, corrupt and
stray replies, the link's figures when it is impaired and, as its last line, the main
figures as key=value words for scripts.

--fleet FILE describes a fleet of mixed boxes, one group a line: how many boxes, then
the fields hardware=, type= and version=, and optionally kind= (0 unless given) and
either name= or serial=. name=NAME gives every box of the group the same name;
serial=PREFIX gives each box a name of its own, the prefix followed by the box's number
in the group, zero-padded to the width of the group's count (serial=SN on a group of 150
names its boxes SN001 to SN150). A name longer than the 127 characters the server keeps
is refused. A # begins a comment; blank lines are passed over. Anything else is an error
that names its line and quotes the start of the word at fault. The identity options
describe a fleet of one group. For example:

    # 800 boxes the image upgrades, 150 already on it, 50 it is not for
    800 hardware=0x201 type=0x1000 version=2.2
    150 hardware=0x201 type=0x1000 version=2.3 serial=LAB
    50  hardware=0x301 type=0x1000 version=2.2

--rollout rehearses a rollout: each box is keyed in at a random moment within --ramp
seconds and sends its control request. "none" ends its part: it is already current when
the image is for it as the server judges (its kind and hardware, and its type unless the
image's type is 0xffff, any) and it runs that version or a later one; it was held back
when that rule would offer it one of the images (a server with a rollout plan holds back a
box outside the open waves, or every box once the image halted); otherwise it was offered
nothing. Offered an image, it downloads and checks the body (a failed download ends its
part, counted by reason); then it flashes the image and, --reboot seconds later, asks
the server again reporting the version it flashed (the version in the header of the image
that fits it, or --new-version), and expects "none". --flash-failures PERCENT of the boxes come back still
reporting their old version: the server offers the image again, and the box leaves it.
--vanish PERCENT of the boxes never come back. The draws follow --seed. The report
counts the boxes by outcome (upgraded, flash failed, vanished, already current, nothing
offered, held back, download failed, not confirmed: flashed and came back, but not answered
"none") and ends with a line of key=value words for scripts. --truth FILE writes the
ground truth, one CSV row per box after a header line: address (empty without --from),
hardware, type, version_before, version_after (empty for a box that vanished),
kind, outcome, keyed_in, download_end and came_back (seconds from the start of the run,
empty when it did not happen), name (the name the box sends, empty when none) and image
(the file name of the image it downloaded, empty when it downloaded none); a field
holding a comma or a quote is quoted. A reader of the server's log must come to the
same.

--ask-again SECONDS[,TIMES] rehearses a rollout through its waves: a box held back does
not end there, but SECONDS after each "none" (a decimal, e.g. 30 or 2.5) sends the same
request again, as an operator keying it in again would, at most TIMES times
(default )" +
      std::to_string(kDefaultAsksAgain) + ", at most " + std::to_string(kMostAsksAgain) +
      R"(). Offered the image, it goes on as any box does;
once its attempts are used up, it ends held back. A box already current or offered
nothing ends at its first "none", as without the option.
)";
  // The server, identity and output lines come from helpers; the phrase "the box reports" is the
  // one run passes to add_box_identity as well. Two literals cannot be added in C++, so each +
  // needs a string object on one side, which the helpers and std::to_string supply. Defaults typed
  // here, such as 10 seconds for --ramp and 5 for --reboot, have to match what BoxOptions holds
  // when run registers the options. The columns are aligned by hand, and an option too long for
  // the first column gets a line to itself, as --flash-failures does.
  manual.options =
      server_option_lines() + identity_option_lines("the box reports") +
      R"(--kind KIND             kind of image wanted: 0 code (the default), other kinds language
                        packs
--test                  send the test kind and expect the answer "testok"
--name NAME             the box's name, at most )" +
      std::to_string(kMaxBoxName) + R"( characters, the longest the server
                        keeps whole (none by default, so only images for every box are
                        offered)
)" + output_option_line("write the downloaded body to FILE") +
      R"(--data-host ADDRESS     download from ADDRESS instead of the address the descriptor
                        announces (the server may announce one this machine cannot reach)
--timeout MS            a fixed time-out of each request, in milliseconds (default:
                        adaptive)
--retries N             resends of a request that gets no answer (default )" +
      std::to_string(kDefaultControlRetries) + R"( for the
                        control request, )" +
      std::to_string(kDefaultDataRetries) +
      R"( for the data port's requests)
--time-limit SECONDS    give up a download that takes longer than this, e.g. 0.5, at
                        most a week (default 0: no limit; a download whose server stops
                        answering ends when its tries run out)
--loss PERCENT          lose this share of the datagrams, each way (default 0)
--duplicate PERCENT     deliver this share of the datagrams twice, each way (default 0)
--reorder PERCENT       hold this share of the datagrams back 1 to 5 ms, each way
                        (default 0)
--seed N                seed of the losses, duplicates, delays and rollout draws
                        (default: drawn from the clock and shown in the report)
--boxes K               run K boxes at once, at most 100000 (default 1)
--downloads N           downloads for each box (default 1)
--image FILE            an image the server serves; every body fetched must equal the
                        body of the image that fits the box. Given once for each image,
                        at most 64 times
--from ADDRESS          box i sends from ADDRESS plus i (default: the address the system
                        picks, the same for every box); addresses that reach 0.0.0.0, a
                        multicast address (224.0.0.0/4) or 255.255.255.255 are refused
--boxes-per-address N   N boxes send from each address, from --from on (default 1)
--socket-per-box        give each box a socket of its own, as where the system cannot
                        share one among boxes (at most 10000 boxes)
--fleet FILE            the boxes, one group a line (see above), instead of --boxes and
                        the identity options
--rollout               rehearse a rollout: key the boxes in, download, flash, reboot
                        and ask again
--ramp SECONDS          key the boxes in at random moments within this time (default 10)
--reboot SECONDS        time from a download's end to the box asking again (default 5)
--ask-again SECONDS[,TIMES]
                        a box held back asks again SECONDS after each "none", at most
                        TIMES times (default )" +
      std::to_string(kDefaultAsksAgain) + R"(), before it ends held back (default: it
                        ends at the first "none")
--new-version VERSION   the version a box reports after flashing (default: the version
                        in the header of the image that fits it)
--flash-failures PERCENT
                        share of the boxes whose flash fails (default 0)
--vanish PERCENT        share of the boxes that never come back after the download
                        (default 0)
--truth FILE            write one CSV row per box: what became of it
)";
  // Tells a script what run hands back through main: the result of run_box_tool, unless parsing
  // ended the run first with a status of its own. In a rehearsal, flash failures and vanished
  // boxes asked for by percentage are planned outcomes and by this text leave the status 0, while
  // a failed download does not.
  manual.exit_status =
      R"(0   the answer was a descriptor and every download completed with a valid body, or
    --test was answered "testok"; with --rollout, every box reached an outcome the
    rehearsal planned (no download failed, every flashed box confirmed)
1   a download failed: no answer within the retries or the time limit, the answer
    "none", a reply that does not fit the request, a corrupt body, a body that differs
    from --image, no memory for the body, or a file that cannot be written
)";
  // A raw literal processes no escapes, so the backslash at the end of a line is printed and the
  // break after it is kept; a reader can paste both lines into a shell as one command. The
  // examples have to satisfy the exclusions set in run: the last one gives --fleet and therefore
  // no --hardware, --type, --version or --boxes.
  manual.examples =
      R"(velmorin-box 192.168.2.170 --hardware 0x201 --type 0x1000 --version 2.2 -o body.bin
velmorin-box 127.0.0.1:8002 --test
velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 0x0202 --boxes 50 --downloads 20
velmorin-box 127.0.0.1 --hardware 0x201 --type 0x1000 --version 2.2 --boxes 8 --downloads 3 \
             --image demo.zup --loss 25 --duplicate 10 --reorder 10
velmorin-box 127.0.0.1 --fleet fleet.txt --rollout --image demo.zup --from 127.1.0.1 \
             --ramp 5 --reboot 2 --flash-failures 2 --vanish 1 --truth truth.csv
)";
  return manual;
}

// Registers the options, parses, derives load_mode and hands over to run_box_tool, whose result
// becomes the exit status. CLI11 keeps references to the fields of options and writes to them
// during the parse, so options has to live at least that long, and whatever a field holds before
// the parse is the default of an option that is not given.
int run(int argc, char** argv) {
  ToolCommandLine command_line(kProgram, box_manual());
  CLI::App& app = command_line.app();
  BoxOptions options;
  command_line.add_server(app, options.server);
  command_line.add_box_identity(app, options.identity, "the box reports");
  // The returned pointers are kept just where a later excludes, needs or count uses them; the
  // other options are registered and need no further handling.
  CLI::Option* kind = command_line.add_kind(app, options.kind);
  // The test request has a kind of its own, which BoxSession::on_answer recognises as kTestKind,
  // so a --kind beside it would contradict it. CLI11 applies an exclusion in both directions,
  // whichever option comes first on the command line, and excludes returns the option it was
  // called on, so test points to --test and not to --kind.
  CLI::Option* test = app.add_flag("--test", options.test, "ask for testok")->excludes(kind);
  CLI::Option* name = app.add_option("--name", options.name, "box name");
  CLI::Option* output = command_line.add_output_file(app, options.output, "body file to write");
  app.add_option("--data-host", options.data_host, "address of the data port");
  // A time-out of 0 is refused, since a request would then be due for resending the moment it was
  // sent.
  app.add_option("--timeout", options.timeout_ms, "milliseconds")->check(CLI::Range(1, 60000));
  // 0 is allowed: a request is then sent once, and the first time-out ends the download.
  app.add_option("--retries", options.retries, "resends")->check(CLI::Range(0, 100));
  // Registers a share from 0 to 100; fractions such as 2.5 are accepted because the value and both
  // bounds are doubles. The value is bound by reference and written during the parse, so it has to
  // be a field that still exists then. The option is returned so that the rollout percentages can
  // join the rollout_only list.
  const auto percent = [&app](const char* option, double& value) {
    return app.add_option(option, value, "percent")->check(CLI::Range(0.0, 100.0));
  };
  // Each share applies to each direction separately, so the effect on a whole exchange is larger
  // than the figure given: with --loss 10 a request and its answer both arrive with a chance of
  // 0.9 * 0.9 = 0.81, and about 19 exchanges in 100 fail.
  percent("--loss", options.impairment.loss_percent);
  percent("--duplicate", options.impairment.duplicate_percent);
  percent("--reorder", options.impairment.reorder_percent);
  // Drawn afresh for each run unless given, and shown in the report so the run can be repeated.
  options.seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The clock value is already in place when the option is bound, so it stays unless the parse
  // overwrites it. Storing it after the parse would wipe out a seed the user gave.
  app.add_option("--seed", options.seed, "seed of the impairment and the rollout");
  app.add_option("--image", options.images, "image file the server serves");
  app.add_option("--time-limit", options.time_limit_s, "seconds");
  // The range is checked while parsing, so the code after it sees between 1 and kMostBoxes boxes.
  // The pointer is kept because the mere presence of the option switches on load mode below.
  CLI::Option* boxes =
      app.add_option("--boxes", options.boxes, "boxes at once")->check(CLI::Range(1, kMostBoxes));
  CLI::Option* downloads = app.add_option("--downloads", options.downloads, "downloads each")
                               ->check(CLI::Range(1, 1000000));
  CLI::Option* from = app.add_option("--from", options.from, "address of the first box");
  app.add_option("--boxes-per-address", options.boxes_per_address, "boxes behind each address")
      ->check(CLI::Range(1, kMostBoxes))
      ->needs(from);
  app.add_flag("--socket-per-box", options.socket_per_box, "a socket for each box");
  CLI::Option* fleet = app.add_option("--fleet", options.fleet, "fleet file");
  CLI::Option* rollout = app.add_flag("--rollout", options.rollout, "rehearse a rollout");
  // The options that mean something in a rehearsal alone. The loop below ties each entry to
  // --rollout, so a new option of this sort needs nothing more than a place in the list. The upper
  // bound of 86400 seconds is one day. 0 is allowed too: the boxes are then all keyed in at once,
  // or ask again as soon as their download has ended.
  const std::vector<CLI::Option*> rollout_only{
      app.add_option("--ramp", options.ramp_s, "seconds")->check(CLI::Range(0.0, 86400.0)),
      app.add_option("--reboot", options.reboot_s, "seconds")->check(CLI::Range(0.0, 86400.0)),
      app.add_option("--ask-again", options.ask_again, "seconds[,times] between asks"),
      app.add_option("--new-version", options.new_version, "version after flashing"),
      percent("--flash-failures", options.flash_failure_percent),
      percent("--vanish", options.vanish_percent),
      app.add_option("--truth", options.truth, "truth file to write"),
  };
  // Refuses, say, --truth without --rollout, instead of accepting it and leaving the user to
  // wonder why no file appears. The rule runs one way: --rollout without these options stays
  // valid.
  for (CLI::Option* option : rollout_only) option->needs(rollout);
  // -o names a single file, which several boxes or repeated downloads would each have to write.
  // The rule looks at whether the options are given and not at their values, so --boxes 1 together
  // with -o is refused too.
  boxes->excludes(output);
  downloads->excludes(output);
  // excludes returns the option it was called on, so the whole chain adds rules to --fleet. The
  // lines of a fleet file state the number of boxes and their kind and name themselves, and an
  // option saying the same would leave two answers.
  fleet->excludes(output)->excludes(boxes)->excludes(test)->excludes(kind)->excludes(name);
  // add_box_identity hands back no pointers, so its options are looked up by name. CLI11 throws
  // when a name is not registered, so renaming one of them in the shared helper without changing
  // this list makes each start fail here, before the command line is read.
  for (const char* identity : {"--hardware", "--type", "--version"}) {
    fleet->excludes(app.get_option(identity));
  }
  // --boxes is left out on purpose of this chain, since a rehearsal may take its fleet either from
  // --fleet or from --boxes with the identity options.
  rollout->excludes(output)->excludes(downloads)->excludes(test);

  // The test asks whether there is a status, not whether it is nonzero: a status of 0 also ends
  // the run here, before anything is sent.
  if (const std::optional<int> status = command_line.parse(argc, argv)) return *status;
  // count() tells how often an option was given, so this has to come after the parse; before it
  // the sum is 0. With --boxes 50 --downloads 20 the sum is 2. --boxes 1 switches load mode on as
  // well, although 1 is the default, while --rollout by itself does not.
  options.load_mode = boxes->count() + downloads->count() + fleet->count() > 0;
  return run_box_tool(command_line, options);
}

}  // namespace
}  // namespace velmorin::tools

// Building the manual and registering the options happen inside the callable too, so run_guarded
// covers them along with the downloads. The lambda captures argc and argv by reference, which is
// sound as long as it is called before main returns.
int main(int argc, char** argv) {
  return velmorin::tools::run_guarded(velmorin::tools::kProgram,
                                      [&] { return velmorin::tools::run(argc, argv); });
}
