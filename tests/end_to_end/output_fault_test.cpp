// Outputs that fail or stall, against the real server: standard output a pipe whose reader goes
// away (before start-up, after it, in the middle of a download) or that nobody reads while a
// flood of bad requests asks for thousands of lines, standard output closed or full, and the
// log a link to a full device. In every case the server stays up, keeps answering on every port,
// serves each image byte for byte, and ends on SIGINT as it always did, by the signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "image/image.h"
#include "protocol/protocol.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

constexpr int kEndedBySigint = 128 + SIGINT;
constexpr int kEndedBySigterm = 128 + SIGTERM;

// The write end goes to the server; the test holds the read end and reads, closes or ignores it.
class OutputPipe {
 public:
  OutputPipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~OutputPipe() {
    close_end(ends_[0]);
    close_end(ends_[1]);
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  StandardOutput writer() const { return {ends_[1]}; }
  // Once the server holds its copy, so that the pipe ends when the server does.
  void close_writer() { close_end(ends_[1]); }
  void close_reader() { close_end(ends_[0]); }

  // Reads until what has arrived contains `text`, or `limit` passes; everything read so far.
  const std::string& read_until(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (received_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{ends_[0], POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const ssize_t count = ::read(ends_[0], buffer, sizeof buffer);
      if (count <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(count));
    }
    return received_;
  }

 private:
  static void close_end(int& end) {
    if (end >= 0) ::close(end);
    end = -1;
  }

  int ends_[2] = {-1, -1};
  std::string received_;
};

enum class Output {
  pipe_closed_at_start,      // the reader is gone before the server starts
  pipe_closed_after_start,   // ... once the server is ready
  pipe_closed_mid_download,  // ... after a box has fetched its first block
  pipe_stuck_then_read,      // nobody reads during a flood, then the reader catches up
  pipe_stuck,                // nobody reads at all, up to SIGINT
  closed,                    // standard output closed when the server starts
  full,                      // standard output /dev/full
  log_full,                  // "<port>.log" a link to /dev/full
};

const ImageHeader kFirstImage{"00000000", 0, 0x201, 0x1000, 0x0203};
const ImageHeader kSecondImage{"00000000", 0, 0x301, 0x1000, 0x0203};

std::vector<uint8_t> image_file(const ImageHeader& header, std::size_t payload_size) {
  std::vector<uint8_t> payload(payload_size);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 5);
  return make_image_file(header, "+jbz", payload);
}

std::vector<uint8_t> request_from(const ImageHeader& image) {
  return encode_control_request({image.hardware, image.software_type, 0x0202, 0, "box"});
}

// The data port the server names for `image`; 0 when the control port does not answer.
int data_port_offered(LoopbackClient& client, int server_port, const ImageHeader& image) {
  const auto reply = client.ask(server_port, request_from(image), 3, 1s);
  const auto answer = reply ? decode_control_reply(*reply) : std::nullopt;
  const auto target = answer ? decode_descriptor(*answer) : std::nullopt;
  return target ? target->port : 0;
}

int data_port_once_ready(LoopbackClient& client, int server_port, const ImageHeader& image) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int port = 0;
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    port = data_port_offered(client, server_port, image);
  }
  return port;
}

// Bad requests that each ask for a line at -d3: short datagrams on the server port, and block
// requests with a wrong sum on the data ports. Sent in small bursts so that the server's receive
// buffers keep up.
void flood(LoopbackClient& client, const std::vector<int>& ports, int per_port) {
  const std::vector<uint8_t> short_request{'j', 'b', 'o', 'x'};
  auto bad_sum = encode_block_request(0, kBlockBytes);
  bad_sum[0] ^= 0xff;
  for (int i = 0; i < per_port; ++i) {
    for (std::size_t p = 0; p < ports.size(); ++p) {
      if (p == 0) {
        client.send(ports[p], short_request);
      } else {
        client.send(ports[p], bad_sum);
      }
    }
    // Each data port answers its length request only after the requests before it, so the
    // flood never outruns a port's receive queue: every request sent makes its line, however
    // slowly the server runs.
    if (i % 50 == 49) {
      for (std::size_t p = 1; p < ports.size(); ++p)
        client.ask(ports[p], encode_block_request(0, 0));
    }
  }
}

// The sum of N in every "output blocked: N lines dropped" of `text`.
int lines_dropped(const std::string& text) {
  const std::string label = "output blocked: ";
  int total = 0;
  for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
    total += number_after(text.substr(at), label).value_or(0);
  }
  return total;
}

TEST(OutputFault, ServerKeepsServingWhateverBecomesOfItsOutput) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: pipes, signals and /dev/full";
  struct Case {
    std::string name;
    Output output;
    std::vector<std::string> switches;
  };
  const std::vector<Case> cases{
      {"pipe closed at start, -d2", Output::pipe_closed_at_start, {"-d2"}},
      {"pipe closed at start, -quiet -d0", Output::pipe_closed_at_start, {"-quiet"}},
      {"pipe closed after start, -d0", Output::pipe_closed_after_start, {}},
      {"pipe closed after start, -quiet -d2", Output::pipe_closed_after_start, {"-quiet", "-d2"}},
      {"pipe closed mid-download, -d2", Output::pipe_closed_mid_download, {"-d2"}},
      {"pipe closed mid-download, -quiet -d0", Output::pipe_closed_mid_download, {"-quiet"}},
      {"pipe stuck, then read, -d3", Output::pipe_stuck_then_read, {"-d3"}},
      {"pipe stuck up to SIGINT, -d3", Output::pipe_stuck, {"-d3"}},
      {"standard output closed, -d2", Output::closed, {"-d2"}},
      {"standard output full, -d2", Output::full, {"-d2"}},
      {"log full, -d2", Output::log_full, {"-d2"}},
      {"log full, -quiet -d2", Output::log_full, {"-quiet", "-d2"}},
  };
  const std::vector<uint8_t> first = image_file(kFirstImage, 5000);
  const std::vector<uint8_t> second = image_file(kSecondImage, 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write_file("first.zup", first);
    dir.write_file("second.zup", second);
    const int server_port = free_port();
    const std::string log_name = std::to_string(server_port) + ".log";
    if (c.output == Output::log_full) {
      std::filesystem::create_symlink("/dev/full", dir / log_name);
    }

    OutputPipe pipe;
    std::optional<StandardOutput> output;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    switch (c.output) {
      case Output::closed:
        output = StandardOutput{};
        break;
      case Output::full:
        output = StandardOutput{full};
        break;
      case Output::log_full:
        break;
      case Output::pipe_closed_at_start:
        pipe.close_reader();
        output = pipe.writer();
        break;
      default:
        output = pipe.writer();
        break;
    }
    std::vector<std::string> arguments{"-h127.0.0.1", "-p" + std::to_string(server_port)};
    arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
    arguments.insert(arguments.end(), {"first.zup", "second.zup"});
    ChildProcess server(built_program("velmorin"), arguments, dir.path(), std::nullopt, output);
    pipe.close_writer();
    ::close(full);

    LoopbackClient client;
    const int first_port = data_port_once_ready(client, server_port, kFirstImage);
    const int second_port = data_port_offered(client, server_port, kSecondImage);
    ASSERT_NE(first_port, 0) << server.standard_error();
    ASSERT_NE(second_port, 0);

    if (c.output == Output::pipe_closed_after_start) pipe.close_reader();
    if (c.output == Output::pipe_closed_mid_download) {
      ASSERT_TRUE(client.ask(first_port, encode_block_request(0, 0)));
      ASSERT_TRUE(client.ask(first_port, encode_block_request(0, kBlockBytes)));
      pipe.close_reader();
    }
    if (c.output == Output::pipe_stuck_then_read || c.output == Output::pipe_stuck) {
      // More console lines than its queue and the pipe can hold.
      flood(client, {server_port, first_port, second_port}, 5000);
      // Every port still answers while the output is stuck.
      EXPECT_EQ(data_port_offered(client, server_port, kFirstImage), first_port);
      for (const int port : {first_port, second_port}) {
        const auto reply = client.ask(port, encode_block_request(0, 0), 3, 1s);
        EXPECT_TRUE(reply && decode_info_reply(*reply)) << "data port " << port;
      }
    }

    EXPECT_EQ(download_body(client, first_port),
              std::vector<uint8_t>(first.begin() + kImageHeaderBytes, first.end()));
    EXPECT_EQ(download_body(client, second_port),
              std::vector<uint8_t>(second.begin() + kImageHeaderBytes, second.end()));

    if (c.output == Output::pipe_stuck_then_read) {
      const std::string& text = pipe.read_until("lines dropped\n", 10s);
      const int dropped = lines_dropped(text);
      EXPECT_GT(dropped, 0) << text.substr(0, 2000);
      RecordProperty("lines_dropped", dropped);
    }

    ASSERT_TRUE(server.is_running());
    server.send_signal(SIGINT);
    EXPECT_EQ(server.wait_for_exit(5s), kEndedBySigint);
    if (c.output == Output::closed) {
      // Standard output was reopened on the null device, so the log did not take its place.
      EXPECT_EQ(dir.read_file(log_name).find("version 2.0"), std::string::npos);
    }
    if (c.output == Output::log_full && c.switches.front() != "-quiet") {
      // A full log leaves the console as it was.
      EXPECT_NE(server.standard_output().find("Done uploading code"), std::string::npos);
    }
  }
}

TEST(OutputFault, ConsoleNobodyReadsCostsTheLogNoLine) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: pipes and signals";
  constexpr int kRequests = 20000;
  TempDir dir;
  dir.write_file("first.zup", image_file(kFirstImage, 5000));
  const int server_port = free_port();
  OutputPipe pipe;
  ChildProcess server(built_program("velmorin"),
                      {"-h127.0.0.1", "-p" + std::to_string(server_port), "-d1", "first.zup"},
                      dir.path(), std::nullopt, pipe.writer());
  pipe.close_writer();
  LoopbackClient client;
  ASSERT_NE(data_port_once_ready(client, server_port, kFirstImage), 0);

  const std::string log_name = std::to_string(server_port) + ".log";
  const auto detail_lines = [&] {
    const std::string log = dir.read_file(log_name);
    int count = 0;
    for (std::size_t at = log.find("'flood'\n"); at != std::string::npos;
         at = log.find("'flood'\n", at + 1)) {
      ++count;
    }
    return count;
  };
  // One request at a time, each answered before the next is sent, so that every one is
  // received; the console's pipe fills after a few hundred lines and is never read. Every
  // thousand requests, fewer than the log's queue holds, the log is let catch up, so that a
  // slow disk cannot cost it lines either.
  const std::vector<uint8_t> request =
      encode_control_request({kFirstImage.hardware, kFirstImage.software_type, 0x0202, 0, "flood"});
  int answered = 0;
  for (int i = 1; i <= kRequests; ++i) {
    if (client.ask(server_port, request, 1, 2s)) ++answered;
    if (i % 1000 != 0) continue;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (detail_lines() < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(detail_lines(), i) << "the log lost lines";
  }
  EXPECT_EQ(answered, kRequests);
  server.send_signal(SIGINT);
  EXPECT_EQ(server.wait_for_exit(10s), kEndedBySigint);

  const std::string log = dir.read_file(log_name);
  EXPECT_EQ(detail_lines(), kRequests);
  // The console never moved again: what it lost, most of its lines, is recorded in the log.
  EXPECT_GT(lines_dropped(log), kRequests / 2) << log.substr(log.size() - 300);
}

// How often `line` stands in `text`.
int occurrences(const std::string& text, const std::string& line) {
  int count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

TEST(OutputFault, EveryRequestAnsweredAroundAStopHasItsLineInTheLogOrIsCounted) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: pipes and signals";
  struct Case {
    std::string name;
    std::vector<std::string> switches;
    bool to_data_port;    // block requests for block 1, else control requests
    std::string line;     // what the log shows for each request answered
    bool log_loses_none;  // the log is let catch up, so it loses no line of its own
  };
  const std::vector<Case> cases{
      // The console, a pipe nobody reads, holds the writers up for their whole limit.
      {"-d1, console stuck", {"-d1"}, false, "'flood'\n", true},
      {"-quiet -d2, blocks", {"-quiet", "-d2"}, true, "0100007f: 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write_file("first.zup", image_file(kFirstImage, 5000));
    const int server_port = free_port();
    const std::string log_name = std::to_string(server_port) + ".log";
    OutputPipe pipe;
    std::vector<std::string> arguments{"-h127.0.0.1", "-p" + std::to_string(server_port)};
    arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
    arguments.push_back("first.zup");
    ChildProcess server(built_program("velmorin"), arguments, dir.path(), std::nullopt,
                        pipe.writer());
    pipe.close_writer();
    LoopbackClient client;
    const int data_port = data_port_once_ready(client, server_port, kFirstImage);
    ASSERT_NE(data_port, 0);
    const int port = c.to_data_port ? data_port : server_port;
    const auto block_request = encode_block_request(1, kBlockBytes);
    const std::vector<uint8_t> request =
        c.to_data_port ? std::vector<uint8_t>(block_request.begin(), block_request.end())
                       : encode_control_request(
                             {kFirstImage.hardware, kFirstImage.software_type, 0x0202, 0, "flood"});
    const auto lines_in_log = [&] { return occurrences(dir.read_file(log_name), c.line); };

    // Requests go in bursts, each answered before the next, until the server has been quiet for
    // a second after the signal; before it, the log is let catch up now and then.
    std::atomic<int> answered{0};
    std::atomic<bool> signalled{false};
    std::thread sender([&] {
      auto quiet_since = std::chrono::steady_clock::now();
      const auto give_up = quiet_since + 60s;
      while (std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < 16; ++i) client.send(port, request);
        int replies = 0;
        while (replies < 16 && client.receive(100ms)) ++replies;
        answered += replies;
        if (replies != 0) quiet_since = std::chrono::steady_clock::now();
        if (signalled && std::chrono::steady_clock::now() - quiet_since > 1s) break;
        if (!signalled && c.log_loses_none && answered % 512 < replies) {
          const auto deadline = std::chrono::steady_clock::now() + 30s;
          while (lines_in_log() < answered && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
          }
        }
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answered < 3000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const int before_stop = answered;
    signalled = true;
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_for_exit(15s), kEndedBySigterm);
    sender.join();
    ASSERT_GE(before_stop, 3000) << "the server answered too few requests";

    const std::string log = dir.read_file(log_name);
    RecordProperty("answered_after_signal", answered - before_stop);
    if (c.log_loses_none) {
      EXPECT_GE(lines_in_log(), answered) << log.substr(log.size() - 300);
    } else {
      EXPECT_GE(lines_in_log() + lines_dropped(log), answered) << log.substr(log.size() - 300);
    }
  }
}

}  // namespace
}  // namespace velmorin::testing
