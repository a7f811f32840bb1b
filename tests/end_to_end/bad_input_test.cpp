// Hostile datagrams against the real server: every length from 0 to past the largest control
// request, of random and of crafted content, sent to the server port and to a data port. The
// server must answer none of them but the few that are well formed, keep answering valid
// requests throughout, serve its image byte for byte afterwards, and not grow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/bytes.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "support/images.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

constexpr std::size_t kLongest = 2100;  // past the 2048 bytes a control request may hold
constexpr std::size_t kBatch = 16;      // datagrams sent between two answered requests
// Resident memory may move a little as allocator pools settle; a leak per datagram would grow it
// by more than this over the 31,000 sent once they have settled. An instrumented server's pools
// moved by 2.1 MB on a busy machine; the plain build, which runs the same server code, still
// catches a leak of 100 bytes a datagram.
constexpr long kSlackKilobytes = kInstrumentedBuild ? 8192 : 2048;

using Bytes = std::vector<uint8_t>;

struct Hostile {
  Bytes datagram;
  bool answered = false;  // well formed after all, so a reply is due
};

Bytes random_bytes(std::mt19937& random, std::size_t length) {
  Bytes bytes(length);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Puts `prefix` over the start of `bytes`, as far as they reach.
Bytes overlaid(Bytes bytes, std::span<const uint8_t> prefix) {
  std::copy_n(prefix.begin(), std::min(prefix.size(), bytes.size()), bytes.begin());
  return bytes;
}

void set_payload_length(Bytes& request, std::size_t length) {
  write_be16(std::span(request).subspan<8, 2>(), static_cast<uint16_t>(length));
}

void set_sum_over(Bytes& request, std::size_t length) {
  const std::size_t summed = std::min(length, request.size() - 16);
  write_be32(std::span(request).subspan<12, 4>(), byte_sum(std::span(request).subspan(16, summed)));
}

Bytes request_named(const std::string& name) {
  return encode_control_request({0x201, 0x1000, 0x0202, 0, name});
}

std::vector<Hostile> control_datagrams(std::mt19937& random) {
  const Bytes valid = request_named("1234ABCD");
  std::vector<Hostile> all;
  for (std::size_t length = 0; length <= kLongest; ++length) {
    all.push_back({random_bytes(random, length)});
    all.push_back({overlaid(random_bytes(random, length), std::span(valid).first(8))});
    if (length < valid.size()) all.push_back({first_bytes(valid, length)});
    if (length >= kControlHeaderBytes) {
      // Magic, version and a sum that all hold, but a payload length one past the end.
      Bytes past_end = overlaid(random_bytes(random, length), std::span(valid).first(8));
      set_payload_length(past_end, length - 15);
      set_sum_over(past_end, length - 15);
      all.push_back({past_end});
    }
  }

  Bytes longest_length = valid;
  set_payload_length(longest_length, 0xffff);
  all.push_back({longest_length});
  Bytes wrong_sum = valid;
  wrong_sum[15] ^= 1;
  all.push_back({wrong_sum});
  for (uint32_t version : {0u, 2u, 0x01000000u, 0xffffffffu}) {
    Bytes other_version = valid;
    write_be32(std::span(other_version).subspan<4, 4>(), version);
    all.push_back({other_version});
  }
  all.push_back({request_named(std::string(4000, 'N'))});  // longer than any request may be

  // Well formed, so answered: a text without a NUL that fills the largest request, a name that
  // nearly does, and a name one past the longest box name.
  Bytes no_nul = request_named(std::string(kControlRequestMaxBytes - kControlHeaderBytes, 'T'));
  no_nul.pop_back();
  set_payload_length(no_nul, no_nul.size() - 16);
  set_sum_over(no_nul, no_nul.size() - 16);
  all.push_back({no_nul, true});
  all.push_back({request_named(std::string(2000, 'N')), true});
  all.push_back({request_named(std::string(kMaxBoxName + 1, 'N')), true});
  return all;
}

std::vector<Hostile> data_datagrams(std::mt19937& random, int block_count) {
  const auto valid = encode_block_request(1, kBlockBytes);
  std::vector<Hostile> all;
  for (std::size_t length = 0; length <= kLongest; ++length) {
    all.push_back({random_bytes(random, length)});
    if (length != kBlockRequestBytes) {
      all.push_back({overlaid(random_bytes(random, length), valid)});
    }
  }
  Bytes wrong_sum(valid.begin(), valid.end());
  wrong_sum[0] ^= 1;
  all.push_back({wrong_sum});
  for (int size : {1, 512, 1023, 1025, 0xffff}) {
    const auto request = encode_block_request(0, static_cast<uint16_t>(size));
    all.push_back({Bytes(request.begin(), request.end())});
  }
  for (int index : {block_count, 0x100, 0xffff}) {
    const auto request = encode_block_request(static_cast<uint16_t>(index), kBlockBytes);
    all.push_back({Bytes(request.begin(), request.end())});
  }
  return all;
}

// A valid request and the exact reply it must draw.
struct Witness {
  Bytes request;
  Bytes reply;
};

// Sends every datagram from `hostile`; after each batch the witness request, sent from another
// socket, must draw its exact reply, which also proves that the batch before it has been dealt
// with. Returns how many replies `hostile` received.
int send_hostile(LoopbackClient& hostile, int port, const std::vector<Hostile>& datagrams,
                 const Witness& witness) {
  LoopbackClient witness_client;
  for (std::size_t at = 0; at < datagrams.size(); ++at) {
    hostile.send(port, datagrams[at].datagram);
    if ((at + 1) % kBatch == 0 || at + 1 == datagrams.size()) {
      const auto answer = witness_client.ask(port, witness.request, 5, 2s);
      if (answer != witness.reply) {
        ADD_FAILURE() << "no right answer on port " << port << " after datagram " << at
                      << " of length " << datagrams[at].datagram.size();
        return -1;
      }
    }
  }
  int replies = 0;
  while (hostile.receive(10ms) && replies <= static_cast<int>(datagrams.size())) ++replies;
  return replies;
}

int answered_count(const std::vector<Hostile>& datagrams) {
  return static_cast<int>(std::count_if(datagrams.begin(), datagrams.end(),
                                        [](const Hostile& h) { return h.answered; }));
}

TEST(BadInput, ServerDropsHostileDatagramsAndKeepsServingWithoutGrowing) {
  const Bytes image = code_image(3000);
  const Bytes body = body_of(image);
  TempDir dir;
  dir.write_file("a.zup", image);
  const SmallQuarantine small_quarantine;
  ServerUnderTest server(dir, {"-p" + std::to_string(free_port()), "a.zup"});
  ASSERT_TRUE(server.ready()) << server.process().standard_output();
  const int control_port = server.server_port();
  const int data_port = server.data_port(0);
  const std::string descriptor = "udp: 127.0.0.1 " + std::to_string(data_port) + " 123";

  std::mt19937 random(20261216);
  const std::vector<Hostile> to_control = control_datagrams(random);
  const std::vector<Hostile> to_data =
      data_datagrams(random, block_count_of(static_cast<int32_t>(body.size())));
  const auto testok = encode_control_reply("testok");
  const auto info_request = encode_block_request(0, 0);
  const auto info_reply = encode_info_reply(static_cast<uint32_t>(body.size()));
  const Witness control_witness{encode_control_request({0, 0, 0, kTestKind, "witness"}),
                                Bytes(testok.begin(), testok.end())};
  const Witness data_witness{Bytes(info_request.begin(), info_request.end()),
                             Bytes(info_reply.begin(), info_reply.end())};

  const auto serves_correctly = [&] {
    LoopbackClient client;
    const auto reply = client.ask(control_port, request_named("1234ABCD"));
    EXPECT_TRUE(reply && decode_control_reply(*reply) == descriptor);
    EXPECT_EQ(download_body(client, data_port), body);
    EXPECT_TRUE(server.process().is_running());
  };
  const auto send_every_datagram = [&] {
    LoopbackClient hostile;
    EXPECT_EQ(send_hostile(hostile, control_port, to_control, control_witness),
              answered_count(to_control));
    EXPECT_EQ(send_hostile(hostile, data_port, to_data, data_witness), answered_count(to_data));
  };

  // The first rounds let every pool the server (and an instrumented build's runtime) draws on
  // settle; later rounds must not add to them.
  for (int round = 0; round < 2; ++round) send_every_datagram();
  serves_correctly();
  const long settled = server.process().resident_kilobytes();
  ASSERT_GT(settled, 0);
  for (int round = 0; round < 3 && !HasFailure(); ++round) send_every_datagram();
  serves_correctly();
  EXPECT_LE(server.process().resident_kilobytes(), settled + kSlackKilobytes);
}

}  // namespace
}  // namespace velmorin::testing
