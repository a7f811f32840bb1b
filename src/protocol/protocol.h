// The two UDP protocols: control requests on the server port, answered from the upgrade table
// by the main thread, and block requests on each image's data port, answered from the image in
// memory by that image's own thread.
//
// The decision about a datagram is a pure function from its bytes to the messages to print and
// the reply to send; the loops only receive, print and send. Only the bytes received are read.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "image/image_descriptor.h"
#include "platform/platform.h"
#include "table/upgrade_table.h"

namespace velmorin {

// Which output route a message takes: the console, or the log file when one is open. The server
// keeps the routes themselves (server/output.h); the serving loops see them only as a sink.
enum class Route { console, log };

struct Message {
  Route route;
  std::string text;

  bool operator==(const Message&) const = default;
};

// Where the serving loops send the messages they print. The data stream threads call it at the
// same time, so each call must write its messages whole and in order.
class MessageSink {
 public:
  virtual void send(std::span<const Message> messages) = 0;

 protected:
  ~MessageSink() = default;
};

// The current time as lines show it; called only when a line needs it.
using TimeStamper = std::function<std::string()>;

// Lets the serving loops answer until the server is to end. A loop answers a batch of requests
// (hands its lines to the sink and sends its replies) between enter and leave; close waits for
// the answers under way, after which no loop answers again. Closed before the output stops,
// it leaves no reply sent without its lines in the sink.
class AnswerGate {
 public:
  // False once closed: the caller must answer nothing more.
  bool enter() {
    answering_.fetch_add(1);
    if (!closed_.load()) return true;
    leave();
    return false;
  }
  void leave() { answering_.fetch_sub(1); }
  // Closes the gate and waits, up to `limit`, for the answers under way; false when some are
  // still under way then (a loop stuck on its output).
  bool close(std::chrono::milliseconds limit);

 private:
  std::atomic<int> answering_{0};
  std::atomic<bool> closed_{false};
};

// What a serving loop does once the gate is closed: nothing, until the process ends.
[[noreturn]] void stay_closed();

// ---- Control protocol ----

inline constexpr std::size_t kControlRequestMaxBytes = 2048;
inline constexpr std::size_t kControlHeaderBytes = 28;  // everything before the text
inline constexpr std::size_t kControlReplyBytes = 144;
inline constexpr std::size_t kAnswerBytes = 128;
inline constexpr std::size_t kMaxBoxName = 127;
inline constexpr uint32_t kControlVersion = 1;
inline constexpr uint32_t kControlReplyCode = 0x102;

struct ControlRequest {
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;
  uint32_t kind = 0;
  std::string text;  // the whole text; the first token is the box's name
};

// A well-formed request as a box sends it, with the payload length covering everything from
// offset 16 through the text's terminating NUL.
std::vector<uint8_t> encode_control_request(const ControlRequest& request);

// The first token of `text`, tokens being separated by spaces and tabs.
std::string_view first_token(std::string_view text);

// The box name: the first token of `text`, cut to 127 characters.
std::string box_name_of(std::string_view text);
// The same, as a view into `text`.
std::string_view box_name_in(std::string_view text);

std::array<uint8_t, kControlReplyBytes> encode_control_reply(std::string_view answer);

// The answer text of a reply, or nothing when the bytes are not a reply with a correct sum.
std::optional<std::string> decode_control_reply(std::span<const uint8_t> datagram);

// ---- The descriptor ----

// Where a descriptor answer ("udp: <address> <port> 123") tells a box to download from.
struct DescriptorTarget {
  // As announced: usually dotted, but any text the operator gave with -h, empty or holding
  // spaces included (a server started with -h alone announces no address, and only a data host
  // given to the box makes such an offer usable).
  std::string address;
  uint16_t port = 0;

  bool operator==(const DescriptorTarget&) const = default;
};

// "udp: <address> <port> 123", what a box is told to use: the address text as given.
std::string encode_descriptor(std::string_view address_text, int data_port);

// The address and port of a descriptor as encode_descriptor writes it, with a port from 1 to
// 65535, or nothing for any other text ("none", "testok", or a malformed answer). The port is
// read from the end, so any address text comes back as it was written.
std::optional<DescriptorTarget> decode_descriptor(std::string_view answer);

// ---- The lines the serving loops print that the log reader reads back ----
// Each is written here and nowhere else; the reader matches the fixed parts named here.

// "Upgrade server ready...", the line the control loop starts with (without its line end).
inline constexpr std::string_view kServerReadyLine = "Upgrade server ready...";

// "Data stream <i> port: <port>\n": the data port of image i (from 0, in command-line order),
// printed at start-up at -d1, before the images are loaded.
inline constexpr std::string_view kDataStreamLineHead = "Data stream ";
inline constexpr std::string_view kDataStreamLinePort = " port: ";
std::string data_stream_line(std::size_t index, int port);

// "image found: <kind label> -- <image label>\n": one line per image as it is loaded, in the
// same order, with the header's own hardware, type and version.
inline constexpr std::string_view kImageFoundLineHead = "image found: ";
inline constexpr std::string_view kImageFoundLineSeparator = " -- ";
std::string image_found_line(int32_t option_number, uint32_t hardware, uint16_t software_type,
                             uint16_t version);

// "Wed Dec 16 08:00:00 2026 10.0.0.5 ": the time stamp and the sender that open a request's line,
// without a line end; the request's next message completes the line.
std::string request_prefix(std::string_view stamp, uint32_t sender_address);

// " H=%08x S=%04x V=%04x T=%02d '<text>'\n": a request's detail, the box's text escaped (see
// escaped_text) and the kind as a signed number.
inline constexpr std::string_view kRequestDetailHead = " H=";
std::string request_detail_line(uint32_t hardware, uint32_t type_and_version, uint32_t kind,
                                std::string_view text);

// "\t-> <answer>\n": the answer a request got, which completes its line.
inline constexpr std::string_view kAnswerLineHead = "\t-> <";
inline constexpr std::string_view kAnswerLineTail = ">";
std::string answer_line(std::string_view answer);

// "Begin uploading <kind label> to <address> (<stamp>) ...\n" when a box asks for block 0, and
// "Done uploading <kind label> to <address> (<stamp>)\n" when it asks for the last block.
struct DownloadLineForm {
  std::string_view head;
  std::string_view tail;  // after the stamp, without the line end
};
inline constexpr DownloadLineForm kBeginLine{"Begin uploading ", ") ..."};
inline constexpr DownloadLineForm kDoneLine{"Done uploading ", ")"};
inline constexpr std::string_view kDownloadLineTo = " to ";
inline constexpr std::string_view kDownloadLineStamp = " (";
// Appends the line, so that a batch of lines is built in one text.
void append_download_line(std::string& lines, const DownloadLineForm& form, int32_t option_number,
                          uint32_t box_address, std::string_view stamp);

// What a rollout plan makes of the table's answer to a well-formed request: the answer to give
// instead ("none" to hold the box back), or the same. Told of every such request, so that it
// sees each box come back. Called on the control loop's thread only.
struct BoxRequest {
  std::string_view text;  // the request's whole text, as received
  uint32_t address = 0;   // the sender's
  uint32_t hardware = 0;
  uint32_t type_and_version = 0;
  uint32_t kind = 0;
};
class AnswerFilter {
 public:
  virtual std::string filter(const BoxRequest& request, std::string answer) = 0;

 protected:
  ~AnswerFilter() = default;
};

struct ControlAnswer {
  std::vector<Message> lines;  // in the order they are printed
  std::vector<uint8_t> reply;  // empty: the request is dropped
};

// Judges one datagram received on the server port.
// Judges one datagram received on the server port; a plan's `filter`, when there is one, has the
// last word on the answer.
ControlAnswer answer_control_request(std::span<const uint8_t> datagram,
                                     platform::Ipv4Endpoint sender, const UpgradeTable& table,
                                     int verbose_level, const TimeStamper& now,
                                     AnswerFilter* filter = nullptr);

// Serves the server port, printing at `verbose_level`, until `gate` closes.
[[noreturn]] void control_loop(platform::UdpSocket& socket, const UpgradeTable& table,
                               int verbose_level, MessageSink& out, const TimeStamper& now,
                               AnswerGate& gate, AnswerFilter* filter = nullptr);

// ---- Data stream protocol ----

// Told when a box asks for the first block of an image (a download begins) and for its last
// (it ends), as the begin and done lines tell them; a rollout plan learns downloads from it.
// Called on the image's data stream thread.
class DownloadWatcher {
 public:
  virtual void block_asked(uint32_t box_address, bool first, bool last) = 0;

 protected:
  ~DownloadWatcher() = default;
};

inline constexpr std::size_t kBlockRequestBytes = 12;
inline constexpr std::size_t kInfoReplyBytes = 12;
inline constexpr std::size_t kBlockReplyBytes = 8 + kBlockBytes;

struct BlockRequest {
  uint32_t stored_sum = 0;
  uint32_t computed_sum = 0;  // of bytes 4 to 11
  uint16_t block_index = 0;
  uint16_t block_size = 0;
};

std::optional<BlockRequest> decode_block_request(std::span<const uint8_t> datagram);
std::array<uint8_t, kBlockRequestBytes> encode_block_request(uint16_t block_index,
                                                             uint16_t block_size);
std::array<uint8_t, kInfoReplyBytes> encode_info_reply(uint32_t body_size);

// What a box reads from an info reply.
struct InfoReply {
  uint32_t body_size = 0;
  uint16_t block_size = 0;
};

// The body length and block size of an info reply, or nothing when the datagram is not 12
// bytes long or its sum is wrong.
std::optional<InfoReply> decode_info_reply(std::span<const uint8_t> datagram);

// other_index: a sound reply for a block other than the one asked for, as a late answer to an
// earlier request is; the other verdicts mean the reply is damaged or not a block reply.
enum class BlockReplyVerdict { valid, wrong_length, sum_mismatch, wrong_size, other_index };

struct BlockReplyCheck {
  BlockReplyVerdict verdict = BlockReplyVerdict::wrong_length;
  uint16_t block_index = 0;       // as echoed, once length and sum are right
  std::span<const uint8_t> data;  // the block's bytes, only when valid
};

// Checks a datagram received in answer to the request for block `expected_index` of
// kBlockBytes: its length, its sum, and the index and size it echoes.
BlockReplyCheck decode_block_reply(std::span<const uint8_t> datagram, uint16_t expected_index);

inline constexpr std::size_t kBlockReplyHeadBytes = 8;
// What a reply carries before any block: a whole info reply, or a block reply's head.
inline constexpr std::size_t kReplyHeadBytes = std::max(kInfoReplyBytes, kBlockReplyHeadBytes);

// Writes the header of the reply for the block the request's index and size bytes name: the
// reply is that header followed by the returned block of the body, unchanged. Its sum is the
// block's stored sum plus those four bytes. Requires the block to lie within image.body
// (index < block_count) and the block sums of index_blocks.
std::span<const uint8_t, kBlockBytes> encode_block_reply_head(
    const ImageDescriptor& image, std::span<const uint8_t, 4> index_and_size,
    std::span<uint8_t, kBlockReplyHeadBytes> head);

// The same reply whole, in one buffer. The server never builds it: it sends the head and the
// block apart (answer_block_requests). The tests and the fuzz seeds use it for the reply a box
// must receive.
void encode_block_reply(const ImageDescriptor& image, std::span<const uint8_t, 4> index_and_size,
                        std::span<uint8_t, kBlockReplyBytes> reply);

struct StreamAnswer {
  std::string lines_before_send;  // console text; empty when nothing is printed
  std::array<uint8_t, kBlockReplyBytes> reply{};
  std::size_t reply_length = 0;  // 0: send nothing
  std::string lines_after_send;
};

// Judges one datagram received on an image's data port. `now` is called only when a line needs
// the time. Allocates nothing at verbose level 0. The server answers through
// answer_block_requests; this one-request form, the same judgement in one buffer, is what the
// tests, fuzzers and benchmarks check it by.
void answer_block_request(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                          const ImageDescriptor& image, int verbose_level, const TimeStamper& now,
                          StreamAnswer& answer);

// The answers to several requests received together: every console line to print before the
// sends as one text, the replies, and the lines to print after them. A reply is its head, kept
// here, and for a block the block itself, sent straight from the body.
struct StreamBatch {
  std::string lines_before_send;
  std::array<std::array<uint8_t, kReplyHeadBytes>, platform::kMaxBatchDatagrams> reply_heads{};
  std::array<platform::OutgoingDatagram, platform::kMaxBatchDatagrams> outgoing{};
  std::size_t outgoing_count = 0;
  std::string lines_after_send;

  std::span<const platform::OutgoingDatagram> sends() const {
    return std::span(outgoing).first(outgoing_count);
  }
};

// Answers requests from the front of `requests`, each exactly as it would be answered alone.
// Stops after the first request that prints a line after its send, so that printing the
// lines before, sending, then printing the lines after keeps the order of answering one by
// one. The replies are put in a fair order (see order_replies_fairly). Returns how many
// requests were answered: at least one unless there were none, at most kMaxBatchDatagrams.
// Allocates nothing at verbose level 0.
std::size_t answer_block_requests(std::span<const platform::ReceivedDatagram> requests,
                                  const ImageDescriptor& image, int verbose_level,
                                  const TimeStamper& now, StreamBatch& batch,
                                  DownloadWatcher* watcher = nullptr);

// Orders a batch's replies so that a box with few requests waiting is not held up by one that
// sent many: destinations with fewer replies go first, and one destination's replies go
// together and keep their order, so the system can send them as one run. Destinations with
// as many replies keep the order of their first request.
void order_replies_fairly(std::span<platform::OutgoingDatagram> replies);

// Serves one image's data port, printing at `verbose_level`, until `gate` closes.
[[noreturn]] void data_stream_thread(ImageDescriptor& image, int verbose_level, MessageSink& out,
                                     const TimeStamper& now, AnswerGate& gate,
                                     DownloadWatcher* watcher = nullptr);

}  // namespace velmorin
