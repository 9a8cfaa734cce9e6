#pragma once
// The card density's rows and line texts: every agent row becomes a card of
// three lines (head, detail, message) with a dotted rule between neighbouring
// cards, the detail line's cost and times, and which lines light up together.

#include <cstdint>
#include <functional>
#include <string>

#include "mux/records/records.h"
#include "mux/view/view.h"

namespace jiv::client::card_rows {

/// The rows with each agent expanded into its card; unchanged when `card_layout` is off.
Rows expand(Rows rows, bool card_layout, bool card_head);

/// A session cost: "~$12", "~$12.05", "~$999.99", "~$1.0k".
std::string cost_text(uint64_t cents);

/// The detail line: model label and cost on the left, up time and age ending at
/// column W - 2; `now` is epoch seconds.
std::string detail_line(const proto::AgentRow& a, size_t indent, size_t W, uint64_t now);

/// The dotted rule between two cards, W - 1 columns wide.
std::string rule_line(size_t W);

/// Whether the card line at `i` is highlighted: `lit(j)` says row j is the
/// selection or the hovered row, `focused_live` that row i's agent has the focused pane.
bool card_lit(const Rows& rows, size_t i, bool focused_live, const std::function<bool(size_t)>& lit);

}  // namespace jiv::client::card_rows
