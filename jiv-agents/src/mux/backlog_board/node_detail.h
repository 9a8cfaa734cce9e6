#pragma once
// The node detail's selectable rows: the links of a node view, then its sessions.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include <chrono>
#include <optional>

#include "board/backlog_model/records.h"
#include "mux/backlog_board/board_view.h"
#include "mux/records/records.h"

namespace jiv::client::node_detail {

/// A link to another node, by its id.
struct SelLink {
  std::string node;
  bool operator==(const SelLink&) const = default;
};
/// A session of the node, by its index in the view's sessions.
struct SelSession {
  size_t index = 0;
  bool operator==(const SelSession&) const = default;
};
using Sel = std::variant<SelLink, SelSession>;

/// The links (parent, children, contained, blocked by, blocks, related) then every session index.
std::vector<Sel> sel_list(const backlog_model::NodeView& v);

/// The plan documents shown larger than this are refused.
inline constexpr size_t kDocCap = 262144;

/// The detail pane's lines for node `id`, wrapped to `width`, and the row of the selected item.
std::pair<std::vector<backlog_style::BLine>, std::optional<size_t>> pane_lines(
    const backlog_board::BoardView& b, const std::string& id, std::optional<size_t> selected, size_t width,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
/// The node's details as plain lines, or "details: none".
void render_details(const backlog_model::NodeView& v, size_t width, std::vector<backlog_style::BLine>& out);
/// A note's age: "?" without a stamp, the stamp when unreadable, else s, m, h or d.
std::string note_age(const std::optional<std::string>& ts, std::chrono::system_clock::time_point now);

/// Moves the open detail's selection one item down (or up), within the node's items.
void move_sel(backlog_board::BoardView& b, bool down);
/// Steps back to the previous node, or closes the detail when there is none.
void pop_or_close(backlog_board::BoardView& b);
/// The one agent row a session reference names, narrowed by a context row; none when none or several.
std::optional<proto::AgentRow> resolve_session(const std::vector<proto::AgentRow>& agents,
                                               const std::optional<std::string>& session,
                                               const std::optional<std::string>& harness,
                                               const std::optional<proto::AgentRow>& context);
/// The text `copy_sel` copies for the open detail's selection: a session's id or command, a
/// link's id, the node's own id with no row selected; none when there is nothing to copy.
std::optional<std::string> copy_text(const backlog_board::BoardView& b, bool command);
/// Copies the selection's id (or, with `command`, its session command) to the
/// clipboard; "no command for this row" when there is nothing to copy.
void copy_sel(View& v, bool command);

}  // namespace jiv::client::node_detail
