// The table of offered upgrades: one record per distinct image target, filled at start-up from
// the image headers, and the rules that pick the image a box is offered. Written only during
// start-up; afterwards only the control loop reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/any_value.h"

namespace velmorin {

inline constexpr uint32_t kTestKind = 0x105f09c6;
inline constexpr std::string_view kWildcardName = "00000000";
inline constexpr std::size_t kMaxTargetName = 10;
inline constexpr std::size_t kMaxDescriptor = 127;
// The answers that are no descriptor: nothing suits the box, and the test kind's answer.
inline constexpr std::string_view kNoUpgradeAnswer = "none";
inline constexpr std::string_view kTestAnswer = "testok";

// How an image stands to a box that asks for it:
//   offered      find_upgrade answers the box with it;
//   not_newer    it is for the box (kind, hardware and name, or a wildcard image of the box's
//                type), but brings nothing newer than what the box runs: a box answered "none"
//                for this reason is up to date;
//   not_for_box  it is for other boxes, or the box asks for the test kind.
enum class ImageFit { offered, not_newer, not_for_box };

// An image's software type and version as the table holds them under an upgrade policy: 0 keeps
// the image's own (newer versions only), 1 (-any, -force) registers version 0xffff (any), 2
// (-any2) registers type and version 0xffff.
struct RegisteredTypeAndVersion {
  uint32_t software_type = 0;
  uint32_t version = 0;
};
RegisteredTypeAndVersion registered_type_and_version(int upgrade_policy, uint16_t software_type,
                                                     uint16_t version);

struct UpgradeRecord {
  uint32_t kind = 0;
  uint32_t hardware = 0;
  uint32_t software_type = 0;
  uint32_t version = 0;
  std::string target_name;
  std::string descriptor;

  bool operator==(const UpgradeRecord&) const = default;
};

class UpgradeTable {
 public:
  // Updates the record for the same kind, hardware and name (and, for the wildcard name, the
  // same software type) in place, or appends a new one, and returns its place in records().
  // Ignores a descriptor longer than 127 or a name longer than 10 characters: nothing then.
  std::optional<std::size_t> register_image(uint32_t kind, std::string_view target_name,
                                            uint32_t hardware, uint32_t software_type,
                                            uint32_t version, std::string_view descriptor);

  // The descriptor of the first suitable record, "testok" for the test kind, or "none".
  // `type_and_version` holds the box's software type in its upper and its version in its lower
  // 16 bits.
  std::string find_upgrade(uint32_t kind, std::string_view name, uint32_t hardware,
                           uint32_t type_and_version) const;

  // The place in records() of the record find_upgrade answers with; nothing when it answers
  // "none" or "testok".
  std::optional<std::size_t> find_record(uint32_t kind, std::string_view name, uint32_t hardware,
                                         uint32_t type_and_version) const;

  // The closest fit of any record to the box: offered when find_upgrade offers one, else
  // not_newer when a record is for the box, else not_for_box.
  ImageFit fit_for_box(uint32_t kind, std::string_view name, uint32_t hardware,
                       uint32_t type_and_version) const;

  const std::vector<UpgradeRecord>& records() const { return records_; }

 private:
  std::vector<UpgradeRecord> records_;
};

// How one record stands to a box, as if it were the table's only record.
ImageFit image_fit(const UpgradeRecord& record, uint32_t kind, std::string_view name,
                   uint32_t hardware, uint32_t type_and_version);

// Why find_upgrade would not answer a box with this record even were it first in the table, in
// words ("hardware 0x301, the box's is 0x201"); empty when it would. The test kind is not asked.
std::string refusal_reason(const UpgradeRecord& record, uint32_t kind, std::string_view name,
                           uint32_t hardware, uint32_t type_and_version);

}  // namespace velmorin
