#include "support/process_report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

// The kernel keeps a few thousand records; more than this is a log that never ends.
constexpr int kMaxKernelRecords = 1'000'000;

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
    append_text(states, "thread %s: state %c, waiting in %s\n", task.path().filename().c_str(),
                stat[name_end + 2], wait.empty() || wait == "0" ? "-" : wait.c_str());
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
  const int log = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (log < 0) return "";
  // The ways the kernel names a process: "velmorin[N]: segfault", "Killed process N (...)",
  // "oom-kill:...,pid=N,".
  const std::string id = std::to_string(pid);
  const std::string marks[] = {"[" + id + "]", "process " + id + " ", "pid=" + id + ","};
  std::string found;
  std::array<char, 8192> record;
  for (int i = 0; i < kMaxKernelRecords; ++i) {
    const ssize_t length = ::read(log, record.data(), record.size());
    if (length < 0 && errno == EPIPE) continue;  // a record overwritten while reading
    if (length <= 0) break;
    // A record is "priority,sequence,microseconds,flags;text\n".
    const std::string text(record.data(), static_cast<std::size_t>(length));
    const std::string message = text.substr(text.find(';') + 1);
    for (const std::string& mark : marks) {
      if (message.find(mark) != std::string::npos) {
        found += message;
        break;
      }
    }
  }
  ::close(log);
  return found;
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
