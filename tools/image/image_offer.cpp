/*
 * Registers the given images in a new upgrade table and asks the table which one answers the box.
 * The checks run in order: one image that is not valid refuses everything, then the test kind is
 * answered without the table, then the table decides. Each exit returns the text gathered so far,
 * and when nothing fits, that text ends with a reason line for each image.
 */
#include "tools/image/image_offer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text.h"
#include "table/upgrade_table.h"

namespace velmorin::tools {
namespace {

// Indexed by upgrade_policy without a check, so the order must stay 0, 1, 2 and the caller must
// pass one of those.
constexpr const char* kPolicyNames[] = {"default (newer versions only)",
                                        "-any (any version, same software type)",
                                        "-any2 (any software type and version)"};

// Dereferences the header without a test, so call it only for an image that has one.
std::string image_text(const ImageFile& image) {
  const ImageHeader& header = *image.header;
  return kind_label(option_number_of(header.kind)) + " -- " +
         image_label(header.hardware, header.software_type, header.version);
}

}  // namespace

OfferAnswer offer_for_box(std::span<const ImageFile> images, const OfferBox& box,
                          int upgrade_policy) {
  std::string text = format_text(
      "box: hardware 0x%x, software type 0x%04x, version %s, %s, asking for %s\n"
      "policy: %s\n",
      box.hardware, box.software_type, version_text(box.version).c_str(),
      box.name.empty() ? "no name" : ("name " + escaped_text(box.name)).c_str(),
      kind_label(option_number_of(box.kind)).c_str(), kPolicyNames[upgrade_policy]);
  for (const ImageFile& image : images) {
    if (image.verdict != ImageVerdict::valid) {
      text += "offered: nothing, the server would not start: " + escaped_text(image.path) +
              ": " + verdict_text(image) + "\n";
      return {false, text};
    }
  }
  if (box.kind == kTestKind) {
    text += "offered: testok, the answer to the test kind whatever the images\n";
    return {true, text};
  }
  // Registered as the server registers its images, in the same order. The table is asked which
  // record answers; image_of_record tells which image last filled each record, as the data port
  // in its descriptor would.
  UpgradeTable table;
  std::vector<std::size_t> image_of_record;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ImageHeader& header = *images[i].header;
    const RegisteredTypeAndVersion registered =
        registered_type_and_version(upgrade_policy, header.software_type, header.version);
    const std::optional<std::size_t> record =
        table.register_image(header.kind, header.target_name, header.hardware,
                             registered.software_type, registered.version, "");
    if (!record) continue;
    // A record may be new or one that an earlier image filled, so the vector grows but never
    // shrinks. If images 0 and 1 both land in record 0, its entry ends as 1 and image 0 belongs to
    // no record.
    image_of_record.resize(std::max(image_of_record.size(), *record + 1));
    image_of_record[*record] = i;
  }
  // Type 0x0102 and version 0x0304 join to 0x01020304; widening first keeps the shift unsigned.
  const uint32_t type_and_version = uint32_t{box.software_type} << 16 | box.version;
  if (const auto record = table.find_record(box.kind, box.name, box.hardware, type_and_version)) {
    const std::size_t index = image_of_record[*record];
    text += "offered: " + escaped_text(images[index].path) + " (data stream " +
            std::to_string(index) + "): " + image_text(images[index]) + "\n";
    return {true, text};
  }
  text += "offered: none\n";
  std::vector<std::string> reasons(images.size(),
                                   "replaced by a later image for the same box, kind and hardware");
  // Only an image that still holds a record gets its reason from here; one whose record was
  // refilled keeps the text set above.
  for (std::size_t record = 0; record < table.records().size(); ++record) {
    reasons[image_of_record[record]] =
        refusal_reason(table.records()[record], box.kind, box.name, box.hardware, type_and_version);
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    text += "  " + escaped_text(images[i].path) + ": " + reasons[i] + "\n";
  }
  return {false, text};
}

}  // namespace velmorin::tools
