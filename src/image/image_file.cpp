// The image file format, and the one judge of image files that both the server's loader and the
// operator's tool rely on.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>

#include "common/bytes.h"
#include "common/text.h"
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

// How much of a body is read before its blocks are summed: small enough to stay in the cache.
constexpr int64_t kBlocksPerRead = 256;

// The body byte at `at`, zero past the bytes given.
uint8_t body_byte(std::span<const uint8_t> body, std::size_t at) {
  return at < body.size() ? body[at] : 0;
}

// Reads up to `length` further bytes of a file into `into`, returning how many arrived.
using ReadBytes = std::function<int64_t(uint8_t* into, int64_t length)>;

// Checks a body whose first body_size bytes sum to `body_sum`: the summed range runs to the end
// of the body, so its sum is the body's less that of the few bytes before it.
BodyCheck check_body(std::span<const uint8_t> body, int32_t body_size, uint32_t body_sum) {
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
  check.computed_sum = body_sum - byte_sum(body.first(std::min(rule->range_offset, size)));
  check.verdict =
      check.stored_sum == check.computed_sum ? BodyVerdict::valid : BodyVerdict::sum_mismatch;
  return check;
}

// Sums the blocks `first` to `end` (not included) of a body into their places in `block_sums`,
// and returns the sum of those sums. Requires the blocks to lie within `body`.
uint32_t sum_blocks(std::span<const uint8_t> body, std::span<uint32_t> block_sums,
                    std::size_t first, std::size_t end) {
  uint32_t sum = 0;
  for (std::size_t index = first; index < end; ++index) {
    block_sums[index] = byte_sum(body.subspan(index * kBlockBytes, kBlockBytes));
    sum += block_sums[index];
  }
  return sum;
}

void refuse(ImageFile& image, ImageVerdict verdict, std::string reason) {
  image.verdict = verdict;
  image.reason = std::move(reason);
}

constexpr auto kHeaderSize = static_cast<int64_t>(kImageHeaderBytes);

// The steps of judging a file, in order. Each that can refuse returns false once it has.

bool judge_length(ImageFile& image, int64_t file_length) {
  image.body_size = file_length - kHeaderSize;
  if (image.body_size >= 0) return true;
  refuse(image, ImageVerdict::too_short,
         format_text("%lld bytes, shorter than the %lld-byte header",
                     static_cast<long long>(file_length), static_cast<long long>(kHeaderSize)));
  return false;
}

void refuse_short_read(ImageFile& image, int64_t bytes_read) {
  refuse(image, ImageVerdict::short_read,
         format_text("read %lld of %lld bytes", static_cast<long long>(bytes_read),
                     static_cast<long long>(kHeaderSize + image.body_size)));
}

bool read_header(ImageFile& image, const ReadBytes& read) {
  std::array<uint8_t, kImageHeaderBytes> header_bytes{};
  const int64_t header_read = read(header_bytes.data(), kHeaderSize);
  if (header_read != kHeaderSize) {
    refuse_short_read(image, header_read);
    return false;
  }
  image.header = decode_image_header(header_bytes);
  return true;
}

// A body too large to serve is not read; only its magic is, to be shown.
bool judge_size_limit(ImageFile& image, const ReadBytes& read) {
  if (image.body_size <= kMaxServedBodyBytes) return true;
  std::array<uint8_t, 4> magic{};
  const int64_t magic_read = read(magic.data(), static_cast<int64_t>(magic.size()));
  image.magic.assign(magic.begin(), magic.begin() + std::max<int64_t>(magic_read, 0));
  refuse(image, ImageVerdict::too_large,
         format_text("%lld body bytes, a box can fetch at most %lld",
                     static_cast<long long>(image.body_size),
                     static_cast<long long>(kMaxServedBodyBytes)));
  return false;
}

bool allocate_body(ImageFile& image) {
  const auto body_size = static_cast<int32_t>(image.body_size);
  try {
    size_body(image.body, body_size);
  } catch (const std::bad_alloc&) {
    refuse(image, ImageVerdict::no_memory,
           format_text("%d bytes cannot be allocated", body_size + kBlockBytes));
    return false;
  }
  return true;
}

// Reads the body in runs of whole blocks, each summed block by block while it is still in the
// cache: start-up then passes over the body once, and the block sums also give the sum the
// body check needs. The body's sum; nothing after a short read.
std::optional<uint32_t> read_body_with_sums(ImageFile& image, const ReadBytes& read) {
  const auto body_size = static_cast<int32_t>(image.body_size);
  const int32_t block_count = block_count_of(body_size);
  image.block_sums.resize(static_cast<std::size_t>(block_count));
  uint32_t body_sum = 0;
  while (image.body_bytes_read < body_size) {
    const int64_t wanted =
        std::min<int64_t>(kBlocksPerRead * kBlockBytes, body_size - image.body_bytes_read);
    const int64_t arrived = read(image.body.data() + image.body_bytes_read, wanted);
    if (arrived != wanted) {
      image.body_bytes_read += std::max<int64_t>(arrived, 0);
      image.body = {};
      image.block_sums = {};
      refuse_short_read(image, kHeaderSize + image.body_bytes_read);
      return std::nullopt;
    }
    const auto first = static_cast<std::size_t>(image.body_bytes_read / kBlockBytes);
    image.body_bytes_read += arrived;
    const auto end =
        static_cast<std::size_t>(block_count_of(static_cast<int32_t>(image.body_bytes_read)));
    body_sum += sum_blocks(image.body, image.block_sums, first, end);
  }
  image.magic.assign(image.body.begin(), image.body.begin() + std::min(body_size, 4));
  image.block_count = block_count;
  return body_sum;
}

void judge_body(ImageFile& image, uint32_t body_sum) {
  const BodyCheck check = check_body(image.body, static_cast<int32_t>(image.body_size), body_sum);
  switch (check.verdict) {
    case BodyVerdict::valid:
      image.verdict = ImageVerdict::valid;
      image.sums = check;
      break;
    case BodyVerdict::unknown_magic:
      refuse(image, ImageVerdict::unknown_magic,
             format_text("the body begins with \"%s\", not +jxz, +jbz or +jbx",
                         escaped_text(image.magic).c_str()));
      break;
    case BodyVerdict::sum_mismatch:
      image.sums = check;
      refuse(image, ImageVerdict::sum_mismatch,
             format_text("stored 0x%08x, computed 0x%08x", check.stored_sum, check.computed_sum));
      break;
  }
}

// Judges a file of `file_length` bytes read front to back through `read`. The header is decoded
// before anything else can go wrong, so that a caller can show what the file claims to be; the
// body is read only when it could be served.
void judge_file(ImageFile& image, int64_t file_length, const ReadBytes& read) {
  if (!judge_length(image, file_length) || !read_header(image, read) ||
      !judge_size_limit(image, read) || !allocate_body(image)) {
    return;
  }
  if (const std::optional<uint32_t> body_sum = read_body_with_sums(image, read)) {
    judge_body(image, *body_sum);
  }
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

void size_body(BodyBytes& body, int32_t body_size) {
  const auto size = static_cast<std::size_t>(std::max(body_size, 0));
  body.resize(size + kBlockBytes);
  std::fill(body.begin() + static_cast<std::ptrdiff_t>(size), body.end(), uint8_t{0});
}

void index_blocks(ImageDescriptor& image) {
  image.block_count = block_count_of(image.body_size);
  image.block_sums.resize(static_cast<std::size_t>(image.block_count));
  sum_blocks(image.body, image.block_sums, 0, image.block_sums.size());
}

BodyCheck verify_image_body(std::span<const uint8_t> body, int32_t body_size) {
  const std::size_t size = std::min<std::size_t>(std::max(body_size, 0), body.size());
  return check_body(body, body_size, byte_sum(body.first(size)));
}

BodyCheck verify_image_body_sum(std::span<const uint8_t> front, int32_t body_size,
                                uint32_t body_sum) {
  return check_body(front.first(std::min(front.size(), kBodyFrontBytes)), body_size, body_sum);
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

ImageFile read_image_file(const std::string& path) {
  ImageFile image;
  image.path = path;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    refuse(image, ImageVerdict::unopenable, "no such file");
    return image;
  }
  if (!std::filesystem::is_regular_file(path, error)) {
    refuse(image, ImageVerdict::unopenable, "not a regular file");
    return image;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    refuse(image, ImageVerdict::unopenable, "it cannot be opened");
    return image;
  }
  file.seekg(0, std::ios::end);
  const int64_t file_length = file.tellg();
  file.seekg(0, std::ios::beg);
  judge_file(image, file_length, [&file](uint8_t* into, int64_t length) -> int64_t {
    file.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(length));
    return file.gcount();
  });
  return image;
}

ImageFile judge_image(std::string path, std::span<const uint8_t> file) {
  ImageFile image;
  image.path = std::move(path);
  std::size_t at = 0;
  judge_file(image, static_cast<int64_t>(file.size()), [&](uint8_t* into, int64_t length) {
    const std::size_t count = std::min(static_cast<std::size_t>(length), file.size() - at);
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), count, into);
    at += count;
    return static_cast<int64_t>(count);
  });
  return image;
}

}  // namespace velmorin
