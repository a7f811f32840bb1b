// The start-up sequence. The only place that decides the process's exit status.
#include "protocol/protocol.h"
#include "server/server.h"

namespace velmorin {
namespace {

constexpr int kStartupFailed = 1;
constexpr int kNoSocketLibrary = -1;

}  // namespace

int run_server(std::span<const std::string_view> arguments) {
  // Everything below lives until the process ends: the threads read it without locks because
  // it is complete before the first thread starts and never changes afterwards.
  static CommandLine line;
  static UpgradeTable table;
  static std::vector<ImageDescriptor> images;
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
  print_dial_instructions(images, endpoints->dial_string, out);
  for (ImageDescriptor& image : images) {
    platform::start_detached_thread(
        [&image] { data_stream_thread(image, line.settings.verbose_level, output(), time_stamp); });
  }
  out.console("\nThis program runs continuously; Press <ctrl>-c to abort.\n");
  control_loop(endpoints->control_socket, table, settings.verbose_level, out, time_stamp);
}

}  // namespace velmorin
