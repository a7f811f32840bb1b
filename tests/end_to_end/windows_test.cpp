// Windows programs against the POSIX ones, run when the programs under test are Windows programs
// (VELMORIN_PROGRAMS and VELMORIN_PROGRAM_SUFFIX=.exe, started through Wine): the Windows box
// fetches the same bytes from either server, and the Windows server writes the same text as the
// POSIX one, with CRLF line ends.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "image/image.h"
#include "protocol/protocol.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

const ImageHeader kCode{"00000000", 0, 0x201, 0x1000, 0x0203};

std::vector<uint8_t> code_image() {
  std::vector<uint8_t> payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 5);
  return make_image_file(kCode, "+jbz", payload);
}

class WindowsPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!programs_are_windows()) GTEST_SKIP() << "the programs under test are not Windows programs";
  }
};

TEST_F(WindowsPrograms, BoxFetchesTheBodyByteForByteFromEitherServer) {
  const std::vector<uint8_t> image = code_image();
  const std::string body(image.begin() + kImageHeaderBytes, image.end());
  for (const std::string& server_program :
       {native_program("velmorin"), built_program("velmorin")}) {
    SCOPED_TRACE(server_program);
    TempDir dir;
    dir.write_file("code.zup", image);
    ServerUnderTest server(dir, {"code.zup"}, server_program);
    ASSERT_TRUE(server.ready()) << server.process().standard_output();
    TempDir box_dir;
    const Finished box =
        run_to_exit(built_program("velmorin-box"),
                    {"127.0.0.1:" + std::to_string(server.server_port()), "--hardware", "0x201",
                     "--type", "0x1000", "--version", "2.2", "--timeout", "500", "-o", "body.bin"},
                    box_dir, 30s);
    EXPECT_EQ(box.status, 0) << box.out << box.err;
    EXPECT_EQ(box_dir.read_file("body.bin"), body);
  }
}

// The console and the log of one server that served one download: every line as written, and
// the time stamps in them masked.
struct ServerText {
  std::string console;
  std::string log;
};

// `text` with every time stamp ("Wed Dec 16 14:28:25 2026") replaced by "<time>".
std::string mask_time_stamps(const std::string& text) {
  static constexpr std::string_view kShape = "aaa aaa 99 99:99:99 9999";
  const auto fits = [&](std::size_t at) {
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[at + i]);
      const bool ok = kShape[i] == 'a'   ? std::isalpha(c) != 0
                      : kShape[i] == '9' ? std::isdigit(c) != 0
                                         : c == static_cast<unsigned char>(kShape[i]);
      if (!ok) return false;
    }
    return true;
  };
  std::string masked;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.size() - at >= kShape.size() && fits(at)) {
      masked += "<time>";
      at += kShape.size();
    } else {
      masked += text[at++];
    }
  }
  return masked;
}

// Each server takes the first free data port, which a test running beside it may hold at that
// moment: the port is masked where the texts name it.
std::string mask_data_port(std::string text, int data_port) {
  const std::string number = std::to_string(data_port);
  using Around = std::pair<std::string, std::string>;
  const Around places[] = {
      {"Data stream 0 port: ", "\r"}, {"Data stream 0 port: ", "\n"}, {" ", " 123>"}};
  for (const auto& [before, after] : places) {
    const std::string named = before + number + after;
    for (std::size_t at = text.find(named); at != std::string::npos; at = text.find(named, at)) {
      text.replace(at, named.size(), before + "<data port>" + after);
      at += before.size();
    }
  }
  return text;
}

ServerText text_of_a_download(const std::string& program, int port) {
  TempDir dir;
  dir.write_file("code.zup", code_image());
  ServerUnderTest server(dir, {"-p" + std::to_string(port), "code.zup"}, program);
  EXPECT_TRUE(server.ready()) << server.process().standard_output();
  LoopbackClient box;
  const auto reply = box.ask(port, encode_control_request({0x201, 0x1000, 0x0202, 0, "1234ABCD"}));
  EXPECT_TRUE(reply);
  EXPECT_TRUE(download_body(box, server.data_port(0)));
  EXPECT_TRUE(server.wait_for_console("Done uploading"));
  EXPECT_TRUE(server.wait_for_log("'1234ABCD'\n")) << server.log();
  const int data_port = server.data_port(0);
  return {mask_data_port(mask_time_stamps(server.process().raw_standard_output()), data_port),
          mask_data_port(mask_time_stamps(server.raw_log()), data_port)};
}

bool every_line_ends_in_crlf(const std::string& text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  return !text.empty() && text.back() == '\n';
}

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST_F(WindowsPrograms, ServerLinesEndInCrlfAndOtherwiseMatchThePosixServer) {
  // The same control port for both, so that the port numbers in the text agree.
  const int port = free_port();
  const ServerText posix = text_of_a_download(native_program("velmorin"), port);
  const ServerText windows = text_of_a_download(built_program("velmorin"), port);
  ASSERT_NE(posix.log.find("'1234ABCD'"), std::string::npos) << posix.log;
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> outputs{
      {"console", {posix.console, windows.console}}, {"log", {posix.log, windows.log}}};
  for (const auto& [name, texts] : outputs) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(every_line_ends_in_crlf(texts.second)) << texts.second;
    EXPECT_EQ(without_carriage_returns(texts.second), texts.first);
  }
}

}  // namespace
}  // namespace velmorin::testing
