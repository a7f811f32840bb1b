/*
 * Builds the command line for a rehearsal, runs it, and turns the two CSV texts it is judged by
 * into rows that can be compared. Both texts go through split, and the column positions rely on it
 * keeping empty fields. The rehearsal has to finish before its truth is read, since that run is
 * what writes truth.csv. disagreements then joins truth and report by a box key and collects the
 * faults as text instead of stopping at the first, so one call covers the whole fleet. An empty
 * result means the two agree.
 */
#include "support/rehearsal.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace velmorin::testing {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(text);
  for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
  // getline yields nothing after a final separator, so the empty last field is added by hand:
  // "a,b," gives "a", "b" and "". Empty text gives no fields at all.
  if (!text.empty() && text.back() == separator) fields.emplace_back();
  return fields;
}

std::vector<std::string> rehearsal_arguments(int server_port,
                                             const std::vector<std::string>& images,
                                             const std::string& from,
                                             const std::vector<std::string>& options) {
  std::vector<std::string> arguments{"127.0.0.1:" + std::to_string(server_port), "--fleet",
                                     "fleet.txt", "--rollout"};
  // The flag is repeated for every image, so two images become "--image A --image B".
  for (const std::string& image : images) arguments.insert(arguments.end(), {"--image", image});
  arguments.insert(arguments.end(), {"--from", from, "--ramp", "2", "--flash-failures", "10",
                                     "--vanish", "10", "--truth", "truth.csv"});
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

Finished rehearse(int server_port, const std::vector<std::string>& images, const TempDir& box_dir,
                  const std::string& from, const std::vector<std::string>& options) {
  return run_to_exit(built_program("velmorin-box"),
                     rehearsal_arguments(server_port, images, from, options), box_dir, 180s);
}

std::string rollout_value(const std::string& out, const std::string& key) {
  const std::size_t line = out.rfind("rollout ");
  if (line == std::string::npos) return "";
  // The leading space makes the key match as a whole word, so "failed" does not match inside
  // "flash_failed=". The space that ends "rollout " serves the first key.
  const std::size_t at = out.find(" " + key + "=", line);
  if (at == std::string::npos) return "";
  // The 2 covers the space before the key and the "=" after it. A value that ends the text makes
  // find_first_of return npos, and substr then takes all that is left.
  const std::size_t from = at + key.size() + 2;
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

std::vector<TruthBox> read_truth(const std::string& csv, const std::string& server) {
  std::vector<TruthBox> boxes;
  const std::vector<std::string> lines = split(csv, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A text ending in a line end leaves an empty last field after the split, which is no row.
    if (lines[i].empty()) continue;
    // address,hardware,type,version_before,version_after,kind,outcome,keyed_in,download_end,
    // came_back,name,image; the names here hold no comma, so nothing is quoted.
    const std::vector<std::string> row = split(lines[i], ',');
    // An empty image at the end of a row still counts as a field because split keeps it. A row of
    // another length fails the test but does not stop the reading, so the remaining boxes are
    // still compared.
    if (row.size() != 12) {
      ADD_FAILURE() << "a truth row of " << row.size() << " fields: " << lines[i];
      continue;
    }
    boxes.push_back({row[0], row[3], row[4], row[6], row[10], server});
  }
  return boxes;
}

std::vector<BoxRecord> csv_records(const std::string& csv) {
  std::vector<BoxRecord> records;
  const std::vector<std::string> lines = split(csv, '\n');
  if (lines.empty()) return records;
  const std::vector<std::string> header = split(lines[0], ',');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const std::vector<std::string> row = split(lines[i], ',');
    BoxRecord record;
    // A row shorter than the header leaves its last columns out of the record, and field later
    // reads those as empty. Cells beyond the header are dropped.
    for (std::size_t column = 0; column < header.size() && column < row.size(); ++column) {
      record[header[column]] = row[column];
    }
    records.push_back(record);
  }
  return records;
}

std::set<std::string> expected_states(const std::string& outcome) {
  // A box whose download failed was given a descriptor and began no download, or began one
  // that never ended; one not confirmed came back unanswered, its requests logged or all lost:
  // which, only the log tells. A box held back was answered "none" although the image would be
  // offered to it, which the reader given the image calls no image for it.
  static const std::map<std::string, std::set<std::string>> states{
      {"upgraded", {"upgraded"}},
      {"flash failed", {"flash_failed"}},
      {"vanished", {"downloaded"}},
      {"already current", {"up_to_date"}},
      {"nothing offered", {"no_image"}},
      {"held back", {"no_image"}},
      {"download failed", {"offered", "downloading"}}};
  const auto found = states.find(outcome);
  // An unknown outcome gives the empty set, which no state can satisfy, so disagreements reports
  // such a box whatever its row says.
  return found == states.end() ? std::set<std::string>{} : found->second;
}

namespace {

std::string field(const BoxRecord& record, const std::string& column) {
  const auto found = record.find(column);
  return found == record.end() ? "" : found->second;
}

// A box is its own name where it sends one, else its address.
std::string truth_key(const TruthBox& box) { return box.name.empty() ? box.address : box.name; }
// Has to choose the key by the same rule as truth_key, or the same box would be reported both as
// missing and as a row too many.
std::string read_key(const BoxRecord& record) {
  const std::string name = field(record, "name");
  return name.empty() ? field(record, "box") : name;
}

}  // namespace

std::vector<std::string> disagreements(const std::vector<TruthBox>& truth,
                                       const std::vector<BoxRecord>& read) {
  std::vector<std::string> faults;
  // The pointers lead into `read`, which outlives this map. A list is kept for each key so that a
  // box reported twice shows up instead of one row replacing the other.
  std::map<std::string, std::vector<const BoxRecord*>> rows;
  for (const BoxRecord& record : read) rows[read_key(record)].push_back(&record);
  std::set<std::string> told;
  for (const TruthBox& box : truth) {
    const std::string key = truth_key(box);
    const std::string who = key + " (" + box.outcome + ")";
    // The key is recorded before any check can skip the box, so a box with a fault here is not
    // reported again by the last loop as unknown to the truth.
    if (!told.insert(key).second) {
      faults.push_back(who + ": the truth names this box twice");
      continue;
    }
    const auto found = rows.find(key);
    if (found == rows.end()) {
      faults.push_back(who + ": no row");
      continue;
    }
    // With several rows there is no telling which one to compare, so only their number is
    // reported.
    if (found->second.size() != 1) {
      faults.push_back(who + ": " + std::to_string(found->second.size()) + " rows");
      continue;
    }
    const BoxRecord& row = *found->second.front();
    const auto differs = [&](const std::string& what, const std::string& shown,
                             const std::string& expected) {
      if (shown != expected) {
        faults.push_back(who + ": " + what + " " + shown + ", expected " + expected);
      }
    };
    const std::set<std::string> states = expected_states(box.outcome);
    if (!states.contains(field(row, "state"))) {
      std::string expected;
      // Joins the states in the set's sorted order: "download failed" reads "downloading or
      // offered".
      for (const std::string& state : states) expected += (expected.empty() ? "" : " or ") + state;
      faults.push_back(who + ": state " + field(row, "state") + ", expected " +
                       (expected.empty() ? "none (an outcome the reader cannot tell)" : expected));
    }
    differs("version before", field(row, "version_before"), box.version_before);
    if (box.outcome == "upgraded" || box.outcome == "flash failed") {
      differs("version after", field(row, "version_after"), box.version_after);
    }
    // A box without a name was matched by its address already, so the address needs checking only
    // where the name was the key.
    if (!box.name.empty()) differs("address", field(row, "box"), box.address);
    if (!box.server.empty()) differs("server", field(row, "server"), box.server);
  }
  // What remains are rows whose key no truth box had, reported once per key however many rows
  // share it.
  for (const auto& [key, records] : rows) {
    if (!told.contains(key)) faults.push_back(key + ": a row for no box of the truth");
  }
  return faults;
}

}  // namespace velmorin::testing
