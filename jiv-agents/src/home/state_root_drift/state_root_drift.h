#pragma once
// The state root's top level measured against its inventory document: the
// document's table rows name, in backticks in their first cell, what may stand
// there; every other entry is drift. Reading only: nothing is changed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::state_root_drift {

struct DriftReport {
  std::vector<std::string> entries;  ///< undocumented top-level names, byte order
  std::filesystem::path doc;         ///< the inventory document that was read
  uint64_t undocumented = 0;         ///< entries.size()
};

/// The report for `state_root`, or the error text when the document or the root cannot be read.
Result<DriftReport, std::string> drift_report(const std::filesystem::path& state_root);

/// JIV_STATE_ROOT_INVENTORY_DOC when it names a regular file (links followed),
/// else plugin-stage/jiv/docs/state-root-inventory.md under the root when that is one.
std::optional<std::filesystem::path> doc_path(const std::filesystem::path& state_root);

/// The top-level name patterns the document's table rows give, each once, in first-found order.
std::vector<std::string> top_level_patterns(std::string_view doc);

/// The pieces between backtick pairs; a final unpaired backtick opens a span to the end.
std::vector<std::string> backtick_spans(std::string_view text);

/// Each complete `<...>` replaced by `*`; an unclosed `<` stays as written.
std::string placeholder_star(std::string_view text);

/// Whole-name match where `*` stands for any run, the empty run included.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace jiv::state_root_drift
