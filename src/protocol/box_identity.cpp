/*
 * Reduces a request's text to the name the box calls its own, leaving it empty for a missing or
 * wildcard name so that identities then compare by address.
 */
#include "protocol/box_identity.h"

#include "protocol/protocol.h"
#include "table/upgrade_table.h"

namespace velmorin {

bool is_own_box_name(std::string_view name) { return !name.empty() && name != kWildcardName; }

std::string_view own_box_name(std::string_view text) {
  const std::string_view name = box_name_in(text);
  return is_own_box_name(name) ? name : std::string_view{};
}

BoxIdentity identify_box(std::string_view text, uint32_t sender_address) {
  return BoxIdentity{std::string(own_box_name(text)), sender_address};
}

}  // namespace velmorin
