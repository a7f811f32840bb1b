// The rollout plan at the server (--plan=FILE): its guard behind one lock, shared by the control
// loop, which asks it about each request, the data stream threads, which tell it of downloads,
// and a thread of its own, which lets time pass every second and keeps the state file. The state
// is written beside its file and renamed over it, so a crash or kill -9 leaves the last whole
// state, at most a second old.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "image/image_descriptor.h"
#include "protocol/protocol.h"
#include "protocol/rollout_guard.h"
#include "server/output.h"

namespace velmorin {

class PlanKeeper final : public AnswerFilter {
 public:
  // Reads the plan at `plan_path`, then the state at `state_path` when there is one, and logs
  // where each planned image stands. Nothing, with the line to print in `error`, when the plan
  // cannot be read or parsed.
  static std::unique_ptr<PlanKeeper> start(const std::string& plan_path, std::string state_path,
                                           std::span<const ImageDescriptor> images,
                                           OutputRoutes& out, std::string& error);

  std::string filter(const BoxRequest& request, std::string answer) override;
  // What image `image` (its place on the command line) tells of its downloads.
  DownloadWatcher& watcher(std::size_t image);

  // Every second: time passing, decisions logged, the state written when it changed.
  [[noreturn]] void keep();
  // Reads the plan again: a plan that cannot be used is refused in one line and the plan in
  // force stays.
  void reload();
  // Writes the state now, as the process ends.
  void save();

  PlanKeeper(const PlanKeeper&) = delete;
  PlanKeeper& operator=(const PlanKeeper&) = delete;
  ~PlanKeeper();

 private:
  class Watcher;
  PlanKeeper(std::string plan_path, std::string state_path, RolloutGuard guard,
             std::span<const ImageDescriptor> images, OutputRoutes& out);
  void report(const std::vector<PlanDecision>& decisions);
  void block_asked(std::size_t image, uint32_t address, bool first, bool last);

  std::string plan_path_;
  std::string state_path_;
  std::vector<std::string> descriptors_;  // per image, to tell which image an answer names
  std::vector<std::unique_ptr<Watcher>> watchers_;
  OutputRoutes& out_;
  std::mutex lock_;  // over guard_
  RolloutGuard guard_;
  std::mutex saving_;  // one writer of the state file at a time
};

}  // namespace velmorin
