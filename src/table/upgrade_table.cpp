#include "table/upgrade_table.h"

#include <algorithm>

namespace velmorin {
namespace {

// Kinds 0 (code) and 1 are only offered when they bring something newer.
constexpr bool checks_versions(uint32_t kind) { return kind == 0 || kind == 1; }

}  // namespace

void UpgradeTable::register_image(uint32_t kind, std::string_view target_name, uint32_t hardware,
                                  uint32_t software_type, uint32_t version,
                                  std::string_view descriptor) {
  if (descriptor.size() > kMaxDescriptor || target_name.size() > kMaxTargetName) return;
  const bool wildcard = target_name == kWildcardName;
  const auto same_target = [&](const UpgradeRecord& r) {
    return r.kind == kind && r.hardware == hardware && r.target_name == target_name &&
           (!wildcard || r.software_type == software_type);
  };
  const auto found = std::find_if(records_.begin(), records_.end(), same_target);
  if (found != records_.end()) {
    found->software_type = software_type;
    found->version = version;
    found->descriptor = descriptor;
    return;
  }
  records_.push_back(UpgradeRecord{kind, hardware, software_type, version, std::string(target_name),
                                   std::string(descriptor)});
}

std::string UpgradeTable::find_upgrade(uint32_t kind, std::string_view name, uint32_t hardware,
                                       uint32_t type_and_version) const {
  if (kind == kTestKind) return "testok";
  const uint32_t box_type = type_and_version >> 16;
  const uint32_t box_version = type_and_version & 0xffffu;

  for (const UpgradeRecord& r : records_) {
    if (r.kind != kind || r.hardware != hardware || r.target_name != name) continue;
    if (!checks_versions(kind) || (r.version > box_version && r.software_type >= box_type) ||
        (r.version == box_version && r.software_type > box_type)) {
      return r.descriptor;
    }
  }
  for (const UpgradeRecord& r : records_) {
    if (r.kind != kind || r.hardware != hardware || r.target_name != kWildcardName) continue;
    if (r.software_type != box_type && r.software_type != kAnyValue) continue;
    if (!checks_versions(kind) || r.version > box_version) return r.descriptor;
  }
  return "none";
}

}  // namespace velmorin
