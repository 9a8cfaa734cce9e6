#pragma once
// The shipped layout table as the build compiled it from data/state_layout.tsv:
// checked by the table reader at build time, so no run parses it to place a file.

#include <cstddef>
#include <string_view>

#include "home/state_layout/state_layout.h"

namespace jiv::state_layout::compiled {

struct CompiledRow {
  std::string_view legacy_name, new_rel;
  Kind kind;
  Owner owner;
};

extern const CompiledRow kRows[];
extern const std::size_t kRowCount;

}  // namespace jiv::state_layout::compiled
