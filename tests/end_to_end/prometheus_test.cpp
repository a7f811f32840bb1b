// The fleet's rollout as an operator's monitoring sees it: two servers on 127.0.0.1 rehearsing a
// rollout each, a velmorin-logstat follower per server writing its metrics into one textfile
// directory, Debian's node exporter serving that directory and Debian's Prometheus scraping it
// with the shipped rules loaded. What Prometheus computes must agree with the rehearsals' truth
// files: the fleet-wide count of boxes in each state, and the flash-failure alert firing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "protocol/protocol.h"
#include "support/http_client.h"
#include "support/images.h"
#include "support/process.h"
#include "support/rehearsal.h"

namespace velmorin::testing {
namespace {

constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* kPrometheus = "/usr/bin/prometheus";

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

bool is_executable(const char* path) { return ::access(path, X_OK) == 0; }

// Polls `condition` every half second for up to `limit`; its value then.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(500ms);
  }
  return true;
}

// The lines of `text` that begin with `prefix`, to show what matters of a long text.
std::string lines_beginning(const std::string& text, const std::string& prefix) {
  std::string shown;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) shown += line + "\n";
  }
  return shown;
}

// The end of a long text, to show a program's last words.
std::string last_part(const std::string& text) {
  constexpr std::size_t kShown = 2000;
  return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

// Starts a program that serves HTTP on 127.0.0.1, on a TCP port chosen free, and waits until it
// answers `ready_target` with 200. Another program may take the port between the choice and the
// start: the next of three ports is tried then. Nothing when none answers.
std::unique_ptr<ChildProcess> start_http_program(
    const std::string& program, const std::function<std::vector<std::string>(int)>& arguments,
    const TempDir& dir, const std::string& ready_target, int& port) {
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = free_tcp_port();
    auto child = std::make_unique<ChildProcess>(program, arguments(port), dir.path());
    const bool ready = within(30s, [&] {
      if (!child->is_running()) return true;
      const auto answer = http_get(port, ready_target);
      return answer && answer->status == 200;
    });
    if (ready && child->is_running()) return child;
    failures += program + " did not answer on 127.0.0.1:" + std::to_string(port) + " (" +
                child->how_it_ended() + "):\n" + last_part(child->standard_error()) + "\n";
  }
  ADD_FAILURE() << failures;
  return nullptr;
}

// The shipped rules with every `for:` made 0s, so that an alert fires at the first evaluation
// that finds its condition rather than minutes later.
std::string rules_without_waits() {
  std::istringstream shipped(packaging_text("prometheus/velmorin.rules.yml"));
  std::string rules;
  for (std::string line; std::getline(shipped, line);) {
    const std::size_t key = line.find_first_not_of(' ');
    if (key != std::string::npos && line.compare(key, 4, "for:") == 0) {
      line = line.substr(0, key) + "for: 0s";
    }
    rules += line + "\n";
  }
  return rules;
}

// Prometheus's configuration: the exporter on `exporter_port` scraped every second, and the rules
// in velmorin.rules.yml beside it evaluated every second.
std::string prometheus_config(int exporter_port) {
  return "global:\n"
         "  scrape_interval: 1s\n"
         "  evaluation_interval: 1s\n"
         "rule_files:\n"
         "  - velmorin.rules.yml\n"
         "scrape_configs:\n"
         "  - job_name: node\n"
         "    static_configs:\n"
         "      - targets: ['127.0.0.1:" +
         std::to_string(exporter_port) + "']\n";
}

// The data of a successful answer of Prometheus's HTTP API at `target`, or nothing.
std::optional<nlohmann::json> api_data(int port, const std::string& target) {
  const auto answer = http_get(port, target);
  if (!answer || answer->status != 200) return std::nullopt;
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded() || body.value("status", "") != "success") return std::nullopt;
  return body["data"];
}

// Each series of an instant query, its labels shown as {name="value",...}, with its value.
std::map<std::string, double> instant_query(int port, const std::string& promql) {
  std::map<std::string, double> series;
  const auto data = api_data(port, "/api/v1/query?query=" + percent_encoded(promql));
  if (!data || !data->contains("result")) return series;
  for (const auto& sample : (*data)["result"]) {
    std::string labels;
    for (const auto& [name, value] : sample["metric"].items()) {
      labels += (labels.empty() ? "" : ",") + name + "=\"" + value.get<std::string>() + "\"";
    }
    series["{" + labels + "}"] = std::stod(sample["value"][1].get<std::string>());
  }
  return series;
}

// Boxes per state, by the truth: for each set of states that the reader's view may give boxes
// of one outcome, how many there are. The follower reads the log live, without the images, so
// it may also call a download that never ended stalled, and a box the server answered "none"
// current. Sets that share a state are joined, and every state no outcome leads to is a set of
// its own with no box.
std::vector<std::pair<std::set<std::string>, int>> truth_counts(
    const std::vector<TruthBox>& truth) {
  std::vector<std::pair<std::set<std::string>, int>> counts;
  const auto add = [&](std::set<std::string> states, int boxes) {
    for (auto at = counts.begin(); at != counts.end();) {
      bool shares = false;
      for (const std::string& state : at->first) shares |= states.contains(state);
      if (!shares) {
        ++at;
        continue;
      }
      states.insert(at->first.begin(), at->first.end());
      boxes += at->second;
      at = counts.erase(at);
    }
    counts.emplace_back(states, boxes);
  };
  for (const TruthBox& box : truth) {
    std::set<std::string> states = expected_states(box.outcome);
    if (states.contains("downloading")) states.insert("stalled");
    if (states.contains("up_to_date") || states.contains("no_image")) states.insert("current");
    add(states, 1);
  }
  for (const char* state : {"current", "up_to_date", "no_image", "offered", "downloading",
                            "stalled", "downloaded", "upgraded", "flash_failed"}) {
    add({state}, 0);
  }
  return counts;
}

// Where the counts per state Prometheus shows disagree with the truth's: one line per set.
std::vector<std::string> count_disagreements(
    const std::vector<std::pair<std::set<std::string>, int>>& expected,
    const std::map<std::string, double>& shown) {
  std::vector<std::string> faults;
  for (const auto& [states, boxes] : expected) {
    double sum = 0;
    std::string names;
    for (const std::string& state : states) {
      const auto found = shown.find("{state=\"" + state + "\"}");
      if (found != shown.end()) sum += found->second;
      names += (names.empty() ? "" : "+") + state;
    }
    if (sum != boxes) {
      std::ostringstream fault;
      fault << names << ": " << sum << ", expected " << boxes;
      faults.push_back(fault.str());
    }
  }
  return faults;
}

// The values of label `name` on the series of `family` in an exporter's text.
std::set<std::string> label_values(const std::string& exposition, const std::string& family,
                                   const std::string& name) {
  std::set<std::string> values;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(family + "{", 0) != 0) continue;
    const std::string key = name + "=\"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t from = at + key.size();
    values.insert(line.substr(from, line.find('"', from) - from));
  }
  return values;
}

// The state of alert `name` in Prometheus ("firing", "pending"), or "" when it is neither.
std::string alert_state(int port, const std::string& name) {
  const auto data = api_data(port, "/api/v1/alerts");
  if (!data || !data->contains("alerts")) return "";
  for (const auto& alert : (*data)["alerts"]) {
    if (alert["labels"].value("alertname", "") == name) return alert.value("state", "");
  }
  return "";
}

// One server's site: its server logging to PORT.log, the follower writing its metrics into the
// shared textfile directory, and the rehearsal of its fleet.
struct Site {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<TempDir> box_dir = std::make_unique<TempDir>();
  std::unique_ptr<LoggingServer> logging;
  std::unique_ptr<ChildProcess> follower;
  std::unique_ptr<ChildProcess> rehearsal;
};

// Boxes the image upgrades (some fail to flash, some vanish), boxes already on it and boxes it
// is not for.
const std::string kFleet =
    "60 hardware=0x201 type=0x1000 version=2.2\n"
    "10 hardware=0x201 type=0x1000 version=2.3\n"
    "5 hardware=0x301 type=0x1000 version=2.2\n";

TEST(Prometheus, FleetCountsPerStateEqualTheTruthsAndTheFlashFailureAlertFires) {
  if (programs_are_windows()) {
    GTEST_SKIP() << "the followers are stopped by SIGINT, which a Windows program cannot be sent";
  }
  if (!is_executable(kNodeExporter) || !is_executable(kPrometheus)) {
    GTEST_SKIP() << "prometheus or prometheus-node-exporter is not installed (scripts/setup --all)";
  }
  TempDir textfiles;
  std::vector<Site> sites(2);
  for (Site& site : sites) {
    site.dir->write_file("code.zup", code_image(8 * kBlockBytes));
    site.logging = std::make_unique<LoggingServer>(*site.dir);
    ASSERT_TRUE(site.logging->server.ready()) << site.logging->server.diagnosis();
    const std::string port = std::to_string(site.logging->port);
    site.follower = std::make_unique<ChildProcess>(
        built_program("velmorin-logstat"),
        std::vector<std::string>{"--follow", "--metrics",
                                 (textfiles / ("velmorin-" + port + ".prom")).string(),
                                 port + ".log"},
        site.dir->path());
  }

  TempDir exporter_dir;
  int exporter_port = 0;
  const auto exporter = start_http_program(
      kNodeExporter,
      [&](int port) {
        return std::vector<std::string>{
            "--collector.disable-defaults", "--collector.textfile",
            "--collector.textfile.directory=" + textfiles.path().string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(port)};
      },
      exporter_dir, "/metrics", exporter_port);
  ASSERT_NE(exporter, nullptr);
  TempDir prometheus_dir;
  prometheus_dir.write_file("prometheus.yml", bytes_of(prometheus_config(exporter_port)));
  prometheus_dir.write_file("velmorin.rules.yml", bytes_of(rules_without_waits()));
  int prometheus_port = 0;
  const auto prometheus = start_http_program(
      kPrometheus,
      [&](int port) {
        return std::vector<std::string>{
            "--config.file=" + (prometheus_dir / "prometheus.yml").string(),
            "--storage.tsdb.path=" + (prometheus_dir / "data").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(port)};
      },
      prometheus_dir, "/-/ready", prometheus_port);
  ASSERT_NE(prometheus, nullptr);

  for (std::size_t i = 0; i < sites.size(); ++i) {
    Site& site = sites[i];
    site.box_dir->write_file("fleet.txt", bytes_of(kFleet));
    site.rehearsal = std::make_unique<ChildProcess>(
        built_program("velmorin-box"),
        rehearsal_arguments(site.logging->port, {site.logging->image},
                            "127.8." + std::to_string(i) + ".1",
                            {"--reboot", "3", "--seed", std::to_string(41 + i)}),
        site.box_dir->path());
  }
  std::vector<TruthBox> truth;
  int most_flash_failures = 0;
  // The share of the boxes offered the image (version 2.3) that run it, per server.
  std::map<std::string, double> shares;
  for (Site& site : sites) {
    ASSERT_EQ(site.rehearsal->wait_for_exit(120s), 0) << site.rehearsal->standard_output();
    const std::vector<TruthBox> boxes = read_truth(site.box_dir->read_file("truth.csv"));
    ASSERT_EQ(boxes.size(), 75u);
    int flash_failures = 0;
    int upgraded = 0;
    int offered = 0;
    for (const TruthBox& box : boxes) {
      flash_failures += box.outcome == "flash failed";
      upgraded += box.outcome == "upgraded";
      offered += box.outcome == "upgraded" || box.outcome == "flash failed" ||
                 box.outcome == "vanished" || box.outcome == "download failed";
    }
    most_flash_failures = std::max(most_flash_failures, flash_failures);
    shares["{server=\"" + std::to_string(site.logging->port) + "\",version=\"2.3\"}"] =
        static_cast<double>(upgraded) / offered;
    truth.insert(truth.end(), boxes.begin(), boxes.end());
  }
  // The alert wants at least three flash failures at one server, over 5% of its downloads.
  ASSERT_GE(most_flash_failures, 3) << "the fleet and seeds no longer make the alert's case";

  const auto expected = truth_counts(truth);
  std::map<std::string, double> shown;
  const bool agreed = within(60s, [&] {
    shown = instant_query(prometheus_port, "sum by (state) (velmorin_boxes)");
    return count_disagreements(expected, shown).empty();
  });
  EXPECT_TRUE(agreed) << ::testing::PrintToString(count_disagreements(expected, shown));

  // The recording rule answers "which share of each site runs 2.3" as the truths do.
  std::map<std::string, double> shown_shares;
  EXPECT_TRUE(within(30s,
                     [&] {
                       shown_shares = instant_query(
                           prometheus_port,
                           "sum by (server, version) (velmorin:boxes_upgraded:ratio)");
                       if (shown_shares.size() != shares.size()) return false;
                       for (const auto& [series, share] : shares) {
                         const auto found = shown_shares.find(series);
                         if (found == shown_shares.end() || std::abs(found->second - share) > 1e-9)
                           return false;
                       }
                       return true;
                     }))
      << "shown " << ::testing::PrintToString(shown_shares) << ", expected "
      << ::testing::PrintToString(shares);

  // Both servers' files in one scrape, each with series of its own.
  const auto scrape = http_get(exporter_port, "/metrics");
  ASSERT_TRUE(scrape.has_value());
  EXPECT_EQ(scrape->status, 200) << last_part(scrape->body);
  EXPECT_NE(scrape->body.find("\nnode_textfile_scrape_error 0\n"), std::string::npos)
      << lines_beginning(scrape->body, "node_textfile");
  EXPECT_EQ(label_values(scrape->body, "velmorin_boxes", "server"),
            (std::set<std::string>{std::to_string(sites[0].logging->port),
                                   std::to_string(sites[1].logging->port)}))
      << lines_beginning(scrape->body, "velmorin_boxes") << last_part(exporter->standard_error());

  std::string state;
  EXPECT_TRUE(within(30s,
                     [&] {
                       state = alert_state(prometheus_port, "VelmorinFlashFailures");
                       return state == "firing";
                     }))
      << "VelmorinFlashFailures: " << (state.empty() ? "inactive" : state);

  // Stopped as their services are; the exporter ends by the signal itself.
  for (ChildProcess* child : {prometheus.get(), exporter.get()}) {
    child->send_signal(SIGTERM);
    EXPECT_TRUE(child->wait_for_exit(30s).has_value()) << last_part(child->standard_error());
  }
  for (Site& site : sites) {
    site.follower->send_signal(SIGINT);
    EXPECT_EQ(site.follower->wait_for_exit(20s), 0) << site.follower->how_it_ended();
  }
}

}  // namespace
}  // namespace velmorin::testing
