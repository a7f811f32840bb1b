// The start-up sequence. The only place that decides the process's exit status.
#include <chrono>
#include <exception>

#include "protocol/protocol.h"
#include "server/plan_keeper.h"
#include "server/server.h"

namespace velmorin {
namespace {

constexpr int kStartupFailed = 1;
constexpr int kNoSocketLibrary = -1;
// How long queued lines may take to be written when the process is asked to end or fails.
constexpr std::chrono::milliseconds kDrainLimit{1000};

// The start-up sequence itself; run_server stands guard over it.
int start_and_serve(std::span<const std::string_view> arguments,
                    const platform::ThreadStarter& start_thread) {
  // Everything below lives until the process ends and is never destroyed: the threads read it
  // without locks because it is complete before the first thread starts and never changes
  // afterwards, and they may still be running while the process exits.
  static CommandLine& line = *new CommandLine;
  static UpgradeTable& table = *new UpgradeTable;
  static std::vector<ImageDescriptor>& images = *new std::vector<ImageDescriptor>;
  OutputRoutes& out = output();

  line = parse_command_line(arguments);
  const Settings& settings = line.settings;
  for (const std::string& unknown : line.unknown_switches) {
    out.direct(format_text("unknown switch %s\n", unknown.c_str()));
  }
  out.open_log(settings.server_port);
  out.set_quiet(settings.quiet_mode);
  out.direct(format_text("%s version 2.0\n", kProgramName));
  if (line.image_paths.empty()) {
    out.direct(usage_text(settings.server_port));
    return kStartupFailed;
  }
  if (!platform::start_network()) {
    out.direct_error(" could not load Windows socket DLL\n");
    return kNoSocketLibrary;
  }

  images.resize(line.image_paths.size());
  for (std::size_t i = 0; i < images.size(); ++i) images[i].path = line.image_paths[i];
  std::optional<NetworkEndpoints> endpoints = set_up_network(settings, images, out);
  if (!endpoints) {
    out.console("server failed to start\n");
    return kStartupFailed;
  }
  for (ImageDescriptor& image : images) {
    if (!load_image(image, image.path, settings, table, out)) return kStartupFailed;
  }
  // A plan decides which boxes each image it names is offered to; without one nothing of it
  // exists and the server answers as the table says.
  static PlanKeeper* plan = nullptr;
  if (settings.plan_path) {
    std::string error;
    plan =
        PlanKeeper::start(
            *settings.plan_path,
            settings.plan_state_path.value_or(format_text("%d.plan-state", settings.server_port)),
            images, out, error)
            .release();
    if (plan == nullptr) {
      out.console(error);
      return kStartupFailed;
    }
  }
  print_dial_instructions(images, endpoints->dial_string, out);

  // On a request to end, the serving loops stop answering first, so that every reply sent has
  // its lines queued, and then the writers write what is queued. Without the waiting thread a
  // request to end still ends the process, only without writing the lines still queued, and a
  // request to reload ends it too; without the writer every line is written at once, as in
  // start-up.
  static AnswerGate& gate = *new AnswerGate;
  platform::on_termination_request(
      [&out] {
        gate.close(kDrainLimit);
        if (plan != nullptr) plan->save();
        out.stop_writer(kDrainLimit);
      },
      [&out] {
        out.reopen_log();
        if (plan != nullptr) plan->reload();
      });
  out.start_writer(start_thread);
  for (std::size_t i = 0; i < images.size(); ++i) {
    ImageDescriptor& image = images[i];
    DownloadWatcher* watcher = plan != nullptr ? &plan->watcher(i) : nullptr;
    if (!start_thread([&image, watcher] {
          data_stream_thread(image, line.settings.verbose_level, output(), time_stamp, gate,
                             watcher);
        })) {
      out.stop_writer(kDrainLimit);
      out.console(format_text("error: can't start data stream %d\n", image.data_port));
      out.console("server failed to start\n");
      return kStartupFailed;
    }
  }
  if (plan != nullptr && !start_thread([] { plan->keep(); })) {
    out.stop_writer(kDrainLimit);
    out.console("server failed to start\n");
    return kStartupFailed;
  }
  out.console("\nThis program runs continuously; Press <ctrl>-c to abort.\n");
  control_loop(endpoints->control_socket, table, settings.verbose_level, out, time_stamp, gate,
               plan);
}

}  // namespace

int run_server(std::span<const std::string_view> arguments,
               const platform::ThreadStarter& start_thread) {
  platform::protect_standard_streams();
  // Whatever start-up did not foresee (memory running out, a thread that cannot be made) ends
  // the server with one line and the status of every failed start, not an abort.
  try {
    return start_and_serve(arguments, start_thread);
  } catch (const std::exception& fault) {
    OutputRoutes& out = output();
    out.stop_writer(kDrainLimit);
    out.console(format_text("server failed to start: %s\n", fault.what()));
    return kStartupFailed;
  }
}

}  // namespace velmorin
