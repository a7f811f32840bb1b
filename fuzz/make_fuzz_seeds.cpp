// Writes the seed corpora of the fuzz targets: a few valid inputs built with the library's own
// encoders and a few near misses of each. Usage: make_fuzz_seeds <corpus directory>.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "image/image.h"
#include "protocol/protocol.h"

namespace {

using namespace velmorin;

using Bytes = std::vector<uint8_t>;

// The directory is created first because opening an ofstream does not create missing parents, and
// a directory that already exists is fine. Binary mode keeps bytes such as 0x0a from being
// translated on the way out. A file of the same name is replaced, so a second run gives the same
// corpus.
void write_seed(const std::filesystem::path& directory, const std::string& name,
                std::span<const uint8_t> bytes) {
  std::filesystem::create_directories(directory);
  std::ofstream file(directory / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void control_request_seeds(const std::filesystem::path& directory) {
  // The well-formed request that the variants further down copy and then change in one respect
  // each, so that each near miss differs from valid input in a known place.
  const Bytes code = encode_control_request({0x201, 0x1000, 0x0202, 0, "1234ABCD rest"});
  write_seed(directory, "code_request", code);
  write_seed(directory, "named_language_request",
             encode_control_request({0x301, 0x100, 0x0100, 51, "\t 1234ABCD"}));
  write_seed(directory, "test_kind_request", encode_control_request({0, 0, 0, kTestKind, "box"}));

  Bytes unchecked = code;  // payload length 0: nothing summed, the fields read unchecked
  write_be16(std::span(unchecked).subspan<8, 2>(), 0);
  write_be32(std::span(unchecked).subspan<12, 4>(), 0);
  write_seed(directory, "empty_payload_request", unchecked);

  // The length field at offset 8 is rewritten to match the shorter datagram; the payload starts at
  // offset 16, hence the subtraction. The sum field can stay as it is, since a dropped zero byte
  // adds nothing to a byte sum.
  Bytes no_nul = code;
  no_nul.pop_back();
  write_be16(std::span(no_nul).subspan<8, 2>(), static_cast<uint16_t>(no_nul.size() - 16));
  write_seed(directory, "text_without_nul", no_nul);

  // The length field now claims 65535 payload bytes, far more than the datagram holds, while the
  // text itself is unchanged.
  Bytes past_end = code;
  write_be16(std::span(past_end).subspan<8, 2>(), 0xffff);
  write_seed(directory, "payload_length_past_end", past_end);

  Bytes version_two = code;
  write_be32(std::span(version_two).subspan<4, 4>(), 2);
  write_seed(directory, "version_two", version_two);

  // Twenty bytes keep the 16 in front of the payload and just four bytes of the payload, while the
  // length field still gives the full count.
  write_seed(directory, "header_cut_short", std::span(code).first(20));
}

void block_request_seeds(const std::filesystem::path& directory) {
  write_seed(directory, "info_request", encode_block_request(7, 0));
  write_seed(directory, "first_block", encode_block_request(0, kBlockBytes));
  write_seed(directory, "second_block", encode_block_request(1, kBlockBytes));
  write_seed(directory, "block_past_end", encode_block_request(2, kBlockBytes));
  write_seed(directory, "half_block_size", encode_block_request(0, 512));
  // Flipping the lowest bit moves the byte by exactly one, so a byte sum that matched before can
  // no longer match.
  auto bad_sum = encode_block_request(1, kBlockBytes);
  bad_sum[3] ^= 1;
  write_seed(directory, "wrong_sum", bad_sum);
  // Cut one byte before the end of the four-byte field at offset 8, the field that block_reply
  // below hands to the reply encoder.
  const auto info = encode_block_request(0, 0);
  write_seed(directory, "eleven_bytes", std::span(info).first(11));
}

void image_file_seeds(const std::filesystem::path& directory) {
  const Bytes payload(1500, 0x5a);
  const ImageHeader code{"00000000", 0, 0x201, 0x1000, 0x0203};
  // The last two fields hold 0xffff, the value of kAnyValue, where the code header has ordinary
  // numbers.
  const ImageHeader language{"1234ABCD", 51, 0x301, 0xffff, 0xffff};
  for (std::string_view magic : {"+jxz", "+jbz", "+jbx"}) {
    write_seed(directory, "valid_" + std::string(magic.substr(1)),
               make_image_file(code, magic, payload));
  }
  write_seed(directory, "valid_language", make_image_file(language, "+jbz", bytes_of("hello")));
  // Inverting a byte b gives 255 - b, an odd distance from b, so the byte sum is certain to
  // change: 0x5a, for one, becomes 0xa5, which is 75 more.
  Bytes corrupt = make_image_file(code, "+jbz", payload);
  corrupt.back() ^= 0xff;
  write_seed(directory, "wrong_sum", corrupt);
  // Two truncations follow: a file that stops right after its header, and one that stops right
  // after the four magic bytes, with nothing behind them.
  const auto header = encode_image_header(code);
  write_seed(directory, "header_only", header);
  Bytes magic_only(header.begin(), header.end());
  for (char c : std::string_view("+jxz")) magic_only.push_back(static_cast<uint8_t>(c));
  write_seed(directory, "magic_only", magic_only);
}

void command_line_seeds(const std::filesystem::path& directory) {
  using namespace std::string_view_literals;
  // NUL bytes separate the arguments. The sv suffix is needed because a plain literal converted to
  // string_view would end at its first NUL. Avoid an octal digit directly after \0 when adding
  // cases, as the compiler would take it into the escape.
  write_seed(directory, "usage_example", bytes_of("-any\0-d1\0test.zup"sv));
  write_seed(directory, "address_and_port",
             bytes_of("-h192.168.2.170\0-p8002\0-quiet\0test.zup"sv));
  // Covers blanks and a sign before a number, letters after it, and two NULs in a row, which leave
  // an empty argument between them.
  write_seed(directory, "odd_switches",
             bytes_of("-help\0-p \t-12x\0-x\0-any2\0-force\0-d3\0\0a"sv));
  // The first number is too large even for 64 unsigned bits; the second is the smallest 32-bit
  // signed value.
  write_seed(directory, "huge_port", bytes_of("-p99999999999999999999\0-p-2147483648"sv));
}

// A box's input: datagrams, each preceded by its length as two big-endian bytes.
class DatagramSequence {
 public:
  // Appends one record and returns the sequence so that calls can be chained. A three-byte
  // datagram becomes 00 03 and then its bytes. The datagram must be at most 65535 bytes long to
  // fit the prefix, and must not point into this sequence, whose storage may move as it grows.
  DatagramSequence& add(std::span<const uint8_t> datagram) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 2);
    write_be16(std::span(bytes_).subspan(at).first<2>(), static_cast<uint16_t>(datagram.size()));
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    return *this;
  }
  // The reference lives only as long as the sequence. The chains on temporaries below rely on
  // write_seed finishing within the same full expression.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Takes the four bytes at offset 8 from an encoded request instead of laying them out here, so the
// reply answers a request in the encoder's own form.
std::array<uint8_t, kBlockReplyBytes> block_reply(const ImageDescriptor& image, uint16_t index) {
  const auto request = encode_block_request(index, kBlockBytes);
  std::array<uint8_t, kBlockReplyBytes> reply{};
  encode_block_reply(image, std::span(request).subspan<8, 4>(), reply);
  return reply;
}

void box_reply_seeds(const std::filesystem::path& directory) {
  const Bytes file =
      make_image_file({"00000000", 0, 0x201, 0x1000, 0x0203}, "+jbz", Bytes(1500, 0x5a));
  ImageDescriptor image;
  image.body.assign(file.begin() + kImageHeaderBytes, file.end());
  // The size must be taken before the zero padding is added, or the padding would count as image
  // data. With one extra block of zeros, a full block read from any start inside the body stays
  // within the buffer. Indexing comes last, once body and size are settled.
  image.body_size = static_cast<int32_t>(image.body.size());
  image.body.resize(image.body.size() + kBlockBytes, 0);
  index_blocks(image);

  const auto answer = encode_control_reply("udp: 127.0.0.1 8500 123");
  const auto info = encode_info_reply(static_cast<uint32_t>(image.body_size));
  DatagramSequence two_downloads;
  // One complete download is the answer, the info reply and then the blocks in index order.
  // Running it twice makes the second one begin where the first has just ended.
  for (int download = 0; download < 2; ++download) {
    two_downloads.add(answer).add(info);
    for (uint16_t index = 0; index < image.block_count; ++index) {
      two_downloads.add(block_reply(image, index));
    }
  }
  write_seed(directory, "two_downloads", two_downloads.bytes());

  // The info reply and block 0 each come twice, so the second copy arrives after its step has
  // already been answered.
  DatagramSequence late;
  late.add(answer).add(info).add(info).add(block_reply(image, 0)).add(block_reply(image, 0));
  write_seed(directory, "late_replies", late.bytes());

  auto damaged = block_reply(image, 0);
  damaged[100] ^= 1;
  write_seed(directory, "damaged_block",
             DatagramSequence().add(answer).add(info).add(damaged).bytes());
  // The flipped byte at offset 100 lies beyond the 40 bytes kept, so what remains is undamaged and
  // only the length is wrong. The record's prefix says 40, so the sequence itself stays well
  // formed.
  write_seed(directory, "short_block",
             DatagramSequence().add(answer).add(info).add(std::span(damaged).first(40)).bytes());
  write_seed(directory, "answer_none",
             DatagramSequence().add(encode_control_reply("none")).bytes());
  write_seed(directory, "host_name_descriptor",
             DatagramSequence().add(encode_control_reply("udp: boxes.example 8500 123")).bytes());
  // The largest 32-bit size, which reads as -1 when held in an int32_t such as body_size.
  write_seed(directory, "huge_length",
             DatagramSequence().add(answer).add(encode_info_reply(0xffffffff)).bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus directory>\n");
    return 2;
  }
  // Each group gets its own subdirectory, since names such as wrong_sum occur in more than one
  // group and would overwrite each other in a shared one.
  const std::filesystem::path corpus(argv[1]);
  control_request_seeds(corpus / "control_request");
  block_request_seeds(corpus / "block_request");
  image_file_seeds(corpus / "image_file");
  command_line_seeds(corpus / "command_line");
  box_reply_seeds(corpus / "box_reply");
  return 0;
}
