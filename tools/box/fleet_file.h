// The fleet file: the boxes of a rehearsal, one group per line.
//
//     # count  then the fields, in any order
//     800 hardware=0x201 type=0x1000 version=2.2
//     150 hardware=0x201 type=0x1000 version=2.3 kind=0
//     50  hardware=0x301 type=0x1000 version=2.2 name=1234ABCD
//
// A line gives how many boxes the group has, then their hardware code, software type and version
// (required), kind (0, code, unless given) and either name (one name for every box of the
// group) or serial (a prefix each box's number in the group follows, as wide as the group's
// count: serial=SN with 150 boxes names them SN001 to SN150); none unless given. A name the
// server would cut (longer than kMaxBoxName) is refused. A # starts a comment; blank lines are
// passed over. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/front_end.h"

namespace velmorin::tools {

struct FleetGroup {
  std::size_t boxes = 0;
  BoxIdentity identity;
  uint32_t kind = 0;
  std::string name;       // or the prefix of the numbered names
  bool numbered = false;  // given by serial=

  bool operator==(const FleetGroup&) const = default;
};

// Whether the box name `text` begins with (its first word) is longer than the server keeps.
bool name_too_long(std::string_view text);

// The groups `text` describes, in file order. Nothing, with the reason in `error` beginning
// "line N: " (or saying the file names no box), when anything else is found, or when the groups
// hold more than `most_boxes` boxes. The reason quotes at most the start of an offending word,
// escaped.
std::optional<std::vector<FleetGroup>> parse_fleet(std::string_view text, std::size_t most_boxes,
                                                   std::string& error);

}  // namespace velmorin::tools
