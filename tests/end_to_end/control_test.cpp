// The control port of the real server: answers, dropped requests and where each line goes.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "support/images.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

// Turns silence and an undecodable reply into two marker texts, so a test compares one string and
// a mismatch shows which of the two happened.
std::string answer_of(const std::optional<std::vector<uint8_t>>& reply) {
  if (!reply) return "<no reply>";
  return decode_control_reply(*reply).value_or("<bad reply>");
}

// Each test calls start() once with its own switches before it calls ask(). Members are destroyed
// in reverse order, so the client and the server go before the directory that holds the image and
// the log.
class ControlPort : public ::testing::Test {
 protected:
  // The server starts here and not in the constructor because the switches differ per test, and
  // because ASSERT_TRUE needs a function that returns void.
  void start(std::vector<std::string> switches) {
    dir_.write_file("a.zup", code_image(3000));
    switches.push_back("a.zup");
    server_.emplace(dir_, switches);
    ASSERT_TRUE(server_->ready()) << server_->process().standard_output();
  }
  std::string ask(const ControlRequest& request) {
    return answer_of(client_.ask(server_->server_port(), encode_control_request(request)));
  }
  // Comes after the last request of a test, because the log is read once the server has stopped.
  std::string log() { return server_->log_after_stop(); }

  TempDir dir_;
  std::optional<ServerUnderTest> server_;
  LoopbackClient client_;
};

TEST_F(ControlPort, AnswersWithTheDescriptorTestokOrNone) {
  start({});
  const std::string descriptor = "udp: 127.0.0.1 " + std::to_string(server_->data_port(0)) + " 123";
  EXPECT_EQ(ask({0x201, 0x1000, 0x0202, 0, "1234ABCD"}), descriptor);
  EXPECT_EQ(ask({0x201, 0x1000, 0x0203, 0, "1234ABCD"}), "none");
  EXPECT_EQ(ask({0, 0, 0, kTestKind, ""}), "testok");
}

TEST_F(ControlPort, AnyVersionPolicyOffersTheImageToNewerBoxes) {
  start({"-any"});
  const std::string descriptor = "udp: 127.0.0.1 " + std::to_string(server_->data_port(0)) + " 123";
  EXPECT_EQ(ask({0x201, 0x1000, 0x0900, 0, "box"}), descriptor);
  // The policy lifts the version check alone: a box with 0x2000 where the image has 0x1000 still
  // gets none, though its version is lower.
  EXPECT_EQ(ask({0x201, 0x2000, 0x0100, 0, "box"}), "none");
}

TEST_F(ControlPort, Level1SplitsTheRequestLineBetweenConsoleAndLog) {
  start({});
  ASSERT_EQ(ask({0x201, 0x1000, 0x0203, 0, "1234ABCD extra"}), "none");
  // The reply can reach the client before the console line is written, so the output is read only
  // after the line has shown up.
  ASSERT_TRUE(server_->process().wait_for_output("\t-> <none>\n"));
  const std::string out = server_->process().standard_output();
  // "Upgrade server ready...\n" is 24 characters long, so adding 24 leaves what was printed after
  // it. The time stamp is also 24 characters, and its length is checked but not its value.
  const std::string line = out.substr(out.find("Upgrade server ready...\n") + 24);
  // "<time stamp> 127.0.0.1 \t-> <none>\n" on the console, the detail in the log.
  EXPECT_EQ(line.size(), 24u + std::string(" 127.0.0.1 \t-> <none>\n").size()) << line;
  EXPECT_EQ(line.substr(24), " 127.0.0.1 \t-> <none>\n");
  EXPECT_NE(log().find(" H=00000201 S=1000 V=0203 T=00 '1234ABCD extra'\n"), std::string::npos);
}

TEST_F(ControlPort, MalformedRequestsAreDroppedAndLoggedAtLevel3) {
  start({"-d3"});
  std::vector<uint8_t> version2 = encode_control_request({0x201, 0x1000, 0x0202, 0, "box"});
  // Byte 7 is the lowest byte of the big-endian version in bytes 4 to 7. The sum covers bytes from
  // 16 on, so it still holds and the version alone is wrong.
  version2[7] = 2;
  std::vector<uint8_t> changed = encode_control_request({0x201, 0x1000, 0x0202, 0, "box"});
  // Byte 29 lies in the summed part, so the stored sum no longer matches.
  changed[29] ^= 1;
  const std::vector<std::vector<uint8_t>> bad{
      {}, {'j', 'b', 'o', 'x'}, version2, changed, std::vector<uint8_t>(2049, 'j')};
  for (const auto& datagram : bad) {
    SCOPED_TRACE(datagram.size());
    EXPECT_EQ(client_.ask(server_->server_port(), datagram, 1, 300ms), std::nullopt);
  }
  EXPECT_EQ(ask({0, 0, 0, kTestKind, ""}), "testok");
  const std::string text = log();
  // The empty and the 4-byte datagram give the first two lines, then come version and sum.
  // Searching for them as one text also proves their order and that nothing stands between them.
  EXPECT_NE(text.find("invalid header\ninvalid header\ninvalid header versioon '2'\ninvalid sum: "),
            std::string::npos)
      << text;
  // The datagram longer than 2048 bytes leaves no line at all.
  EXPECT_EQ(text.find("invalid sum", text.find("invalid sum") + 1), std::string::npos);
}

TEST_F(ControlPort, QuietModePutsTheWholeRequestLineInTheLog) {
  start({"-quiet"});
  ASSERT_EQ(ask({0x201, 0x1000, 0x0203, 0, "box"}), "none");
  ASSERT_TRUE(server_->wait_for_console("\t-> <none>\n"));
  EXPECT_EQ(server_->process().standard_output(), "velmorin version 2.0\n");
  const std::string text = log();
  // Unlike at level 1, the detail and the answer stand together here, so one search covers both
  // lines.
  const std::size_t detail =
      text.find(" 127.0.0.1  H=00000201 S=1000 V=0203 T=00 'box'\n\t-> <none>\n");
  EXPECT_NE(detail, std::string::npos) << text;
}

}  // namespace
}  // namespace velmorin::testing
