// The image file format and the loading of images at start-up.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>

#include "common/bytes.h"
#include "image/image.h"

namespace velmorin {
namespace {

struct MagicRule {
  std::string_view magic;
  std::size_t sum_offset;    // where the expected sum lies in the body
  std::size_t range_offset;  // where the summed range starts; it runs to the end of the body
};

constexpr MagicRule kMagicRules[] = {
    {"+jxz", 4, 12},
    {"+jbz", 8, 24},
    {"+jbx", 8, 24},
};

// The body byte at `at`, zero past the bytes given.
uint8_t body_byte(std::span<const uint8_t> body, std::size_t at) {
  return at < body.size() ? body[at] : 0;
}

}  // namespace

ImageHeader decode_image_header(std::span<const uint8_t, kImageHeaderBytes> bytes) {
  ImageHeader header;
  const auto name = bytes.subspan<4, 8>();
  header.target_name.assign(name.begin(), std::find(name.begin(), name.end(), uint8_t{0}));
  header.kind = read_be32(bytes.subspan<12, 4>());
  header.hardware = read_be32(bytes.subspan<16, 4>());
  header.software_type = read_be16(bytes.subspan<20, 2>());
  header.version = read_be16(bytes.subspan<22, 2>());
  return header;
}

std::array<uint8_t, kImageHeaderBytes> encode_image_header(const ImageHeader& header) {
  std::array<uint8_t, kImageHeaderBytes> bytes{};
  const std::span<uint8_t, kImageHeaderBytes> out(bytes);
  std::copy_n(header.target_name.begin(), std::min<std::size_t>(header.target_name.size(), 8),
              out.begin() + 4);
  write_be32(out.subspan<12, 4>(), header.kind);
  write_be32(out.subspan<16, 4>(), header.hardware);
  write_be16(out.subspan<20, 2>(), header.software_type);
  write_be16(out.subspan<22, 2>(), header.version);
  return bytes;
}

int32_t option_number_of(uint32_t kind) {
  const uint32_t offset = static_cast<int32_t>(kind) <= 50 ? 100u : 50u;
  return static_cast<int32_t>(kind + offset);
}

int32_t block_count_of(int32_t body_size) {
  if (body_size <= 0) return 0;
  return body_size / kBlockBytes + (body_size % kBlockBytes != 0 ? 1 : 0);
}

BodyCheck verify_image_body(std::span<const uint8_t> body, int32_t body_size) {
  const std::size_t size = std::min<std::size_t>(std::max(body_size, 0), body.size());
  const std::string magic{
      static_cast<char>(body_byte(body, 0)), static_cast<char>(body_byte(body, 1)),
      static_cast<char>(body_byte(body, 2)), static_cast<char>(body_byte(body, 3))};
  const auto rule = std::find_if(std::begin(kMagicRules), std::end(kMagicRules),
                                 [&](const MagicRule& r) { return r.magic == magic; });
  if (rule == std::end(kMagicRules)) return BodyCheck{};

  const std::array<uint8_t, 4> stored{
      body_byte(body, rule->sum_offset), body_byte(body, rule->sum_offset + 1),
      body_byte(body, rule->sum_offset + 2), body_byte(body, rule->sum_offset + 3)};
  BodyCheck check;
  check.stored_sum = read_be32(stored);
  check.computed_sum = rule->range_offset < size
                           ? byte_sum(body.subspan(rule->range_offset, size - rule->range_offset))
                           : 0;
  check.verdict =
      check.stored_sum == check.computed_sum ? BodyVerdict::valid : BodyVerdict::sum_mismatch;
  return check;
}

std::vector<uint8_t> make_image_file(const ImageHeader& header, std::string_view magic,
                                     std::span<const uint8_t> payload) {
  const auto rule = std::find_if(std::begin(kMagicRules), std::end(kMagicRules),
                                 [&](const MagicRule& r) { return r.magic == magic; });
  const MagicRule& chosen = rule != std::end(kMagicRules) ? *rule : kMagicRules[0];
  const auto header_bytes = encode_image_header(header);
  std::vector<uint8_t> file(header_bytes.begin(), header_bytes.end());
  file.resize(kImageHeaderBytes + chosen.range_offset, 0);
  std::copy(chosen.magic.begin(), chosen.magic.end(), file.begin() + kImageHeaderBytes);
  file.insert(file.end(), payload.begin(), payload.end());
  const std::span<uint8_t> body = std::span(file).subspan(kImageHeaderBytes);
  write_be32(body.subspan(chosen.sum_offset).first<4>(), byte_sum(payload));
  return file;
}

bool load_image(ImageDescriptor& image, const std::string& path, const Settings& settings,
                UpgradeTable& table, OutputRoutes& out) {
  image.path = path;
  std::error_code ignored;
  std::ifstream file;
  // Only a plain file, or a link to one, can be an image: opening a named pipe would wait for a
  // writer forever, and a directory or a device has no length to read.
  if (std::filesystem::is_regular_file(path, ignored)) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    out.console(format_text("error: can't open '%s' for reading\n", path.c_str()));
    return false;
  }
  file.seekg(0, std::ios::end);
  const int64_t file_length = file.tellg();
  file.seekg(0, std::ios::beg);
  const int64_t body_length = file_length - static_cast<int64_t>(kImageHeaderBytes);

  // A file shorter than its header describes nothing: it is neither registered nor shown.
  if (body_length < 0) {
    out.console(format_text("error: reading %s read %d != %d expected\n", path.c_str(), 0,
                            static_cast<int>(body_length)));
    return false;
  }

  std::array<uint8_t, kImageHeaderBytes> header_bytes{};
  file.read(reinterpret_cast<char*>(header_bytes.data()), header_bytes.size());
  const ImageHeader header = decode_image_header(header_bytes);
  const uint32_t any = kAnyValue;
  table.register_image(header.kind, header.target_name, header.hardware,
                       settings.upgrade_policy == 2 ? any : header.software_type,
                       settings.upgrade_policy >= 1 ? any : header.version, image.descriptor);
  image.option_number = option_number_of(header.kind);
  out.console(
      format_text("image found: %s -- %s\n", kind_label(image.option_number).c_str(),
                  image_label(header.hardware, header.software_type, header.version).c_str()));

  if (body_length > kMaxServedBodyBytes) {
    out.console(format_text("error: '%s' is too large to serve: %lld body bytes, at most %lld\n",
                            path.c_str(), static_cast<long long>(body_length),
                            static_cast<long long>(kMaxServedBodyBytes)));
    return false;
  }
  image.body_size = static_cast<int32_t>(body_length);
  try {
    image.body.assign(static_cast<std::size_t>(image.body_size) + kBlockBytes, 0);
  } catch (const std::bad_alloc&) {
    out.console(format_text("error: allocating %d bytes\n", image.body_size + kBlockBytes));
    return false;
  }
  file.read(reinterpret_cast<char*>(image.body.data()), image.body_size);
  const auto read = static_cast<int>(file.gcount());
  if (read != image.body_size) {
    out.console(format_text("error: reading %s read %d != %d expected\n", path.c_str(), read,
                            image.body_size));
    return false;
  }
  file.close();

  if (verify_image_body(image.body, image.body_size).verdict != BodyVerdict::valid) {
    out.direct("error: corrupted upgrade image!\n");
    return false;
  }
  image.block_count = block_count_of(image.body_size);
  if (settings.verbose_level >= 2) {
    out.console(format_text("Number of 1024 blocks: %d\n", image.block_count));
  }
  return true;
}

}  // namespace velmorin
