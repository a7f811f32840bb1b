// Faults an operator or the machine can cause at start-up, against the real server: busy ports,
// an unwritable log, and image files that are missing, unreadable, not plain files, cut short,
// corrupt, too large, named twice or too many. Each either stops the server with its exact
// message and exit status 1, or leaves it serving every image correctly. A server the machine
// ends or stops behind the test's back is told as such.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "common/text.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "support/images.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

// What the server prints before it loads an image. The address is predictable because
// run_server_to_exit() passes -h127.0.0.1.
const std::string kStarted =
    "velmorin version 2.0\nUsing Host with IP: 127.0.0.1 as upgrade server\n";
const std::string kImageFound = "image found: code -- corvana.h323.v2.3\n";
// The image is announced from its header before its body is checked, so even a corrupt file gives
// the "image found" line first.
const std::string kCorrupt = kImageFound + "error: corrupted upgrade image!\n";

// Differs from code_image() in kind and content, so a test with two images notices when a port
// serves the wrong one.
std::vector<uint8_t> language_image() {
  const std::vector<uint8_t> payload(3000, 0xa5);
  return make_image_file({"1234ABCD", 51, 0x301, 0x100, 0x0100}, "+jxz", payload);
}

// Works on a copy, so the caller's image stays intact for the next case. Flipping a bit changes
// the byte whatever its value, and at() throws if the position is outside the file.
std::vector<uint8_t> with_byte_flipped(std::vector<uint8_t> file, std::size_t at) {
  file.at(at) ^= 0x01;
  return file;
}

// Binds every port from `first` to `last`; nothing when one of them is held elsewhere.
std::optional<std::vector<platform::UdpSocket>> hold_ports(int first, int last) {
  // The ports stay taken for as long as the caller keeps the returned vector. When one bind fails,
  // the sockets opened so far are dropped with the vector, so no port stays held.
  std::vector<platform::UdpSocket> held;
  for (int port = first; port <= last; ++port) {
    held.push_back(platform::open_udp_socket());
    if (!platform::bind_wildcard(held.back(), static_cast<uint16_t>(port))) return std::nullopt;
  }
  return held;
}

// The probe socket ends with this function, so the answer holds for that moment only and another
// program may take the port afterwards.
bool port_is_free(int port) {
  platform::UdpSocket probe = platform::open_udp_socket();
  return platform::bind_wildcard(probe, static_cast<uint16_t>(port));
}

// Runs the server with the usual address and the given images, and returns its exit status and
// both output streams. The default port is picked anew on each call. A given user makes the server
// run under that account.
Finished run_server_to_exit(const TempDir& dir, const std::vector<std::string>& images,
                            int port = free_port(), std::optional<uid_t> user = std::nullopt) {
  std::vector<std::string> arguments{"-h127.0.0.1", "-p" + std::to_string(port)};
  arguments.insert(arguments.end(), images.begin(), images.end());
  return run_to_exit(built_program("velmorin"), arguments, dir, 20s, user);
}

// Each case writes its files into a fresh directory, starts the server on them and compares the
// complete output, so a missing, changed or additional line fails the test. Further cases are
// added to the table in the two loops below it.
TEST(Fault, ImagesThatCannotBeServedStopTheServer) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> prepare;  // writes the files the case names
    std::vector<std::string> images;
    std::string message;  // what follows the banner and the address line
  };
  // Makes the prepare step for the cases that need one file. The inner lambda captures by value
  // because it runs after the arguments of this one are gone.
  const auto file = [](std::string name, std::vector<uint8_t> bytes) {
    return [name, bytes](const TempDir& dir) { dir.write_file(name, bytes); };
  };
  const std::vector<uint8_t> valid = code_image();
  // The 10-byte file explains the odd figures in its message: the body size is the file size less
  // the 24-byte header, 10 - 24 = -14, and nothing is read.
  std::vector<Case> cases{
      {"missing",
       [](const TempDir&) {},
       {"missing.zup"},
       "error: can't open 'missing.zup' for reading\n"},
      {"a directory",
       [](const TempDir& dir) { std::filesystem::create_directory(dir / "d.zup"); },
       {"d.zup"},
       "error: can't open 'd.zup' for reading\n"},
      {"a named pipe",
       [](const TempDir& dir) { ::mkfifo((dir / "f.zup").c_str(), 0644); },
       {"f.zup"},
       "error: can't open 'f.zup' for reading\n"},
      {"shorter than its header",
       file("s.zup", first_bytes(valid, 10)),
       {"s.zup"},
       "error: reading s.zup read 0 != -14 expected\n"},
      {"header without body",
       file("h.zup", first_bytes(valid, kImageHeaderBytes)),
       {"h.zup"},
       kCorrupt},
      {"truncated", file("t.zup", first_bytes(valid, valid.size() - 100)), {"t.zup"}, kCorrupt},
      {"second of two corrupt",
       [&](const TempDir& dir) {
         // The good image gives its own "image found" line and is then followed by the two lines
         // of the bad one. One corrupt image stops the server even though another could be served.
         dir.write_file("good.zup", valid);
         dir.write_file("bad.zup", with_byte_flipped(valid, valid.size() - 1));
       },
       {"good.zup", "bad.zup"},
       kImageFound + kCorrupt},
      {"body too large for 16-bit block indexes",
       [&](const TempDir& dir) {
         dir.write_file("big.zup", valid);
         // 65536 block indexes of 1024 bytes reach 67108864 body bytes, and this file has one
         // more. Growing it also breaks its contents, so the expected message shows that the size
         // is checked before the sum.
         std::filesystem::resize_file(dir / "big.zup", kImageHeaderBytes + kMaxServedBodyBytes + 1);
       },
       {"big.zup"},
       kImageFound +
           "error: 'big.zup' is too large to serve: 67108865 body bytes, at most 67108864\n"},
  };
  for (std::string_view magic : {"+jxz", "+jbz", "+jbx"}) {
    const std::vector<uint8_t> image = code_image(1500, magic);
    // The stored sum starts 4 bytes into a "+jxz" body and 8 bytes into the other two kinds. The
    // second case below changes the fourth byte of that field, at sum_at + 3.
    const std::size_t sum_at = kImageHeaderBytes + (magic == "+jxz" ? 4 : 8);
    // 700 bytes before the end falls well inside the 1500 payload bytes, so the headers and the
    // stored sum stay as they were.
    cases.push_back({std::string(magic) + " with a payload byte changed",
                     file("p.zup", with_byte_flipped(image, image.size() - 700)),
                     {"p.zup"},
                     kCorrupt});
    cases.push_back({std::string(magic) + " with its stored sum changed",
                     file("s.zup", with_byte_flipped(image, sum_at + 3)),
                     {"s.zup"},
                     kCorrupt});
  }
  // Near misses of the accepted magics: a changed letter, another sign, another order, upper case.
  // They show that all four characters are compared exactly.
  for (std::string_view magic : {"+jbq", "+jxx", "-jbz", "+kxz", "jbz+", "+JBZ"}) {
    std::vector<uint8_t> image = valid;
    // The magic is the first four bytes of the body, right behind the image header.
    std::copy(magic.begin(), magic.end(), image.begin() + kImageHeaderBytes);
    cases.push_back({"magic " + std::string(magic), file("m.zup", image), {"m.zup"}, kCorrupt});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases reuse a file name such as s.zup, so each gets a directory of its own.
    TempDir dir;
    c.prepare(dir);
    const Finished run = run_server_to_exit(dir, c.images);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kStarted + c.message);
    // These errors go to standard output; standard error must stay empty.
    EXPECT_EQ(run.err, "");
  }
}

TEST(Fault, UnreadableImageStopsTheServer) {
  // Root may read a file whatever its permissions are, so under root the server has to run as
  // another user for the open to fail. Without root it can run as the current user.
  const std::optional<uid_t> user = unprivileged_user_for(built_program("velmorin"));
  if (::geteuid() == 0 && !user) GTEST_SKIP() << "running as root with no user to drop to";
  TempDir dir;
  // The server may run as another user here: it must still be able to write its log.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  dir.write_file("locked.zup", code_image());
  // The permissions are removed after the file is written, since writing needs them.
  std::filesystem::permissions(dir / "locked.zup", std::filesystem::perms::none);
  const Finished run = run_server_to_exit(dir, {"locked.zup"}, free_port(), user);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kStarted + "error: can't open 'locked.zup' for reading\n");
  EXPECT_EQ(run.err, "");
}

TEST(Fault, BusyPortsStopTheServer) {
  TempDir dir;
  dir.write_file("a.zup", code_image());

  {
    SCOPED_TRACE("server port busy");
    platform::UdpSocket holder = platform::open_udp_socket();
    // Port 0 lets the system choose a free port, which the holder then keeps busy until the server
    // has exited.
    ASSERT_TRUE(platform::bind_wildcard(holder, 0));
    const int port = platform::local_port(holder);
    const Finished run = run_server_to_exit(dir, {"a.zup"}, port);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kStarted + "error: port " + std::to_string(port) +
                           " in use\nserver failed to start\n");
    // Of the start-up failures in this file whose standard error is compared, this is the one that
    // also writes a line there.
    EXPECT_EQ(run.err, "ERROR: cannot bind to port " + std::to_string(port) + "\n");
  }
  {
    SCOPED_TRACE("more images than data ports");
    int free_data_ports = 0;
    // Images are numbered from 0 and each takes one free port, so the first image without a port
    // has the number of free ports as its index. With all 501 free, images 0 to 500 are placed and
    // image 501 fails.
    for (int port = 8500; port <= 9000; ++port) free_data_ports += port_is_free(port) ? 1 : 0;
    // One more than the 501 ports from 8500 to 9000, so the images cannot all be placed even when
    // no port is busy.
    const std::vector<std::string> images(502, "a.zup");
    const Finished run = run_server_to_exit(dir, images);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kStarted + "error: no free data port from 8500 to 9000 for image " +
                           std::to_string(free_data_ports) + " (a.zup)\nserver failed to start\n");
    EXPECT_EQ(run.err, "");
  }
  {
    SCOPED_TRACE("every data port busy");
    // The sockets must outlive the server's run, so they are kept in a variable up to the end of
    // the block.
    const auto held = hold_ports(8500, 9000);
    if (!held) GTEST_SKIP() << "some port from 8500 to 9000 is in use elsewhere";
    const Finished run = run_server_to_exit(dir, {"a.zup"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kStarted +
                           "error: no free data port from 8500 to 9000 for image 0 (a.zup)\n"
                           "server failed to start\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(Fault, ThreadThatCannotStartStopsTheServer) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: a POSIX test program";
  struct Case {
    int starts;   // thread starts that succeed: the output writers' first (console, log), then
                  // the images'
    int failing;  // the image whose data stream does not start
  };
  // Without the writers' threads the output is written at once, and start-up goes on.
  const std::vector<Case> cases{{0, 0}, {1, 0}, {2, 0}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    TempDir dir;
    dir.write_file("code.zup", code_image());
    dir.write_file("language.jup", language_image());
    // The first argument tells this program how many thread starts succeed; the rest are ordinary
    // server arguments.
    const Finished run =
        run_to_exit(built_program("velmorin_failing_threads"),
                    {std::to_string(c.starts), "-h127.0.0.1", "-p" + std::to_string(free_port()),
                     "-d1", "code.zup", "language.jup"},
                    dir, 20s);
    EXPECT_EQ(run.status, 1);
    // The data port is chosen by the server, so it is read from the output. Its line is printed
    // before the thread is started and is there even for the stream that fails.
    const auto port = number_after(run.out, "Data stream " + std::to_string(c.failing) + " port: ");
    ASSERT_TRUE(port) << run.out;
    const std::string failure =
        "error: can't start data stream " + std::to_string(*port) + "\nserver failed to start\n";
    // Keeps the subtraction below from wrapping around when the output is shorter than the
    // message.
    ASSERT_GE(run.out.size(), failure.size());
    EXPECT_EQ(run.out.substr(run.out.size() - failure.size()), failure);
    EXPECT_EQ(run.out.find("Upgrade server ready"), std::string::npos);
  }
}

// Here a start throws instead of reporting failure. A writer that merely fails to start is
// tolerated, as the test above shows, but an exception from any of these three starts ends the
// server.
TEST(Fault, StartUpThatThrowsEndsWithOneLineAndStatusOne) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: a POSIX test program";
  // The start that throws: the console writer's, the log writer's, the first data stream's.
  for (const std::string starts : {"0!", "1!", "2!"}) {
    SCOPED_TRACE(starts);
    TempDir dir;
    dir.write_file("code.zup", code_image());
    const Finished run = run_to_exit(
        built_program("velmorin_failing_threads"),
        {starts, "-h127.0.0.1", "-p" + std::to_string(free_port()), "code.zup"}, dir, 20s);
    EXPECT_EQ(run.status, 1);
    // The leading line break makes sure the message begins a line of its own. The text after
    // "thread: " comes from the exception and is not compared.
    const std::string failure = "\nserver failed to start: thread: ";
    const std::size_t at = run.out.rfind(failure);
    ASSERT_NE(at, std::string::npos) << run.out;
    // The first line break after the start of the message must be the last character of the
    // output, so the message takes one line and nothing follows it.
    EXPECT_EQ(run.out.find('\n', at + 1), run.out.size() - 1) << "one line, the last";
    EXPECT_EQ(run.out.find("Upgrade server ready"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
}

TEST(Fault, BusyDataPortsAreSkippedAndEveryImageIsServedFromTheNextFreeOne) {
  // With 8500, 8501 and 8503 held, the first image must land on 8502 and the second on 8504, so
  // the search has to skip both a run of busy ports and a single one.
  const auto held_low = hold_ports(8500, 8501);
  const auto held_high = hold_ports(8503, 8503);
  if (!held_low || !held_high || !port_is_free(8502) || !port_is_free(8504)) {
    GTEST_SKIP() << "ports from 8500 to 8504 are in use elsewhere";
  }
  TempDir dir;
  const std::vector<uint8_t> code = code_image();
  const std::vector<uint8_t> language = language_image();
  dir.write_file("code.zup", code);
  dir.write_file("language.jup", language);
  ServerUnderTest server(dir, {"-p" + std::to_string(free_port()), "code.zup", "language.jup"});
  ASSERT_TRUE(server.ready()) << server.process().standard_output();
  EXPECT_EQ(server.data_port(0), 8502);
  EXPECT_EQ(server.data_port(1), 8504);
  // A busy data port is passed over silently, unlike a busy server port, which is an error.
  EXPECT_EQ(server.process().standard_output().find("in use"), std::string::npos);

  LoopbackClient client;
  // Downloading from both ports shows that each image kept its own port after the skipping.
  EXPECT_EQ(download_body(client, 8502), body_of(code));
  EXPECT_EQ(download_body(client, 8504), body_of(language));
}

TEST(Fault, UnwritableLogSendsLogLinesToTheConsoleAndTheServerStillServes) {
  TempDir dir;
  // The log is named after the server port, so the port must be known before the server starts.
  const int port = free_port();
  // A directory under the log's name cannot be opened for writing, not even by root, so this works
  // whatever user runs the test.
  std::filesystem::create_directory(dir / (std::to_string(port) + ".log"));
  const std::vector<uint8_t> code = code_image();
  dir.write_file("a.zup", code);
  ServerUnderTest server(dir, {"-p" + std::to_string(port), "a.zup"});
  ASSERT_TRUE(server.ready()) << server.process().standard_output();
  // The complaint about the log comes before the banner, so the start of the output is compared
  // and not a text somewhere within it.
  const std::string expected_start =
      "can't open " + std::to_string(port) + ".log for writing\nvelmorin version 2.0\n";
  EXPECT_EQ(server.process().standard_output().substr(0, expected_start.size()), expected_start);

  LoopbackClient client;
  const auto reply =
      client.ask(port, encode_control_request({0x201, 0x1000, 0x0202, 0, "1234ABCD"}));
  ASSERT_TRUE(reply);
  const std::string descriptor = "udp: 127.0.0.1 " + std::to_string(server.data_port(0)) + " 123";
  EXPECT_EQ(decode_control_reply(*reply), descriptor);
  // The detail line that would go to the log completes the request line on the console.
  EXPECT_TRUE(server.process().wait_for_output(
      " 127.0.0.1  H=00000201 S=1000 V=0202 T=00 '1234ABCD'\n\t-> <" + descriptor + ">\n"))
      << server.process().standard_output();
  EXPECT_EQ(download_body(client, server.data_port(0)), body_of(code));
}

// The two entries match a box equally well, so this pins down which one wins: the descriptor must
// carry the port of the second.
TEST(Fault, SameFileNamedTwiceIsServedOnTwoPortsAndTheLaterIsOffered) {
  TempDir dir;
  const std::vector<uint8_t> code = code_image();
  dir.write_file("a.zup", code);
  ServerUnderTest server(dir, {"-p" + std::to_string(free_port()), "a.zup", "a.zup"});
  ASSERT_TRUE(server.ready()) << server.process().standard_output();
  ASSERT_NE(server.data_port(0), server.data_port(1));

  LoopbackClient client;
  EXPECT_EQ(download_body(client, server.data_port(0)), body_of(code));
  EXPECT_EQ(download_body(client, server.data_port(1)), body_of(code));
  const auto reply = client.ask(server.server_port(),
                                encode_control_request({0x201, 0x1000, 0x0202, 0, "1234ABCD"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(decode_control_reply(*reply),
            "udp: 127.0.0.1 " + std::to_string(server.data_port(1)) + " 123");
}

// The server's diagnosis once it shows what `shows` looks for, or after 10 s.
std::string diagnosis_showing(ServerUnderTest& server,
                              const std::function<bool(const std::string&)>& shows) {
  // Asks for a new diagnosis every 10 ms, as signals and datagrams take effect with a delay. On a
  // timeout the last one is returned all the same, so the caller's own check fails and prints it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string diagnosis = server.diagnosis();
  while (!shows(diagnosis) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    diagnosis = server.diagnosis();
  }
  return diagnosis;
}

// A signal reaches each thread in turn: settled once none runs or sleeps.
bool signal_reached_every_thread(const std::string& diagnosis) {
  // Looks for what must be gone, not for a stopped thread, so it fits a killed server as well as a
  // stopped one: a diagnosis that lists no thread passes too.
  return diagnosis.find(": state R") == std::string::npos &&
         diagnosis.find(": state S") == std::string::npos;
}

TEST(Fault, ServerEndedOrStoppedBehindTheTestsBackFailsTheTestSayingHow) {
  if (programs_are_windows()) GTEST_SKIP() << "POSIX only: signals";
  TempDir dir;
  dir.write_file("code.zup", code_image());
  {
    SCOPED_TRACE("stopped: its threads show it, its ports' queues are named");
    ServerUnderTest server(dir, {"code.zup"});
    ASSERT_TRUE(server.ready()) << server.process().standard_output();
    // SIGSTOP cannot be caught or ignored, so the server halts wherever it is.
    server.process().send_signal(SIGSTOP);
    const std::string stopped = diagnosis_showing(server, signal_reached_every_thread);
    EXPECT_NE(stopped.find(": state T"), std::string::npos) << stopped;
    // Each thread's time on a CPU and waiting for one tells a starved server from a stuck one.
    EXPECT_NE(stopped.find(" s waiting for one\n"), std::string::npos) << stopped;
    // The kernel offers this file only where pressure figures are supported and enabled, so the
    // line is expected only then.
    if (std::filesystem::exists("/proc/pressure/cpu")) {
      EXPECT_NE(stopped.find("pressure on cpu: some avg10="), std::string::npos) << stopped;
    }
    // Sent once every thread stopped, the request waits in the server's queue.
    LoopbackClient client;
    // The order matters: a request sent before the threads had stopped could be answered and leave
    // the queue empty.
    client.send(server.server_port(), encode_control_request({0x201, 0x1000, 0x0202, 0, "x"}));
    // The helper waits until this text is gone, which means that the port's queue holds bytes. The
    // check is repeated below because the wait may have ended by timeout.
    const std::string empty_queue = format_text("UDP port %d: 0 bytes", server.server_port());
    const std::string diagnosis = diagnosis_showing(server, [&](const std::string& shown) {
      return shown.find(empty_queue) == std::string::npos;
    });
    // A stopped process has not ended, so it is still reported as running; the thread states are
    // what show the stop.
    EXPECT_NE(
        diagnosis.find("server (pid " + std::to_string(server.process().pid()) + "): running\n"),
        std::string::npos)
        << diagnosis;
    EXPECT_EQ(diagnosis.find(empty_queue), std::string::npos) << diagnosis;
    EXPECT_NE(diagnosis.find(format_text("UDP port %d: ", server.data_port(0))), std::string::npos)
        << diagnosis;
    EXPECT_NE(diagnosis.find("Upgrade server ready...\n"), std::string::npos) << diagnosis;
    // The client does not send again, so a reply now must come from the request that waited in the
    // queue.
    server.process().send_signal(SIGCONT);
    EXPECT_TRUE(client.receive(10s)) << "answered once it runs again";
  }
  // Behind the test's back, as a crash, the memory killer or another program would.
  struct Case {
    int signal;
    std::string failure;
  };
  const std::vector<Case> cases{
      {SIGKILL, "the server ended by signal 9 (Killed) while the test had not stopped it"},
      {SIGSTOP, "the server was stopped, and not by the test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // Passes if the block causes exactly one nonfatal failure that contains the expected text. The
    // block itself checks nothing, so the failure comes from ServerUnderTest, whose destructor
    // runs inside the braces. The signal goes straight to the process through ::kill, past
    // send_signal(), and the wait lets it take effect before the server object is destroyed.
    EXPECT_NONFATAL_FAILURE(
        {
          ServerUnderTest server(dir, {"code.zup"});
          ::kill(server.process().pid(), c.signal);
          diagnosis_showing(server, signal_reached_every_thread);
        },
        c.failure);
  }
}

}  // namespace
}  // namespace velmorin::testing
