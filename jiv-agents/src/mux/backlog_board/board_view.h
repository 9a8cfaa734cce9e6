#pragma once
// The backlog board's whole state on the client: the filter query, the inputs
// gathered in the background and the board derived from them, the column
// layout, the focused card, the open popups and the refresh flags. The client
// holds at most one, inside its `View`; none means the board is closed. Only
// the client's loop touches it.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "board/backlog_model/inputs.h"
#include "board/backlog_model/records.h"
#include "mux/settings/view_store.h"
#include "mux/styled/bline.h"

namespace jiv::client {
class View;
}

namespace jiv::client::backlog_board {

using Instant = std::chrono::steady_clock::time_point;
using backlog_style::BLine;

/// How cards are grouped into lanes; cycling goes project, epic, none.
enum class LaneMode { Project, Epic, None };
/// The lane mode's word in queries and preferences.
const char* lane_word(LaneMode m);

/// The eight facets in their fixed order (the index is the facet's number).
enum class FacetKind : uint8_t { Project, Epic, Status, Type, Priority, Size, Lead, Tag };
inline constexpr size_t kFacets = 8;
/// The facet's key: its word in the query, the preferences and the popup.
std::string_view facet_key(FacetKind k);
/// The facet of a key, if it names one.
std::optional<FacetKind> facet_of(std::string_view key);

/// The filter part of the board.
struct QueryState {
  std::optional<std::string> q;
  /// Facet key to its picked values, in the order picked; a key only while its list is non-empty.
  std::map<std::string, std::vector<std::string>> facets;
  bool list = false;
  LaneMode lanes = LaneMode::Project;

  /// The (key, value) pairs the backlog query is built from.
  std::vector<std::pair<std::string, std::string>> pairs() const;
  /// The backlog query, or the parser's message.
  Result<backlog_model::Query, std::string> to_query() const;
};

/// The facet popup while it is open.
struct FacetPopup {
  enum class Level { Facets, Values } level = Level::Facets;
  FacetKind facet = FacetKind::Project;
  size_t value_cursor = 0;  ///< row 0 is "any"
  size_t facet_cursor = 0;
};

/// The node detail overlay: current node, back stack, selection and scroll.
struct NodeDetailOverlay {
  NodeDetailOverlay() = default;
  explicit NodeDetailOverlay(std::string n, std::vector<std::string> earlier = {}, size_t selection = 0)
      : node(std::move(n)), back(std::move(earlier)), sel(selection) {}
  std::string node;
  std::vector<std::string> back;
  size_t sel = 0;
  size_t scroll = 0;
};

/// The detail pane's plan document: the focal node's plan file as last read.
struct PaneDoc {
  std::string node;
  std::filesystem::path path;
  std::optional<std::string> text, error;  ///< one of the two
  std::optional<std::pair<int64_t, int64_t>> mtime;  ///< seconds and nanoseconds, unknown when absent
};

/// One run of the jiv program the board wants the loop to make.
struct WriteAction {
  std::vector<std::string> argv;
  std::optional<std::string> input;
};

/// The body cache's key, compared part by part.
struct BodyKey {
  std::vector<std::string> columns;
  uint16_t focus_pct = 0;  ///< the wide layout's widths follow it, so a change redraws
  std::optional<std::string> q;
  uint64_t board_epoch = 0;
  size_t focus_lane = 0, focus_col = 0, focus_card = 0;
  size_t width = 0;
  size_t errors = 0;
  bool list = false;
  bool operator==(const BodyKey&) const = default;
};
/// Whether the body has a focused line, and its index.
struct BodyResult {
  bool follow = false;
  size_t selected = 0;
  bool operator==(const BodyResult&) const = default;
};
struct BodyMemo {
  BodyKey key;
  std::vector<BLine> lines;
  BodyResult result;
  uint64_t builds = 0;  ///< how often the lines were built, for the memo's tests
};

/// What the detail pane's lines depend on.
struct DetailKey {
  std::optional<std::string> node;
  bool detail_open = false;
  size_t detail_sel = 0;
  size_t width = 0;
  uint64_t board_epoch = 0;
  uint64_t doc_epoch = 0;  ///< raised when the plan document changes
  bool operator==(const DetailKey&) const = default;
};
struct DetailMemo {
  DetailKey key;
  std::vector<BLine> lines;
  BodyResult result;
};

/// The painter's timings over one window, reported every 30 seconds.
struct PaintStats {
  Instant window_start{};
  uint64_t paints = 0;
  uint64_t total_us = 0;
  uint64_t max_us = 0;
};

struct BoardView {
  QueryState query;
  std::optional<backlog_model::Inputs> inputs;
  std::optional<backlog_model::Board> board;
  std::vector<std::string> errors;
  view_store::BoardLayout layout;
  size_t focus_lane = 0, focus_col = 0, focus_card = 0;
  std::optional<size_t> colpick;
  std::optional<FacetPopup> facet_popup;
  std::optional<NodeDetailOverlay> detail;
  std::optional<PaneDoc> pane_doc;
  std::optional<WriteAction> pending_write;
  std::optional<std::string> input;
  bool input_is_comment = false;
  std::string input_esc, keys_esc, detail_esc;
  std::optional<std::string> restore_focus;
  uint64_t generation = 0;
  uint64_t board_epoch = 0;
  uint64_t doc_epoch = 0;
  mutable std::optional<BodyMemo> body_memo;
  mutable std::optional<DetailMemo> detail_memo;
  std::optional<int64_t> store_version;
  std::optional<Instant> last_fold;
  std::optional<Instant> last_kick;
  mutable PaintStats paint_stats;
  bool kick_now = true;
  bool in_flight = false;
  bool reread = false;
  bool show_keys = false;

  /// A fresh view of `generation`, its layout read from `prefs` (`mux-view.json`).
  static BoardView make(uint64_t generation, const std::filesystem::path& prefs, Instant now);
};

/// The card under the cursor, if any: the focused lane's cell of the layout
/// column at `focus_col`, its card at `focus_card` or its last card past it.
const backlog_model::Card* focused_card(const BoardView& b);
/// The id of the card under the cursor.
std::optional<std::string> focused_id(const BoardView& b);

/// Moves the focus to the card `id`, else to the first card of the first cell that holds one.
void focus_card(BoardView& b, const std::optional<std::string>& id);

/// A facet's choices on the board as (label, value) pairs.
std::vector<std::pair<std::string, std::string>> facet_values(const backlog_model::Board& board, FacetKind k);
/// The facets the filter popup offers, in table order: (number, key).
std::vector<std::pair<size_t, std::string>> visible_facets(const backlog_model::Board& board);

/// The layout's columns, then every other column of the board's cells; the six defaults when empty.
std::vector<std::string> all_column_names(const BoardView& b);

/// The board card with this id, walking lanes, cells and cards in order.
const backlog_model::Card* find_card(const backlog_model::Board& board, std::string_view id);
/// The lead named by the board's card `id`.
std::optional<std::string> card_lead_name(const BoardView& b, std::string_view id);

/// The saved facet selections the board takes back: known facets with values only.
std::map<std::string, std::vector<std::string>> restore_sets(const std::map<std::string, std::vector<std::string>>& saved);

/// Clears every facet and the search text, re-derives, saves and tells "filters reset";
/// nothing without an open board.
void reset_filters(View& v);

}  // namespace jiv::client::backlog_board
