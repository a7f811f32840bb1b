/*
 * Puts a rollout guard between the server's answers and the boxes, and keeps the guard's state on
 * disk. Requests come in through filter and download progress through the per-image watchers; both
 * give the guard the current time under lock_ and then report the decisions it made. keep lets
 * time pass and calls save every second, while reload swaps the plan. Where both locks are needed,
 * saving_ is taken before lock_, so save must be called without lock_ held.
 */
#include "server/plan_keeper.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "common/calendar.h"
#include "protocol/box_identity.h"
#include "table/upgrade_table.h"

namespace velmorin {
namespace {

// The server's clock in calendar.h's seconds, as its time stamps write it; the time last known
// when the local time cannot be had.
int64_t clock_now() {
  // Zero until the first good reading, so a failure before that yields 0.
  static std::atomic<int64_t> last_known{0};
  std::tm now{};
  if (!platform::local_time(now)) return last_known.load();
  // tm counts years from 1900 and months from 0: December 2026 arrives as 126 and 11 and is passed
  // on as 2026 and 12.
  const auto day = date_seconds(int64_t{now.tm_year} + 1900, int64_t{now.tm_mon} + 1, now.tm_mday);
  if (!day) return last_known.load();
  const int64_t seconds = *day + now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
  last_known.store(seconds);
  return seconds;
}

// A whole file's bytes; nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file sets failbit on text, not badbit on file, so it comes back as an empty string
  // rather than as nothing.
  if (file.bad()) return std::nullopt;
  return text.str();
}

// The plan in `path`, or the line that says why it cannot be used.
std::variant<RolloutPlan, std::string> read_plan(const std::string& path) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return format_text("can't read plan %s\n", path.c_str());
  auto parsed = parse_rollout_plan(*text);
  if (const auto* error = std::get_if<PlanError>(&parsed)) {
    return format_text("can't use plan %s: line %d: %s\n", path.c_str(), error->line,
                       error->reason.c_str());
  }
  return std::get<RolloutPlan>(std::move(parsed));
}

// Keeps the order of the images, so that a position means the same image to the guard, in
// descriptors_ and in watchers_.
std::vector<ServedImage> served_images(std::span<const ImageDescriptor> images) {
  std::vector<ServedImage> served;
  for (const ImageDescriptor& image : images) {
    served.push_back({image.path, image.hardware, image.software_type, image.version});
  }
  return served;
}

}  // namespace

// Ties one image's number to the keeper, since the block_asked of DownloadWatcher carries no
// image.
class PlanKeeper::Watcher final : public DownloadWatcher {
 public:
  Watcher(PlanKeeper& keeper, std::size_t image) : keeper_(keeper), image_(image) {}
  void block_asked(uint32_t box_address, bool first, bool last) override {
    keeper_.block_asked(image_, box_address, first, last);
  }

 private:
  PlanKeeper& keeper_;
  std::size_t image_;
};

PlanKeeper::PlanKeeper(std::string plan_path, std::string state_path, RolloutGuard guard,
                       std::span<const ImageDescriptor> images, OutputRoutes& out)
    : plan_path_(std::move(plan_path)),
      state_path_(std::move(state_path)),
      out_(out),
      guard_(std::move(guard)) {
  for (std::size_t i = 0; i < images.size(); ++i) {
    descriptors_.push_back(images[i].descriptor);
    watchers_.push_back(std::make_unique<Watcher>(*this, i));
  }
}

// Defined here, where Watcher is a complete type, as destroying watchers_ requires.
PlanKeeper::~PlanKeeper() = default;

DownloadWatcher& PlanKeeper::watcher(std::size_t image) { return *watchers_.at(image); }

std::unique_ptr<PlanKeeper> PlanKeeper::start(const std::string& plan_path, std::string state_path,
                                              std::span<const ImageDescriptor> images,
                                              OutputRoutes& out, std::string& error) {
  auto plan = read_plan(plan_path);
  if (const auto* failure = std::get_if<std::string>(&plan)) {
    error = *failure;
    return nullptr;
  }
  RolloutGuard guard(std::get<RolloutPlan>(std::move(plan)), served_images(images), clock_now());
  if (const auto state = read_file(state_path)) guard.restore(*state);
  std::unique_ptr<PlanKeeper> keeper(
      new PlanKeeper(plan_path, std::move(state_path), std::move(guard), images, out));
  // No lock is needed yet: no other thread can know the keeper before start returns.
  keeper->report(keeper->guard_.take_decisions());
  keeper->report(keeper->guard_.standing());
  return keeper;
}

std::string PlanKeeper::filter(const BoxRequest& request, std::string answer) {
  if (request.kind == kTestKind) return answer;
  std::optional<std::size_t> image;
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    // The search runs to the end, so of two images with equal descriptors the last counts. An
    // answer equal to none leaves image empty, and the guard is still asked.
    if (descriptors_[i] == answer) image = i;
  }
  const std::lock_guard hold(lock_);
  const bool admitted =
      guard_.admit(identify_box(request.text, request.address), request.address,
                   static_cast<uint16_t>(request.type_and_version & 0xffffu), image, clock_now());
  report(guard_.take_decisions());
  return admitted ? answer : std::string(kNoUpgradeAnswer);
}

void PlanKeeper::block_asked(std::size_t image, uint32_t address, bool first, bool last) {
  const std::lock_guard hold(lock_);
  // Read after the lock is taken, so that time spent waiting for it cannot make the reading stale.
  const int64_t now = clock_now();
  // A block that is both first and last begins the download before ending it.
  if (first) guard_.download_begun(image, address, now);
  if (last) guard_.download_done(image, address, now);
  report(guard_.take_decisions());
}

void PlanKeeper::keep() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
      const std::lock_guard hold(lock_);
      guard_.tick(clock_now());
      report(guard_.take_decisions());
    }
    save();
  }
}

void PlanKeeper::reload() {
  // Read before locking, so that requests are not held up by the disk.
  auto plan = read_plan(plan_path_);
  if (const auto* failure = std::get_if<std::string>(&plan)) {
    // The line ends where the plan in force is named as staying.
    std::string line = *failure;
    // Both failure lines of read_plan end in a newline, which must go before more text is added:
    // "can't read plan a" then continues with "; the plan in force stays".
    line.pop_back();
    out_.console(line + "; the plan in force stays\n");
    return;
  }
  {
    const std::lock_guard hold(lock_);
    guard_.replace_plan(std::get<RolloutPlan>(std::move(plan)), clock_now());
    report(guard_.take_decisions());
    report(guard_.standing());
  }
  save();
}

void PlanKeeper::save() {
  const std::lock_guard one_writer(saving_);
  std::string text;
  {
    // Only the text is taken under lock_; the slower file work below holds saving_ alone.
    const std::lock_guard hold(lock_);
    if (!guard_.take_changed()) return;
    text = guard_.state_text();
  }
  const std::string partial = state_path_ + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered bytes may fail only when they are flushed.
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  std::error_code error;
  if (written) std::filesystem::rename(partial, state_path_, error);
  if (!written || error) {
    std::filesystem::remove(partial, error);
    // Tried again at the next second: the state stays changed.
    const std::lock_guard hold(lock_);
    guard_.mark_changed();
  }
}

// Called with the guard's lock held, so that a decision is in the log before any line of what
// it allowed, such as a download of a box of the wave it opened. Sending only queues the lines.
void PlanKeeper::report(const std::vector<PlanDecision>& decisions) {
  if (decisions.empty()) return;
  std::vector<Message> lines;
  for (const PlanDecision& decision : decisions) {
    const std::string line = plan_decision_line(time_stamp(), decision);
    lines.push_back({Route::log, line});
    // With a single stream the log line already appears there, and a console copy would print it
    // twice.
    if (out_.streams_are_separate()) lines.push_back({Route::console, line});
  }
  out_.send(lines);
}

}  // namespace velmorin
