#pragma once
// The peek: a framed look at one agent's recent screen without attaching to its
// pane, or at one workspace's tabs and members. The agent's lines come from the
// server, which runs the agent command line's peek and answers with the number
// of the request; only the answer to the latest request is taken, one request
// is in flight at a time and a new one goes out at most every 3 seconds. When the
// sideline's rows change the peek stays on an agent row near its old place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/view/overlay_paint.h"

namespace jiv::proto {
struct AgentRow;
struct Frame;
}  // namespace jiv::proto

namespace jiv::client {

class View;
struct LayoutView;

/// The open peek.
struct PeekView {
  std::optional<uint64_t> workspace;  ///< set for a workspace peek
  std::string name;                   ///< the agent's name, or the workspace's
  std::optional<std::vector<std::string>> lines;  ///< none until the first body
  std::chrono::steady_clock::time_point requested{};
  size_t row = 0;  ///< the peeked sideline display row
  uint64_t seq = 0;
  bool in_flight = false;
};

/// The reply typed from the peek: the agent it is mailed to and the text so far.
struct PeekMail {
  std::string agent, text;
};

/// The view's peek slot with its request counter and the reply being typed.
struct PeekState {
  std::optional<PeekView> open;
  uint64_t requests = 0;
  std::optional<PeekMail> mail;
};

/// Seconds between two peek requests.
inline constexpr int kPeekRefreshSeconds = 3;
/// The columns every peek line is padded to.
inline constexpr size_t kPeekLineCols = 72;

/// Opens an agent peek on display row `row` (replacing any peek) and returns its request number.
uint64_t open_peek(View& v, size_t row, std::string name, std::chrono::steady_clock::time_point now);
/// Opens a workspace peek on `row`; its lines are built here and nothing is asked of the server.
void open_squad_peek(View& v, size_t row, uint64_t workspace, std::chrono::steady_clock::time_point now);
/// Closes the peek and drops the reply being typed.
void clear_peek(View& v);
/// When the next refresh is due: marks it sent and gives its number and the agent's name.
std::optional<std::pair<uint64_t, std::string>> peek_refresh_due(View& v, std::chrono::steady_clock::time_point now);
/// When a refresh would be due, if one can be.
std::optional<std::chrono::steady_clock::time_point> peek_refresh_at(const View& v);
/// Takes a body only when it answers the latest request of the open peek.
bool apply_peek_body(View& v, uint64_t seq, std::vector<std::string> lines);
/// After a layout: the row and agent to fetch again when the peek moved, closing it when no agent is left.
std::optional<std::pair<size_t, std::string>> peek_reanchor(View& v, std::chrono::steady_clock::time_point now);
/// The nearest agent row after (`step` +1) or before (`step` -1) display row `row`.
std::optional<size_t> peek_next_agent(const View& v, size_t row, int step);

/// The lines of an agent peek; `row` is none when the peeked row is gone.
std::vector<std::string> peek_overlay_lines(const proto::AgentRow* row, const PeekView& peek,
                                            const std::optional<std::string>& reply, uint64_t now_secs);
/// The lines of a workspace peek from the layout.
std::vector<std::string> squad_peek_lines(const LayoutView& layout, uint64_t workspace);
/// The peek laid out over the pane area; none while no peek is open.
std::optional<overlay_paint::OverlayLayout> peek_overlay_layout(const View& v, uint64_t now_secs);
/// Paints the open peek into a composed grid, its ages measured at `now_secs`.
void paint_peek(const View& v, proto::Frame& grid, uint64_t now_secs);
/// The same with the ages measured now.
void paint_peek(const View& v, proto::Frame& grid);

/// An age in its largest whole unit: "59s", "1m", "59m", "1h", "1d".
std::string humanize_ago(uint64_t secs);

}  // namespace jiv::client
