#pragma once
// The org board: one block per lead with the open nodes its scope owns, each
// node's current and former sessions, the nodes its team finished in the last
// day, and the agents no lead accounts for; shown as a tree, a table or a graph
// in the sideline or full screen. It refreshes through the org fold at most once
// a minute on a thread, keeps its last good tree when a fold fails, and opens a
// worker's detail with its roster row read in the background.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/org_model/org_model.h"
#include "mux/input/dispatch.h"
#include "mux/input/menu_exec.h"
#include "mux/settings/view_store.h"
#include "mux/styled/bline.h"
#include "mux/styled/paint.h"
#include "mux/view/view.h"

namespace jiv::client::org_graph {

/// One drawn item of the graph: the key of its board row, its text and place.
struct Placed {
  std::string key, label;
  size_t x = 0, y = 0;
  bool operator==(const Placed&) const = default;
};

struct Graph {
  std::vector<Placed> placed;
  std::vector<std::pair<std::string, std::string>> edges;  ///< from a node to a node that blocks it
};

/// An optional value in a key: "-" when absent, "=" and the value when present, so the two never meet.
template <class T>
std::string opt_part(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>)
    return "=" + *v;
  else
    return "=" + std::to_string(*v);
}

/// The key of unowned row `n`: its agent key with its pane and attach ids, or "unowned:unknown:{n}".
std::string unowned_key(const proto::AgentRow& row, size_t n);
/// Places the leads in columns of at least 44 characters, their nodes and sessions below, the unowned last.
Graph layout(const std::vector<org_model::OrgLead>& leads, const std::vector<proto::AgentRow>& unowned, size_t width);
/// The window (`width` × `height` from the offsets) of the drawn graph, the selected item marked.
std::vector<std::string> lines(const Graph& g, size_t width, size_t height, size_t off_x, size_t off_y,
                               const std::optional<std::string>& selected);

}  // namespace jiv::client::org_graph

namespace jiv::client::org_detail {

/// The roster row of a worker: pending, its entry, or why it could not be had.
struct RosterPending {
  bool operator==(const RosterPending&) const = default;
};
using Roster = std::variant<RosterPending, json_text::Json, std::string>;

/// A roster read's answer, for the opening that asked.
struct RosterResult {
  std::string key;
  std::variant<json_text::Json, std::string> roster;
  uint64_t detail_generation = 0;
};

}  // namespace jiv::client::org_detail

namespace jiv::client::org_board {

using backlog_style::BLine;
using backlog_style::BRole;
using backlog_style::BSeg;
using view_store::OrgMode;
using view_store::OrgSessions;

/// What the org board's channel carries: a fold's inputs or a roster answer.
using OrgMsg = std::variant<org_model::OrgInputs, org_detail::RosterResult>;
/// Delivers one message with the board generation (`seq`) it belongs to; any thread.
using OrgSender = std::function<void(uint64_t seq, OrgMsg msg)>;

/// The open worker detail: the worker's agent row, the request's key, the roster and the scroll.
struct WorkerDetail {
  proto::AgentRow row;
  std::string key;
  org_detail::Roster roster = org_detail::RosterPending{};
  size_t scroll = 0;
  uint64_t request = 0;  ///< the detail generation of this opening
  /// The panel's lines for `width` columns at Unix second `now`, from the scroll offset.
  std::vector<BLine> lines(size_t width, uint64_t now) const;
};

/// The selected row's item.
using Selected = std::variant<org_model::OrgSession, proto::AgentRow, backlog_model::NodeView>;

struct Row {
  Selected item;
  std::string key, text;
  std::vector<BSeg> segs;
  size_t depth = 0;
};

/// The graph layout as last built, with the board rows that are graph nodes.
struct GraphMemo {
  uint64_t generation = 0;
  size_t width = 0;
  OrgSessions who = OrgSessions::Current;
  std::string find;
  org_graph::Graph graph;
  std::vector<std::pair<size_t, std::string>> nodes;  ///< (row index, key), in row order
};

/// Runs the board's background work: a fold or a roster read (tests run it inline).
using Spawn = std::function<void(std::function<void()>)>;

struct OrgBoard {
  org_model::OrgSnapshot snapshot;
  std::optional<backlog_model::Inputs> inputs;
  std::optional<WorkerDetail> detail;
  std::string find;
  std::string fold_keys;  ///< an escape sequence not yet finished between reads
  std::optional<std::string> find_draft;
  std::optional<std::chrono::steady_clock::time_point> last_kick;
  std::set<std::string> folded, done_open;
  size_t selection = 0;
  uint64_t seq = 0;
  uint64_t detail_requests = 0;
  OrgSender sender;
  size_t scroll_x = 0, scroll_y = 0;
  uint64_t generation = 0;
  /// Filled while painting through the board's read-only reference, on the UI thread only.
  mutable std::optional<GraphMemo> graph_memo;
  bool fetching = false;
  bool help = false;
  OrgMode mode = OrgMode::Tree;
  OrgSessions who = OrgSessions::Current;
  /// The agent rows the fold's inputs carried (the rows the board was gathered with).
  std::vector<proto::AgentRow> fold_agents;

  /// The board's rows as every mode and key sees them; empty without a tree.
  std::vector<Row> rows() const;
  /// The item of the selected row; none past the end.
  std::optional<Selected> selected() const;
  /// The graph's text rows for the area (the memo rebuilt when stale); empty without a tree.
  std::vector<std::string> graph_lines(size_t width, size_t height) const;
  /// Moves the selection to the next (or previous) row that is a graph node.
  void move_graph_cursor(bool forward);
};

/// The org board held beside the view; none while closed.
OrgBoard* board_of(View& v);
const OrgBoard* board_of(const View& v);

/// The description of a session: former parts, or the live agent's glyph, name and meters.
std::vector<BSeg> session_segs(const org_model::OrgSession& s, uint64_t now);
/// The counts of a lead by status: positive counts, working first, then in review, ready, blocked, the rest.
std::string counts_line(const json_text::Json& counts);
/// The table line of up to 12 cells at the fixed widths, cut where `width` ends.
std::string cells(const std::vector<std::string>& cells, size_t width);

/// Opens a fresh board in the sideline with the saved mode and sessions filter.
void open(View& v);
/// At attach: reopens the saved sideline view.
void restore(View& v, std::chrono::steady_clock::time_point now);
/// Closes the board; the sideline goes back to the agents list, stored.
void close(View& v);
/// Opens or drops the board to follow the sideline's view (a cycle or a tab chose it).
void follow_sideline(View& v);
/// What a fold needs: the gather (tests inject theirs) and where background work runs.
struct FoldIo {
  std::function<org_model::OrgInputs(std::vector<proto::AgentRow>)> gather;
  Spawn spawn;
};
/// The real gather: the backlog graph's inputs beside `jiv-agents org-fold`.
FoldIo real_fold_io(Spawn spawn);
/// Starts a fold when none is in flight and a minute has passed since the last.
void maybe_kick(View& v, const OrgSender& sender, const FoldIo& io, std::chrono::steady_clock::time_point now);
/// Applies a fold's inputs for the board of `seq`; others are dropped.
void apply_fold(View& v, uint64_t seq, const org_model::OrgInputs& in);
/// Unix seconds now, clamped at 0.
uint64_t unix_now();

/// The twelve table column names.
std::vector<std::string> table_header();
/// The tree guide of each row, over the whole list.
std::vector<std::string> tree_guides(const std::vector<Row>& rows);
/// Paints the open board into the grid's top-left `width` × `height` cells.
void paint(const View& v, backlog_style::Grid g, uint16_t top, uint16_t left, size_t width, size_t height);

/// What the board's actions reach: the server writer and the client's doors.
struct ActIo {
  DispatchIo* io = nullptr;
  /// The row menus' pending state the row-menu actions run with.
  row_menu::InputState* menus = nullptr;
  /// Runs the roster read: `jiv-agents list --json`'s output (index 0) or why it failed (index 1).
  std::function<std::variant<std::string, std::string>()> read_roster;
  /// Where the roster read runs (inline when unset).
  Spawn spawn;
  /// The graph's width and height for the keys that move over it.
  size_t graph_width = 0, graph_height = 0;
};

/// The board's keys for one read; the error of an action that ends the read, if any.
std::optional<std::string> keys(View& v, ActIo& io, std::string_view bytes);
/// One mouse event, its row and column from the board's top-left corner.
std::optional<std::string> mouse(View& v, ActIo& io, const proto::MouseEvent& e);

}  // namespace jiv::client::org_board

namespace jiv::client::org_detail {

/// Acts on the selected row with one key (Enter as a carriage return).
std::optional<std::string> dispatch(const org_board::Selected& sel, View& v, org_board::ActIo& io, char key);
/// Opens the worker detail for `row` and starts its roster read.
void open(View& v, org_board::ActIo& io, const proto::AgentRow& row);
/// The worker's entry of `jiv-agents list --json`'s output, or why not.
std::variant<json_text::Json, std::string> select_roster(std::string_view out, const proto::AgentRow& row);
/// Applies one message of the board's channel.
void apply(View& v, uint64_t seq, org_board::OrgMsg msg);
/// An entry's last message, or "unobserved (not served)".
std::string text(const json_text::Json& entry);
/// An entry's member with its basis in parentheses.
std::string based(const json_text::Json& entry, std::string_view name);
/// `n` with a comma before every group of three digits.
std::string grouped(uint64_t n);
/// One bounded run (30 s) of `agents_bin list --json`: its output, or the failure text.
std::variant<std::string, std::string> run_roster_read(const std::string& agents_bin);
/// The key that matches a roster answer to the opening that asked.
std::string request_key(const proto::AgentRow& row);

}  // namespace jiv::client::org_detail
