// The rollout plan at work: which boxes an image is offered to, learnt from what the server sees.
//
// Every request of a box for an image the plan names passes here with the answer the upgrade
// table gave. A box is placed in a wave once, when it first asks (a list of its names and
// addresses, else a share by a hash of its identity, else a count filled as boxes come), and
// keeps that wave across requests and restarts. It is answered as the table says while its wave
// is open and the image is not halted, and "none" otherwise. The data port's first and last
// block requests tell when its download begins and ends; its next request tells the outcome:
// another version than before (upgraded), the same (flash failed); no request within the plan's
// time is a box not back. The counts decide when the next wave opens and when the image halts,
// and each decision is kept for the log.
//
// Pure and single-threaded: times are given by the caller, in seconds on the server's clock
// (calendar.h). The server serialises the calls.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/box_identity.h"
#include "protocol/rollout_plan.h"

namespace velmorin {

// An image the server serves, as the plan names images.
struct ServedImage {
  std::string path;  // as given on the command line
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;
};

// Where a box stands with an image: held back, or given it and then downloading, downloaded,
// and back (it asked again after its download).
enum class BoxPhase : uint8_t { held, offered, downloading, downloaded, back };
inline constexpr std::size_t kBoxPhaseCount = 5;
// What its last download came to: not known yet, upgraded, flash failed, or not back in time.
enum class BoxOutcome : uint8_t { none, upgraded, failed, missing };
inline constexpr std::size_t kBoxOutcomeCount = 4;

class RolloutGuard {
 public:
  // The plan taken on at `now`: the first wave of each image opens then.
  RolloutGuard(RolloutPlan plan, std::vector<ServedImage> served, int64_t now);

  // Takes on a new plan (a reload): the boxes keep their waves and outcomes, each image named by
  // both keeps its open waves and its halt, unless the new plan's `resume` lifts it. An image
  // halted stays halted though the new plan no longer names it.
  void replace_plan(RolloutPlan plan, int64_t now);

  // A request of `box` from `address` reporting `version`, which the table answers with image
  // `image` (its place on the command line), or with no planned image (nothing). Learns the
  // outcome of the box's last download first. True when the box may be given the image.
  bool admit(const BoxIdentity& box, uint32_t address, uint16_t version,
             std::optional<std::size_t> image, int64_t now);
  // The first and last block of image `image` asked for from `address`.
  void download_begun(std::size_t image, uint32_t address, int64_t now);
  void download_done(std::size_t image, uint32_t address, int64_t now);
  // Time passing: boxes not back within the plan's time, waves whose time has come.
  void tick(int64_t now);

  // The decisions made since the last call, in order.
  std::vector<PlanDecision> take_decisions();
  // Where every planned image stands now, as "in force" decisions.
  std::vector<PlanDecision> standing() const;
  // Whether anything kept in the state changed since the last call.
  bool take_changed();
  void mark_changed() { changed_ = true; }

  // The state as text (at most 100 bytes a box), and back: what a restarted server resumes
  // from. Lines it cannot read, and images the plan no longer names, are passed over.
  std::string state_text() const;
  void restore(std::string_view text);

  // Whether image `image` (its place on the command line) is planned, and halted.
  bool is_planned(std::size_t image) const;
  bool is_halted(std::size_t image) const;

 private:
  struct Entry;
  struct Box;
  struct WaveCount;

  static Entry new_entry(ImagePlan plan, int64_t now);
  void match_served();
  Entry* entry_of_served(std::size_t image);
  int assign_wave(const Entry& entry, const BoxIdentity& box, uint32_t address);
  void set_outcome(Entry& entry, Box& box, BoxOutcome outcome);
  void judge(Entry& entry, int64_t now);
  void halt(Entry& entry, PlanDecisionKind kind, int64_t count, int64_t of, Amount limit,
            int64_t now);
  void lift_halt_if_resumed(Entry& entry);
  // An image the state says is halted, which the plan no longer names, stays halted.
  void keep_halted(const std::string& name, int64_t halted_at);
  Box* box_at(std::size_t entry, uint32_t address, BoxPhase phase);
  void place(Box& box, uint32_t address);
  std::string box_key(std::size_t entry, const BoxIdentity& box) const;

  struct WaveCount {
    int64_t members = 0;
    // The boxes whose download ended, by the outcome of their last.
    std::array<int64_t, kBoxOutcomeCount> outcomes{};
  };
  struct Entry {
    ImagePlan plan;
    std::string name;
    int64_t waves_open = 1;
    int64_t opened_at = 0;  // when the newest open wave opened
    bool halted = false;
    int64_t halted_at = 0;
    std::vector<WaveCount> waves;  // one per wave, the wave of boxes in no other last
  };
  struct Box {
    std::size_t entry = 0;
    int wave = 0;
    BoxPhase phase = BoxPhase::held;
    BoxOutcome outcome = BoxOutcome::none;
    bool took = false;    // a download of it ended: its outcome is in the counts
    bool placed = false;  // in at_address_
    uint16_t version_before = 0;
    uint32_t address = 0;
    int64_t since = 0;  // when it entered its phase
    std::string identity;
  };

  std::vector<ServedImage> served_;
  std::vector<Entry> entries_;
  std::vector<std::optional<std::size_t>> entry_of_served_;
  std::map<std::string, Box> boxes_;
  // The boxes of each image at each address they last asked from: (image << 32 | address).
  std::unordered_map<uint64_t, std::vector<Box*>> at_address_;
  std::vector<PlanDecision> decisions_;
  bool changed_ = false;
};

}  // namespace velmorin
