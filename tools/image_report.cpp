/*
 * Judges an image file and renders the result as text or as JSON built by hand. inspect_image_file
 * reads the file into a zero-padded buffer and hands it to inspect_image, which fills the report
 * stage by stage and stops at the first one that fails. The renderers depend on what was filled by
 * then: they test the header and the sums for presence, and the verdict for a body too large to
 * serve.
 */
#include "tools/image_report.h"

#include <filesystem>
#include <fstream>

#include "common/text.h"

namespace velmorin::tools {
namespace {

std::string verdict_word(ImageVerdict verdict) {
  switch (verdict) {
    case ImageVerdict::valid:
      return "valid";
    case ImageVerdict::unreadable:
      return "unreadable";
    case ImageVerdict::too_short:
      return "too short";
    case ImageVerdict::unknown_magic:
      return "unknown magic";
    case ImageVerdict::sum_mismatch:
      return "sum mismatch";
    case ImageVerdict::too_large:
      return "too large to serve";
  }
  return "unknown";
}

// The magic as readable text: printable characters as they are, other bytes as \xNN.
std::string shown_magic(const std::string& magic) {
  std::string shown;
  for (const char c : magic) {
    const auto byte = static_cast<unsigned char>(c);
    // The bytes 1f 8b come out as \x1f\x8b. The unsigned copy keeps 0x8b from becoming a negative
    // int, which %02x would print as ffffff8b.
    shown += byte >= 0x20 && byte < 0x7f ? std::string(1, c) : format_text("\\x%02x", byte);
  }
  return shown;
}

// Both halves are decimal and unpadded: 0x0110 gives 1.16, not 1.10.
std::string version_text(uint16_t version) {
  return format_text("%d.%d", version >> 8, version & 0xff);
}

std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // Bytes outside ASCII are taken as Latin-1 so that the output stays valid UTF-8.
      quoted += format_text("\\u%04x", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Takes 64 bits so that an unsigned 32-bit value survives: 0xffffffff prints as 4294967295, not
// -1.
std::string json_number(int64_t value) { return std::to_string(value); }

std::string report_json(const ImageReport& report) {
  const std::string null = "null";
  const auto& header = report.header;
  const auto& sums = report.sums;
  // Each conditional evaluates only the arm it picks, so the header and the sums are read just
  // when present. The array's order is the order of the output.
  const std::pair<const char*, std::string> fields[] = {
      {"file", json_string(report.path)},
      {"valid", report.verdict == ImageVerdict::valid ? "true" : "false"},
      {"verdict", json_string(verdict_word(report.verdict))},
      {"reason", json_string(report.reason)},
      {"target_name", header ? json_string(header->target_name) : null},
      {"kind", header ? json_number(header->kind) : null},
      {"option_number", header ? json_number(option_number_of(header->kind)) : null},
      {"kind_label", header ? json_string(kind_label(option_number_of(header->kind))) : null},
      {"hardware", header ? json_number(header->hardware) : null},
      {"software_type", header ? json_number(header->software_type) : null},
      {"version", header ? json_string(version_text(header->version)) : null},
      {"image_label",
       header ? json_string(image_label(header->hardware, header->software_type, header->version))
              : null},
      {"body_size", header ? json_number(report.body_size) : null},
      {"blocks", header && report.verdict != ImageVerdict::too_large
                     ? json_number(report.block_count)
                     : null},
      {"magic", header ? json_string(report.magic) : null},
      {"stored_sum", sums ? json_number(sums->stored_sum) : null},
      {"computed_sum", sums ? json_number(sums->computed_sum) : null},
  };
  std::string json = "{";
  for (const auto& [name, value] : fields) {
    if (json.size() > 1) json += ", ";
    json += json_string(name) + ": " + value;
  }
  return json + "}";
}

}  // namespace

ImageReport inspect_image(std::string path, std::span<const uint8_t> bytes, int64_t file_length) {
  ImageReport report;
  report.path = std::move(path);
  const auto header_size = static_cast<int64_t>(kImageHeaderBytes);
  // Must come before the decoding: the padding after a 10-byte file would let a header be decoded
  // partly from zeros. Such a file leaves here with no header and a body size of 0.
  if (file_length < header_size) {
    report.verdict = ImageVerdict::too_short;
    report.reason =
        format_text("%lld bytes, shorter than the %lld-byte header",
                    static_cast<long long>(file_length), static_cast<long long>(header_size));
    return report;
  }
  report.header = decode_image_header(bytes.first<kImageHeaderBytes>());
  report.body_size = file_length - header_size;
  const auto body = bytes.subspan(kImageHeaderBytes);
  // Cut to the real length so that padding is not taken for magic: a 2-byte body gives two
  // characters, an empty one none.
  report.magic.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min<int64_t>(report.body_size, 4)));

  // Stands before the casts to int32_t, which depend on this bound, and before the summing, since
  // for such a file the buffer may end soon after the magic. block_count stays 0.
  if (report.body_size > kMaxServedBodyBytes) {
    report.verdict = ImageVerdict::too_large;
    report.reason = format_text("%lld body bytes, a box can fetch at most %lld",
                                static_cast<long long>(report.body_size),
                                static_cast<long long>(kMaxServedBodyBytes));
    return report;
  }
  report.block_count = block_count_of(static_cast<int32_t>(report.body_size));
  const BodyCheck check = verify_image_body(body, static_cast<int32_t>(report.body_size));
  switch (check.verdict) {
    case BodyVerdict::valid:
      report.verdict = ImageVerdict::valid;
      report.sums = check;
      break;
    case BodyVerdict::unknown_magic:
      // The sums stay absent here, so the text omits them and the JSON gives null; a mismatch
      // keeps them so that both values can be shown.
      report.verdict = ImageVerdict::unknown_magic;
      report.reason = format_text("the body begins with \"%s\", not +jxz, +jbz or +jbx",
                                  shown_magic(report.magic).c_str());
      break;
    case BodyVerdict::sum_mismatch:
      report.verdict = ImageVerdict::sum_mismatch;
      report.sums = check;
      report.reason =
          format_text("stored 0x%08x, computed 0x%08x", check.stored_sum, check.computed_sum);
      break;
  }
  return report;
}

ImageReport inspect_image_file(const std::string& path) {
  // Returned by the early exits: its verdict is unreadable by default, so each of them adds just
  // the reason.
  ImageReport unreadable;
  unreadable.path = path;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    unreadable.reason = "no such file";
    return unreadable;
  }
  if (!std::filesystem::is_regular_file(path, error)) {
    unreadable.reason = "not a regular file";
    return unreadable;
  }
  // On failure file_size sets `error` and returns the largest value of its type, which becomes -1
  // here; the test of `error` below returns before that length is used.
  const auto file_length = static_cast<int64_t>(std::filesystem::file_size(path, error));
  std::ifstream file(path, std::ios::binary);
  if (error || !file.is_open()) {
    unreadable.reason = "it cannot be opened";
    return unreadable;
  }
  // A body too large to serve is not summed, so only the header and the magic are read.
  const int64_t header_size = static_cast<int64_t>(kImageHeaderBytes);
  // With a 24-byte header, a file over the limit needs only 28 bytes read; file_length still
  // carries its true size to inspect_image.
  const int64_t wanted =
      file_length - header_size > kMaxServedBodyBytes ? header_size + 4 : file_length;
  // The read fills only the first `wanted` bytes, so the rest stay zero as the padding
  // inspect_image requires.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(wanted) + kImageHeaderBytes, 0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(wanted));
  // Catches a read error or a file that shrank after its size was taken. Bytes appended since then
  // are ignored, as the length is already fixed.
  if (file.gcount() != wanted) {
    unreadable.reason =
        format_text("read %lld of %lld bytes", static_cast<long long>(file.gcount()),
                    static_cast<long long>(wanted));
    return unreadable;
  }
  return inspect_image(path, bytes, file_length);
}

std::string verdict_text(const ImageReport& report) {
  if (report.reason.empty()) return verdict_word(report.verdict);
  return verdict_word(report.verdict) + " (" + report.reason + ")";
}

std::string report_text(const ImageReport& report) {
  std::string text = report.path + ": " + verdict_text(report) + "\n";
  // Without a header the later fields hold only their defaults, so the verdict line is the whole
  // report.
  if (!report.header) return text;
  const ImageHeader& header = *report.header;
  const int32_t option = option_number_of(header.kind);
  const auto line = [&text](const char* name, const std::string& value) {
    text += format_text("  %-14s %s\n", name, value.c_str());
  };
  line("target name", header.target_name);
  line("kind", format_text("%u (option %d, %s)", header.kind, option, kind_label(option).c_str()));
  line("hardware", format_text("0x%04x", header.hardware));
  line("software type", format_text("0x%04x", header.software_type));
  line("version", format_text("%s (0x%04x)", version_text(header.version).c_str(), header.version));
  line("image label", image_label(header.hardware, header.software_type, header.version));
  line("body size", format_text("%lld bytes", static_cast<long long>(report.body_size)));
  if (report.verdict != ImageVerdict::too_large) {
    line("blocks", format_text("%d of %d bytes", report.block_count, kBlockBytes));
  }
  line("body magic", shown_magic(report.magic));
  if (report.sums) {
    line("stored sum", format_text("0x%08x", report.sums->stored_sum));
    line("computed sum", format_text("0x%08x", report.sums->computed_sum));
  }
  return text;
}

std::string reports_json(std::span<const ImageReport> reports) {
  std::string json = "[";
  for (const ImageReport& report : reports) {
    // A size of 1 means only the bracket is there, so the first report gets no separator. Later
    // ones start on a new line, indented by one space to stand under the first; no reports give
    // [].
    json += json.size() > 1 ? ",\n " : "";
    json += report_json(report);
  }
  return json + "]\n";
}

std::vector<uint8_t> generated_payload(std::size_t size) {
  std::vector<uint8_t> payload(size);
  // A linear congruential sequence: cheap, repeatable and far from uniform runs of one value.
  uint32_t state = 0x2545f491;
  for (uint8_t& byte : payload) {
    state = state * 1664525u + 1013904223u;
    // With an odd multiplier and an odd increment the lowest bit merely alternates, so the high
    // bits are used. The start value is fixed, so a shorter payload is a prefix of a longer one.
    byte = static_cast<uint8_t>(state >> 24);
  }
  return payload;
}

}  // namespace velmorin::tools
