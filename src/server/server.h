// The server process: command line, output routes, network endpoints, operator instructions and
// the start-up sequence that ends in the control loop.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "image/image_descriptor.h"
#include "server/network.h"
#include "server/output.h"
#include "server/settings.h"
#include "table/upgrade_table.h"

namespace velmorin {

// The distinct option numbers of the images, in order of first appearance.
std::vector<int32_t> distinct_option_numbers(std::span<const ImageDescriptor> images);

// The dial-pad listing shown to the operator once every image is loaded.
std::string dial_instructions(std::span<const ImageDescriptor> images,
                              const std::string& dial_string);

void print_dial_instructions(std::span<const ImageDescriptor> images,
                             const std::string& dial_string, OutputRoutes& out);

// Reads and judges the image at `path` into `image`, whose descriptor text network set-up has
// written, and registers it with `table` as the upgrade policy says. Prints every message of the
// load. False when the server must not start.
bool load_image(ImageDescriptor& image, const std::string& path, const Settings& settings,
                UpgradeTable& table, OutputRoutes& out);

// Runs the whole server with the arguments of main, starting its threads with `start_thread`.
// Returns only when start-up fails, with the exit status; otherwise serves until the process is
// ended from outside.
int run_server(std::span<const std::string_view> arguments,
               const platform::ThreadStarter& start_thread = platform::start_detached_thread);

}  // namespace velmorin
