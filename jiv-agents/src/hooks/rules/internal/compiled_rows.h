#pragma once
// The shipped rule table as the build compiled it from data/event_rules.toml:
// checked by the table reader at build time, so a stop never parses TOML.

#include <cstddef>
#include <string_view>

namespace jiv::event_rules::compiled {

struct CompiledRow {
  std::string_view id, event;
  const std::string_view* when;
  std::size_t when_count;
  std::string_view action, what, why, instead;
  bool default_on;
};

extern const CompiledRow kRows[];
extern const std::size_t kRowCount;

}  // namespace jiv::event_rules::compiled
