// A rollout rehearsed by velmorin-box against the real server, and its truth file set beside
// what velmorin-logstat makes of the server's log, box by box.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace velmorin::testing {

std::vector<std::string> split(const std::string& text, char separator);

// A server with code.zup (written into `dir` beforehand), logging requests and downloads to
// PORT.log in `dir`.
struct LoggingServer {
  explicit LoggingServer(const TempDir& dir)
      : port(free_port()),
        image((dir / "code.zup").string()),
        log(dir / (std::to_string(port) + ".log")),
        server(dir, {"-quiet", "-d1", "-p" + std::to_string(port), "code.zup"}) {}

  int port;
  std::string image;
  std::filesystem::path log;
  ServerUnderTest server;
};

// The arguments of velmorin-box rehearsing a rollout of `images` at the server on `server_port`
// to the fleet in fleet.txt, the boxes sending from `from` on, keyed in over two seconds, with
// flash failures and vanishing boxes; the truth goes to truth.csv. `options` follow them.
std::vector<std::string> rehearsal_arguments(int server_port,
                                             const std::vector<std::string>& images,
                                             const std::string& from,
                                             const std::vector<std::string>& options);

// Runs the rehearsal in `box_dir` (which holds fleet.txt) to its end.
Finished rehearse(int server_port, const std::vector<std::string>& images, const TempDir& box_dir,
                  const std::string& from, const std::vector<std::string>& options);

// The value of `key=` in the rehearsal report's last line, the one for scripts ("" without).
std::string rollout_value(const std::string& out, const std::string& key);

// One box of a rehearsal's truth file, and the server whose log should tell it (empty when
// that is not checked).
struct TruthBox {
  std::string address;
  std::string version_before;
  std::string version_after;
  std::string outcome;
  std::string name;
  std::string server;
};

// The rows of a truth file after its header; every box's server is `server`.
std::vector<TruthBox> read_truth(const std::string& csv, const std::string& server = "");

// A row of the reader's per-box report, column name to value (the CSV's header names, which
// the JSON's keys share).
using BoxRecord = std::map<std::string, std::string>;

// The rows of a CSV report with a header line.
std::vector<BoxRecord> csv_records(const std::string& csv);

// The states the reader given the rehearsal's images may give a box of this outcome (without
// them it calls every box answered "none" current).
std::set<std::string> expected_states(const std::string& outcome);

// Where the reader's rows and the truth disagree, one line for each box: its state, its
// versions (after only where the box came back), its server, a box missing or told twice, a
// row no box of the truth has. Boxes are matched by their own names where they have them,
// else by address.
std::vector<std::string> disagreements(const std::vector<TruthBox>& truth,
                                       const std::vector<BoxRecord>& read);

}  // namespace velmorin::testing
