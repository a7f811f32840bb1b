/*
 * Runs an emulated box against the server's answering functions in memory, with no sockets and a
 * clock that moves only when told to. The driver passes each request of the box to the server
 * logic, lets a network function drop, change or repeat the reply, and hands the box what is left.
 * The other helpers build the matching image file, fleet plan and box identity, so both sides
 * agree on the header and addresses.
 */
#include "support/box_driver.h"

namespace velmorin::testing {

using namespace std::chrono_literals;
using tools::Clock;

std::vector<uint8_t> image_file(std::size_t payload_size, bool damaged) {
  std::vector<uint8_t> payload(payload_size);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> file = make_image_file(kHeader, "+jbz", payload);
  // Flipped after the file is built, so the header still describes the intact payload.
  if (damaged) file.back() ^= 0x01;
  return file;
}

ServerLogic::ServerLogic(const std::vector<uint8_t>& file, const std::string& announced,
                         uint16_t registered_version) {
  table_.register_image(kHeader.kind, kHeader.target_name, kHeader.hardware, kHeader.software_type,
                        registered_version, "udp: " + announced + " 8500 123");
  image_.body.assign(file.begin() + kImageHeaderBytes, file.end());
  // Taken before the zero block is appended below, so that the padding does not count as image.
  image_.body_size = static_cast<int32_t>(image_.body.size());
  image_.body.resize(image_.body.size() + kBlockBytes, 0);
  index_blocks(image_);
}

// The destination picks the service: control at kServer, blocks at kData. Any other address gets
// an empty vector, which drive() takes as no reply.
std::vector<uint8_t> ServerLogic::reply_to(std::span<const uint8_t> request,
                                           platform::Ipv4Endpoint to) {
  const auto no_time = [] { return std::string(); };
  if (to == kServer) return answer_control_request(request, kBox, table_, 0, no_time).reply;
  if (to != kData) return {};
  StreamAnswer answer;
  answer_block_request(request, kBox, image_, 0, no_time, answer);
  return {answer.reply.begin(),
          answer.reply.begin() + static_cast<std::ptrdiff_t>(answer.reply_length)};
}

std::vector<std::vector<uint8_t>> faithful(int, std::vector<uint8_t> reply) {
  return std::vector<std::vector<uint8_t>>{std::move(reply)};
}

std::optional<uint32_t> look_up(const std::string& name) {
  if (name == "server.example") return platform::kLoopbackAddress;
  return std::nullopt;
}

FleetPlan fleet_plan() {
  FleetPlan plan;
  plan.server = kServer;
  plan.limits = {100ms, 2, 2};
  plan.keep_body = true;
  plan.keep_answer = true;
  plan.names = {{0, 1000, kBoxName, false}};
  return plan;
}

BoxIdentitySpec box_running(uint16_t box_version, uint32_t kind, uint32_t number) {
  return {number, kHeader.hardware, kHeader.software_type, box_version, kind};
}

tools::FleetImage fleet_image(const std::vector<uint8_t>& file, const std::string& file_name) {
  // The file must hold at least a whole header, since both the fixed-size span and the body's
  // start rely on it.
  return {
      file_name, decode_image_header(std::span(file).first<kImageHeaderBytes>()),
      std::make_shared<const std::vector<uint8_t>>(file.begin() + kImageHeaderBytes, file.end())};
}

// Gives up after 200 steps so that a stuck box cannot hang the test; callers must check finished()
// themselves.
void drive(BoxSession& box, ServerLogic& server, const Network& network) {
  Clock::time_point now{};
  bool send = box.start(now);
  for (int step = 0; step < 200 && !box.finished(); ++step) {
    if (const std::string* name = box.name_to_look_up()) {
      send = box.on_lookup(look_up(*name), now);
      continue;
    }
    bool sent_next = false;
    if (send) {
      // Kept from before the replies are handled, as handling one may change where the box sends
      // next.
      const platform::Ipv4Endpoint to = box.destination();
      for (const std::vector<uint8_t>& datagram :
           network(step, server.reply_to(box.outgoing(), to))) {
        if (datagram.empty()) continue;  // the server sent nothing
        now += 1ms;
        // The call stands left of the || so that every datagram reaches the box, even after one
        // has already led to a send.
        sent_next = box.on_datagram(datagram, to, now) || sent_next;
      }
    }
    // A box waiting for a name has no deadline: the look-up comes next, at the same moment.
    if (!sent_next && !box.finished() && box.name_to_look_up() == nullptr) {
      // Nothing more to send, so time jumps to the box's next deadline. With a 50 ms wait to ask
      // again, a "none" received at 6 ms takes the clock straight to 56 ms.
      now = box.deadline();
      sent_next = box.on_deadline(now);
    }
    send = sent_next;
  }
}

}  // namespace velmorin::testing
