// The lines of the serving loops that the log reader reads back, written in one place so that
// what the server prints and what the reader matches cannot drift apart.
#include "common/bytes.h"
#include "image/image.h"
#include "protocol/protocol.h"

namespace velmorin {

std::string data_stream_line(std::size_t index, int port) {
  return std::string(kDataStreamLineHead) + std::to_string(index) +
         std::string(kDataStreamLinePort) + std::to_string(port) + '\n';
}

std::string image_found_line(int32_t option_number, uint32_t hardware, uint16_t software_type,
                             uint16_t version) {
  return std::string(kImageFoundLineHead) + kind_label(option_number) +
         std::string(kImageFoundLineSeparator) + image_label(hardware, software_type, version) +
         '\n';
}

// Has no newline because for an accepted request answer_line follows on the same console route and
// completes the line.
std::string request_prefix(std::string_view stamp, uint32_t sender_address) {
  return std::string(stamp) + ' ' + dotted_address(sender_address) + ' ';
}

// Splits the packed word again: 0x00120034 prints as S=0012 V=0034. The kind prints as a signed
// number of at least two digits, so 5 becomes 05 and 0xffffffff becomes -1. The box's text is
// escaped before it is quoted.
std::string request_detail_line(uint32_t hardware, uint32_t type_and_version, uint32_t kind,
                                std::string_view text) {
  return format_text("%.*s%08x S=%04x V=%04x T=%02d '%s'\n",
                     static_cast<int>(kRequestDetailHead.size()), kRequestDetailHead.data(),
                     hardware, type_and_version >> 16, type_and_version & 0xffffu,
                     static_cast<int32_t>(kind), escaped_text(text).c_str());
}

std::string answer_line(std::string_view answer) {
  return std::string(kAnswerLineHead) + std::string(answer) + std::string(kAnswerLineTail) + '\n';
}

// Appends to `lines` rather than returning a string, so a batch gathers its lines in one buffer.
// The start and the end of a download differ only in the head and tail of `form`; what lies
// between is the same for both.
void append_download_line(std::string& lines, const DownloadLineForm& form, int32_t option_number,
                          uint32_t box_address, std::string_view stamp) {
  lines += form.head;
  lines += kind_label(option_number);
  lines += kDownloadLineTo;
  lines += dotted_address(box_address);
  lines += kDownloadLineStamp;
  lines += stamp;
  lines += form.tail;
  lines += '\n';
}

}  // namespace velmorin
