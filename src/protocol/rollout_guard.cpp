/*
 * Holds boxes back from an image until their wave opens, and halts the image when too many
 * downloads fail or go missing. A box is offered the image in admit, then followed by address
 * through download_begun and download_done. Its next admit compares versions to settle the
 * outcome, unless tick has counted it missing first. Outcomes add up per wave, and judge reads
 * those counts to open a wave or halt, queueing a decision for take_decisions. Box records name
 * their image by index into entries_, and at_address_ points into boxes_, so a change of plan
 * rebuilds these together. state_text writes the progress as text, and restore lays it over a
 * freshly loaded plan.
 */
#include "protocol/rollout_guard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <variant>

#include "common/bytes.h"
#include "common/text.h"

namespace velmorin {
namespace {

constexpr std::string_view kStateHeader = "velmorin plan-state 1";

// A box's ticket in [0, 100): where a share of the boxes that ask falls, decided by its identity
// alone (FNV-1a, then a final mix), so a box lands in the same wave whenever and wherever it asks.
double ticket_of(std::string_view identity) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : identity) {
    // The cast keeps bytes above 0x7f from being sign-extended where char is signed, which would
    // give the same name another ticket on another platform.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3u;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  // The top 53 bits fit a double exactly, so the quotient stays below 1 and the ticket below 100.
  // Shares that add up to 100 therefore leave no box over.
  return static_cast<double>(hash >> 11) / static_cast<double>(uint64_t{1} << 53) * 100.0;
}

bool wave_lists(const Wave& wave) { return !wave.names.empty() || !wave.ranges.empty(); }

bool reaches(const Amount& limit, int64_t count, int64_t of) {
  // A count of zero reaches no limit, not even a limit of 0 or a share of nothing, so an image
  // without outcomes neither halts nor opens a wave.
  if (count <= 0) return false;
  // Cross-multiplied to stay in whole numbers: at 5 percent, 1 of 20 reaches the limit (100 >=
  // 100) and 1 of 21 does not (100 < 105).
  return limit.percent ? count * 100 >= limit.value * of : count >= limit.value;
}

// A box's identity as one text: its name, or "@" and its address. A name that starts with "@"
// gets another in front, so that no name reads as an address.
std::string identity_text(const BoxIdentity& box) {
  if (!box.by_name()) return "@" + dotted_address(box.address);
  // A box named "@x" becomes "@@x", while an address has a single "@".
  return box.name.starts_with('@') ? "@" + box.name : box.name;
}

uint64_t address_key(std::size_t entry, uint32_t address) {
  // The entry index fills the high 32 bits and the address the low ones, so entry 2 with address 5
  // gives 0x200000005 and one address under two images gets two keys.
  return uint64_t{static_cast<uint32_t>(entry)} << 32 | address;
}

// Whole words of a state line, in order.
std::vector<std::string_view> words_of(std::string_view line) {
  // The words are views into `line`, which restore relies on to find where the name begins. Two
  // spaces in a row give an empty word, which number_of then rejects.
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

std::optional<int64_t> number_of(std::string_view word) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be a number: "12x", an empty word and a value too large for 64 bits all
  // give nothing.
  if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

RolloutGuard::RolloutGuard(RolloutPlan plan, std::vector<ServedImage> served, int64_t now)
    : served_(std::move(served)) {
  for (ImagePlan& image : plan.images) entries_.push_back(new_entry(std::move(image), now));
  // This comes after the entries are in place, because it records indexes into entries_. Code that
  // adds, removes or reorders entries must call it again.
  match_served();
}

RolloutGuard::Entry RolloutGuard::new_entry(ImagePlan plan, int64_t now) {
  Entry entry;
  entry.name = plan_image_name(plan.image);
  entry.opened_at = now;
  // One count more than the plan has waves: the last one takes the boxes that assign_wave puts in
  // no planned wave. The name and this size are read before the plan is moved from.
  entry.waves.resize(plan.waves.size() + 1);
  entry.plan = std::move(plan);
  return entry;
}

void RolloutGuard::match_served() {
  entry_of_served_.assign(served_.size(), std::nullopt);
  for (std::size_t i = 0; i < served_.size(); ++i) {
    const ServedImage& image = served_[i];
    const std::string_view path = image.path;
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
    // the file name.
    const std::string_view file = path.substr(path.find_last_of("/\\") + 1);
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const ImageMatch& match = entries_[e].plan.image;
      const bool by_name =
          !match.file_name.empty() && (match.file_name == path || match.file_name == file);
      // Header fields count only for a plan image without a file name; one with a file name is
      // matched by that alone.
      const bool by_header = match.file_name.empty() && match.hardware == image.hardware &&
                             match.software_type == image.software_type &&
                             match.version == image.version;
      if (by_name || by_header) {
        entry_of_served_[i] = e;
        // The first plan entry that matches wins. A served image that matches none keeps nullopt,
        // and admit then lets any box have it.
        break;
      }
    }
  }
}

void RolloutGuard::replace_plan(RolloutPlan plan, int64_t now) {
  std::vector<Entry> entries;
  // Maps an old entry index to its new one; SIZE_MAX marks an image that the new plan drops.
  std::vector<std::size_t> moved(entries_.size(), SIZE_MAX);
  for (ImagePlan& image : plan.images) {
    Entry entry = new_entry(std::move(image), now);
    const auto old = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.name == entry.name; });
    if (old != entries_.end()) {
      // A shorter plan caps the progress: with 5 waves open and only 3 in the new plan, 3 are
      // open.
      entry.waves_open =
          std::min<int64_t>(old->waves_open, static_cast<int64_t>(entry.waves.size()));
      entry.opened_at = old->opened_at;
      entry.halted = old->halted;
      entry.halted_at = old->halted_at;
      moved[static_cast<std::size_t>(old - entries_.begin())] = entries.size();
    }
    entries.push_back(std::move(entry));
  }
  // An image halted stays halted though the new plan no longer names it: only a `resume` of a
  // plan naming it lifts a halt.
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    if (moved[e] != SIZE_MAX || !entries_[e].halted) continue;
    // The old plan's resume time must not lift the halt when lift_halt_if_resumed runs at the end.
    entries_[e].plan.resume_before.reset();
    // Its boxes are counted again below, as every image's are.
    std::fill(entries_[e].waves.begin(), entries_[e].waves.end(), WaveCount{});
    moved[e] = entries.size();
    entries.push_back(std::move(entries_[e]));
  }
  entries_ = std::move(entries);
  // The boxes of images still planned keep their records, in waves the new plan has.
  std::map<std::string, Box> boxes;
  // The index points at records in the old map, which are about to be moved out, so it is built
  // anew by place below.
  at_address_.clear();
  for (auto& [old_key, old_box] : boxes_) {
    if (moved[old_box.entry] == SIZE_MAX) continue;
    Box box = std::move(old_box);
    box.entry = moved[box.entry];
    Entry& entry = entries_[box.entry];
    // A box keeps its wave number even if the new plan would sort it elsewhere; only a number past
    // the end is pulled back to the last wave.
    box.wave = std::min(box.wave, static_cast<int>(entry.waves.size()) - 1);
    WaveCount& wave = entry.waves[static_cast<std::size_t>(box.wave)];
    ++wave.members;
    if (box.took) ++wave.outcomes[static_cast<std::size_t>(box.outcome)];
    // The moved record still says it is placed at its address, and place would return early
    // without entering it in the cleared index.
    box.placed = false;
    // Keys begin with the entry index, so they are rewritten for the new one. The form must match
    // box_key, or admit would not find the box again.
    const std::string key = std::to_string(box.entry) + " " + box.identity;
    Box& kept = boxes.emplace(key, std::move(box)).first->second;
    place(kept, kept.address);
  }
  // Moving a map hands over its nodes, so the pointers that place has just stored stay valid.
  boxes_ = std::move(boxes);
  match_served();
  for (Entry& entry : entries_) lift_halt_if_resumed(entry);
  changed_ = true;
}

RolloutGuard::Entry* RolloutGuard::entry_of_served(std::size_t image) {
  if (image >= entry_of_served_.size() || !entry_of_served_[image]) return nullptr;
  // The pointer holds only until entries_ next grows or is replaced.
  return &entries_[*entry_of_served_[image]];
}

bool RolloutGuard::is_planned(std::size_t image) const {
  return image < entry_of_served_.size() && entry_of_served_[image].has_value();
}

bool RolloutGuard::is_halted(std::size_t image) const {
  return is_planned(image) && entries_[*entry_of_served_[image]].halted;
}

std::string RolloutGuard::box_key(std::size_t entry, const BoxIdentity& box) const {
  // Per image, since a box may take several.
  return std::to_string(entry) + " " + identity_text(box);
}

int RolloutGuard::assign_wave(const Entry& entry, const BoxIdentity& box, uint32_t address) {
  const std::vector<Wave>& waves = entry.plan.waves;
  for (std::size_t k = 0; k < waves.size(); ++k) {
    const Wave& wave = waves[k];
    // Listed boxes are settled first, so a name or address listed in a late wave beats a
    // percentage share of an earlier one.
    if (!wave_lists(wave)) continue;
    const bool named = box.by_name() && std::find(wave.names.begin(), wave.names.end(), box.name) !=
                                            wave.names.end();
    const bool in_range =
        std::any_of(wave.ranges.begin(), wave.ranges.end(),
                    [&](const AddressRange& range) { return range.contains(address); });
    if (named || in_range) return static_cast<int>(k);
  }
  const double ticket = ticket_of(identity_text(box));
  double share_start = 0;
  for (std::size_t k = 0; k < waves.size(); ++k) {
    const std::optional<Amount>& size = waves[k].size;
    if (!size || !size->percent) continue;
    // Shares lie end to end on the ticket scale: with waves of 10 and 30 percent, ticket 25 is
    // past 10 but below 40 and falls in the second.
    if (ticket < share_start + static_cast<double>(size->value)) return static_cast<int>(k);
    share_start += static_cast<double>(size->value);
  }
  for (std::size_t k = 0; k < waves.size(); ++k) {
    const std::optional<Amount>& size = waves[k].size;
    // Count waves fill in plan order, first come first served. The caller adds the new member
    // afterwards, so a size of 5 accepts a box while 0 to 4 are in.
    if (size && !size->percent && entry.waves[k].members < size->value) return static_cast<int>(k);
  }
  // This is the index of the extra count made in new_entry, one past the planned waves.
  return static_cast<int>(waves.size());
}

void RolloutGuard::set_outcome(Entry& entry, Box& box, BoxOutcome outcome) {
  WaveCount& wave = entry.waves[static_cast<std::size_t>(box.wave)];
  // The former outcome is withdrawn first, so a box adds one outcome to its wave however often it
  // downloads.
  if (box.took) --wave.outcomes[static_cast<std::size_t>(box.outcome)];
  box.outcome = outcome;
  box.took = true;
  ++wave.outcomes[static_cast<std::size_t>(outcome)];
  changed_ = true;
}

void RolloutGuard::place(Box& box, uint32_t address) {
  if (box.placed && box.address == address) return;
  // This must run before the address is overwritten, since the old address is the key under which
  // the pointer is filed.
  if (box.placed) std::erase(at_address_[address_key(box.entry, box.address)], &box);
  box.address = address;
  box.placed = true;
  at_address_[address_key(box.entry, address)].push_back(&box);
}

RolloutGuard::Box* RolloutGuard::box_at(std::size_t entry, uint32_t address, BoxPhase phase) {
  // The box of the image that has waited longest in `phase` at the address: several boxes
  // behind one address download in the order they were answered.
  const auto boxes = at_address_.find(address_key(entry, address));
  if (boxes == at_address_.end()) return nullptr;
  Box* found = nullptr;
  for (Box* box : boxes->second) {
    // With equal times the strict comparison keeps the box that was filed at the address first.
    if (box->phase == phase && (found == nullptr || box->since < found->since)) {
      found = box;
    }
  }
  return found;
}

bool RolloutGuard::admit(const BoxIdentity& identity, uint32_t address, uint16_t version,
                         std::optional<std::size_t> image, int64_t now) {
  // The outcome of the box's last download, for every image it took.
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    const auto found = boxes_.find(box_key(e, identity));
    if (found == boxes_.end() || found->second.phase != BoxPhase::downloaded) continue;
    Box& box = found->second;
    // Any change of version counts as upgraded, a lower one included. A box already counted
    // missing is still in the downloaded phase, so a late return replaces that outcome.
    set_outcome(entries_[e], box,
                version != box.version_before ? BoxOutcome::upgraded : BoxOutcome::failed);
    // Leaving the downloaded phase keeps the box's next request from settling the same download
    // twice.
    box.phase = BoxPhase::back;
    box.since = now;
    // Judged before the offer below is decided, so a failure this box has just reported can halt
    // the image for the box itself.
    judge(entries_[e], now);
  }
  if (!image) return true;
  Entry* entry = entry_of_served(*image);
  if (entry == nullptr) return true;
  const std::size_t e = static_cast<std::size_t>(entry - entries_.data());
  const std::string key = box_key(e, identity);
  auto found = boxes_.find(key);
  if (found == boxes_.end()) {
    Box box;
    box.entry = e;
    box.identity = identity_text(identity);
    // The wave is chosen once, at the first request; a later change of address does not move the
    // box.
    box.wave = assign_wave(*entry, identity, address);
    box.since = now;
    // The box is counted even if it is turned away below, so members also covers boxes waiting for
    // their wave.
    ++entry->waves[static_cast<std::size_t>(box.wave)].members;
    found = boxes_.emplace(key, std::move(box)).first;
    changed_ = true;
  }
  Box& box = found->second;
  // The address is brought up to date before any refusal, because downloads are matched to boxes
  // by address.
  place(box, address);
  // Waves count from 0, so with waves_open at 2, boxes in waves 0 and 1 pass. A refused box keeps
  // its phase and version as they were.
  if (entry->halted || box.wave >= entry->waves_open) return false;
  // Offered (again): its next download counts from here; the outcome of its last stays counted
  // until this one ends.
  box.version_before = version;
  box.since = now;
  box.phase = BoxPhase::offered;
  changed_ = true;
  return true;
}

void RolloutGuard::download_begun(std::size_t image, uint32_t address, int64_t now) {
  if (!is_planned(image)) return;
  // Only a box still in the offered phase moves on, so asking for the first block again does not
  // restart the time of a download already begun.
  if (Box* box = box_at(*entry_of_served_[image], address, BoxPhase::offered)) {
    box->phase = BoxPhase::downloading;
    box->since = now;
    changed_ = true;
  }
}

void RolloutGuard::download_done(std::size_t image, uint32_t address, int64_t now) {
  if (!is_planned(image)) return;
  const std::size_t e = *entry_of_served_[image];
  // A done without its begin seen (a box that resumed where it stopped) ends the download of a
  // box offered the image all the same.
  Box* box = box_at(e, address, BoxPhase::downloading);
  if (box == nullptr) box = box_at(e, address, BoxPhase::offered);
  if (box == nullptr) return;
  box->phase = BoxPhase::downloaded;
  // The wait for the box to come back, which tick measures, starts here.
  box->since = now;
  // The outcome none counts the download as ended but not yet judged, which enlarges the total
  // that percentage limits are measured against.
  set_outcome(entries_[e], *box, BoxOutcome::none);
  judge(entries_[e], now);
}

void RolloutGuard::tick(int64_t now) {
  for (auto& [key, box] : boxes_) {
    Entry& entry = entries_[box.entry];
    if (box.phase == BoxPhase::downloaded && box.outcome == BoxOutcome::none &&
        now - box.since >= entry.plan.missing_within_seconds) {
      // The phase stays downloaded, so that admit can still correct the outcome, and the outcome
      // test above keeps the box from being marked again at the next tick.
      set_outcome(entry, box, BoxOutcome::missing);
    }
  }
  // Judged after the whole pass, so that boxes gone missing together are weighed together. It also
  // lets a wave open through time alone, without a request.
  for (Entry& entry : entries_) judge(entry, now);
}

void RolloutGuard::judge(Entry& entry, int64_t now) {
  if (entry.halted) return;
  // The outcomes in the first `waves` waves, and the downloads that ended there.
  const auto total = [&entry](BoxOutcome outcome, int64_t waves) {
    int64_t sum = 0;
    for (int64_t k = 0; k < waves; ++k) {
      sum += entry.waves[static_cast<std::size_t>(k)].outcomes[static_cast<std::size_t>(outcome)];
    }
    return sum;
  };
  const auto ended = [&total](int64_t waves) {
    return total(BoxOutcome::none, waves) + total(BoxOutcome::upgraded, waves) +
           total(BoxOutcome::failed, waves) + total(BoxOutcome::missing, waves);
  };
  const auto all_waves = static_cast<int64_t>(entry.waves.size());
  const int64_t failed = total(BoxOutcome::failed, all_waves);
  const int64_t missing = total(BoxOutcome::missing, all_waves);
  const int64_t done = ended(all_waves);
  const ImagePlan& plan = entry.plan;
  // Halts are tested before waves open, so one call cannot do both. With a 10 percent limit, 1
  // failure in 5 ended downloads halts (100 >= 50) and 1 in 11 does not (100 < 110).
  if (plan.halt_failed && reaches(*plan.halt_failed, failed, done)) {
    halt(entry, PlanDecisionKind::halted_failed, failed, done, *plan.halt_failed, now);
    return;
  }
  if (plan.halt_missing && reaches(*plan.halt_missing, missing, done)) {
    halt(entry, PlanDecisionKind::halted_missing, missing, done, *plan.halt_missing, now);
    return;
  }
  // The next wave opens once enough of the open waves' boxes upgraded, and the last wave opened
  // long enough ago. A share is of every box placed in those waves, a count wave counting as
  // full: the first box back upgraded is not yet a wave that upgraded.
  while (entry.waves_open < all_waves && now - entry.opened_at >= plan.open_after_seconds) {
    const int64_t upgraded = total(BoxOutcome::upgraded, entry.waves_open);
    int64_t boxes = 0;
    for (int64_t k = 0; k < entry.waves_open; ++k) {
      const auto wave = static_cast<std::size_t>(k);
      const std::optional<Amount>& size =
          wave < plan.waves.size() ? plan.waves[wave].size : std::nullopt;
      const int64_t members = entry.waves[wave].members;
      // A count wave of 50 with 3 boxes so far counts as 50, so an 80 percent rule waits for 40
      // upgrades. Other waves count the boxes placed in them.
      boxes += size && !size->percent ? std::max(members, size->value) : members;
    }
    if (!reaches(plan.open_upgraded, upgraded, boxes)) return;
    PlanDecision decision;
    decision.kind = PlanDecisionKind::wave_opened;
    decision.image = entry.name;
    // Reported counting from 1: with one wave open, the one opening now is wave 2.
    decision.wave = entry.waves_open + 1;
    decision.waves = all_waves;
    decision.count = upgraded;
    decision.of = boxes;
    decision.seconds = now - entry.opened_at;
    decisions_.push_back(decision);
    ++entry.waves_open;
    // The waiting time starts anew, so a plan with a positive wait opens at most one wave per
    // call, while a wait of 0 lets the loop go on as long as enough boxes upgraded.
    entry.opened_at = now;
    changed_ = true;
  }
}

void RolloutGuard::halt(Entry& entry, PlanDecisionKind kind, int64_t count, int64_t of,
                        Amount limit, int64_t now) {
  // This stops new offers in admit. Downloads already offered or under way are still followed and
  // their outcomes counted.
  entry.halted = true;
  entry.halted_at = now;
  PlanDecision decision;
  decision.kind = kind;
  decision.image = entry.name;
  decision.count = count;
  decision.of = of;
  decision.limit = limit;
  if (kind == PlanDecisionKind::halted_missing)
    decision.seconds = entry.plan.missing_within_seconds;
  decisions_.push_back(decision);
  changed_ = true;
}

void RolloutGuard::lift_halt_if_resumed(Entry& entry) {
  // Only a halt older than the resume time is lifted: with 1000 in the plan, a halt at 900 goes
  // and one at 1000 stays. Loading the same plan again thus leaves later halts standing.
  if (!entry.halted || !entry.plan.resume_before || entry.halted_at >= *entry.plan.resume_before) {
    return;
  }
  entry.halted = false;
  PlanDecision decision;
  decision.kind = PlanDecisionKind::resumed;
  decision.image = entry.name;
  decision.before = *entry.plan.resume_before;
  decisions_.push_back(decision);
}

std::vector<PlanDecision> RolloutGuard::take_decisions() {
  std::vector<PlanDecision> taken;
  // The swap empties the queue, so a decision is handed out once.
  taken.swap(decisions_);
  return taken;
}

std::vector<PlanDecision> RolloutGuard::standing() const {
  std::vector<PlanDecision> standing;
  for (const Entry& entry : entries_) {
    PlanDecision decision;
    decision.kind = PlanDecisionKind::in_force;
    decision.image = entry.name;
    decision.halted = entry.halted;
    decision.wave = entry.waves_open;
    decision.waves = static_cast<int64_t>(entry.waves.size());
    standing.push_back(decision);
  }
  return standing;
}

bool RolloutGuard::take_changed() {
  const bool changed = changed_;
  // Reading clears the flag, so the caller that gets true is the only one told of those changes.
  changed_ = false;
  return changed;
}

// The state, one line each:
//   velmorin plan-state 1
//   image <waves open> <opened at> <halted 0|1> <halted at> <name, escaped>
//   box <image line, from 0> <wave> <phase> <outcome, -1 before a download ended> <version
//       before> <address> <since> <identity, escaped>
std::string RolloutGuard::state_text() const {
  std::string text = std::string(kStateHeader) + "\n";
  // Image lines come before box lines and in entry order, because a box line names its image by
  // that position and restore resolves it while reading.
  for (const Entry& entry : entries_) {
    append_text(text, "image %lld %lld %d %lld %s\n", static_cast<long long>(entry.waves_open),
                static_cast<long long>(entry.opened_at), entry.halted ? 1 : 0,
                static_cast<long long>(entry.halted_at), escaped_text(entry.name).c_str());
  }
  for (const auto& [key, box] : boxes_) {
    // Phase and outcome are written as their enum numbers, so reordering those enums would change
    // the meaning of saved states. Wave counts are not written; restore adds them up from the
    // boxes.
    append_text(text, "box %zu %d %d %d %d %u %lld %s\n", box.entry, box.wave,
                static_cast<int>(box.phase), box.took ? static_cast<int>(box.outcome) : -1,
                box.version_before, box.address, static_cast<long long>(box.since),
                escaped_text(box.identity).c_str());
  }
  return text;
}

void RolloutGuard::keep_halted(const std::string& name, int64_t halted_at) {
  if (std::any_of(entries_.begin(), entries_.end(),
                  [&](const Entry& entry) { return entry.name == name; })) {
    return;
  }
  // Named as a plan names it: the plan's own reader makes the name an image again.
  auto parsed = parse_rollout_plan("image " + name + "\n");
  auto* plan = std::get_if<RolloutPlan>(&parsed);
  if (plan == nullptr || plan->images.size() != 1) return;
  Entry entry;
  entry.name = name;
  entry.plan = std::move(plan->images.front());
  // A single wave is enough to hold the records of its boxes, which restore clamps into wave 0.
  entry.waves.resize(1);
  entry.halted = true;
  entry.halted_at = halted_at;
  entries_.push_back(std::move(entry));
  match_served();
}

void RolloutGuard::restore(std::string_view text) {
  // Text with another header is ignored whole, leaving the plan as it was loaded. The header line
  // itself then passes through the loop, matching neither kind of line.
  if (!text.starts_with(kStateHeader)) return;
  // The state's image lines in order, matched to this plan's images by name.
  std::vector<std::optional<std::size_t>> entry_of_line;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string_view> words = words_of(line);
    // At least six words, not exactly six, since spaces in the name split it further.
    if (words.size() >= 6 && words[0] == "image") {
      // The name is the rest of the line: a name by header fields holds spaces.
      words[5] = line.substr(static_cast<std::size_t>(words[5].data() - line.data()));
      const auto open = number_of(words[1]);
      const auto opened_at = number_of(words[2]);
      const auto halted = number_of(words[3]);
      const auto halted_at = number_of(words[4]);
      const auto name = unescaped_text(words[5]);
      std::optional<std::size_t> matched;
      // Done before the search below, so that the search also finds the entry just added and fills
      // in its times.
      if (name && halted && *halted != 0 && halted_at) keep_halted(*name, *halted_at);
      for (std::size_t e = 0;
           name && open && opened_at && halted && halted_at && e < entries_.size(); ++e) {
        Entry& entry = entries_[e];
        if (entry.name != *name) continue;
        // Kept between one wave and as many as this plan has: a saved 5 becomes 3 in a plan with 3
        // waves, and a saved 0 becomes 1.
        entry.waves_open = std::clamp<int64_t>(*open, 1, static_cast<int64_t>(entry.waves.size()));
        entry.opened_at = *opened_at;
        entry.halted = *halted != 0;
        entry.halted_at = *halted_at;
        matched = e;
      }
      // An unmatched image is recorded too, as nothing, so that the positions used by box lines
      // stay in step.
      entry_of_line.push_back(matched);
    } else if (words.size() == 9 && words[0] == "box") {
      std::array<std::optional<int64_t>, 7> numbers;
      for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = number_of(words[i + 1]);
      const auto identity = unescaped_text(words[8]);
      if (std::any_of(numbers.begin(), numbers.end(), [](auto n) { return !n.has_value(); }) ||
          !identity || identity->empty()) {
        continue;
      }
      const auto [line_number, wave, phase, outcome, version, address, since] =
          std::tuple(*numbers[0], *numbers[1], *numbers[2], *numbers[3], *numbers[4], *numbers[5],
                     *numbers[6]);
      // Checked before the casts below, which would otherwise turn an out-of-range number into an
      // invalid phase or outcome, or a shortened version or address.
      if (line_number < 0 || static_cast<std::size_t>(line_number) >= entry_of_line.size() ||
          !entry_of_line[static_cast<std::size_t>(line_number)] || phase < 0 ||
          phase >= static_cast<int64_t>(kBoxPhaseCount) || outcome < -1 ||
          outcome >= static_cast<int64_t>(kBoxOutcomeCount) || version < 0 || version > 0xffff ||
          address < 0 || address > 0xffffffff) {
        continue;
      }
      const std::size_t e = *entry_of_line[static_cast<std::size_t>(line_number)];
      Entry& entry = entries_[e];
      const std::string key = std::to_string(e) + " " + *identity;
      // The first line for a box wins; a repeated one is skipped before it can be counted twice.
      if (boxes_.count(key) != 0) continue;
      Box box;
      box.entry = e;
      box.wave = static_cast<int>(
          std::clamp<int64_t>(wave, 0, static_cast<int64_t>(entry.waves.size()) - 1));
      box.phase = static_cast<BoxPhase>(phase);
      box.version_before = static_cast<uint16_t>(version);
      box.since = since;
      box.identity = *identity;
      WaveCount& counts = entry.waves[static_cast<std::size_t>(box.wave)];
      ++counts.members;
      if (outcome >= 0) {
        box.outcome = static_cast<BoxOutcome>(outcome);
        box.took = true;
        ++counts.outcomes[static_cast<std::size_t>(box.outcome)];
      }
      // The record is placed only once it is in the map, because the address index keeps a pointer
      // to it.
      place(boxes_.emplace(key, std::move(box)).first->second, static_cast<uint32_t>(address));
    }
  }
  // Runs last, when the saved halt times are in place to compare with the plan's resume time.
  for (Entry& entry : entries_) lift_halt_if_resumed(entry);
}

}  // namespace velmorin
