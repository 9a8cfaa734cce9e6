#pragma once
// The needs overlay ("needs me"): the operator's own items (MINE) and what the
// agents need of them (THEY NEED YOU) as one framed list of text lines.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mux/questions/records.h"

namespace jiv::needs_view {

using needs_overlay::FoldItem;
using needs_overlay::MineItem;
using needs_overlay::QuestionItem;

/// One agent-side need: an entry of the view's needs queue.
using client::NeedRow;

/// One selectable row.
using NeedsOverlayRow = std::variant<MineItem, QuestionItem, NeedRow>;

/// What the overlay shows: MINE rows, then THEY NEED YOU rows.
struct NeedsProjection {
  std::vector<NeedsOverlayRow> rows;
  std::size_t mine_shown = 0, mine_total = 0, theirs_shown = 0, theirs_total = 0;
};

/// How many rows of each section are listed at most.
inline constexpr std::size_t kSectionRows = 10;
/// Every overlay line is padded to this many columns.
inline constexpr std::size_t kLineColumns = 54;

/// The operator's items as MINE lists them: not done first, the listing's order kept within each.
std::vector<MineItem> mine_order(std::vector<MineItem> items);

/// The projection: MINE (at most 10), then the questions of the questions fold
/// and the queue's needs other than operator and mail questions, which are
/// listed as questions (at most 10 together).
NeedsProjection needs_projection(const std::optional<std::vector<MineItem>>& mine,
                                 const std::vector<QuestionItem>& questions, const std::vector<NeedRow>& queue);

/// Where a section's rows stand.
enum class LoadState { Folding, Unavailable, Ready };

/// The overlay's lines, each padded to 54 columns (a wider one kept whole).
std::vector<std::string> needs_overlay_lines(const NeedsProjection& p, std::size_t selected, LoadState mine,
                                             LoadState events);

}  // namespace jiv::needs_view
