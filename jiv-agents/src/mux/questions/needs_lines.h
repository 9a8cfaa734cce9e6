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

/// What an agent-side need is, as the overlay draws it.
enum class NeedKind { OperatorQuestion, StaleClaims, MailQuestion, NeedsAnswer, NeedsFocus, ReviewWedged, BudgetStop, DoneUnseen };

/// One option of an answerable prompt.
struct PromptOption {
  std::string key, label;
};
/// A prompt the agent shows that a key answers.
struct Prompt {
  std::string text;
  std::vector<PromptOption> options;
};

/// One agent-side need.
struct NeedRow {
  std::string who, what;
  NeedKind kind = NeedKind::NeedsFocus;
  std::optional<Prompt> prompt;
};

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

/// A need of the fold as the overlay draws it; none for the kinds the overlay
/// leaves out (operator and mail questions are shown as questions) or skips.
std::optional<NeedRow> need_of(const FoldItem& f);

/// The projection: MINE (at most 10), then the questions of the needs slot and
/// the live needs of the fold (at most 10 together).
NeedsProjection needs_projection(const std::optional<std::vector<MineItem>>& mine,
                                 const std::vector<QuestionItem>& questions,
                                 const std::optional<std::vector<FoldItem>>& fold);

/// Where a section's rows stand.
enum class LoadState { Folding, Unavailable, Ready };

/// The overlay's lines, each padded to 54 columns (a wider one kept whole).
std::vector<std::string> needs_overlay_lines(const NeedsProjection& p, std::size_t selected, LoadState mine,
                                             LoadState events);

}  // namespace jiv::needs_view
