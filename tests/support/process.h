// Test support: a temporary working directory, a child process whose output goes to files, and
// a UDP client on 127.0.0.1. Every wait is bounded; only processes started here are ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tool_platform.h"
#include "support/temp_dir.h"

namespace velmorin::testing {

using namespace std::chrono_literals;

// A text file a program under test wrote in `dir`, with CRLF line ends read as LF when they are
// Windows programs.
std::string read_program_text(const TempDir& dir, const std::string& name);

// Which programs the end-to-end tests run. By default those built beside the tests. With
// VELMORIN_PROGRAMS naming a directory, the programs there instead, with the file-name suffix
// VELMORIN_PROGRAM_SUFFIX (".exe"); programs with that suffix are started through the command
// VELMORIN_LAUNCHER (e.g. wine64), and their text is read with CRLF line ends turned into LF.

// Path of a program under test ("velmorin", "velmorin-box", "velmorin-image").
std::string built_program(const std::string& name);
// Path of a program built beside the tests, whichever programs are under test.
std::string native_program(const std::string& name);
// Whether the programs under test are Windows programs run through a launcher. Tests of what
// only POSIX systems have (signals, /dev/full, other users) skip themselves then.
bool programs_are_windows();

// Whether the programs and these tests are built with AddressSanitizer or ThreadSanitizer. Their
// runtime keeps allocation records, a quarantine of freed memory and shadow memory, so that a
// process's resident size grows for longer and varies with how its threads happen to run: a
// memory test allows such a build more slack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumentedBuild = true;
#else
inline constexpr bool kInstrumentedBuild = false;
#endif

// Where a program's standard output goes when not to its file: a descriptor of the caller (the
// write end of a pipe, /dev/full), or nowhere, the descriptor being closed.
struct StandardOutput {
  static constexpr int kClosed = -1;
  int descriptor = kClosed;
};

// A program run in a working directory with standard output and standard error captured in
// files there ("stdout.txt", "stderr.txt"). Ended (SIGKILL) when destroyed if still running.
// When destroyed it also fails the running test if the program's standard error holds a
// sanitizer report, so that the instrumented builds catch faults inside the real server.
// It remembers what the test asked of it (signals sent, an end waited for), so that an end
// nobody asked for can be told from one the test caused.
class ChildProcess {
 public:
  // With `user` given and the tests running as root, the program runs as that user, so that
  // file permissions apply to it. With `output` given, standard output goes there instead.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& working_directory,
               std::optional<uid_t> user = std::nullopt,
               std::optional<StandardOutput> output = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The text written so far, with CRLF line ends read as LF for a Windows program.
  std::string standard_output() const;
  std::string standard_error() const;
  // Standard output byte for byte.
  std::string raw_standard_output() const;
  bool is_windows_program() const { return windows_program_; }
  // Waits until standard output contains `text`; false when it does not within `limit` or the
  // process ends first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 10s);
  // Waits for the process to end by itself; its exit status (as the shell shows it), or nothing
  // when it is still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = 10s);
  // Sends `signal` to the process, unless it has ended.
  void send_signal(int signal);
  bool is_running();
  // "running", "exited with status N" or "ended by signal N (name)".
  std::string how_it_ended();
  // Whether the process has ended in a way the test did not ask for: by a signal the test did
  // not send, by itself while the test neither signalled it nor waited for it to end, or with a
  // failure status when the test only signalled it (a Windows program under Wine that was
  // signalled may end any way). For programs that run until they are stopped, such as the
  // server.
  bool ended_unasked();
  // Whether the process is stopped (SIGSTOP and the like) and the test did not stop it: it then
  // answers nothing, though it still runs. Read from /proc; false where there is none.
  bool stopped_unasked();
  // Resident memory in kB, from /proc; 0 when unknown.
  long resident_kilobytes() const;

 private:
  bool was_sent(int signal) const;

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::optional<int> wait_status_;  // as waitpid gave it, which tells a signal from a status
  std::vector<int> signals_sent_;
  bool end_awaited_ = false;
  std::filesystem::path directory_;
  bool windows_program_ = false;
};

struct Finished {
  std::optional<int> status;  // nothing when it did not end in time (it is then killed)
  std::string out;
  std::string err;
};

// Runs a program in `dir` to its end, waiting at most `limit`.
Finished run_to_exit(const std::string& program, const std::vector<std::string>& arguments,
                     const TempDir& dir, std::chrono::milliseconds limit = 10s,
                     std::optional<uid_t> user = std::nullopt);

// The unprivileged user "nobody", when the tests run as root and that user can run `program`
// (every directory on its path searchable and the file executable by others); else nothing.
std::optional<uid_t> unprivileged_user_for(const std::string& program);

// A UDP port that was free a moment ago.
int free_port();

// The first number following `label` in `text` ("Data stream 0 port: "), or nothing.
std::optional<int> number_after(const std::string& text, const std::string& label);

// The real server, started with -d1 (and -h127.0.0.1 and -p0 unless the arguments name another
// -h or -p) in a temporary directory, ready once "Upgrade server ready..." appears on its
// console: standard output, or the log file with -quiet.
class ServerUnderTest {
 public:
  // `arguments` are passed after the fixed ones; image files are usually written into the
  // directory first and named by their file names.
  explicit ServerUnderTest(const TempDir& dir, std::vector<std::string> arguments,
                           const std::string& program = built_program("velmorin"));
  // A server serves until it is stopped: one that ended without the test stopping it (a crash,
  // a kill from elsewhere, the memory killer) fails the test, with its diagnosis.
  ~ServerUnderTest();
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  bool ready() const { return ready_; }
  int server_port() const { return server_port_; }
  int data_port(int image) const;
  ChildProcess& process() { return process_; }
  // The log file, named after the port given on the command line; CRLF read as LF for a
  // Windows server.
  std::string log() const;
  std::string raw_log() const;
  // Standard output, or the log file with -quiet.
  std::string console() const;
  // Waits until the console shows `text`.
  bool wait_for_console(const std::string& text, std::chrono::milliseconds limit = 10s);
  // Waits until the log holds `text` (read as log() reads it); the log's writer may be behind
  // the console's.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 10s);
  // Stops the server with SIGINT, on which it writes out what its output queues still hold, and
  // returns the log then. The log has a writer of its own, so without the stop it may still be
  // behind what the console or a reply already shows.
  std::string log_after_stop();
  // What a failing test shows of the server: whether it still runs or how it ended, what its
  // threads wait on, its sockets' queues and drops, the kernel's UDP drop counters, and the
  // last lines of its console, log and standard error.
  std::string diagnosis();

 private:
  // Waits until `read()` holds `text`, while the server runs and for at most `limit`.
  bool wait_until_shown(std::string (ServerUnderTest::*read)() const, const std::string& text,
                        std::chrono::milliseconds limit);

  ChildProcess process_;
  std::filesystem::path log_path_;
  bool quiet_ = false;
  bool ready_ = false;
  int server_port_ = 0;
};

// A UDP socket bound to an ephemeral port, talking to 127.0.0.1 only.
class LoopbackClient {
 public:
  LoopbackClient();
  void send(int port, std::span<const uint8_t> datagram);
  // The next datagram from anyone, or nothing after `limit`.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds limit = 2s);
  // Sends and waits for one reply, resending up to `attempts` times.
  std::optional<std::vector<uint8_t>> ask(int port, std::span<const uint8_t> datagram,
                                          int attempts = 3, std::chrono::milliseconds limit = 1s);

 private:
  platform::UdpSocket socket_;
};

// Fetches a whole image body from a data port: its length first, then every block in order, each
// reply checked for its length, sum, index and size. Nothing when any exchange fails.
std::optional<std::vector<uint8_t>> download_body(LoopbackClient& client, int data_port);

// Under AddressSanitizer freed memory waits in a quarantine (256 MB by default) to catch later use
// of it, which reads as growth to a memory check; each thread also keeps a cache of its own (1 MB
// by default), so every thread that frees counts. A quarantine of 1 MB with small caches fills
// within the first rounds. Sets the options for the programs started while it lives; other builds
// ignore them.
class SmallQuarantine {
 public:
  SmallQuarantine();
  ~SmallQuarantine();
  SmallQuarantine(const SmallQuarantine&) = delete;
  SmallQuarantine& operator=(const SmallQuarantine&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace velmorin::testing
