// The dial-pad listing that tells the operator what to key in at a box's telephone.
#include <algorithm>

#include "image/image.h"
#include "server/server.h"

namespace velmorin {

// Keeps the order of first appearance: images with options 2, 1, 2 give 2, 1. The linear search is
// enough for the images of one command line.
std::vector<int32_t> distinct_option_numbers(std::span<const ImageDescriptor> images) {
  std::vector<int32_t> options;
  for (const ImageDescriptor& image : images) {
    if (std::find(options.begin(), options.end(), image.option_number) == options.end()) {
      options.push_back(image.option_number);
    }
  }
  return options;
}

// Each distinct option gives one line, its number and the dial string each closed by '#'. With no
// images the heading and the note still come out, with no lines between them.
std::string dial_instructions(std::span<const ImageDescriptor> images,
                              const std::string& dial_string) {
  std::string text =
      "\nUsing dialpad of your telephone (attached to your ATA box),"
      "\npress ATA button to go to main menu, and enter:\n\n";
  for (int32_t option : distinct_option_numbers(images)) {
    text += format_text("\t%d#%s#\t(to upgrade %s)\n", option, dial_string.c_str(),
                        kind_label(option).c_str());
  }
  text +=
      "\nNOTE:\nPressing 123# will announce your code's version number.\n"
      "You can later verify that you have upgraded your ATA box.\n"
      "\n-------------------------------------------\n";
  return text;
}

// Sent as one message, so no other queued message can land inside the listing.
void print_dial_instructions(std::span<const ImageDescriptor> images,
                             const std::string& dial_string, OutputRoutes& out) {
  out.console(dial_instructions(images, dial_string));
}

}  // namespace velmorin
