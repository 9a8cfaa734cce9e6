#pragma once
// The operator's lane file: a Markdown task list whose lines the operator
// stamps with the node they became (`-> ab12-c3d4`) or parks (`-> parked: why`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::org_board::queues {

struct LaneItem {
  std::string text;
  std::optional<std::string> node, parked;
  std::uint64_t line = 0;  ///< 1-based; every line of the file counts
  bool done = false;
  bool operator==(const LaneItem&) const = default;
};

/// The items of the lane text, in order: lines "- [ ] ..." (open) or
/// "- [x] ..." (done), each with its stamp taken off the text.
std::vector<LaneItem> parse_lane_text(std::string_view text);

/// The items of the lane file at `path`; none for a missing file, and
/// "cannot read operator lane {path}: {error}" for any other failure (text
/// that is not UTF-8 included).
Result<std::vector<LaneItem>, std::string> parse_lane(const std::filesystem::path& path);

/// The item as the board document shows it: text, node, parked, done, line.
json_text::Json lane_item_json(const LaneItem& item);

}  // namespace jiv::org_board::queues
