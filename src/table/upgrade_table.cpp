/*
 * Keeps the offered images as a list of records and decides which of them suits a box. Small
 * predicates state when a record is offered by the box's own name or by the wildcard name; the
 * lookup, the fit and the refusal text all rest on them, so a changed rule has to hold in each. A
 * query is first packed into a BoxQuery and then tested against the records. Records are not
 * removed or reordered, so a place returned at registration stays valid.
 */
#include "table/upgrade_table.h"

#include <algorithm>

#include "common/text.h"

namespace velmorin {
namespace {

// Kinds 0 (code) and 1 are only offered when they bring something newer.
constexpr bool checks_versions(uint32_t kind) { return kind == 0 || kind == 1; }

// What a box asks for and reports about itself.
struct BoxQuery {
  uint32_t kind;
  // A view of the caller's text, not a copy: a query must not outlive the call it was built for.
  std::string_view name;
  uint32_t hardware;
  uint32_t software_type;
  uint32_t version;
};

BoxQuery box_query(uint32_t kind, std::string_view name, uint32_t hardware,
                   uint32_t type_and_version) {
  // A word of 0x10000202 splits into type 0x1000 and version 0x0202.
  return {kind, name, hardware, type_and_version >> 16, type_and_version & 0xffffu};
}

// A record for the box's own name: newer, or the same version with a higher type.
bool newer_for_name(const UpgradeRecord& r, const BoxQuery& box) {
  // For a box of type 0x1000 and version 0x0202, a record with 0x1000 and 0x0203 passes, and so
  // does 0x1001 with 0x0202; 0x0fff with 0x0203 fails, since a newer version does not make up for
  // a lower type.
  return !checks_versions(box.kind) ||
         (r.version > box.version && r.software_type >= box.software_type) ||
         (r.version == box.version && r.software_type > box.software_type);
}

bool offered_by_name(const UpgradeRecord& r, const BoxQuery& box) {
  return r.kind == box.kind && r.hardware == box.hardware && r.target_name == box.name &&
         newer_for_name(r, box);
}

bool same_type(const UpgradeRecord& r, const BoxQuery& box) {
  return r.software_type == box.software_type || r.software_type == kAnyValue;
}

bool newer_version(const UpgradeRecord& r, const BoxQuery& box) {
  return !checks_versions(box.kind) || r.version > box.version;
}

bool offered_to_every_box(const UpgradeRecord& r, const BoxQuery& box) {
  return r.kind == box.kind && r.hardware == box.hardware && r.target_name == kWildcardName &&
         same_type(r, box) && newer_version(r, box);
}

// The record is for the box whatever versions either holds.
bool for_box(const UpgradeRecord& r, const BoxQuery& box) {
  // A name match ignores the type, so a named record of a lower type ends as not_newer, while a
  // wildcard record of another type ends as not_for_box.
  return r.kind == box.kind && r.hardware == box.hardware &&
         (r.target_name == box.name || (r.target_name == kWildcardName && same_type(r, box)));
}

ImageFit fit_of(const UpgradeRecord& r, const BoxQuery& box) {
  // The test kind skips the version check, so without this line a record registered under it could
  // count as offered although find_upgrade answers with no record.
  if (box.kind == kTestKind) return ImageFit::not_for_box;
  if (offered_by_name(r, box) || offered_to_every_box(r, box)) return ImageFit::offered;
  return for_box(r, box) ? ImageFit::not_newer : ImageFit::not_for_box;
}

// A version as the table holds it: a version word, or any.
std::string registered_version_text(uint32_t version) {
  if (version == kAnyValue) return "any";
  return version_text(static_cast<uint16_t>(version));
}

}  // namespace

RegisteredTypeAndVersion registered_type_and_version(int upgrade_policy, uint16_t software_type,
                                                     uint16_t version) {
  // Version 0xffff is above any lower box version in the plain comparisons, so it needs no special
  // case there; the type does, in same_type, which tests for equality.
  return {upgrade_policy == 2 ? kAnyValue : software_type,
          upgrade_policy >= 1 ? kAnyValue : version};
}

std::optional<std::size_t> UpgradeTable::register_image(uint32_t kind, std::string_view target_name,
                                                        uint32_t hardware, uint32_t software_type,
                                                        uint32_t version,
                                                        std::string_view descriptor) {
  if (descriptor.size() > kMaxDescriptor || target_name.size() > kMaxTargetName) {
    return std::nullopt;
  }
  const bool wildcard = target_name == kWildcardName;
  // Wildcard images for types 0x1000 and 0x2000 keep separate records, but a second image for the
  // name SN2 replaces the first even when its type differs.
  const auto same_target = [&](const UpgradeRecord& r) {
    return r.kind == kind && r.hardware == hardware && r.target_name == target_name &&
           (!wildcard || r.software_type == software_type);
  };
  const auto found = std::find_if(records_.begin(), records_.end(), same_target);
  if (found != records_.end()) {
    // The last registration wins, even with a lower version. The record keeps its place, which
    // matters because lookups take the first match.
    found->software_type = software_type;
    found->version = version;
    found->descriptor = descriptor;
    return static_cast<std::size_t>(found - records_.begin());
  }
  records_.push_back(UpgradeRecord{kind, hardware, software_type, version, std::string(target_name),
                                   std::string(descriptor)});
  return records_.size() - 1;
}

std::string UpgradeTable::find_upgrade(uint32_t kind, std::string_view name, uint32_t hardware,
                                       uint32_t type_and_version) const {
  if (kind == kTestKind) return std::string(kTestAnswer);
  const std::optional<std::size_t> found = find_record(kind, name, hardware, type_and_version);
  return found ? records_[*found].descriptor : std::string(kNoUpgradeAnswer);
}

std::optional<std::size_t> UpgradeTable::find_record(uint32_t kind, std::string_view name,
                                                     uint32_t hardware,
                                                     uint32_t type_and_version) const {
  if (kind == kTestKind) return std::nullopt;
  const BoxQuery box = box_query(kind, name, hardware, type_and_version);
  // The whole table is searched by name before the wildcard gets a turn, so a named record wins
  // even when it stands behind a wildcard one or has the lower version.
  for (const auto offered : {offered_by_name, offered_to_every_box}) {
    const auto record = std::find_if(records_.begin(), records_.end(),
                                     [&](const UpgradeRecord& r) { return offered(r, box); });
    if (record != records_.end()) return static_cast<std::size_t>(record - records_.begin());
  }
  return std::nullopt;
}

ImageFit UpgradeTable::fit_for_box(uint32_t kind, std::string_view name, uint32_t hardware,
                                   uint32_t type_and_version) const {
  const BoxQuery box = box_query(kind, name, hardware, type_and_version);
  ImageFit closest = ImageFit::not_for_box;
  // std::min relies on the order of the ImageFit enumerators, closest first. An empty table leaves
  // not_for_box.
  for (const UpgradeRecord& r : records_) closest = std::min(closest, fit_of(r, box));
  return closest;
}

ImageFit image_fit(const UpgradeRecord& record, uint32_t kind, std::string_view name,
                   uint32_t hardware, uint32_t type_and_version) {
  return fit_of(record, box_query(kind, name, hardware, type_and_version));
}

std::string refusal_reason(const UpgradeRecord& r, uint32_t kind, std::string_view name,
                           uint32_t hardware, uint32_t type_and_version) {
  const BoxQuery box = box_query(kind, name, hardware, type_and_version);
  if (offered_by_name(r, box) || offered_to_every_box(r, box)) return "";
  if (r.kind != box.kind) return format_text("kind %u, the box asks for kind %u", r.kind, box.kind);
  if (r.hardware != box.hardware) {
    return format_text("hardware 0x%x, the box's is 0x%x", r.hardware, box.hardware);
  }
  // Kind, hardware and name agree by now, so only newer_for_name can have failed; the text gives
  // the types too because that rule weighs them.
  if (r.target_name == box.name) {
    return format_text("type 0x%04x version %s is not newer than the box's type 0x%04x version %s",
                       r.software_type, registered_version_text(r.version).c_str(),
                       box.software_type, registered_version_text(box.version).c_str());
  }
  if (r.target_name != kWildcardName) {
    return "for the box named " + escaped_text(r.target_name) + " only";
  }
  if (!same_type(r, box)) {
    return format_text("software type 0x%04x, the box's is 0x%04x", r.software_type,
                       box.software_type);
  }
  // What is left is a wildcard record of a fitting type, so the version alone held it back.
  return format_text("version %s is not newer than the box's %s",
                     registered_version_text(r.version).c_str(),
                     registered_version_text(box.version).c_str());
}

}  // namespace velmorin
