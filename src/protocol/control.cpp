// The control protocol on the server port: a box describes itself and is told which data port
// serves a suitable image, "testok" for the test kind, or "none". Stateless; main thread only.
#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

// Opens requests and replies alike; both readers refuse a datagram that starts with anything else.
constexpr std::array<uint8_t, 4> kControlMagic{'j', 'b', 'o', 'x'};

bool is_token_separator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The buffer starts zeroed and is one byte longer than header and text, which gives the text its
// terminating NUL without writing it.
std::vector<uint8_t> encode_control_request(const ControlRequest& request) {
  std::vector<uint8_t> bytes(kControlHeaderBytes + request.text.size() + 1, 0);
  const std::span<uint8_t> out(bytes);
  std::copy(kControlMagic.begin(), kControlMagic.end(), bytes.begin());
  write_be32(out.subspan<4, 4>(), kControlVersion);
  // Counts what follows byte 16: the three number fields, the text and its NUL. The total has to
  // fit 16 bits.
  write_be16(out.subspan<8, 2>(), static_cast<uint16_t>(bytes.size() - 16));
  write_be32(out.subspan<16, 4>(), request.hardware);
  // Type in the high half, version in the low: type 0x0012 and version 0x0034 give 0x00120034,
  // which request_detail_line splits again.
  write_be32(out.subspan<20, 4>(),
             uint32_t{request.software_type} << 16 | uint32_t{request.version});
  write_be32(out.subspan<24, 4>(), request.kind);
  std::copy(request.text.begin(), request.text.end(), bytes.begin() + kControlHeaderBytes);
  // Written last because the sum covers the fields and text filled in above.
  write_be32(out.subspan<12, 4>(), byte_sum(out.subspan(16)));
  return bytes;
}

// Leading blanks are skipped, so "  box7 v2" gives "box7"; a text that is empty or all blanks
// gives an empty view. The result points into `text`, which must outlive it.
std::string_view first_token(std::string_view text) {
  const auto begin = std::find_if_not(text.begin(), text.end(), is_token_separator);
  const auto end = std::find_if(begin, text.end(), is_token_separator);
  return text.substr(static_cast<std::size_t>(begin - text.begin()),
                     static_cast<std::size_t>(end - begin));
}

std::string_view box_name_in(std::string_view text) {
  return first_token(text).substr(0, kMaxBoxName);
}

std::string box_name_of(std::string_view text) { return std::string(box_name_in(text)); }

// The sum covers the whole answer area, zero padding included, so it has to be taken after the
// answer is copied in.
std::array<uint8_t, kControlReplyBytes> encode_control_reply(std::string_view answer) {
  std::array<uint8_t, kControlReplyBytes> reply{};
  const std::span<uint8_t, kControlReplyBytes> out(reply);
  std::copy(kControlMagic.begin(), kControlMagic.end(), reply.begin());
  write_be32(out.subspan<4, 4>(), kControlReplyCode);
  // The answer always keeps its terminating NUL inside the 128 bytes.
  const std::size_t length = std::min(answer.size(), kAnswerBytes - 1);
  std::copy_n(answer.begin(), length, reply.begin() + 16);
  write_be32(out.subspan<12, 4>(), byte_sum(out.subspan<16, kAnswerBytes>()));
  return reply;
}

// The size is compared first, since the fixed offsets read after it are valid only in a datagram
// of full length.
std::optional<std::string> decode_control_reply(std::span<const uint8_t> datagram) {
  if (datagram.size() != kControlReplyBytes ||
      !std::equal(kControlMagic.begin(), kControlMagic.end(), datagram.begin()) ||
      read_be32(datagram.subspan<4, 4>()) != kControlReplyCode) {
    return std::nullopt;
  }
  const auto answer = datagram.subspan<16, kAnswerBytes>();
  if (read_be32(datagram.subspan<12, 4>()) != byte_sum(answer)) return std::nullopt;
  // The answer ends at its first NUL, or fills the whole area when it holds none.
  return std::string(answer.begin(), std::find(answer.begin(), answer.end(), uint8_t{0}));
}

// Checks run from the outside in, each making the next read valid: header size, version, declared
// length, sum. A request that fails one comes back with an empty reply, which control_loop takes
// as nothing to send. Lines are collected here and printed by the caller.
ControlAnswer answer_control_request(std::span<const uint8_t> datagram,
                                     platform::Ipv4Endpoint sender, const UpgradeTable& table,
                                     int verbose_level, const TimeStamper& now,
                                     AnswerFilter* filter) {
  ControlAnswer answer;
  // Keeps the lines gathered so far, so the console prefix of level 1 stays even where the reason,
  // shown from level 3, is left out.
  const auto reject = [&](std::string text) {
    if (verbose_level >= 3) answer.lines.push_back({Route::log, std::move(text)});
    return answer;
  };
  if (verbose_level >= 1) {
    answer.lines.push_back({Route::console, request_prefix(now(), sender.address)});
  }
  // Anything shorter than the fixed fields is not a request header at all.
  if (datagram.size() < kControlHeaderBytes ||
      !std::equal(kControlMagic.begin(), kControlMagic.end(), datagram.begin())) {
    return reject("invalid header\n");
  }
  const uint32_t protocol_version = read_be32(datagram.subspan<4, 4>());
  if (protocol_version != kControlVersion) {
    return reject(
        format_text("invalid header versioon '%d'\n", static_cast<int32_t>(protocol_version)));
  }
  const std::size_t payload_length = read_be16(datagram.subspan<8, 2>());
  // Keeps the summed range inside the datagram: a declared length of 20 needs at least 36 bytes.
  // Longer datagrams pass.
  if (16 + payload_length > datagram.size()) {
    return reject(format_text("invalid payload length %zu: only %zu bytes received\n",
                              payload_length, datagram.size()));
  }
  const uint32_t stored_sum = read_be32(datagram.subspan<12, 4>());
  const uint32_t computed_sum = byte_sum(datagram.subspan(16, payload_length));
  if (stored_sum != computed_sum) {
    return reject(format_text("invalid sum: hsum 0x%x != csum 0x%x\n", reverse_bytes(stored_sum),
                              reverse_bytes(computed_sum)));
  }

  const uint32_t hardware = read_be32(datagram.subspan<16, 4>());
  const uint32_t type_and_version = read_be32(datagram.subspan<20, 4>());
  const uint32_t kind = read_be32(datagram.subspan<24, 4>());
  // A text without a NUL ends with the datagram.
  const auto text_bytes = datagram.subspan(kControlHeaderBytes);
  const std::string text(text_bytes.begin(),
                         std::find(text_bytes.begin(), text_bytes.end(), uint8_t{0}));
  if (verbose_level >= 1) {
    answer.lines.push_back(
        {Route::log, request_detail_line(hardware, type_and_version, kind, text)});
  }
  // The table is asked with the shortened name, while the filter sees the full text and the
  // sender. The filter has the last word: whatever it returns replaces the table's choice.
  std::string upgrade = table.find_upgrade(kind, box_name_of(text), hardware, type_and_version);
  if (filter != nullptr) {
    upgrade = filter->filter({text, sender.address, hardware, type_and_version, kind},
                             std::move(upgrade));
  }
  if (verbose_level >= 1) {
    answer.lines.push_back({Route::console, answer_line(upgrade)});
  }
  // The answer line shows `upgrade` in full; the reply carries at most 127 bytes of it.
  const auto reply = encode_control_reply(upgrade);
  answer.reply.assign(reply.begin(), reply.end());
  return answer;
}

// Never returns. The ready line goes out before the first receive, and each request is then
// handled to its end before the next is read.
void control_loop(platform::UdpSocket& socket, const UpgradeTable& table, int verbose_level,
                  MessageSink& out, const TimeStamper& now, AnswerGate& gate,
                  AnswerFilter* filter) {
  const Message ready{Route::console, std::string(kServerReadyLine) + '\n'};
  out.send(std::span(&ready, 1));
  std::array<uint8_t, kControlRequestMaxBytes> buffer{};
  for (;;) {
    std::size_t length = 0;
    platform::Ipv4Endpoint sender;
    if (platform::receive_from(socket, buffer, length, sender) != platform::Received::datagram) {
      continue;
    }
    // stay_closed never returns, so a request refused by the gate is dropped and leave is reached
    // only after a successful enter.
    if (!gate.enter()) stay_closed();
    const ControlAnswer answer = answer_control_request(std::span(buffer).first(length), sender,
                                                        table, verbose_level, now, filter);
    out.send(answer.lines);
    if (!answer.reply.empty()) platform::send_to(socket, answer.reply, sender);
    // Leaving only after the send matters: AnswerGate::close waits for the answers in progress, so
    // a reply already begun still goes out before it reports success.
    gate.leave();
  }
}

}  // namespace velmorin
