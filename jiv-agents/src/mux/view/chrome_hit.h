#pragma once
// What a press on the chrome means: everything on screen that is not a pane's
// content (the tab bar, the sideline's top row and rows, the table header, the
// agent cards, the bell). The answer is a plain value; the mouse layer carries it
// out, so a hit test never changes the view. Where the sideline's tabs, rows,
// footer and table columns are is the sideline painter's to say.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mux/settings/view_store.h"
#include "mux/view/sideline_paint.h"
#include "mux/wire/messages.h"

namespace jiv::client {

class View;

namespace hit {
/// Commands to send, in order.
struct Commands {
  std::vector<proto::Command> commands;
  bool operator==(const Commands&) const = default;
};
/// A sideline top-row tab: agents, messages, backlog or org.
struct TopTab {
  view_store::SidelineView tab = view_store::SidelineView::Agents;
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

// ---- the sideline's geometry as the hit tests and drags read it (the painter's, and the density corner)
namespace sideline_geom {

using client::sideline_row_at;
using client::top_row_spans;
/// True on the two top-row columns left of the border that cycle the density.
bool at_density_corner(const View& v, uint16_t row, uint16_t col);

}  // namespace sideline_geom

}  // namespace jiv::client
