/*
 * Keeps the state of the peek overlay and turns it into lines, a layout and painted cells. An
 * agent peek gets its body by numbered requests: open_peek and peek_refresh_due hand out a number,
 * and apply_peek_body takes only the answer that carries the latest one. A workspace peek needs no
 * request, because its lines are built straight from the layout. Both remember a row index, so
 * peek_reanchor has to run after the rows change, before the index is trusted again. Painting
 * reads this state and does not alter it.
 */
#include "mux/view/peek.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/time_text/time_text.h"
#include "base/text/text.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

using Clock = std::chrono::steady_clock;

// Both conditions matter, since callers dereference the agent as soon as this holds.
bool is_agent(const DisplayRow& r) { return r.kind == DisplayRow::Kind::AgentItem && r.agent != nullptr; }

// Outside text as a peek line holds it: a tab is a space and every control is
// the replacement character the compositor paints for it, so a line keeps its
// width and no byte of an agent's screen can steer the terminal.
std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // next_code_point moves i forward itself, so the loop has no step of its own.
  for (size_t i = 0; i < s.size();) {
    const char32_t c = chrome::next_code_point(s, i);
    text::append_utf8(out, c == U'\t' ? U' ' : chrome::safe_char(c));
  }
  return out;
}

// An exit outranks the badge, and a missing badge falls back to the pane's activity. Finished work
// shows a tick until it is seen, then looks idle. state_word makes the same choices in words, so a
// change here usually needs one there.
std::string_view glyph(const proto::AgentRow& r) {
  using B = proto::AgentBadge;
  if (r.exited) return r.unmeasured ? "?" : "✗";
  if (!r.badge) return r.pane_activity == proto::PaneActivity::running ? "●" : "○";
  switch (*r.badge) {
    case B::working: return "●";
    case B::blocked: return "▲";
    case B::done: return r.seen ? "○" : "✓";
  }
  return "○";
}

std::string state_word(const proto::AgentRow& r) {
  using B = proto::AgentBadge;
  if (r.exited) return "exited";
  if (!r.badge) return r.pane_activity == proto::PaneActivity::running ? "working" : "idle";
  switch (*r.badge) {
    case B::working: return "working";
    case B::blocked: return "blocked";
    case B::done: return r.seen ? "idle" : "done";
  }
  return "idle";
}

// Clamps at zero, because a timestamp ahead of this clock would wrap the unsigned difference: now
// 100 and then 105 gives 0.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The area starts at row 1, leaving the top screen row uncovered, and to the right of the panel.
overlay_paint::Area content_area(const View& v) {
  const auto [rows, cols] = v.content_dims();
  return overlay_paint::Area{1, v.panel_w(), rows, cols};
}

}  // namespace

// Rounds down to a single unit: 59 gives "59s", 3599 gives "59m" and 90000 gives "1d".
std::string humanize_ago(uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

// The counter is raised first and clear_peek does not reset it, so a late answer meant for an
// earlier peek cannot match this one.
uint64_t open_peek(View& v, size_t row, std::string name, Clock::time_point now) {
  auto& p = v.overlays.peek;
  const uint64_t seq = ++p.requests;
  p.open = PeekView{std::nullopt, std::move(name), std::nullopt, now, row, seq, false};
  // The selector's unfinished bytes belong to the read that opened the peek.
  v.side.pending.clear();
  return seq;
}

// The request number is ignored because no answer is awaited. An unknown workspace still opens a
// peek, with an empty name and a single line saying it is gone.
void open_squad_peek(View& v, size_t row, uint64_t workspace, Clock::time_point now) {
  std::string name;
  for (const auto& w : v.layout().workspaces)
    if (w.id == workspace) name = w.name;
  open_peek(v, row, std::move(name), now);
  auto& open = *v.overlays.peek.open;
  open.workspace = workspace;
  open.lines = squad_peek_lines(v.layout(), workspace);
}

// Any reply being typed is dropped along with the peek.
void clear_peek(View& v) {
  v.overlays.peek.open.reset();
  v.overlays.peek.mail.reset();
  // The keys that come back after the peek start without its leftovers.
  v.side.pending.clear();
  if (v.overlays.search) v.overlays.search->pending.clear();
}

// Returns nothing when no refresh is to be scheduled: no peek is open, it shows a workspace, or an
// answer is still awaited. The interval runs from the sending of the last request, so an answer
// slower than the interval makes the next one due at once.
std::optional<Clock::time_point> peek_refresh_at(const View& v) {
  const auto& open = v.overlays.peek.open;
  if (!open || open->workspace || open->in_flight) return std::nullopt;
  return open->requested + std::chrono::seconds(kPeekRefreshSeconds);
}

// Marks the request as sent before returning it, so the caller must really send it. No further
// refresh falls due until apply_peek_body accepts this number.
std::optional<std::pair<uint64_t, std::string>> peek_refresh_due(View& v, Clock::time_point now) {
  const auto at = peek_refresh_at(v);
  if (!at || now < *at) return std::nullopt;
  auto& open = *v.overlays.peek.open;
  open.seq = ++v.overlays.peek.requests;
  open.requested = now;
  open.in_flight = true;
  return std::make_pair(open.seq, open.name);
}

bool apply_peek_body(View& v, uint64_t seq, std::vector<std::string> lines) {
  auto& open = v.overlays.peek.open;
  // A late answer to an older request neither overwrites nor ends the wait for the latest.
  if (!open || open->seq != seq) return false;
  // An empty list still counts as an answer and shows as "no activity yet", while an unset one
  // shows as "loading…".
  open->lines = std::move(lines);
  open->in_flight = false;
  return true;
}

// A returned pair is the row and agent the caller should peek at next; the open peek is not
// changed to it here. Nothing is returned both when the peek may stay and when it was just closed,
// so a caller that cares must check whether it is still open.
std::optional<std::pair<size_t, std::string>> peek_reanchor(View& v, Clock::time_point now) {
  auto& open = v.overlays.peek.open;
  if (!open) return std::nullopt;
  const auto rows = v.display_rows();
  const size_t i = open->row, n = rows.size();
  if (open->workspace) {
    // A workspace peek does not follow its header: if the header moved to another row, the peek
    // closes.
    if (i < n && rows[i].kind == DisplayRow::Kind::WorkspaceHeader && rows[i].workspace == *open->workspace) {
      open->requested = now;
      open->lines = squad_peek_lines(v.layout(), *open->workspace);
    } else {
      clear_peek(v);
    }
    return std::nullopt;
  }
  // The position wins over the name. If another agent now sits on this row, the peek goes to that
  // one even when the old agent is still listed elsewhere.
  if (i < n && is_agent(rows[i])) {
    if (rows[i].agent->name == open->name) return std::nullopt;
    return std::make_pair(i, rows[i].agent->name);
  }
  // The list may have shrunk below the peek: the backward look starts at the
  // last row then, so the peek stays while any agent row remains.
  if (auto j = peek_next_agent(v, i, +1)) return std::make_pair(*j, rows[*j].agent->name);
  // The index comes from a second display_rows call inside peek_next_agent and is used on the rows
  // fetched above, so the view must not change in between.
  if (auto j = peek_next_agent(v, i, -1)) return std::make_pair(*j, rows[*j].agent->name);
  clear_peek(v);
  return std::nullopt;
}

// The starting row itself is not considered and the search does not wrap around. Any step that is
// not positive looks backward.
std::optional<size_t> peek_next_agent(const View& v, size_t row, int step) {
  const auto rows = v.display_rows();
  if (step > 0) {
    for (size_t j = row + 1; j < rows.size(); ++j)
      if (is_agent(rows[j])) return j;
    return std::nullopt;
  }
  // Clamping to the row count makes a stale index start at the last row: row 8 in a list of 3
  // begins at index 2. Testing before the decrement ends the loop at zero without wrapping.
  for (size_t j = std::min(row, rows.size()); j-- > 0;)
    if (is_agent(rows[j])) return j;
  return std::nullopt;
}

std::vector<std::string> peek_overlay_lines(const proto::AgentRow* row, const PeekView& peek,
                                            const std::optional<std::string>& reply, uint64_t now_secs) {
  std::vector<std::string> out;
  const auto push = [&](std::string line) { out.push_back(chrome::pad_to(line, kPeekLineCols)); };
  if (!row) {
    push(" peek · row gone");
    return out;
  }
  const proto::AgentRow& r = *row;
  std::string head = fmt::format(" {} {}", glyph(r), clean(r.name));
  if (r.account) head += "  @" + clean(*r.account);
  if (r.updated_at) head += fmt::format(" · changed {} ago", humanize_ago(since(now_secs, *r.updated_at)));
  if (r.pr) head += fmt::format(" · PR #{}", *r.pr);
  if (r.started_at) head += fmt::format(" · up {}", humanize_ago(since(now_secs, *r.started_at)));
  push(std::move(head));
  if (r.reason && !r.reason->empty()) {
    std::vector<std::string> pieces;
    // With the three-space indent added below, a wrapped piece takes up to 72 columns.
    chrome::wrap_line(clean(*r.reason), 69, pieces);
    for (auto& p : pieces) push("   " + p);
  }
  if (r.answerable) {
    push("");
    std::string prompt;
    // Line breaks become spaces before clean runs, since clean would turn them into replacement
    // characters. A CR followed by LF is skipped so that the pair yields one space: "a\r\nb"
    // becomes "a b".
    for (size_t i = 0; i < r.answerable->prompt.size(); ++i) {
      const char c = r.answerable->prompt[i];
      if (c == '\r' && i + 1 < r.answerable->prompt.size() && r.answerable->prompt[i + 1] == '\n') continue;
      prompt.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    push("   " + clean(prompt));
    for (const auto& o : r.answerable->options) push(fmt::format("     {}. {}", clean(o.idx), clean(o.label)));
  }
  push("");
  if (!peek.lines) push("   loading…");
  else if (peek.lines->empty()) push("   no activity yet");
  else
    for (const auto& l : *peek.lines) push(" " + clean(l));
  // A reply being typed takes the hint line even for an exited agent.
  if (reply) push(fmt::format(" reply: {}_ (⏎ send · esc cancel)", clean(*reply)));
  else if (r.exited) push(" j/k peek · m reply · r respawn · esc back");
  else push(" j/k peek · digit answers · m reply · ⏎ attach · esc back");
  return out;
}

std::vector<std::string> squad_peek_lines(const LayoutView& layout, uint64_t workspace) {
  const proto::SquadMeta* w = nullptr;
  for (const auto& s : layout.workspaces)
    if (s.id == workspace) w = &s;
  if (!w) return {"workspace is no longer here"};
  std::vector<std::string> out;
  out.push_back("origin  " + clean(w->canonical_cwd));
  out.push_back(fmt::format("tabs    {} · panes {}", w->tabs.size(), w->panes));
  for (size_t i = 0; i < w->tabs.size(); ++i) {
    const auto& t = w->tabs[i];
    // Unnamed tabs are numbered from 1, though the index counts from 0.
    out.push_back(fmt::format("{} {}", i == w->active_tab ? "*" : " ",
                              t.name.empty() ? fmt::format("tab {}", i + 1) : clean(t.name)));
  }
  const size_t members = out.size();
  out.push_back("members");
  for (const auto& a : layout.agents) {
    if (a.squad != workspace) continue;
    out.push_back(fmt::format("  {} · {}{}", clean(a.name), state_word(a),
                              a.pane_id ? fmt::format(" · pane {}", *a.pane_id) : std::string()));
  }
  // Nothing was added after the heading, so the heading itself is rewritten to say so.
  if (out.size() == members + 1) out[members] = "members none";
  return out;
}

std::optional<overlay_paint::OverlayLayout> peek_overlay_layout(const View& v, uint64_t now_secs) {
  const auto& open = v.overlays.peek.open;
  if (!open) return std::nullopt;
  std::vector<std::string> lines;
  std::string title;
  if (open->workspace) {
    // A workspace peek shows the lines it keeps, under the workspace's name.
    for (const auto& l : open->lines.value_or(std::vector<std::string>{}))
      lines.push_back(chrome::pad_to(l, kPeekLineCols));
    title = clean(open->name);
  } else {
    const auto rows = v.display_rows();
    // The agent is looked up by row on each call, so its state is current. If the row holds no
    // agent any more, the overlay says "row gone" under the plain title "peek".
    const proto::AgentRow* row = open->row < rows.size() && is_agent(rows[open->row]) ? rows[open->row].agent : nullptr;
    std::optional<std::string> reply;
    if (const auto& m = v.overlays.peek.mail) reply = m->text;
    lines = peek_overlay_lines(row, *open, reply, now_secs);
    if (row) title = clean(row->name);
  }
  const auto area = content_area(v);
  auto ch = chrome::Chrome::make(title.empty() ? "peek" : title, true).with_footer("esc close");
  // Two columns go to the side borders. The test keeps the unsigned subtraction from wrapping in
  // an area narrower than that.
  ch.fit_to(area.width > 2 ? area.width - 2u : 0u);
  return overlay_paint::layout_lines_overlay(area, ch, lines, false, std::nullopt, std::nullopt);
}

void paint_peek(const View& v, proto::Frame& grid, uint64_t now_secs) {
  // A grid whose cell count disagrees with its dimensions is left unpainted, as painting indexes
  // cells by row and column.
  if (grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  if (auto layout = peek_overlay_layout(v, now_secs))
    overlay_paint::draw_overlay_layout(grid.cells, grid.rows, grid.cols, *layout, v.theme);
}

void paint_peek(const View& v, proto::Frame& grid) {
  // Most frames have no peek: the clock is read only for one.
  if (v.overlays.peek.open) paint_peek(v, grid, time_text::now_epoch_secs());
}

}  // namespace jiv::client
