// Boxes downloading at the same time from one server: each data stream thread serves its own
// image while the main thread answers control requests, and all of them print through the shared
// output routes. In the ThreadSanitizer build this runs the server's threads against each other.
#include <gtest/gtest.h>

#include <thread>

#include "image/image.h"
#include "protocol/protocol.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

struct Offer {
  ControlRequest request;  // what a box of this kind asks the control port
  std::vector<uint8_t> file;
};

std::vector<uint8_t> patterned(std::size_t size, uint8_t step) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * step + 1);
  return bytes;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ConcurrentDownload, EveryBoxIsDirectedToItsImageAndGetsItByteForByte) {
  const std::vector<Offer> offers{
      {{0x201, 0x1000, 0x0202, 0, "1234ABCD"},
       make_image_file({"00000000", 0, 0x201, 0x1000, 0x0203}, "+jbz", patterned(9000, 7))},
      {{0x301, 0x100, 0x0100, 51, "1234ABCD"},
       make_image_file({"1234ABCD", 51, 0x301, 0x100, 0x0100}, "+jxz", patterned(5000, 11))},
  };
  TempDir dir;
  dir.write_file("code.zup", offers[0].file);
  dir.write_file("language.jup", offers[1].file);
  // -d2 prints a line for every block, so every thread writes to the console all the time.
  ServerUnderTest server(dir,
                         {"-d2", "-p" + std::to_string(free_port()), "code.zup", "language.jup"});
  ASSERT_TRUE(server.ready()) << server.process().standard_output();

  constexpr int kBoxes = 8;
  constexpr int kRounds = 2;
  std::vector<std::string> failures(kBoxes);
  std::vector<std::thread> boxes;
  for (int box = 0; box < kBoxes; ++box) {
    boxes.emplace_back([&, box] {
      const int image = box % 2;
      const std::string descriptor =
          "udp: 127.0.0.1 " + std::to_string(server.data_port(image)) + " 123";
      const std::vector<uint8_t> body(offers[image].file.begin() + kImageHeaderBytes,
                                      offers[image].file.end());
      LoopbackClient client;
      for (int round = 0; round < kRounds && failures[box].empty(); ++round) {
        const auto reply =
            client.ask(server.server_port(), encode_control_request(offers[image].request));
        if (!reply || decode_control_reply(*reply) != descriptor) {
          failures[box] = "wrong or no control reply";
        } else if (download_body(client, server.data_port(image)) != body) {
          failures[box] = "download differs";
        }
      }
    });
  }
  for (std::thread& box : boxes) box.join();
  for (int box = 0; box < kBoxes; ++box) EXPECT_EQ(failures[box], "") << "box " << box;

  // Each download announces its start before its first block is sent.
  const std::string out = server.process().standard_output();
  EXPECT_EQ(occurrences(out, "Begin uploading code to 127.0.0.1 ("), kBoxes / 2 * kRounds);
  EXPECT_EQ(occurrences(out, "Begin uploading language 51 to 127.0.0.1 ("), kBoxes / 2 * kRounds);
}

}  // namespace
}  // namespace velmorin::testing
