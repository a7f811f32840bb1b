#include "support/process_report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <vector>

#include "common/text.h"
#include "support/temp_dir.h"

namespace velmorin::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The socket inodes among the descriptors `pid` holds.
std::set<std::string> socket_inodes_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(format_text("/proc/%d/fd", pid), error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error || target.rfind("socket:[", 0) != 0) continue;
    inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

double seconds_of(const std::string& nanoseconds) {
  return static_cast<double>(std::stoull(nanoseconds)) / 1e9;
}

// The kernel keeps a few thousand records; more than this is a log that never ends.
constexpr int kMaxKernelRecords = 1'000'000;

struct KernelMessage {
  std::chrono::microseconds since_boot;
  std::string text;
};

// The kernel's log messages that hold any of `marks`, oldest first; empty when the log cannot
// be read.
std::vector<KernelMessage> kernel_messages_holding(std::span<const std::string> marks) {
  std::vector<KernelMessage> found;
  const int log = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (log < 0) return found;
  std::array<char, 8192> record;
  for (int i = 0; i < kMaxKernelRecords; ++i) {
    const ssize_t length = ::read(log, record.data(), record.size());
    if (length < 0 && errno == EPIPE) continue;  // a record overwritten while reading
    if (length <= 0) break;
    // A record is "priority,sequence,microseconds,flags;text\n".
    const std::string text(record.data(), static_cast<std::size_t>(length));
    const std::string message = text.substr(text.find(';') + 1);
    if (std::any_of(marks.begin(), marks.end(), [&](const std::string& mark) {
          return message.find(mark) != std::string::npos;
        })) {
      // The third field counts microseconds since boot, close to what the steady clock reads.
      long long microseconds = 0;
      std::sscanf(text.c_str(), "%*u,%*u,%lld", &microseconds);
      found.push_back({std::chrono::microseconds(microseconds), message});
    }
  }
  ::close(log);
  return found;
}

// Warnings of a stalled machine shown: those of the last minutes, the newest of them at most,
// since older ones are about other runs.
constexpr std::size_t kMaxStallWarnings = 10;
constexpr std::chrono::minutes kStallWarningsWithin{10};

// The values of a two-line table of /proc/net/snmp ("Udp:" names, then "Udp:" values).
std::map<std::string, std::string> snmp_table(const std::string& text, const std::string& label) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind(label, 0) == 0) rows.push_back(words_of(line));
  }
  std::map<std::string, std::string> values;
  if (rows.size() < 2) return values;
  for (std::size_t i = 1; i < rows[0].size() && i < rows[1].size(); ++i) {
    values[rows[0][i]] = rows[1][i];
  }
  return values;
}

}  // namespace

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return format_text("exited with status %d", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    return format_text("ended by signal %d (%s)", signal, ::strsignal(signal));
  }
  return "ended in an unknown way";
}

std::string thread_states(pid_t pid) {
  std::string states;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(format_text("/proc/%d/task", pid), error)) {
    const std::string stat = read_whole_file(task.path() / "stat");
    // The name in parentheses may hold spaces; the state follows the last parenthesis.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;
    const std::string wait = trimmed(read_whole_file(task.path() / "wchan"));
    append_text(states, "thread %s: state %c, waiting in %s", task.path().filename().c_str(),
                stat[name_end + 2], wait.empty() || wait == "0" ? "-" : wait.c_str());
    // "nanoseconds on a CPU, nanoseconds runnable but waiting for one, time slices".
    const std::vector<std::string> times = words_of(read_whole_file(task.path() / "schedstat"));
    if (times.size() >= 2) {
      append_text(states, ", %.3f s on a CPU, %.3f s waiting for one", seconds_of(times[0]),
                  seconds_of(times[1]));
    }
    states += "\n";
  }
  return states;
}

std::string udp_sockets_of(pid_t pid) {
  const std::set<std::string> inodes = socket_inodes_of(pid);
  std::string sockets;
  for (const std::string& line : lines_of(read_whole_file("/proc/net/udp"))) {
    // sl local rem st tx:rx tr:when retransmits uid timeout inode ref pointer drops
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 13 || inodes.count(words[9]) == 0) continue;
    const std::string& local = words[1];
    const std::string& queues = words[4];
    const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    const long waiting = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    append_text(sockets, "UDP port %d: %ld bytes waiting, %s dropped\n", port, waiting,
                words[12].c_str());
  }
  return sockets;
}

std::string udp_drop_counters() {
  std::string counters;
  const auto udp = snmp_table(read_whole_file("/proc/net/snmp"), "Udp:");
  if (!udp.empty()) {
    append_text(counters, "UDP: InErrors %s, RcvbufErrors %s, MemErrors %s, NoPorts %s\n",
                udp.count("InErrors") ? udp.at("InErrors").c_str() : "?",
                udp.count("RcvbufErrors") ? udp.at("RcvbufErrors").c_str() : "?",
                udp.count("MemErrors") ? udp.at("MemErrors").c_str() : "?",
                udp.count("NoPorts") ? udp.at("NoPorts").c_str() : "?");
  }
  for (const std::string& line : lines_of(read_whole_file("/proc/net/sockstat"))) {
    if (line.rfind("UDP:", 0) == 0) counters += "sockets " + line + " (mem in pages)\n";
  }
  const std::string softnet = read_whole_file("/proc/net/softnet_stat");
  if (!softnet.empty()) {
    unsigned long dropped = 0;
    for (const std::string& line : lines_of(softnet)) {
      const std::vector<std::string> words = words_of(line);
      if (words.size() > 1) dropped += std::stoul(words[1], nullptr, 16);
    }
    append_text(counters, "input queues dropped %lu packets\n", dropped);
  }
  return counters;
}

std::string kernel_messages_about(pid_t pid) {
  // The ways the kernel names a process: "velmorin[N]: segfault", "Killed process N (...)",
  // "oom-kill:...,pid=N,".
  const std::string id = std::to_string(pid);
  const std::string marks[] = {"[" + id + "]", "process " + id + " ", "pid=" + id + ","};
  std::string found;
  for (const KernelMessage& message : kernel_messages_holding(marks)) found += message.text;
  return found;
}

std::string machine_pressure() {
  std::string pressure;
  for (const char* resource : {"cpu", "io", "memory"}) {
    // "some avg10=1.00 avg60=0.50 avg300=0.10 total=123456", then the same for "full": the
    // running totals say little.
    std::vector<std::string> shares;
    for (const std::string& line :
         lines_of(read_whole_file(format_text("/proc/pressure/%s", resource)))) {
      shares.push_back(line.substr(0, line.find(" total=")));
    }
    if (shares.empty()) continue;
    append_text(pressure, "pressure on %s: %s", resource, shares.front().c_str());
    for (std::size_t i = 1; i < shares.size(); ++i) pressure += "; " + shares[i];
    pressure += "\n";
  }
  const std::string warning_marks[] = {"detected stalls", "soft lockup", "hard LOCKUP",
                                       "blocked for more than"};
  const auto since = std::chrono::steady_clock::now().time_since_epoch() - kStallWarningsWithin;
  std::vector<std::string> warnings;
  for (const KernelMessage& message : kernel_messages_holding(warning_marks)) {
    if (message.since_boot >= since) warnings.push_back(message.text);
  }
  const std::size_t shown = std::min(warnings.size(), kMaxStallWarnings);
  if (shown != 0) pressure += "the kernel's newest warnings of stalls:\n";
  for (std::size_t i = warnings.size() - shown; i < warnings.size(); ++i) pressure += warnings[i];
  return pressure;
}

std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t from = text.size();
  // A last line without its line end counts as a line too.
  if (from > 0 && text[from - 1] == '\n') --from;
  for (std::size_t found = 0; found < count && from > 0; ++found) {
    const std::size_t line_end = text.rfind('\n', from - 1);
    from = line_end == std::string::npos ? 0 : line_end;
    if (line_end == std::string::npos) break;
  }
  return text.substr(from == 0 ? 0 : from + 1);
}

}  // namespace velmorin::testing
