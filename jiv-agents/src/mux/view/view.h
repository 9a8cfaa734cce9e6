#pragma once
// The attached client's whole model of its screen: the last layout the server
// sent, the latest frame of each pane, the sideline's state with the operator's
// stored preferences, and the settings read from the configuration. Nothing
// here talks to the server; the attach loop feeds the view and asks it for one
// composed grid per frame, which the compositor writes out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mux/records/records.h"
#include "mux/settings/config_lookup.h"
#include "mux/settings/theme.h"
#include "mux/settings/view_store.h"
#include "mux/view/bell_state.h"
#include "mux/view/chrome.h"
#include "mux/org_block/panel.h"
#include "mux/view/hover.h"
#include "mux/view/mine_action.h"
#include "mux/view/overlays.h"
#include "mux/view/needs_queue.h"
#include "mux/view/pane_border.h"
#include "mux/view/row_stamp.h"
#include "mux/view/settings_modal.h"
#include "mux/view/sideline_state.h"
#include "mux/view/yard_state.h"
#include "mux/wire/messages.h"
#include "mux/wire/records.h"

namespace jiv::client::backlog_board {
struct BoardView;
}
namespace jiv::client::org_board {
struct OrgBoard;
}

namespace jiv::client {

using Instant = std::chrono::steady_clock::time_point;
using view_store::AgentGroup;
using view_store::AgentSort;
using view_store::Density;
using view_store::SectionKey;
using view_store::SectionView;
using view_store::SidelineView;

/// One pane of the active tab where the server placed it.
struct PaneRect {
  uint64_t id = 0;
  proto::Rect rect;  ///< x, y, rows, cols in layout cells
};

/// The client's copy of the last layout.
struct LayoutView {
  std::vector<proto::SquadMeta> workspaces;
  std::vector<PaneRect> panes;
  std::vector<proto::AgentRow> agents;
  std::vector<proto::BacklogCard> backlog;  ///< the queue the composer's "@" offers
  std::optional<std::string> focus_node;
  uint64_t active_workspace = 0;
  uint64_t focused_pane = 0;
  uint16_t area_rows = 0, area_cols = 0;
};

/// A workspace's section key: its canonical directory, or its name when it has none.
std::string squad_key(const proto::SquadMeta& w);

/// One sideline row; agent payloads point into the view's layout.
struct DisplayRow {
  enum class Kind {
    WorkspaceHeader, AgentItem, SectionHeader, NewWorkspace, Spacer, CardDetail, CardMessage, CardRule,
    ColumnHeader, NoAgents, IdleFold,
  } kind = Kind::Spacer;
  uint64_t workspace = 0;                  ///< WorkspaceHeader
  const proto::AgentRow* agent = nullptr;  ///< AgentItem and the card rows
  SectionKey key;                          ///< SectionHeader, IdleFold
  std::string title;                       ///< SectionHeader
  std::vector<std::pair<int, uint32_t>> rollup;  ///< SectionHeader: (lattice state, count)
  SectionView view = SectionView::Expanded;      ///< SectionHeader
  uint64_t folded = 0;                           ///< IdleFold
  bool expanded = false;                         ///< IdleFold
};
struct Rows {
  std::vector<DisplayRow> rows;
  std::vector<uint8_t> depths;
};
struct SidelineRows;
struct SidelinePanel;

/// The link-hover probe: which pane content cell the pointer rests on, whether
/// the server was asked about a link there, and the link cells it answered.
struct LinkHoverState {
  std::optional<uint64_t> link_pane;
  std::optional<std::vector<std::pair<uint16_t, uint16_t>>> link_cells;
  std::optional<Instant> due;
  uint64_t pane = 0, probe = 0;
  uint16_t row = 0, col = 0;
  bool sent = false;
  uint64_t next_probe = 0;
  /// A new frame of `pane`: an active probe of that pane starts over.
  void on_frame(uint64_t pane_id, Instant now);
  /// The server's answer; taken only for the active probe of that pane and number.
  bool on_reply(uint64_t pane_id, uint64_t probe_no, std::vector<std::pair<uint16_t, uint16_t>> cells);
};

/// The text shown once when the preferences file cannot be read and a change is not stored.
inline constexpr const char* kPrefsUnreadable = "view preferences unreadable; not saved";

/// What a composition takes from the clock. Every painter reads the time only
/// as one of these, so two compositions of an unchanged view at instants with
/// equal clocks are the same grid: the attach loop draws such a screen again
/// without composing it.
struct ComposeClock {
  char32_t spinner = 0;        ///< the spinner's frame
  uint64_t epoch = 0;          ///< the wall clock's second (ages, the peek's and the navigator's times)
  bool stamp_live = false;     ///< the row stamp is still shown
  bool pane_numbers = false;   ///< the pane numbers are still shown
  unsigned yard_pose = 0;      ///< the open yard's animation pose
  bool operator==(const ComposeClock&) const = default;
};

class View {
 public:
  /// Reads the stored preferences from `prefs` (the view store's place when none).
  View(uint16_t rows, uint16_t cols, std::string session, LayoutView layout,
       std::optional<std::filesystem::path> prefs = std::nullopt);

  /// Overwrites the settings that come from the configuration (theme included).
  void apply_settings(const std::filesystem::path& cwd);

  // ---- the server's picture
  void set_layout(LayoutView layout);
  /// Stores a pane's frame; refused (false) when its cell count is not rows × cols.
  bool set_frame(uint64_t pane, proto::Frame frame);
  void resize(uint16_t rows, uint16_t cols) {
    rows_ = rows;
    cols_ = cols;
  }
  const LayoutView& layout() const { return layout_; }
  /// Counts the layouts taken in, so a model built from one knows when it is stale.
  uint64_t layout_generation() const { return layout_generation_; }
  const std::map<uint64_t, proto::Frame>& frames() const { return frames_; }

  // ---- metrics
  uint16_t panel_w() const;
  uint16_t left_chrome_w() const { return panel_w(); }
  /// Rows and columns of the pane area.
  std::pair<uint16_t, uint16_t> content_dims() const;
  bool bottom_row_is_chrome() const;
  std::optional<Instant> frame_deadline(Instant now) const;

  // ---- composition
  proto::Frame compose_at(Instant now) const;
  /// The same composition into `grid`, whose cell storage is reused: the attach
  /// loop composes every frame into one grid and allocates nothing per frame.
  void compose_into(Instant now, proto::Frame& grid) const;
  /// What a composition at `now` takes from the clock; read before composing.
  ComposeClock compose_clock(Instant now) const;
  /// The close hints painted in the last composition, for the next mouse event.
  const std::vector<chrome::CloseSpan>& close_chips() const { return close_chips_; }

  // ---- sideline rows
  Rows tree_rows_with_depths() const;
  /// The tree rows with each stretch of agent rows ordered by the sort, lineage kept.
  Rows sort_agent_runs(Rows tree) const;
  Rows table_rows_with_depths() const;
  Rows display_rows_with_depths() const;
  std::vector<DisplayRow> display_rows() const { return display_rows_with_depths().rows; }
  std::vector<DisplayRow> painted_rows() const { return painted_rows_with_depths().rows; }
  Rows painted_rows_with_depths() const;
  /// The rows the sideline paints, built again only when what they are built from changed.
  std::shared_ptr<const SidelineRows> painted_rows_shared() const;
  SectionView section_view(const SectionKey& key) const;
  SectionView expanded_or_live_only(const SectionKey& key) const;

  // ---- preferences written back as the operator changes them
  void save_width();
  void save_density_preset();
  void save_sort();
  void save_sections();
  void save_agent_group();
  void save_card_head();
  // The aux popup's toggles store these.
  void save_sideline_view();
  void save_confirm_lifecycle();
  void save_experimental_backlog_view();
  /// The preferences file this view reads and writes.
  const std::filesystem::path& prefs_path() const { return prefs_; }
  /// Tells once when a store of a preference written elsewhere could not be made.
  void note_saved(view_store::Saved s) { stored(s); }

  // ---- the notice: one short text on the tab bar row, for 3 seconds
  const std::optional<std::string>& notice() const { return notice_; }
  /// Shows `text` from now on for 3 seconds, replacing any notice shown.
  void set_notice(std::string text);
  /// When the notice ends; the attach loop clears it then.
  std::optional<Instant> notice_until() const { return notice_ ? std::optional<Instant>(notice_until_) : std::nullopt; }
  void clear_notice() { notice_.reset(); }

  // ---- state other Parts read and change (public fields where the record is plain)
  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  const std::string& session() const { return session_; }

  bool sideline_shown = true;
  std::optional<uint16_t> stored_width;
  uint16_t sideline_width = 28;
  Density density = Density::Regular;
  bool table_rows_on = false;
  AgentSort sort;
  AgentGroup grouping = AgentGroup::Workspace;
  SidelineView sideline_view = SidelineView::Agents;
  bool card_head = true;
  bool card_layout = true;
  std::vector<std::string> manual_order, pins;
  std::map<SectionKey, SectionView> section_views, stored_section_views;
  std::set<SectionKey> sections_showing_idle;
  std::optional<size_t> selection;
  mutable size_t scroll_offset = 0;  ///< the sideline painter settles it around the selection
  bool confirm_lifecycle = false;
  std::optional<uint16_t> stored_feed_width;
  uint16_t feed_width = 40;
  bool feed_open = false;
  bool board_full = false;
  bool experimental_backlog_view = false;

  theme::Theme theme = theme::from_name("").theme;
  /// The user themes as last loaded, by name.
  std::vector<std::pair<std::string, theme::Theme>> user_themes;
  /// A ground change not yet written to the terminal: its escape text and the
  /// compositor's new ground colour. Written between frames, never inside one.
  struct PendingGround {
    std::string text;
    std::optional<proto::Color> ground;
  };
  std::optional<PendingGround> pending_ground;
  bool hover_focus = true;
  bool status_row = true;
  bool resource_meter = false;
  uint64_t resource_meter_refresh = 5;
  /// The latest resource meter line; none until the sampler sends one.
  std::optional<std::string> meter_text;
  mux_config::CardGraph card_graph = mux_config::CardGraph::Activity;
  mux_config::SplitOpens split_opens = mux_config::SplitOpens::Pane;

  /// The slots of the overlays the key actions open.
  Overlays overlays;
  /// The stamp armed by a confirmed stop or remove, and the one a notice resolved.
  RowStamps row_stamps;
  /// Called for each command the keys and the row menu send: a `NewTab` arms
  /// the new-tab watch with the newest tab the active workspace has now.
  void note_command_sent(const proto::Command& c);
  /// The new-tab watch: none while idle; armed, the highest tab id of the active
  /// workspace when `NewTab` went out, or none when it had no tabs. The first
  /// layout whose active tab is newer opens that tab's naming modal.
  std::optional<std::optional<uint64_t>> new_tab_watch;
  /// The server's wire version, from its version file; none while unknown.
  std::optional<uint32_t> server_wire_version;
  /// The hint shown on the bottom row while the prefix key waits for its chord.
  std::optional<std::string> prefix_pending;

  LinkHoverState link_hover;
  std::optional<uint64_t> hovered_grip;
  // The mouse's drags, held press and hover picture, and the card links' base.
  Drags drags;
  HoverState hover;
  std::string pr_link_base;
  std::optional<Instant> pane_numbers_until;

  /// The sideline menu and settings modal slot, the keys modal, and the settings' lasting state.
  AuxState aux;

  // ---- the sideline's hover, marks, selector bytes and re-anchors; pins stored
  SidelineState side;
  void save_pins();
  void save_manual_order();
  /// The sideline panel as last painted, reused by the painter while nothing it shows changed.
  SidelinePanel& painted_sideline() const;

  /// The yard overlay's citizens, fetch bookkeeping, selection and animation start.
  YardState yard;
  /// The needs fold items last taken in; none before the first read landed.
  const std::optional<std::vector<FoldItem>>& needs_fold() const { return needs_fold_; }
  /// Replaces the needs fold items whole.
  void set_needs_fold(std::optional<std::vector<FoldItem>> items);
  /// Counts the needs folds taken in, so rows ordered by need know when they are stale.
  uint64_t needs_generation() const { return needs_generation_; }
  /// The agents of the layout and the fold items that need the operator, most urgent first.
  std::vector<NeedRow> needs_queue() const { return client::needs_queue(layout_.agents, needs_fold_); }
  /// The notifications bell's panel, payload and fetch bookkeeping; open while `overlays.bell_open`.
  bell::Bell bell;
  /// The open backlog board (none while it is closed). Its model and painters sit
  /// above this area and draw it through the board hook (`mux/view/board_hook.h`).
  std::shared_ptr<backlog_board::BoardView> board;
  /// The open org board (none while it is closed), drawn through the board hook like the backlog board.
  std::shared_ptr<org_board::OrgBoard> org;
  /// How many times the org board was opened: each opening's results carry its count.
  uint64_t org_opens = 0;
  /// The sideline org block's reading and histories; `expanded` flips with the org key, unsaved.
  org_overlay::Panel org_panel;
  /// The org block's lines at the foot of the agent list of `R` panel rows:
  /// expanded or the four summary lines, none when they would fill the panel.
  std::vector<std::string> org_block_layout(size_t R) const;
  /// The own-item change the needs overlay staged, taken by the loop head, and its in-flight flag.
  MineAction mine_action;

 private:
  void stored(view_store::Saved s);
  void settle_new_tab_watch();
  void paint_panes(proto::Frame& grid, uint16_t ws, Instant now) const;
  std::optional<Instant> spinner_deadline(Instant now) const;
  /// The border rows of `pane` for these labels, kept from the last composition when they are the same.
  const pane_border::Edges& border_edges(uint64_t pane, pane_border::BorderLabels labels, uint16_t cols,
                                         bool grip) const;
  bool keys_to_panes() const { return true; }  // no other region takes keys yet

  uint16_t rows_, cols_;
  std::string session_;
  LayoutView layout_;
  uint64_t layout_generation_ = 0;
  std::map<uint64_t, proto::Frame> frames_;
  std::filesystem::path prefs_;
  bool prefs_notice_shown_ = false;
  std::optional<std::string> notice_;
  Instant notice_until_{};
  mutable std::vector<chrome::CloseSpan> close_chips_;
  struct EdgeMemo {
    uint64_t pane;
    pane_border::BorderLabels labels;
    uint16_t cols;
    bool grip;
    pane_border::Edges edges;
  };
  mutable std::vector<EdgeMemo> edge_memo_;
  // The sideline's rows and painted panel, kept while nothing they show changed.
  mutable std::shared_ptr<const SidelineRows> rows_memo_;
  mutable std::shared_ptr<SidelinePanel> panel_memo_;
  std::optional<std::vector<FoldItem>> needs_fold_;
  uint64_t needs_generation_ = 0;
};

}  // namespace jiv::client
