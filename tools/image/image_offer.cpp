#include "tools/image/image_offer.h"

#include "common/text.h"
#include "table/upgrade_table.h"

namespace velmorin::tools {
namespace {

constexpr const char* kPolicyNames[] = {"default (newer versions only)",
                                        "-any (any version, same software type)",
                                        "-any2 (any software type and version)"};

std::string image_text(const ImageFile& image) {
  const ImageHeader& header = *image.header;
  return kind_label(option_number_of(header.kind)) + " -- " +
         image_label(header.hardware, header.software_type, header.version);
}

}  // namespace

OfferAnswer offer_for_box(std::span<const ImageFile> images, const OfferBox& box,
                          int upgrade_policy) {
  std::string text = format_text(
      "box: hardware 0x%x, software type 0x%04x, version %d.%d, %s, asking for %s\n"
      "policy: %s\n",
      box.hardware, box.software_type, box.version >> 8, box.version & 0xff,
      box.name.empty() ? "no name" : ("name " + escaped_text(box.name)).c_str(),
      kind_label(option_number_of(box.kind)).c_str(), kPolicyNames[upgrade_policy]);
  for (const ImageFile& image : images) {
    if (image.verdict != ImageVerdict::valid) {
      text += "offered: nothing, the server would not start: " + escaped_text(image.path) +
              ": " + verdict_text(image) + "\n";
      return {false, text};
    }
  }
  // Registered as the server registers its images, in the same order; each image's index stands
  // in for the data port it would be given.
  UpgradeTable table;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ImageHeader& header = *images[i].header;
    const RegisteredTypeAndVersion registered =
        registered_type_and_version(upgrade_policy, header.software_type, header.version);
    table.register_image(header.kind, header.target_name, header.hardware,
                         registered.software_type, registered.version, std::to_string(i));
  }
  const uint32_t type_and_version = uint32_t{box.software_type} << 16 | box.version;
  const std::string answer = table.find_upgrade(box.kind, box.name, box.hardware, type_and_version);
  if (answer == "testok") {
    text += "offered: testok, the answer to the test kind whatever the images\n";
    return {true, text};
  }
  if (answer != "none") {
    const ImageFile& image = images[std::stoul(answer)];
    text += "offered: " + escaped_text(image.path) + " (data stream " + answer +
            "): " + image_text(image) + "\n";
    return {true, text};
  }
  text += "offered: none\n";
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string reason = "replaced by a later image for the same box, kind and hardware";
    for (const UpgradeRecord& record : table.records()) {
      if (record.descriptor == std::to_string(i)) {
        reason = refusal_reason(record, box.kind, box.name, box.hardware, type_and_version);
      }
    }
    text += "  " + escaped_text(images[i].path) + ": " + reason + "\n";
  }
  return {false, text};
}

}  // namespace velmorin::tools
