// Who a box is, from one control request: the name it gives itself, or else the address it asks
// from. Boxes that send no name of their own (none at all, or the wildcard name that many boxes
// may report) cannot be told apart behind one address, so the address stands for them. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmorin {

struct BoxIdentity {
  // The box's own name, cut from its request's text as the server cuts it (box_name_of); empty
  // when it sends none of its own.
  std::string name;
  // The address the request came from; the identity only where the name is empty.
  uint32_t address = 0;

  bool by_name() const { return !name.empty(); }
  // Two requests come from the same box when their names match, or, without names, their
  // addresses.
  bool operator==(const BoxIdentity& other) const {
    return by_name() ? name == other.name : !other.by_name() && address == other.address;
  }
};

// Whether `name` (as box_name_of cuts it) tells a box apart from all others: not empty and not
// the wildcard name.
bool is_own_box_name(std::string_view name);

// The name of a request with `text` (its whole text, as received) when it is the box's own;
// empty otherwise. A view into `text`.
std::string_view own_box_name(std::string_view text);

// Who sent a request with `text` (its whole text, as received) from `sender_address`.
BoxIdentity identify_box(std::string_view text, uint32_t sender_address);

}  // namespace velmorin
