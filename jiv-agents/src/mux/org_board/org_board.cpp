/*
 * Keeps the org board's state and turns it into rows of text. maybe_kick() starts a gather, whose
 * result is sent out tagged with the board's seq; apply_fold() takes it into the snapshot and
 * raises generation. From that snapshot rows() builds one flat, filtered list, and selection is an
 * index into it, so whatever changes the list must reset or clamp the selection. Opening, closing
 * and restoring keep the board, the overlay and the saved sideline choice in step.
 */
#include "mux/org_board/org_board.h"

#include <algorithm>
#include <array>

#include "base/text/text.h"
#include "board/backlog_view/scope.h"
#include "board/org_model/gather.h"
#include "mux/backlog_board/refresh.h"
#include "mux/view/board_hook.h"
#include "mux/view/card_line.h"
#include "mux/view/lattice.h"
#include "mux/view/row_meter.h"
#include "mux/view/width.h"

namespace jiv::client::org_graph {

// The pane and attach ids separate several rows of one agent. A row without an agent key falls
// back to its position n, so rows() and the graph's layout have to count the same filtered list.
std::string unowned_key(const proto::AgentRow& row, size_t n) {
  const auto key = org_model::agent_key(row);
  if (!key) return "unowned:unknown:" + std::to_string(n);
  return "unowned:" + *key + ":" + opt_part(row.pane_id) + ":" + opt_part(row.attach_id);
}

}  // namespace jiv::client::org_graph

namespace jiv::client::org_detail {

// A missing harness still leaves its colon, so each later part keeps its place in the key.
std::string request_key(const proto::AgentRow& row) {
  return row.harness.value_or("") + ":" + org_graph::opt_part(row.harness_session_id) + ":" +
         org_graph::opt_part(row.attach_id) + ":" + org_graph::opt_part(row.pane_id);
}

}  // namespace jiv::client::org_detail

namespace jiv::client::org_board {

namespace {

// Folds ASCII letters only and leaves the bytes of multi-byte characters alone. That is enough for
// the find, whose prompt accepts nothing but printable ASCII.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string seg_text(const std::vector<BSeg>& segs) {
  std::string out;
  for (const auto& s : segs) out += s.text;
  return out;
}

// An exit outranks the badge, and the badge outranks pane activity. The spinner frame comes from
// the clock, so a working agent's text can differ between two calls.
std::string glyph(const proto::AgentRow& r) {
  if (r.exited) return r.unmeasured ? "?" : "✗";
  const auto spin = [] {
    std::string out;
    text::append_utf8(out, lattice::spinner(std::chrono::steady_clock::now()));
    return out;
  };
  if (r.badge) switch (*r.badge) {
      case proto::AgentBadge::working: return spin();
      case proto::AgentBadge::blocked: return "▲";
      case proto::AgentBadge::done: return r.seen ? "○" : "✓";
    }
  return r.pane_activity == proto::PaneActivity::running ? spin() : "○";
}

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool shows_current(OrgSessions w) { return w != OrgSessions::Former; }
bool shows_former(OrgSessions w) { return w != OrgSessions::Current; }

// The time a session is compared by: its end, else its start.
const std::optional<std::string>& session_time(const org_model::OrgSession& s) {
  return s.view.ended_at ? s.view.ended_at : s.view.started_at;
}

// Returns a pointer into n, or null when the node has no sessions. Times are compared as text, so
// they need one format that sorts by time. Given 09:00, none, then 09:00 again, the last wins: the
// missing time doesn't replace the first, and the tie goes to the later one.
const org_model::OrgSession* latest_session(const org_model::OrgNode& n) {
  const org_model::OrgSession* best = nullptr;
  const auto consider = [&](const org_model::OrgSession& s) {
    if (!best) {
      best = &s;
      return;
    }
    const auto& a = session_time(*best);
    const auto& b = session_time(s);
    // A later one in the order wins ties; a time beats none.
    if (b && (!a || *b >= *a)) best = &s;
    if (!a && !b) best = &s;
  };
  for (const auto& s : n.current) consider(s);
  for (const auto& s : n.former) consider(s);
  return best;
}

}  // namespace

namespace {

void paint_hook(const View& v, proto::Frame& g, board_hook::Area a) {
  paint(v, {g.cells, g.rows, g.cols, v.theme}, a.top, a.left, a.width, a.height);
}

// The view paints the board through this; installing it here, in the unit the
// loop's kick lives in, puts it in every program that can open the board.
[[maybe_unused]] const bool g_org_hook_installed = (board_hook::install_org(&paint_hook), true);

}  // namespace

uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch gives 0; the cast would otherwise turn a negative count into a
  // huge one.
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

// Null means the board isn't open. The pointer is only borrowed from v.org, so code that may close
// the board has to hold the shared pointer itself, as keys() does.
OrgBoard* board_of(View& v) { return v.org.get(); }
const OrgBoard* board_of(const View& v) { return v.org.get(); }

// A session without an agent row is shown as "former" from what its view recorded; one with a row
// is described from that live row. Absent fields are skipped, so no empty separators appear.
std::vector<BSeg> session_segs(const org_model::OrgSession& s, uint64_t now) {
  std::vector<std::string> parts;
  if (!s.row) {
    parts.push_back("former");
    if (s.view.phase) parts.push_back(*s.view.phase);
    std::string hm;
    if (s.view.harness) hm = *s.view.harness;
    // The slash is added only after a harness, so a model on its own stands without one.
    if (s.view.model) hm += (hm.empty() ? "" : "/") + *s.view.model;
    if (s.view.harness || s.view.model) parts.push_back(hm);
    if (s.view.session_id) parts.emplace_back(text::first_code_points(*s.view.session_id, 8));
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
    return {BSeg{out, BRole::Muted}};
  }
  const auto& r = *s.row;
  std::string out = glyph(r) + " " + r.name;
  const auto add = [&](const std::string& p) { out += " · " + p; };
  const auto label = card_line::model_label(r);
  if (r.harness)
    add(label ? *r.harness + "/" + *label : *r.harness);
  else if (label)
    add(*label);
  if (r.context_used_pct) add(trim_right(row_meter::ctx_meter_text(*r.context_used_pct, 8)));
  if (r.last_activity_age_s)
    add(row_meter::up_cell(now > *r.last_activity_age_s ? now - *r.last_activity_age_s : 0, now) + " ago");
  if (r.mail_unread && *r.mail_unread != 0) add(std::to_string(*r.mail_unread) + " unread");
  if (r.pr) add("#" + std::to_string(*r.pr));
  if (r.tail && !r.tail->empty()) add(*r.tail);
  return {BSeg{out, BRole::Muted}};
}

// Drops zeros and anything that isn't an unsigned number, puts the four known states first and
// sorts the rest by name. Counts of ready 3, done 5, blocked 0 and in_progress 2 become "2 working
// · 3 ready · 5 done".
std::string counts_line(const json_text::Json& counts) {
  if (!counts.is_object()) return "";
  std::vector<std::pair<std::string, uint64_t>> kept;
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it.value().is_number_unsigned() && it.value().get<uint64_t>() > 0) kept.emplace_back(it.key(), it.value().get<uint64_t>());
  const auto rank = [](const std::string& n) {
    static constexpr std::array<std::string_view, 4> kOrder{"in_progress", "in_review", "ready", "blocked"};
    for (size_t i = 0; i < kOrder.size(); ++i)
      if (n == kOrder[i]) return i;
    return kOrder.size();
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
    const size_t ra = rank(a.first), rb = rank(b.first);
    return ra != rb ? ra < rb : a.first < b.first;
  });
  std::string out;
  for (const auto& [name, n] : kept) {
    if (!out.empty()) out += " · ";
    if (name == "in_progress") {
      out += std::to_string(n) + " working";
    } else {
      std::string shown = name;
      std::replace(shown.begin(), shown.end(), '_', ' ');
      out += std::to_string(n) + " " + shown;
    }
  }
  return out;
}

// Columns are shown whole or not at all, each followed by a space. At width 40 the first two take
// 13 + 11 = 24, and the third would reach 43, so the line ends there. Values past the twelfth are
// ignored.
std::string cells(const std::vector<std::string>& cs, size_t width) {
  static constexpr std::array<size_t, 12> kWidths{12, 10, 18, 8, 15, 8, 12, 6, 7, 4, 7, 36};
  std::string out;
  size_t written = 0;
  for (size_t i = 0; i < cs.size() && i < kWidths.size(); ++i) {
    const size_t w = kWidths[i];
    if (written + w + 1 > width) break;
    const std::string_view cut = text::first_code_points(cs[i], w);
    out += cut;
    // Pads by code points, since counting bytes would leave columns with non-ASCII text too short.
    const size_t n = chrome::code_points(cut).size();
    out.append(w + 1 - n, ' ');
    written += w + 1;
  }
  return out;
}

// Rebuilds the list on every call, in display order. A find hit passes downwards, so a matching
// lead shows all its nodes and a matching node all its sessions; a matching session in turn keeps
// its node and lead visible. Without a snapshot tree the list is empty.
std::vector<Row> OrgBoard::rows() const {
  std::vector<Row> out;
  if (!snapshot.tree) return out;
  const auto& tree = *snapshot.tree;
  const std::string q = lower(find);
  const auto matches = [&](std::string_view t) { return q.empty() || lower(t).find(q) != std::string::npos; };
  const uint64_t now = unix_now();
  const auto marker = [&](const std::string& key) { return BSeg{folded.count(key) ? "▸ " : "▾ ", BRole::Muted}; };
  for (const auto& lead : tree.leads) {
    const bool lead_hit = matches(lead.row.name + " " + lead.scope);
    // Children are collected before their lead's row is written, because a lead that doesn't match
    // itself stays only if one of them does.
    std::vector<Row> children;
    for (const auto& node : lead.nodes) {
      const auto& card = node.view.card;
      const bool node_hit = lead_hit || matches(card.id + " " + card.title);
      std::vector<Row> sessions;
      const auto consider = [&](const org_model::OrgSession& s) {
        auto segs = session_segs(s, now);
        std::string t = seg_text(segs);
        if (!node_hit && !matches(t)) return;
        // The number counts only the sessions kept so far, so it matches the layout's numbering
        // after graph_lines() has removed the hidden ones.
        sessions.push_back(Row{s, "session:" + card.id + ":" + std::to_string(sessions.size()), std::move(t),
                               std::move(segs), 2});
      };
      if (shows_current(who))
        for (const auto& s : node.current) consider(s);
      if (shows_former(who))
        for (const auto& s : node.former) consider(s);
      if (!node_hit && sessions.empty()) continue;
      const std::string key = "node:" + card.id;
      std::vector<BSeg> segs{marker(key), {card.id, BRole::Link}};
      if (card.status) segs.push_back({" " + *card.status, BRole::Accent});
      segs.push_back({" " + card.title, BRole::Plain});
      if (!node.view.prs.empty()) segs.push_back({" #" + std::to_string(node.view.prs.front().number), BRole::Muted});
      std::string t = seg_text(segs);
      children.push_back(Row{node.view, key, std::move(t), std::move(segs), 1});
      // Folding hides rows in tree mode only; the table and the graph list everything.
      if (!(mode == OrgMode::Tree && folded.count(key)))
        for (auto& s : sessions) children.push_back(std::move(s));
    }
    if (!lead_hit && children.empty()) continue;
    const std::string key = "lead:" + lead.row.name;
    std::vector<BSeg> segs{marker(key), {lead.row.name, BRole::Strong},
                           {" L" + std::to_string(lead.level) + " " + lead.scope, BRole::Muted}};
    if (lead.owned_counts.is_object())
      if (auto c = counts_line(lead.owned_counts); !c.empty()) segs.push_back({" · " + c, BRole::Muted});
    if (lead.stuck_line) segs.push_back({" · " + *lead.stuck_line, BRole::Muted});
    std::string t = seg_text(segs);
    out.push_back(Row{lead.row, key, std::move(t), std::move(segs), 0});
    if (mode == OrgMode::Tree && folded.count(key)) continue;
    for (auto& c : children) out.push_back(std::move(c));
    if (lead.done.empty()) continue;
    const bool open = done_open.count(lead.scope) > 0;
    std::vector<BSeg> head{{open ? "▾ " : "▸ ", BRole::Muted},
                           {"left the team (24h): " + std::to_string(lead.done.size()), BRole::Muted}};
    std::string ht = seg_text(head);
    // The group row carries the lead's agent row as its item, so an action on it receives the
    // lead.
    out.push_back(Row{lead.row, "left-team:" + lead.scope, std::move(ht), std::move(head), 1});
    if (!open) continue;
    // The find isn't applied to these nodes; they show whenever their lead does and the group is
    // open.
    for (const auto& node : lead.done) {
      std::vector<BSeg> segs2{{node.view.card.id, BRole::Link}, {" " + node.view.card.title, BRole::Plain}};
      if (const auto* s = latest_session(node)) {
        segs2.push_back({" · last session: ", BRole::Muted});
        for (auto& seg : session_segs(*s, now)) segs2.push_back(std::move(seg));
      }
      std::string t2 = seg_text(segs2);
      out.push_back(Row{node.view, "left:" + node.view.card.id, std::move(t2), std::move(segs2), 2});
    }
  }
  // Unowned agents are live ones, so the former-only filter leaves them out.
  if (who != OrgSessions::Former) {
    size_t n = 0;
    for (const auto& a : tree.unowned) {
      // Wrapping the agent in a session lets it share session_segs() and the row type of owned
      // sessions.
      org_model::OrgSession s;
      s.row = a;
      s.view.action = "none";
      s.view.harness = a.harness;
      s.view.session_id = a.harness_session_id;
      s.view.model = a.model;
      s.view.agent = a.name;
      std::vector<BSeg> segs{{"Unowned · ", BRole::Muted}};
      for (auto& seg : session_segs(s, now)) segs.push_back(std::move(seg));
      std::string t = seg_text(segs);
      // The tested text includes the "Unowned" prefix, so finding that word lists all of these
      // agents.
      if (!matches(t)) continue;
      out.push_back(Row{std::move(s), org_graph::unowned_key(a, n), std::move(t), std::move(segs), 0});
      // Counts only the rows kept; graph_lines() removes the others before the layout, so its
      // index agrees.
      ++n;
    }
  }
  return out;
}

std::optional<Selected> OrgBoard::selected() const {
  auto rs = rows();
  if (selection >= rs.size()) return std::nullopt;
  // rs is a local copy, so its item can be moved out, and the result stays valid after the
  // snapshot changes.
  return std::move(rs[selection].item);
}

void open(View& v) {
  auto b = std::make_shared<OrgBoard>();
  // A fresh number for each opening lets apply_fold() recognise a gather that was started for an
  // earlier board.
  b->seq = ++v.org_opens;
  const auto [mode, who] = view_store::load_org_prefs(v.prefs_path());
  b->mode = mode;
  b->who = who;
  v.org = std::move(b);
  v.board.reset();
  if (v.overlays.open == Overlay::BacklogBoard || v.overlays.open == Overlay::Messages) v.overlays.open.reset();
  v.overlays.open = Overlay::OrgBoard;
  v.sideline_view = SidelineView::Org;
  v.save_sideline_view();
}

// A gather may still be running; its result is dropped later, as there is no board or one with
// another seq.
void close(View& v) {
  v.org.reset();
  if (v.overlays.open == Overlay::OrgBoard) v.overlays.open.reset();
  v.sideline_view = SidelineView::Agents;
  v.save_sideline_view();
}

void follow_sideline(View& v) {
  if (v.sideline_view == SidelineView::Org && !v.org) {
    open(v);
  } else if (v.sideline_view != SidelineView::Org && v.org) {
    // Doesn't go through close(), which would set the sideline to Agents and overwrite the view
    // just chosen.
    v.org.reset();
    if (v.overlays.open == Overlay::OrgBoard) v.overlays.open.reset();
  }
}

// Brings back the saved sideline view. A saved Backlog opens only with its experimental flag on;
// otherwise the choice falls back to Agents, and that is saved.
void restore(View& v, std::chrono::steady_clock::time_point now) {
  switch (v.sideline_view) {
    case SidelineView::Agents:
    case SidelineView::Messages: return;
    case SidelineView::Org: open(v); return;
    case SidelineView::Backlog:
      if (v.experimental_backlog_view)
        backlog_board::backlog_board_open_fresh(v, now);
      else
        v.sideline_view = SidelineView::Agents;
      v.save_sideline_view();
      return;
  }
}

FoldIo real_fold_io(Spawn spawn) {
  FoldIo io;
  io.gather = [](std::vector<proto::AgentRow> agents) {
    return org_model::gather(std::move(agents), backlog_view::graph_path());
  };
  io.spawn = std::move(spawn);
  return io;
}

// Allows one gather at a time and at least 60 seconds between starts: after a start at 0 that
// finishes at 5, the next can begin at 60. The sender is stored even when no gather starts.
void maybe_kick(View& v, const OrgSender& sender, const FoldIo& io, std::chrono::steady_clock::time_point now) {
  OrgBoard* b = board_of(v);
  if (!b) return;
  b->sender = sender;
  if (b->fetching || (b->last_kick && now - *b->last_kick < std::chrono::seconds(60))) return;
  // Has to be set before the task runs, because without a spawn the gather and the send both
  // finish inside this call.
  b->fetching = true;
  b->last_kick = now;
  // Captures copies rather than the view or the board, so a spawned task doesn't depend on either
  // still existing.
  auto task = [agents = v.layout().agents, seq = b->seq, sender, gather = io.gather] {
    if (sender) sender(seq, OrgMsg{gather(agents)});
  };
  if (io.spawn)
    io.spawn(std::move(task));
  else
    task();
}

// Takes in a gather's result, unless its seq belongs to another opening. fetching is cleared even
// on an error, so a later kick can try again.
void apply_fold(View& v, uint64_t seq, const org_model::OrgInputs& in) {
  OrgBoard* b = board_of(v);
  if (!b || b->seq != seq) return;
  b->fetching = false;
  b->snapshot.apply(in, unix_now());
  // An error leaves inputs, generation and the graph memo as they were; only a good result makes
  // the graph lay itself out anew.
  if (!b->snapshot.error) {
    b->inputs = in.inputs;
    ++b->generation;
    b->graph_memo.reset();
  }
  const size_t n = b->rows().size();
  // The selection is kept by index, not by key, and must stay inside the new list: 10 with 4 rows
  // left becomes 3.
  b->selection = n == 0 ? 0 : std::min(b->selection, n - 1);
}

}  // namespace jiv::client::org_board
