/*
 * Runs the programs under test as child processes and judges how they ended. A child writes to
 * files in its working directory, and waiting means reading those files and asking waitpid again
 * every 10 ms until a deadline. ServerUnderTest adds the server's arguments, learns its real ports
 * from its console, and fails the test from its destructor when the server ended or stopped
 * unasked. That verdict rests on what send_signal and wait_for_exit record, so a test must signal
 * and await a child through them. LoopbackClient and download_body are the UDP side of the same
 * tests.
 */
#include "support/process.h"

#include "server/settings.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/bytes.h"
#include "common/text.h"
#include "protocol/protocol.h"
#include "support/process_report.h"

namespace velmorin::testing {
namespace {

// The marks every sanitizer report carries: "ERROR: AddressSanitizer", "WARNING:
// ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer", "... runtime error: ...".
bool holds_sanitizer_report(const std::string& standard_error) {
  return standard_error.find("Sanitizer") != std::string::npos ||
         standard_error.find("runtime error:") != std::string::npos;
}

// Windows text ends its lines in CRLF; the tests expect the text of the POSIX programs.
std::string as_posix_text(std::string text) {
  // The text is compacted in place, `kept` never running ahead of `i`. Only a CR directly before
  // an LF goes: "a\r\nb" becomes "a\nb", while a lone CR stays.
  std::string::size_type kept = 0;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
  return text;
}

std::string environment_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

std::string program_suffix() { return environment_or("VELMORIN_PROGRAM_SUFFIX", ""); }

bool has_windows_suffix(const std::string& program) {
  const std::string suffix = program_suffix();
  // Without a suffix in the environment no program counts as a Windows one. A name that is nothing
  // but the suffix does not count either.
  return !suffix.empty() && program.size() > suffix.size() &&
         program.compare(program.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// How much of the server's console and log a diagnosis shows: enough for the last few
// exchanges of a fleet at -d1.
constexpr std::size_t kDiagnosisLines = 40;

// As a shell shows it: exit status 3 gives 3, and an end by signal 9 gives 128 + 9 = 137.
int shell_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

std::string read_program_text(const TempDir& dir, const std::string& name) {
  const std::string text = dir.read_file(name);
  return programs_are_windows() ? as_posix_text(text) : text;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_directory,
                           std::optional<uid_t> user, std::optional<StandardOutput> output)
    : directory_(working_directory), windows_program_(has_windows_suffix(program)) {
  const std::string out_path = (working_directory / "stdout.txt").string();
  const std::string err_path = (working_directory / "stderr.txt").string();
  std::vector<std::string> words{program};
  // The launcher becomes the command and the program its first argument, as in "wine64
  // velmorin.exe -d1".
  if (windows_program_) words.insert(words.begin(), environment_or("VELMORIN_LAUNCHER", "wine64"));
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers lead into `words`, which must not change from here on. The argument list and the
  // account are made ready before the fork, because the child of a process with several threads
  // can rely only on async-signal-safe calls.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Only root can change user, so otherwise `user` is ignored and the program runs as the tests
  // do.
  const bool switch_user = user && ::geteuid() == 0;
  const passwd* account = switch_user ? ::getpwuid(*user) : nullptr;
  const gid_t group = account != nullptr ? account->pw_gid : static_cast<gid_t>(user.value_or(0));

  pid_ = ::fork();
  if (pid_ == 0) {
    // As in a shell, 126 means the set-up failed and 127 that the program could not be started.
    // _exit, unlike exit, leaves the test runner's inherited buffers and exit handlers alone.
    if (::chdir(working_directory.c_str()) != 0) ::_exit(126);
    // These are opened after the chdir, so the working directory must be given as an absolute
    // path. They are opened before the change of user, so that user needs no right to write there.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // stdout.txt has been created by now in either case, and merely stays empty when the output
    // goes elsewhere.
    if (output && output->descriptor == StandardOutput::kClosed) {
      ::close(1);
    } else if (output) {
      ::dup2(output->descriptor, 1);
    }
    // The user goes last: once root is given up, the process may no longer change its groups.
    if (switch_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*user) != 0)) {
      ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Wine keeps the sockets of a Windows program killed outright bound for good; asked to
  // terminate, it closes them.
  if (windows_program_ && is_running()) {
    ::kill(pid_, SIGTERM);
    wait_for_exit(5s);
  }
  // A child already collected by waitpid is left alone, since its number may by now belong to
  // another process. SIGKILL cannot be caught, so the waitpid after it returns, and it leaves no
  // zombie.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Read only now that the child has ended, so that a report written on its way out is complete.
  const std::string errors = standard_error();
  if (holds_sanitizer_report(errors)) ADD_FAILURE() << "sanitizer report:\n" << errors;
}

std::string ChildProcess::raw_standard_output() const {
  return read_whole_file(directory_ / "stdout.txt");
}

std::string ChildProcess::standard_output() const {
  const std::string text = raw_standard_output();
  return windows_program_ ? as_posix_text(text) : text;
}

std::string ChildProcess::standard_error() const {
  const std::string text = read_whole_file(directory_ / "stderr.txt");
  return windows_program_ ? as_posix_text(text) : text;
}

// Collects the child as soon as it has ended, and fills in both statuses together; later calls
// answer from them, as waitpid gives a status only once. A stopped child still counts as running,
// because WUNTRACED is not asked for.
bool ChildProcess::is_running() {
  if (exit_status_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    wait_status_ = status;
    exit_status_ = shell_status(status);
    return false;
  }
  return true;
}

std::string ChildProcess::how_it_ended() {
  if (is_running()) return "running";
  // There is no wait status without a child, which is the case when fork failed.
  return wait_status_ ? describe_wait_status(*wait_status_) : "never started";
}

bool ChildProcess::was_sent(int signal) const {
  return std::find(signals_sent_.begin(), signals_sent_.end(), signal) != signals_sent_.end();
}

bool ChildProcess::ended_unasked() {
  // The call to is_running also brings wait_status_ up to date, so it has to come first.
  if (is_running() || !wait_status_) return false;
  // Wine ends a Windows program that was sent a signal its own way: with a status of its own,
  // or, on a busy machine, by killing the threads that were slow to end (signal 9).
  if (windows_program_ && !signals_sent_.empty()) return false;
  // Judged before end_awaited_, so a crash counts even while the test waits for the end: signal 11
  // after a SIGINT from the test is unasked for.
  if (WIFSIGNALED(*wait_status_)) return !was_sent(WTERMSIG(*wait_status_));
  if (end_awaited_) return false;  // the test judges the status itself
  // An exit with status 0 is expected after a signal from the test, but without one it counts as
  // unasked for, as does any other status.
  return signals_sent_.empty() || WEXITSTATUS(*wait_status_) != 0;
}

bool ChildProcess::stopped_unasked() {
  if (!is_running()) return false;
  // "pid (name) state ...": the name may hold spaces and parentheses.
  const std::string stat = read_whole_file("/proc/" + std::to_string(pid_) + "/stat");
  // The last parenthesis ends the name, whatever the name holds: in "7 (a) b) T 1" the state is
  // the T two characters after it.
  const std::size_t name_end = stat.rfind(')');
  const bool stopped =
      name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T';
  return stopped && !was_sent(SIGSTOP) && !was_sent(SIGTSTP);
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The whole file is read afresh each time, so text written before the call is found at once.
    if (standard_output().find(text) != std::string::npos) return true;
    if (!is_running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  // Stays set after a time-out too: from the first wait on, ended_unasked() leaves any exit status
  // to the test.
  end_awaited_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // Also nothing when the child was never started, for then the loop ends at once with no status
  // recorded.
  return exit_status_;
}

void ChildProcess::send_signal(int signal) {
  // A signal that comes too late is neither sent nor recorded, so that an earlier end by itself
  // still counts as unasked for.
  if (!is_running()) return;
  signals_sent_.push_back(signal);
  ::kill(pid_, signal);
}

long ChildProcess::resident_kilobytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // In "VmRSS:    5124 kB" the label takes six characters; stol skips the blanks and stops
    // before the unit, giving 5124.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Finished run_to_exit(const std::string& program, const std::vector<std::string>& arguments,
                     const TempDir& dir, std::chrono::milliseconds limit,
                     std::optional<uid_t> user) {
  ChildProcess process(program, arguments, dir.path(), user);
  Finished finished;
  // After a time-out the two texts hold what was written so far, and the destructor of `process`
  // kills the program on return.
  finished.status = process.wait_for_exit(limit);
  finished.out = process.standard_output();
  finished.err = process.standard_error();
  return finished;
}

std::optional<uid_t> unprivileged_user_for(const std::string& program) {
  const passwd* nobody = ::getpwnam("nobody");
  // A launcher's own files (a Wine prefix) belong to the user running the tests.
  if (::geteuid() != 0 || nobody == nullptr || has_windows_suffix(program)) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code error;
  // Symbolic links are resolved first, so that the directories checked below are the ones that
  // really lead to the file.
  const fs::path path = fs::canonical(program, error);
  if (error || (fs::status(path).permissions() & fs::perms::others_exec) == fs::perms::none) {
    return std::nullopt;
  }
  // Goes up from the program's own folder and stops before the root: for /a/b/prog it checks /a/b
  // and then /a.
  for (fs::path folder = path.parent_path(); folder != folder.root_path();
       folder = folder.parent_path()) {
    if ((fs::status(folder).permissions() & fs::perms::others_exec) == fs::perms::none) {
      return std::nullopt;
    }
  }
  return nobody->pw_uid;
}

int free_port() {
  platform::UdpSocket socket = platform::open_udp_socket();
  platform::bind_wildcard(socket, 0);
  return platform::local_port(socket);
}

// Only the first place where `label` stands is tried; if no number follows there, or one too large
// for an int, the result is nothing.
std::optional<int> number_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(at + label.size()));
  int value = 0;
  if (!(rest >> value)) return std::nullopt;
  return value;
}

namespace {

std::vector<std::string> server_arguments(std::vector<std::string> arguments) {
  bool names_host = false;
  bool names_port = false;
  for (const std::string& argument : arguments) {
    names_host |= argument.rfind("-h", 0) == 0;
    names_port |= argument.rfind("-p", 0) == 0;
  }
  arguments.insert(arguments.begin(), "-d1");
  if (!names_host) arguments.insert(arguments.begin(), "-h127.0.0.1");
  // Never the default 8000, which may belong to a real server on this machine.
  if (!names_port) arguments.insert(arguments.begin(), "-p0");
  return arguments;
}

}  // namespace

ServerUnderTest::ServerUnderTest(const TempDir& dir, std::vector<std::string> arguments,
                                 const std::string& program)
    : process_(program, server_arguments(arguments), dir.path()) {
  // The log's name follows the port asked for, not the one in use: -p9000 gives 9000.log, and no
  // -p gives 0.log.
  int configured_port = 0;
  for (const std::string& argument : arguments) {
    if (argument.rfind("-p", 0) == 0) configured_port = parse_decimal(argument.substr(2));
    // Must be known before the wait below, since console() reads the log instead of standard
    // output when it is set.
    quiet_ |= argument == "-quiet";
  }
  log_path_ = dir / (std::to_string(configured_port) + ".log");
  ready_ = wait_for_console("Upgrade server ready...\n");
  // With -p0 the system chooses the port, so the real one is read from the console; it stays 0
  // when the console does not show it.
  server_port_ = number_after(console(), "Upgrade Server Port: ").value_or(0);
}

// Runs before the destructor of process_, which would kill the server, so its state and its files
// can still be examined here.
ServerUnderTest::~ServerUnderTest() {
  if (process_.ended_unasked()) {
    ADD_FAILURE() << "the server " << process_.how_it_ended()
                  << " while the test had not stopped it\n"
                  << diagnosis();
  } else if (process_.stopped_unasked()) {
    ADD_FAILURE() << "the server was stopped, and not by the test\n" << diagnosis();
  }
}

std::string ServerUnderTest::diagnosis() {
  const pid_t pid = process_.pid();
  std::string report = format_text("server (pid %d): %s\n", pid, process_.how_it_ended().c_str());
  // A living server can be asked through its pid; for one that has ended, only the kernel's
  // messages may still tell why.
  if (process_.is_running()) {
    report += thread_states(pid) + udp_sockets_of(pid);
  } else {
    report += "the kernel's log about it: ";
    const std::string kernel = kernel_messages_about(pid);
    report += kernel.empty() ? "nothing (or unreadable)\n" : "\n" + kernel;
  }
  report += udp_drop_counters() + machine_pressure();
  report += "last lines of its console:\n" + last_lines(console(), kDiagnosisLines);
  // With -quiet, console() has already given the log, which is not shown twice.
  if (!quiet_) report += "last lines of its log:\n" + last_lines(log(), kDiagnosisLines);
  const std::string errors = process_.standard_error();
  if (!errors.empty()) report += "its standard error:\n" + last_lines(errors, kDiagnosisLines);
  return report;
}

std::string ServerUnderTest::raw_log() const { return read_whole_file(log_path_); }

std::string ServerUnderTest::log() const {
  return process_.is_windows_program() ? as_posix_text(raw_log()) : raw_log();
}

std::string ServerUnderTest::console() const { return quiet_ ? log() : process_.standard_output(); }

// `read` is log or console, called anew each round because both change while the server writes.
bool ServerUnderTest::wait_until_shown(std::string (ServerUnderTest::*read)() const,
                                       const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if ((this->*read)().find(text) != std::string::npos) return true;
    if (!process_.is_running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServerUnderTest::wait_for_console(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until_shown(&ServerUnderTest::console, text, limit);
}

bool ServerUnderTest::wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until_shown(&ServerUnderTest::log, text, limit);
}

std::string ServerUnderTest::log_after_stop() {
  process_.send_signal(SIGINT);
  // The wait also marks the end as asked for, so a failing exit status is left to the test. If the
  // server still runs after 30 s, the log is returned as it stands.
  process_.wait_for_exit(30s);
  return log();
}

int ServerUnderTest::data_port(int image) const {
  const std::string label = "Data stream " + std::to_string(image) + " port: ";
  return number_after(console(), label).value_or(0);
}

LoopbackClient::LoopbackClient() : socket_(platform::open_udp_socket()) {
  platform::bind_wildcard(socket_, 0);
}

void LoopbackClient::send(int port, std::span<const uint8_t> datagram) {
  platform::send_to(socket_, datagram, {platform::kLoopbackAddress, static_cast<uint16_t>(port)});
}

std::optional<std::vector<uint8_t>> LoopbackClient::receive(std::chrono::milliseconds limit) {
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::vector<uint8_t> buffer(65536);
  std::size_t length = 0;
  platform::Ipv4Endpoint sender;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time was rounded down, so one more millisecond keeps the last fraction from
    // becoming a busy loop of zero waits. Any result other than a datagram leads to another round
    // until the deadline.
    if (platform::receive_from_within(socket_, buffer, length, sender,
                                      static_cast<int>(left.count()) + 1) ==
        platform::Received::datagram) {
      buffer.resize(length);
      return buffer;
    }
  }
  return std::nullopt;
}

// `limit` applies to each attempt, so the defaults give up after about 3 s. Whatever datagram
// arrives is returned as the reply, and the caller has to check that it answers the request.
std::optional<std::vector<uint8_t>> LoopbackClient::ask(int port, std::span<const uint8_t> datagram,
                                                        int attempts,
                                                        std::chrono::milliseconds limit) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    send(port, datagram);
    if (auto reply = receive(limit)) return reply;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> download_body(LoopbackClient& client, int data_port) {
  const auto info_reply = client.ask(data_port, encode_block_request(0, 0));
  const std::optional<InfoReply> info = info_reply ? decode_info_reply(*info_reply) : std::nullopt;
  if (!info || info->block_size != kBlockBytes) return std::nullopt;
  // Rounds up: a body one byte longer than a block takes two blocks, an empty one none. The sum is
  // made in 64 bits so that a very large body_size cannot wrap.
  const int64_t block_count = (int64_t{info->body_size} + kBlockBytes - 1) / kBlockBytes;
  // A block's index is sent in 16 bits, so 0 to 65535 is all that can be asked for.
  if (block_count > 65536) return std::nullopt;

  std::vector<uint8_t> body;
  for (int64_t index = 0; index < block_count; ++index) {
    const auto block_index = static_cast<uint16_t>(index);
    const auto reply = client.ask(data_port, encode_block_request(block_index, kBlockBytes));
    if (!reply) return std::nullopt;
    const BlockReplyCheck block = decode_block_reply(*reply, block_index);
    if (block.verdict != BlockReplyVerdict::valid) return std::nullopt;
    // The last block goes in with its padding, which is checked after the loop and then cut off.
    body.insert(body.end(), block.data.begin(), block.data.end());
  }
  // Past the body a partial last block carries zeros; anything else there is wrong.
  if (std::any_of(body.begin() + info->body_size, body.end(), [](uint8_t b) { return b != 0; })) {
    return std::nullopt;
  }
  body.resize(info->body_size);
  return body;
}

// Programs read ASAN_OPTIONS when they start, so this must exist before the child is created.
// Settings already there are kept in front, since a later one wins when an option appears twice.
SmallQuarantine::SmallQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options != nullptr) saved_ = options;
  const std::string small =
      (saved_ ? *saved_ + ":" : "") + "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  ::setenv("ASAN_OPTIONS", small.c_str(), 1);
}

SmallQuarantine::~SmallQuarantine() {
  // An unset variable is told from an empty one, and is removed again rather than left behind
  // empty.
  if (saved_) {
    ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

std::string native_program(const std::string& name) {
  return std::string(VELMORIN_BUILD_DIRECTORY) + "/" + name;
}

std::string built_program(const std::string& name) {
  const char* directory = std::getenv("VELMORIN_PROGRAMS");
  // The suffix applies only to programs from VELMORIN_PROGRAMS, not to those built beside the
  // tests.
  if (directory == nullptr) return native_program(name);
  return std::string(directory) + "/" + name + program_suffix();
}

// Judged by the name alone, so the program need not exist.
bool programs_are_windows() { return has_windows_suffix(built_program("velmorin")); }

}  // namespace velmorin::testing
