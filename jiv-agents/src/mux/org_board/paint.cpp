// Painting the org board: the body (key help, worker detail, or the header
// with the tree, table or graph) and a footer with the hints and the status.

#include <algorithm>

#include "mux/org_board/org_board.h"
#include "mux/styled/paint.h"
#include "mux/view/row_meter.h"

namespace jiv::client::org_board {

namespace {

// The default after the switch covers a value outside the three enumerators, so the header line
// gets a word in every case.
const char* who_name(OrgSessions w) {
  switch (w) {
    case OrgSessions::Current: return "current";
    case OrgSessions::Former: return "former";
    case OrgSessions::All: return "all";
  }
  return "current";
}

// Trims spaces and box-drawing corners from both ends and leaves the inside alone: "┌ api ┐" gives
// "api". It works on code points because each corner is several bytes in UTF-8. A label of nothing
// but such characters gives an empty string.
std::string strip_label(const std::string& label) {
  const auto cps = chrome::code_points(label);
  const auto strip = [](char32_t c) { return c == U' ' || c == U'┌' || c == U'├' || c == U'┐' || c == U'└'; };
  size_t a = 0, b = cps.size();
  while (a < b && strip(cps[a])) ++a;
  while (b > a && strip(cps[b - 1])) --b;
  std::string out;
  for (size_t i = a; i < b; ++i) text::append_utf8(out, cps[i]);
  return out;
}

// Builds the twelve cells of one table row, with the enum naming the position of each. The enum,
// the vector's size and `table_header` must change together, or cells land under the wrong
// heading. Cells that a kind of row does not set stay empty.
std::vector<std::string> row_cells(const Row& r, uint64_t now) {
  std::vector<std::string> c(12);
  enum { LEAD, NODE, SESSION, RT, MODEL, CTX, STATE, UP, AGE, MAIL, PR, LAST };
  if (const auto* a = std::get_if<proto::AgentRow>(&r.item)) {
    c[LEAD] = a->name;
  } else if (const auto* n = std::get_if<backlog_model::NodeView>(&r.item)) {
    c[NODE] = n->card.id;
    c[STATE] = n->card.status.value_or("");
    if (!n->prs.empty()) c[PR] = std::to_string(n->prs.front().number);
    c[LAST] = n->card.title;
  } else {
    // A row that is neither an agent nor a backlog node must be a session here; `std::get` throws
    // on any other alternative.
    const auto& s = std::get<org_model::OrgSession>(r.item);
    c[SESSION] = s.row ? s.row->name : s.view.session_id.value_or("");
    c[RT] = s.view.harness.value_or("");
    c[MODEL] = s.view.model.value_or("");
    c[STATE] = "former";
    // A session with an agent row takes its details from that row. MODEL is overwritten even when
    // the row has none, so the view's model shows only for sessions without a row.
    if (s.row) {
      const auto& a = *s.row;
      c[NODE] = a.node.value_or("");
      c[MODEL] = a.model.value_or("");
      c[CTX] = a.context_used_pct ? row_meter::ctx_meter_text(*a.context_used_pct, 3) : "-";
      // The order of the tests matters: an exited agent reads "former" whatever badge it still
      // carries, and a badge that is neither working nor blocked reads "done".
      c[STATE] = a.exited                                   ? "former"
                 : !a.badge                                 ? ""
                 : *a.badge == proto::AgentBadge::working   ? "working"
                 : *a.badge == proto::AgentBadge::blocked   ? "blocked"
                                                            : "done";
      c[UP] = row_meter::up_cell(a.started_at, now);
      if (a.last_activity_age_s) c[AGE] = std::to_string(*a.last_activity_age_s) + "s";
      if (a.mail_unread) c[MAIL] = std::to_string(*a.mail_unread);
      if (a.pr) c[PR] = std::to_string(*a.pr);
      c[LAST] = a.tail.value_or("");
    }
  }
  return c;
}

// The times are unsigned, so a failure stamped later than `now` is shown as 0s instead of wrapping
// to a huge number. Failed at 100 and painted at 130 gives "(failed 30s ago)"; without a failure
// time it gives 0s.
std::string failure_suffix(const OrgBoard& b, uint64_t now) {
  if (!b.snapshot.error) return "";
  const uint64_t at = b.snapshot.failed_at.value_or(now);
  return " · " + *b.snapshot.error + " (failed " + std::to_string(at > now ? 0 : now - at) + "s ago)";
}

// The failure suffix is added with or without a tree, so an earlier reading stays on screen beside
// the error of a later one. Unowned sessions count as current: two of them plus a node with three
// current and one former give "current 5 · former 1".
std::string status_text(const OrgBoard& b, uint64_t now) {
  if (!b.snapshot.tree) return std::string(b.fetching ? "reading org" : "org not read") + failure_suffix(b, now);
  const auto& t = *b.snapshot.tree;
  size_t current = t.unowned.size(), former = 0;
  for (const auto& l : t.leads)
    for (const auto& n : l.nodes) {
      current += n.current.size();
      former += n.former.size();
    }
  return "leads " + std::to_string(t.leads.size()) + " · current " + std::to_string(current) + " · former " +
         std::to_string(former) + " · read " + std::to_string(now > t.gathered_at ? now - t.gathered_at : 0) + "s ago" +
         failure_suffix(b, now);
}

}  // namespace

std::vector<std::string> table_header() {
  return {"LEAD", "NODE", "SESSION", "RT", "MODEL", "CTX", "STATE", "UP", "AGE", "MAIL", "PR", "LAST"};
}

// Works in two passes: backwards to learn which rows are the last child of their parent, then
// forwards to draw. Depths 0, 1, 2, 1 give "", "├ ", "│ └ " and "└ ". The result has one entry per
// row, in the same order.
std::vector<std::string> tree_guides(const std::vector<Row>& rows) {
  std::vector<bool> last(rows.size());
  bool seen[3] = {false, false, false};
  for (size_t i = rows.size(); i-- > 0;) {
    // Deeper rows are drawn as depth 2, which also keeps the index inside `seen`.
    const size_t d = std::min<size_t>(rows[i].depth, 2);
    last[i] = !seen[d];
    seen[d] = true;
    // A parent starts its children's count afresh: the row above it belongs to another parent.
    for (size_t e = d + 1; e < 3; ++e) seen[e] = false;
  }
  std::vector<std::string> out;
  // Remembers whether the latest depth 1 row closed its branch; rows below it then get blanks
  // where the parent's bar would run.
  bool parent_last = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t d = std::min<size_t>(rows[i].depth, 2);
    if (d == 0) {
      out.emplace_back();
    } else if (d == 1) {
      out.emplace_back(last[i] ? "└ " : "├ ");
      parent_last = last[i];
    } else {
      out.push_back(std::string(parent_last ? "  " : "│ ") + (last[i] ? "└ " : "├ "));
    }
  }
  return out;
}

BLine header_line(const OrgBoard& b) {
  std::vector<BSeg> segs;
  // The order must follow the numeric values of `OrgMode`, since the mode is cast to an index into
  // this array.
  const char* names[] = {"Tree", "Table", "Graph"};
  for (size_t i = 0; i < 3; ++i) {
    if (i) segs.push_back({" │ ", BRole::Muted});
    segs.push_back({names[i], static_cast<size_t>(b.mode) == i ? BRole::Strong : BRole::Muted});
  }
  segs.push_back({std::string(" · ") + who_name(b.who), BRole::Muted});
  // A search still being typed takes precedence over the applied one, and shows its "/" even while
  // the draft is empty.
  if (b.find_draft)
    segs.push_back({" · /" + *b.find_draft, BRole::Muted});
  else if (!b.find.empty())
    segs.push_back({" · /" + b.find, BRole::Muted});
  if (b.mode == OrgMode::Graph && b.graph_memo)
    for (const auto& [i, key] : b.graph_memo->nodes)
      if (i == b.selection)
        for (const auto& p : b.graph_memo->graph.placed)
          if (p.key == key) {
            segs.push_back({" · ▶ " + strip_label(p.label), BRole::Muted});
            goto done;
          }
done:
  return BLine::of(segs);
}

// Detail wins over help, and help over the mode. In the tree, row i becomes line i + 1, in the
// table line i + 2; `paint` counts on these offsets to find the selected line.
std::vector<BLine> body_lines(const OrgBoard& b, size_t width, size_t rows, uint64_t now) {
  std::vector<BLine> out;
  if (b.detail) return b.detail->lines(width, now);
  if (b.help) {
    for (const char* l : {"Org keys", "hjkl/arrows move · h/l fold/open", "Tab tree/table/graph · s current/former/all",
                          "F full screen · / find · esc agents",
                          "enter or a second tap acts · space peek · x stop · P portal · d detail"})
      out.push_back(BLine::plain(l));
    return out;
  }
  if (b.mode == OrgMode::Graph) {
    // The graph is laid out first so that the header can name the selected node.
    auto graph = b.graph_lines(width, rows >= 2 ? rows - 2 : 0);
    out.push_back(header_line(b));
    for (auto& l : graph) out.push_back(BLine::plain(std::move(l)));
    return out;
  }
  out.push_back(header_line(b));
  const auto rs = b.rows();
  if (b.mode == OrgMode::Table) {
    BLine head = BLine::plain(cells(table_header(), width));
    head.base = BRole::Muted;
    out.push_back(std::move(head));
    for (size_t i = 0; i < rs.size(); ++i) {
      BLine l = BLine::plain(cells(row_cells(rs[i], now), width));
      l.selected = i == b.selection;
      out.push_back(std::move(l));
    }
    return out;
  }
  const auto guides = tree_guides(rs);
  for (size_t i = 0; i < rs.size(); ++i) {
    std::vector<BSeg> segs{{guides[i], BRole::Muted}};
    segs.insert(segs.end(), rs[i].segs.begin(), rs[i].segs.end());
    BLine l = BLine::of(segs);
    l.selected = i == b.selection;
    out.push_back(std::move(l));
  }
  return out;
}

std::string footer_text(const View& v, const OrgBoard& b, uint64_t now) {
  const bool no_prefix = v.overlays.open == Overlay::Messages || ((v.board || v.org) && v.board_full) ||
                         (v.overlays.open == Overlay::OrgBoard && v.sideline_view == SidelineView::Org) ||
                         (v.overlays.open == Overlay::BacklogBoard && v.sideline_view == SidelineView::Backlog);
  return std::string(no_prefix ? "" : "tap to focus · ") +
         "j/k move · enter act · tab mode · s sessions · / find · F full · ? keys · esc close · " + status_text(b, now);
}

void paint(const View& v, backlog_style::Grid g, uint16_t top, uint16_t left, size_t width, size_t height) {
  const OrgBoard* b = board_of(v);
  if (!b) return;
  // Clips the panel to the grid: 120 columns with `left` at 100 cut a width of 40 to 20. An origin
  // at or past the edge gives 0, and nothing is painted.
  const size_t W = std::min<size_t>(width, g.cols > left ? g.cols - left : 0);
  const size_t H = std::min<size_t>(height, g.rows > top ? g.rows - top : 0);
  if (W == 0 || H == 0) return;
  // Blanks the whole area first, so shorter lines leave nothing of the previous picture behind.
  for (size_t r = 0; r < H; ++r)
    for (size_t c = 0; c < W; ++c) g.cells[(top + r) * g.cols + left + c] = proto::Cell{};
  const uint64_t now = unix_now();
  if (H > 1) {
    const auto body = body_lines(*b, W, H, now);
    const bool follow = !b->detail && !b->help;
    const size_t sel = b->selection + 1 + (b->mode == OrgMode::Table ? 1 : 0);
    backlog_style::paint_panel_at(g, top, left, W, H - 1, body, follow, sel);
  }
  // The footer takes the last row, so a panel one row high shows only the footer.
  BLine foot = BLine::plain(footer_text(v, *b, now));
  foot.base = BRole::Muted;
  backlog_style::paint_panel_at(g, static_cast<uint16_t>(top + H - 1), left, W, 1, {foot}, false, 0);
}

}  // namespace jiv::client::org_board
