/*
 * Builds the popup that explains one feed event and handles the keys and clicks on it. build looks
 * the event up among the live agents and lays out its rows, giving each selectable row an action
 * and a text to copy. detail_key moves the selection, closes the popup or passes on to
 * execute_selected and copy_selected, which find the row's action or text by its index. Effects go
 * through the callbacks in DetailIo, and a string returned from the key path is a message for the
 * caller.
 */
#include "mux/feed/event_detail.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/feed/detail.h"
#include "mux/links/open.h"
#include "mux/view/hover.h"

namespace jiv::client::feed_detail {

namespace {

using input_folds::ModalKey;
using K = ModalKey::Kind;

// actions[i] and copies[i] belong to the i-th selectable row. Only pick adds such a row, and it
// extends all three lists together; a selectable row added elsewhere would shift every later
// action.
struct Rows {
  std::vector<popup::PopupRow> rows;
  std::vector<FeedAction> actions;
  std::vector<std::string> copies;
  void info(const std::string& label, const std::optional<std::string>& value) { info_row(rows, label, value); }
  void pick(const std::string& label, const std::string& value, FeedAction action, std::string copy) {
    rows.emplace_back(popup::Item{true, "\u203a", label, value});
    actions.push_back(std::move(action));
    copies.push_back(std::move(copy));
  }
  // A session's row: selectable when it opens, else its value with the refusal.
  void session(const std::string& label, const std::string& value, const backlog_model::OpenResult& outcome,
               const std::string& refused_value) {
    // When open_row gives nothing, the outcome is expected to hold Refused, which std::get below
    // relies on.
    if (auto act = open_row(outcome, value)) return pick(label, value, std::move(act->first), std::move(act->second));
    info(label, refused_value + " \u00b7 " + std::get<backlog_model::Refused>(outcome).text);
  }
};

// Gives the event's time in the local zone. If any step fails, the text is returned as it came, so
// the row still shows something.
std::string local_stamp(const std::string& ts) {
  const auto t = time_text::parse_rfc3339(ts);
  if (!t) return ts;
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return ts;
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm) == 0) return ts;
  std::string out(buf);
  // "+0100" as "+01:00".
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

std::optional<std::string> nonempty(const std::optional<std::string>& s) { return s && !s->empty() ? s : std::nullopt; }

// The name in the owner's final parentheses, when there is one.
std::optional<std::string> owner_name(const std::string& owner) {
  // For "team (bob)" the last "(" is at 5 and the size is 10, so 3 characters from 6 give "bob".
  // "team ()" gives nothing.
  if (!owner.ends_with(")")) return std::nullopt;
  const auto open = owner.rfind('(');
  if (open == std::string::npos || open + 2 > owner.size() - 1) return std::nullopt;
  std::string name = owner.substr(open + 1, owner.size() - open - 2);
  if (name.empty()) return std::nullopt;
  return name;
}

// A title wins over level and scope; level 2 with scope "mux" reads "L2 mux". A level or scope
// alone gives nothing.
std::optional<std::string> lead_text(const proto::AgentRow& r) {
  if (r.role_title) return r.role_title;
  if (r.role_level && r.role_scope) return fmt::format("L{} {}", *r.role_level, *r.role_scope);
  return std::nullopt;
}

}  // namespace

std::string seat(const proto::AgentRow& row) {
  if (!row.pane_id) return "no seat \u00b7 retarget portal 0";
  if (row.portal) return fmt::format("pane {} \u00b7 portal {}", *row.pane_id, *row.portal);
  return fmt::format("pane {}", *row.pane_id);
}

// An agent that has exited has no running session to go to, so its row respawns it by name.
FeedAction session_hit(const proto::AgentRow& row) {
  if (row.exited)
    return Pane{hit::Commands{{proto::Command{proto::CommandVariant::RespawnAgent, {proto::Value(row.name)}}}}};
  return Pane{agent_hit(row)};
}

// The second of the pair is what the copy key takes: the shown value for commands, but the command
// line itself when there is one to run.
std::optional<std::pair<FeedAction, std::string>> open_row(const backlog_model::OpenResult& outcome,
                                                           const std::string& value) {
  if (const auto* c = std::get_if<backlog_model::OpenCommands>(&outcome))
    return std::pair{FeedAction{Pane{hit::Commands{c->commands}}}, value};
  if (const auto* l = std::get_if<backlog_model::OpenCommandLine>(&outcome))
    return std::pair{FeedAction{Resume{l->line, std::nullopt}}, l->line};
  return std::nullopt;
}

FeedDetailModal build(const std::vector<proto::AgentRow>& agents, const FeedItem& e) {
  // None means the event carries a detail and no agent was looked for. Live is a match on the
  // session id, Worker a match on name or directory, and Unknown means neither was found.
  enum class Found { None, Live, Worker, Unknown } found = Found::None;
  const proto::AgentRow* agent = nullptr;
  if (!e.detail) {
    // Without this test an event with no session id would equal the first agent that has none
    // either.
    if (e.session_id)
      for (const auto& a : agents)
        if (a.harness_session_id == e.session_id) {
          agent = &a;
          found = Found::Live;
          break;
        }
    // The looser match is tried only after the whole roster has been searched for the session, so
    // an exact match further down still wins.
    if (!agent)
      for (const auto& a : agents) {
        const auto is = [&](const std::optional<std::string>& v) { return v && (a.name == *v || a.cwd_base == v); };
        if (is(e.node) || is(e.session_id)) {
          agent = &a;
          found = Found::Worker;
          break;
        }
      }
    if (!agent) found = Found::Unknown;
  }
  Rows r;
  // Only the shown name changes; the later tests use e.kind itself.
  const std::string kind = e.kind == "pr_created" ? "node_shipped" : e.kind;
  r.rows.emplace_back(popup::Header{e.title.empty() ? kind : kind + " " + e.title});
  r.rows.emplace_back(popup::Separator{});
  r.info("harness", e.harness);
  r.info("timestamp", local_stamp(e.ts));
  r.info("model", e.model);
  r.info("effort", e.effort);
  if (nonempty(e.node)) r.pick("node", *e.node, OpenNode{*e.node}, *e.node);
  // An event with a detail gets no session row; its resume row is added further down.
  if (const auto sid = nonempty(e.session_id); sid && found != Found::None) {
    // The agent's name is shown only for a live match, since a worker found by name or directory
    // may be in another session.
    const std::string value =
        found == Found::Live && !agent->name.empty() ? fmt::format("{} ({})", agent->name, *sid) : *sid;
    r.session("session-id", value, backlog_model::open_session(agents, *sid), *sid);
  }
  if (found == Found::Live) r.pick("pane", seat(*agent), session_hit(*agent), seat(*agent));
  if (found == Found::Worker) {
    const std::string v = seat(*agent) + " \u00b7 the node's current worker";
    r.pick("pane", v, session_hit(*agent), v);
  }
  if (found == Found::Unknown && nonempty(e.session_id)) r.info("pane", std::string("not in the live roster"));
  if (nonempty(e.url)) r.pick("pr", *e.url, OpenUrl{*e.url}, *e.url);
  {
    const bool live = found == Found::Live;
    // `parent` is the session the row opens and `value` the text it shows. They can differ: a
    // lineage reason may be shown on a row that opens the event's own parent.
    std::optional<std::string> parent =
        live && agent->spawned_by_session ? agent->spawned_by_session : nonempty(e.parent);
    std::optional<std::string> value;
    if (live && agent->spawned_by_session) {
      value = agent->spawned_by_name ? fmt::format("{} ({})", *agent->spawned_by_name, *agent->spawned_by_session)
                                     : *agent->spawned_by_session;
      // A peer's parent reads, for example, "ann (s-1) (handoff)".
      if (agent->lineage_kind == std::optional<std::string>("peer")) *value += " (handoff)";
    } else if (live && nonempty(agent->lineage_reason)) {
      value = agent->lineage_reason;
    } else {
      value = e.parent;
    }
    // With no session to open, the text becomes a plain row, or no row when it is empty.
    if (!parent)
      r.info("parent", value);
    else if (value && !value->empty())
      r.session("parent", *value, backlog_model::open_session(agents, *parent), *value);
  }
  if (found == Found::Live) {
    // Tries the agent's title, or level and scope, then its scope alone, then the role in the
    // event. The row leads to the agent itself.
    std::optional<std::string> lead = lead_text(*agent);
    if (!lead) lead = agent->role_scope ? agent->role_scope : e.role;
    if (nonempty(lead)) r.pick("lead", *lead, session_hit(*agent), *lead);
  } else {
    r.info("lead", e.role);
  }
  r.info("reason", e.reason);
  r.info("role", e.role);
  if (nonempty(e.owner)) {
    if (const auto name = owner_name(*e.owner)) {
      // Keeps the last match, so it names the owner for certain only when `alive` is 1.
      const proto::AgentRow* only = nullptr;
      std::size_t alive = 0;
      for (const auto& a : agents)
        if (a.name == *name && !a.exited) only = &a, ++alive;
      // An owner with no running agent of that name is marked as gone.
      const std::string value = alive > 0 ? *e.owner : *e.owner + " \u00b7 gone";
      const bool scoped = only && only->role_scope && !text::trim(*only->role_scope).empty();
      // Two live agents of one name, or one with a blank scope, leave the owner as plain text, as
      // there is no single clear target.
      if (alive == 1 && scoped)
        r.pick("owner", value, session_hit(*only), value);
      else
        r.info("owner", value);
    } else {
      r.info("owner", e.owner);
    }
  }
  if (e.lead_current && e.lead) {
    const proto::AgentRow* only = nullptr;
    std::size_t alive = 0;
    for (const auto& a : agents)
      if (a.name == *e.lead && !a.exited) only = &a, ++alive;
    // No row at all unless exactly one running agent has the lead's name.
    if (alive == 1) {
      const auto lead = lead_text(*only);
      const std::string v = lead ? *e.lead + " \u00b7 " + *lead : *e.lead;
      r.pick("now-led-by", v, session_hit(*only), v);
    }
  }
  r.info("actor", e.actor);
  r.info("phase", e.phase);
  if (e.detail) {
    // For an agent in the roster the detail is shown as plain text and the resume row works by
    // name. Otherwise the detail itself is the resume line.
    bool known = false;
    if (e.name)
      for (const auto& a : agents) known = known || a.name == *e.name;
    if (known) {
      r.info("revival", e.detail);
      const std::string line = "jiv agents resume " + *e.name;
      r.pick("resume", line, Resume{line, e.name}, line);
    } else if (!e.detail->empty()) {
      // With no name in the action, choosing this row only shows the line as a notice; nothing is
      // started.
      r.pick("resume", *e.detail, Resume{*e.detail, std::nullopt}, *e.detail);
    }
  }
  // Tests the kind and node as detail_key does for "b", so the footer offers the key only for
  // events it acts on.
  const bool blueprint = e.kind == "node_created" && e.node && !text::trim(*e.node).empty();
  const std::string footer = blueprint            ? "enter open \u00b7 b blueprint \u00b7 y copy \u00b7 esc close"
                             : !r.actions.empty() ? "enter open \u00b7 y copy \u00b7 esc close"
                                                  : "y copy \u00b7 esc close";
  popup::Popup p = popup::Popup(std::move(r.rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}}).footer(footer);
  p.chrome.title = "event provenance";
  p.key_column = true;
  return FeedDetailModal{e, std::move(p), std::move(r.actions), std::move(r.copies)};
}

namespace {

// The index of the selected row among the selectable ones.
std::optional<std::size_t> selected_index(const FeedDetailModal& m) {
  // Turns the popup's selection into a position among the selectable rows, which is the index into
  // actions and copies.
  const auto sel = m.popup.selected();
  if (!sel) return std::nullopt;
  const auto targets = m.popup.targets();
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (targets[i] == *sel) return i;
  return std::nullopt;
}

}  // namespace

// Returns a message from a pane hit or a failed resume, and nothing in the other cases. The popup
// closes here only when open_node reports success.
std::optional<std::string> execute_selected(std::optional<FeedDetailModal>& m, const DetailIo& io) {
  if (!m) return std::nullopt;
  const auto i = selected_index(*m);
  if (!i || *i >= m->actions.size()) return std::nullopt;
  // A copy, because a callback or the reset below may destroy the modal while the action's fields
  // are still in use.
  const FeedAction action = m->actions[*i];
  if (const auto* p = std::get_if<Pane>(&action)) return io.apply_hit ? io.apply_hit(p->hit) : std::nullopt;
  if (const auto* n = std::get_if<OpenNode>(&action)) {
    if (io.open_node && io.open_node(n->id)) m.reset();
    return std::nullopt;
  }
  if (const auto* u = std::get_if<OpenUrl>(&action)) {
    if (io.open_url) io.open_url(u->url);
    return std::nullopt;
  }
  // The three tests above have returned for every other kind, so a Resume is what remains.
  const auto& r = std::get<Resume>(action);
  // A line without an agent name cannot be sent for resuming, so its text is shown instead.
  if (!r.name) {
    if (io.notice) io.notice(r.text);
    return std::nullopt;
  }
  if (io.notice) io.notice("resuming " + *r.name);
  if (!io.resume) return std::nullopt;
  // A value returned by io.resume is the failure; none means it was sent.
  if (auto failed = io.resume(*r.name)) return "resume send failed: " + *failed;
  return std::nullopt;
}

void copy_selected(const FeedDetailModal& m, const DetailIo& io) {
  const auto i = selected_index(m);
  if (!i || *i >= m.copies.size() || !io.copy) return;
  io.copy(m.copies[*i]);
}

std::optional<std::string> detail_key(std::optional<FeedDetailModal>& m, const ModalKey& k, std::uint16_t rows,
                                      std::uint16_t cols, const DetailIo& io) {
  if (!m) return std::nullopt;
  // Keys that are not characters become 0, so they match none of the letters below.
  const auto ch = k.kind == K::Char ? k.byte : 0;
  if (k.kind == K::Up || k.kind == K::Down) {
    m->popup.nav(k.kind == K::Up ? popup::NavDir::Up : popup::NavDir::Down);
    // Follows the move so that the new selection stays in view on a screen of this size.
    m->popup.follow_sel(rows, cols);
    return std::nullopt;
  }
  if (k.kind == K::Enter) return execute_selected(m, io);
  if (k.kind == K::Esc || ch == 'e' || ch == 'q') {
    m.reset();
    return std::nullopt;
  }
  if (ch == 'y') copy_selected(*m, io);
  if (ch == 'b' && m->item.kind == "node_created" && m->item.node) {
    // Node and directory are copied, so the call does not depend on the modal's own strings. Node
    // "n-7" sends "/jiv:blueprint n-7".
    const std::string node(text::trim(*m->item.node));
    if (node.empty() || !io.blueprint) return std::nullopt;
    const auto cwd = m->item.cwd;
    // The popup stays open when the blueprint could not be started.
    if (io.blueprint("/jiv:blueprint " + node, cwd)) m.reset();
  }
  return std::nullopt;
}

std::optional<std::size_t> hit_at(const FeedDetailModal& m, std::uint16_t rows, std::uint16_t cols, std::uint16_t row,
                                  std::uint16_t col) {
  // Renders at the given size so that the click is tested against the layout for that screen. A
  // target without an action counts as no hit.
  const auto target = m.popup.render(rows, cols).target_at(row, col);
  if (!target || *target >= m.actions.size()) return std::nullopt;
  return target;
}

bool block_contains(const FeedDetailModal& m, std::uint16_t rows, std::uint16_t cols, std::uint16_t row,
                    std::uint16_t col) {
  return m.popup.render(rows, cols).contains(row, col);
}

// Both results come back as text to show, so the caller has no separate failure to handle.
std::string open_url_notice(const std::string& url, const link::Opener& opener) {
  if (auto failed = link::open_url(url, opener)) return "open failed: " + *failed;
  return "opened " + url;
}

}  // namespace jiv::client::feed_detail
