// Any image file: its header decoded and labelled, its body verified, the whole file judged.
// Verification must read nothing past the body it is given (the input is handed over without the
// server's zero padding as well as with it, and both must agree), a header must survive encoding
// unchanged, and a label must stay within its 59 characters.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "image/image.h"

namespace {

using velmorin::fuzzing::require;

void check_header(std::span<const uint8_t, velmorin::kImageHeaderBytes> bytes) {
  const velmorin::ImageHeader header = velmorin::decode_image_header(bytes);
  require(header.target_name.size() <= 8);
  const velmorin::ImageHeader again =
      velmorin::decode_image_header(velmorin::encode_image_header(header));
  require(again.target_name == header.target_name && again.kind == header.kind &&
          again.hardware == header.hardware && again.software_type == header.software_type &&
          again.version == header.version);
  require(velmorin::image_label(header.hardware, header.software_type, header.version).size() <=
          59);
  require(!velmorin::kind_label(velmorin::option_number_of(header.kind)).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < velmorin::kImageHeaderBytes) return 0;
  const std::span<const uint8_t> file(data, size);
  check_header(file.first<velmorin::kImageHeaderBytes>());

  const std::span<const uint8_t> body = file.subspan(velmorin::kImageHeaderBytes);
  const auto body_size = static_cast<int32_t>(body.size());
  std::vector<uint8_t> padded(body.begin(), body.end());
  padded.resize(body.size() + velmorin::kBlockBytes, 0);

  const velmorin::BodyCheck bare = velmorin::verify_image_body(body, body_size);
  const velmorin::BodyCheck served = velmorin::verify_image_body(padded, body_size);
  require(bare.verdict == served.verdict);
  if (served.verdict != velmorin::BodyVerdict::unknown_magic) {
    require(bare.stored_sum == served.stored_sum && bare.computed_sum == served.computed_sum);
    require((served.verdict == velmorin::BodyVerdict::valid) ==
            (served.stored_sum == served.computed_sum));
  }
  require(velmorin::block_count_of(body_size) * int64_t{velmorin::kBlockBytes} >= body_size);

  // The whole-file judge the server and the tool share agrees with the body check.
  const velmorin::ImageFile judged = velmorin::judge_image("fuzz.zup", file);
  require((judged.verdict == velmorin::ImageVerdict::valid) ==
          (served.verdict == velmorin::BodyVerdict::valid));
  require(judged.body.size() == body.size() + velmorin::kBlockBytes);
  return 0;
}
