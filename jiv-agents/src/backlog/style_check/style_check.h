#pragma once
// The prose style check that recorded evidence passes. The rules are not built
// into this jiv-agents yet: `check` finds nothing in any text, so creation votes
// are not style-gated until the rules land.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::backlog::style_check {

/// One broken rule: which, and the words that broke it.
struct Violation {
  std::string rule;
  std::string excerpt;
  bool operator==(const Violation&) const = default;
};

/// The violations of `text` in `scope` under an optional word cap; none in this build.
std::vector<Violation> check(std::string_view text, std::string_view scope, std::optional<std::int64_t> word_cap);

/// The report of `violations` for `scope`; empty for none.
std::string format_violations(const std::vector<Violation>& violations, std::string_view scope);

/// Whether the text carries a style-exception line; no text does in this build.
bool has_exception(std::string_view text);

}  // namespace jiv::backlog::style_check
