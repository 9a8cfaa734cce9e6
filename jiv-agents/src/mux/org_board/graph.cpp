// The graph mode: leads in columns of boxes, their nodes and sessions below,
// the unowned agents in a last column, and arrows from nodes to their blockers.

#include <algorithm>

#include "base/text/text.h"
#include "mux/org_board/org_board.h"
#include "mux/view/width.h"

namespace jiv::client::org_graph {

namespace {

// Cuts by code points, not bytes, so a multi-byte character is never split; box-drawing prefixes
// count towards n.
std::string cut(const std::string& s, size_t n) { return std::string(text::first_code_points(s, n)); }

}  // namespace

// Works in graph coordinates that ignore scrolling; lines() applies the offsets later. The keys
// must be spelled exactly as OrgBoard::rows() spells them, because graph_lines() and mouse() pair
// boxes with rows by key alone.
Graph layout(const std::vector<org_model::OrgLead>& leads, const std::vector<proto::AgentRow>& unowned, size_t width) {
  Graph g;
  const size_t L = leads.size();
  // Columns share the width but never go below 44, which keeps C - 24 from underflowing. With 120
  // cells, 2 leads get 60 each; 4 leads would get 30, so they get 44 and the graph runs past the
  // width.
  const size_t C = std::max<size_t>(width / std::max<size_t>(L, 1), 44);
  for (size_t i = 0; i < L; ++i) {
    const auto& lead = leads[i];
    const size_t x = i * C;
    g.placed.push_back({"lead:" + lead.row.name,
                        cut("┌ " + lead.row.name + " L" + std::to_string(lead.level) + " " + lead.scope + " ┐", C - 2),
                        x, 0});
    size_t y = 2;
    for (const auto& node : lead.nodes) {
      const auto& id = node.view.card.id;
      g.placed.push_back({"node:" + id, cut("├ " + id + " " + node.view.card.title, 20), x, y});
      for (const auto& link : node.view.blocked_by) g.edges.emplace_back("node:" + id, "node:" + link.id);
      size_t s = 0;
      // Numbering runs on from current into former sessions, the same order rows() uses, so the
      // session keys agree as long as both see the same filtered sessions.
      const auto place = [&](const org_model::OrgSession& sess) {
        const std::string who = sess.row ? sess.row->name : sess.view.session_id.value_or("unobserved");
        g.placed.push_back({"session:" + id + ":" + std::to_string(s), cut("└ " + who, C - 24), x + 22, y + 1 + s});
        ++s;
      };
      for (const auto& sess : node.current) place(sess);
      for (const auto& sess : node.former) place(sess);
      y += s + 2;
    }
  }
  for (size_t j = 0; j < unowned.size(); ++j)
    g.placed.push_back({unowned_key(unowned[j], j), cut("Unowned · " + unowned[j].name, C - 2), L * C, j + 1});
  return g;
}

std::vector<std::string> lines(const Graph& g, size_t width, size_t height, size_t off_x, size_t off_y,
                               const std::optional<std::string>& selected) {
  std::vector<std::u32string> grid(height, std::u32string(width, U' '));
  // Clips each cell separately, so text partly outside the window still shows its visible part.
  // The bounds are tested before the unsigned subtractions, which would otherwise wrap.
  const auto draw = [&](const std::u32string& t, size_t x, size_t y) {
    if (y < off_y || y >= off_y + height) return;
    for (size_t i = 0; i < t.size(); ++i) {
      const size_t c = x + i;
      if (c >= off_x && c < off_x + width) grid[y - off_y][c - off_x] = t[i];
    }
  };
  for (const auto& p : g.placed) {
    const auto t = chrome::code_points(p.label);
    draw(t, p.x, p.y);
    if (selected && *selected == p.key) {
      // The marker replaces the label's first space, so nothing shifts: "├ id" becomes "├▶id". A
      // label without a space loses its first character instead.
      const size_t k = t.find(U' ');
      draw(U"▶", p.x + (k == std::u32string::npos ? 0 : k), p.y);
    }
  }
  const auto find = [&](const std::string& key) -> const Placed* {
    for (const auto& p : g.placed)
      if (p.key == key) return &p;
    return nullptr;
  };
  for (const auto& [from, to] : g.edges) {
    const Placed* a = find(from);
    const Placed* b = find(to);
    // A blocker may have no box, for instance when the find filter removed it; its edge is then
    // left out.
    if (!a || !b) continue;
    // Node labels fill at most columns 0 to 19 of their box and sessions start at 22, so a
    // vertical run in column 21 touches neither.
    const size_t lo = std::min(a->x, b->x) + 21, hi = std::max(a->x, b->x) + 21;
    for (size_t y = std::min(a->y, b->y); y <= std::max(a->y, b->y); ++y) draw(U"│", lo, y);
    draw(std::u32string(hi - lo + 1, U'─'), lo, b->y);
    draw(U"◀", b->x + 21, b->y);
  }
  std::vector<std::string> out;
  out.reserve(height);
  for (const auto& row : grid) {
    std::string s;
    for (char32_t c : row) text::append_utf8(s, c);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace jiv::client::org_graph

namespace jiv::client::org_board {

namespace {

bool same_session(const org_model::OrgSession& a, const org_model::OrgSession& b) {
  return a.view.session_id == b.view.session_id && a.view.agent == b.view.agent;
}

}  // namespace

// Reuses the memo while generation, width, who and find all match. Height and scroll are not part
// of that test because they only affect the drawing in lines(), not the layout.
std::vector<std::string> OrgBoard::graph_lines(size_t width, size_t height) const {
  if (!snapshot.tree) return {};
  if (!graph_memo || graph_memo->generation != generation || graph_memo->width != width || graph_memo->who != who ||
      graph_memo->find != find) {
    // These are copies, since the filtering below erases from them and the snapshot must stay
    // whole for rows().
    auto leads = snapshot.tree->leads;
    auto unowned = snapshot.tree->unowned;
    const auto rs = rows();
    std::vector<std::string> node_ids;
    // Holds pointers into rs, which must therefore stay unchanged until the filtering is done.
    std::vector<const org_model::OrgSession*> shown;
    std::vector<const proto::AgentRow*> shown_rows;
    for (const auto& r : rs) {
      if (const auto* n = std::get_if<backlog_model::NodeView>(&r.item)) node_ids.push_back(n->card.id);
      if (const auto* s = std::get_if<org_model::OrgSession>(&r.item)) {
        shown.push_back(s);
        if (s->row) shown_rows.push_back(&*s->row);
      }
    }
    for (auto& lead : leads) {
      std::erase_if(lead.nodes, [&](const org_model::OrgNode& n) {
        return std::find(node_ids.begin(), node_ids.end(), n.view.card.id) == node_ids.end();
      });
      for (auto& n : lead.nodes) {
        if (who == OrgSessions::Current) n.former.clear();
        if (who == OrgSessions::Former) n.current.clear();
        const auto unshown = [&](const org_model::OrgSession& s) {
          return std::none_of(shown.begin(), shown.end(), [&](const auto* o) { return same_session(s, *o); });
        };
        std::erase_if(n.current, unshown);
        std::erase_if(n.former, unshown);
      }
    }
    // Without a find, a lead with no nodes keeps its box; with one, it is dropped.
    if (!find.empty()) std::erase_if(leads, [](const org_model::OrgLead& l) { return l.nodes.empty(); });
    if (who == OrgSessions::Former)
      unowned.clear();
    else
      std::erase_if(unowned, [&](const proto::AgentRow& a) {
        return std::none_of(shown_rows.begin(), shown_rows.end(), [&](const auto* r) { return *r == a; });
      });
    GraphMemo m{generation, width, who, find, org_graph::layout(leads, unowned, width), {}};
    // Records which row indexes have a box, in row order. The selection is a row index, so this is
    // what lets the cursor skip rows the graph doesn't draw.
    for (size_t i = 0; i < rs.size(); ++i)
      if (std::any_of(m.graph.placed.begin(), m.graph.placed.end(),
                      [&](const org_graph::Placed& p) { return p.key == rs[i].key; }))
        m.nodes.emplace_back(i, rs[i].key);
    graph_memo = std::move(m);
  }
  std::optional<std::string> sel;
  for (const auto& [i, key] : graph_memo->nodes)
    if (i == selection) sel = key;
  return org_graph::lines(graph_memo->graph, width, height, scroll_x, scroll_y, sel);
}

// Moves to the nearest boxed row on the given side, or stays put at the end. With boxes on rows 0,
// 1 and 4, forward from 1 gives 4. A stale memo makes this a no-op, so callers run graph_lines()
// first.
void OrgBoard::move_graph_cursor(bool forward) {
  if (!graph_memo || graph_memo->generation != generation || graph_memo->who != who || graph_memo->find != find) return;
  const auto& ns = graph_memo->nodes;
  if (forward) {
    for (const auto& [i, key] : ns)
      if (i > selection) {
        selection = i;
        return;
      }
  } else {
    for (auto it = ns.rbegin(); it != ns.rend(); ++it)
      if (it->first < selection) {
        selection = it->first;
        return;
      }
  }
}

}  // namespace jiv::client::org_board
