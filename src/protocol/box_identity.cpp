#include "protocol/box_identity.h"

#include "protocol/protocol.h"
#include "table/upgrade_table.h"

namespace velmorin {

bool is_own_box_name(std::string_view name) { return !name.empty() && name != kWildcardName; }

BoxIdentity identify_box(std::string_view text, uint32_t sender_address) {
  std::string name = box_name_of(text);
  if (!is_own_box_name(name)) name.clear();
  return BoxIdentity{std::move(name), sender_address};
}

}  // namespace velmorin
