#pragma once
// What a press on the chrome means: everything on screen that is not a pane's
// content (the tab bar, the sideline's top row and rows, the table header, the
// agent cards, the bell). The answer is a plain value; the mouse layer carries it
// out, so a hit test never changes the view. The sideline's painted geometry that
// the hit tests share with the painter (where its tabs, rows, footer and table
// columns are) is measured here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mux/settings/view_store.h"
#include "mux/wire/messages.h"

namespace jiv::client {

class View;

namespace hit {
/// Commands to send, in order.
struct Commands {
  std::vector<proto::Command> commands;
  bool operator==(const Commands&) const = default;
};
/// A sideline top-row tab: 0 agents, 1 messages, 2 backlog, 3 org.
struct TopTab {
  uint8_t tab = 0;
  bool operator==(const TopTab&) const = default;
};
/// A press on the bell: its button toggles the bell panel.
struct BellHit {
  enum class Target : uint8_t { Button } target = Target::Button;
  bool operator==(const BellHit&) const = default;
};
/// A text to show as the notice.
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
/// Opens the new-workspace name prompt.
struct NewWorkspace {
  bool operator==(const NewWorkspace&) const = default;
};
/// Moves a section to its next view.
struct CycleSection {
  view_store::SectionKey key;
  bool operator==(const CycleSection&) const = default;
};
/// Sorts the agents by table column k (0 to 4).
struct SortColumn {
  uint8_t column = 0;
  bool operator==(const SortColumn&) const = default;
};
/// Shows or folds a section's idle rows.
struct ToggleIdle {
  view_store::SectionKey key;
  bool operator==(const ToggleIdle&) const = default;
};
/// Cycles the sideline density.
struct CycleDensity {
  bool operator==(const CycleDensity&) const = default;
};
/// Opens the sideline menu anchored at a screen position.
struct SidelineMenu {
  uint16_t row = 0, col = 0;
  bool operator==(const SidelineMenu&) const = default;
};
/// Opens a feed item's detail.
struct FeedItem {
  std::string id, text;
  bool operator==(const FeedItem&) const = default;
};
/// Opens a question's detail.
struct QuestionDetail {
  std::string id;
  bool operator==(const QuestionDetail&) const = default;
};
/// Opens a backlog node's link (from an agent card).
struct NodeLink {
  std::string node;
  bool operator==(const NodeLink&) const = default;
};
/// Opens a pull request's link (from an agent card).
struct PullRequest {
  std::string link;
  bool operator==(const PullRequest&) const = default;
};
}  // namespace hit

/// One chrome press's meaning; the alternatives keep this order.
using ChromeHit = std::variant<hit::Commands, hit::TopTab, hit::BellHit, hit::Notice, hit::NewWorkspace,
                               hit::CycleSection, hit::SortColumn, hit::ToggleIdle, hit::CycleDensity,
                               hit::SidelineMenu, hit::FeedItem, hit::QuestionDetail, hit::NodeLink,
                               hit::PullRequest>;

/// What a press at screen (row, col) hits on the chrome, or none.
std::optional<ChromeHit> chrome_hit(const View& v, uint16_t row, uint16_t col);
/// The node id of the card label at sideline row `index`, column `col`, or none.
std::optional<std::string> card_node_hit(const View& v, size_t index, uint16_t col);
/// The pull-request link of the card label at sideline row `index`, column `col`, or none.
std::optional<std::string> card_pr_hit(const View& v, size_t index, uint16_t col);
/// The sort column of the table header at sideline row `index`, column `col`, or none.
std::optional<ChromeHit> table_header_hit(const View& v, size_t index, uint16_t col);

// ---- the painted sideline's geometry
namespace sideline_geom {

/// A top-row tab: start column, width in columns, and the view it shows (0 agents, 1 messages).
struct TopSpan {
  uint16_t start = 0, width = 0;
  uint8_t view = 0;
  bool operator==(const TopSpan&) const = default;
};
/// A table column's place on its row.
struct ColumnRect {
  uint16_t x = 0, width = 0;
  bool operator==(const ColumnRect&) const = default;
};
/// The "menu" label of the new-workspace row: shown, and its columns [gap, right).
struct FooterMenu {
  bool shown = false;
  uint16_t gap = 0, right = 0;
};

/// The width the sideline paints with: the terminal's while zoomed, else its panel width.
uint16_t paint_w(const View& v);
/// The agents and messages tabs of the sideline's top row.
std::vector<TopSpan> top_row_spans(const View& v);
/// The table's column places across a row `w` columns wide.
std::vector<ColumnRect> worker_column_rects(const View& v, uint16_t w);
/// The "menu" label's columns for a sideline `w` wide.
FooterMenu footer_menu_range(uint16_t w);
/// The row index of the pinned new-workspace row when screen row `y` shows it.
std::optional<size_t> pinned_footer_row_index(const View& v, uint16_t y, uint16_t first_list_row, size_t row_count);
/// The index of the painted row at screen (y, x), or none.
std::optional<size_t> sideline_row_at(const View& v, uint16_t y, uint16_t x);
/// True on the two top-row columns left of the border that cycle the density.
bool at_density_corner(const View& v, uint16_t row, uint16_t col);

}  // namespace sideline_geom

}  // namespace jiv::client
