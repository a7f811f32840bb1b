// The loading of images at start-up: the image layer judges each file, and this file prints
// what the operator sees about it and offers it through the upgrade table.
#include "image/image.h"
#include "server/server.h"

namespace velmorin {

// Registers and shows the image from its header before looking at the verdict, so a file with a
// readable header and a bad body still appears in the table and on the console although false is
// returned. The body, its size, block count and sums are set only for a valid file; on failure
// they stay as the caller left them.
bool load_image(ImageDescriptor& image, const std::string& path, const Settings& settings,
                UpgradeTable& table, OutputRoutes& out) {
  image.path = path;
  ImageFile file = read_image_file(path);
  // A file shorter than its header describes nothing: it is neither registered nor shown.
  if (file.header) {
    const ImageHeader& header = *file.header;
    // The upgrade policy may change the type and version put in the table; the image and the
    // console line keep the header's own values.
    const RegisteredTypeAndVersion registered =
        registered_type_and_version(settings.upgrade_policy, header.software_type, header.version);
    // The table is given the descriptor text as it stands now, so set_up_network must have filled
    // it before this call.
    table.register_image(header.kind, header.target_name, header.hardware, registered.software_type,
                         registered.version, image.descriptor);
    image.option_number = option_number_of(header.kind);
    image.hardware = header.hardware;
    image.software_type = header.software_type;
    image.version = header.version;
    out.console(image_found_line(image.option_number, header.hardware, header.software_type,
                                 header.version));
  }
  switch (file.verdict) {
    case ImageVerdict::valid:
      break;
    case ImageVerdict::unopenable:
      out.console(format_text("error: can't open '%s' for reading\n", path.c_str()));
      return false;
    case ImageVerdict::too_short:
    case ImageVerdict::short_read:
      out.console(format_text("error: reading %s read %d != %d expected\n", path.c_str(),
                              static_cast<int>(file.body_bytes_read),
                              static_cast<int>(file.body_size)));
      return false;
    case ImageVerdict::too_large:
      out.console(format_text("error: '%s' is too large to serve: %lld body bytes, at most %lld\n",
                              path.c_str(), static_cast<long long>(file.body_size),
                              static_cast<long long>(kMaxServedBodyBytes)));
      return false;
    case ImageVerdict::no_memory:
      out.console(format_text("error: allocating %d bytes\n",
                              static_cast<int>(file.body_size) + kBlockBytes));
      return false;
    case ImageVerdict::unknown_magic:
    case ImageVerdict::sum_mismatch:
      // Written directly, so it reaches standard output even when quiet mode sends console text to
      // the log.
      out.direct("error: corrupted upgrade image!\n");
      return false;
  }
  // The buffers are moved out of the local result, so nothing below may read them through `file`
  // again.
  image.body = std::move(file.body);
  image.body_size = static_cast<int32_t>(file.body_size);
  image.block_count = file.block_count;
  image.block_sums = std::move(file.block_sums);
  if (settings.verbose_level >= 2) {
    out.console(format_text("Number of 1024 blocks: %d\n", image.block_count));
  }
  return true;
}

}  // namespace velmorin
