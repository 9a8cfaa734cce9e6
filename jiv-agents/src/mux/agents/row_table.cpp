/*
 * Joins registry rows, tree panes and outside lifecycle entries into the list of agent rows.
 * agent_rows first walks the tree and binds each pane to a registry row where it can, then adds
 * the registry rows that no pane claimed, then marks tombstones on rows already made, and last
 * appends the outside entries. The order of these passes fixes the order of the output, and the
 * tombstone pass relies on the registry rows being there already. All input comes through Inputs,
 * whose optional hooks and pointers are tested before use, and no state survives a call.
 */
#include "mux/agents/row_table.h"

#include <algorithm>
#include <filesystem>

#include "base/text/text.h"

namespace jiv::mux_agents::row_table {

namespace {

using proto::AgentRow;
using proto::Reach;

bool terminal(const RegistryAgent& r) { return r.exited; }

// The session has to match as well as the number, since rows of different sessions can carry the
// same pane id.
bool names_pane(const RegistryAgent& r, std::string_view session, uint64_t pane) {
  return r.mux && r.mux->session == session && r.mux->pane_id == pane;
}

std::optional<proto::AgentBadge> badge_of(const RegistryAgent& r) {
  if (!r.state) return std::nullopt;
  switch (*r.state) {
    case WorkState::Working:
      return proto::AgentBadge::working;
    case WorkState::Blocked:
      return proto::AgentBadge::blocked;
    case WorkState::Done:
      return proto::AgentBadge::done;
  }
  return std::nullopt;
}

Reach reach_of(const RegistryAgent& r) {
  // An attach id wins over the harness: a "claude" row that has one is driven, and one without is
  // only followed.
  if (r.attach_id) return Reach::drive;
  if (r.harness && (*r.harness == "claude" || *r.harness == "codex")) return Reach::follow;
  return Reach::locate;
}

// The registry facts every row made from a registry row carries alike.
AgentRow from_registry(const Inputs& in, const RegistryAgent& a) {
  // Fills only what does not depend on where the row is shown. Workspace, pane, badge, reason,
  // exit state and reach are left at their defaults for the caller to set.
  AgentRow r;
  r.name = a.name;
  r.harness = a.harness;
  r.model = a.model;
  r.route = a.route;
  r.harness_session_id = a.harness_session_id;
  r.harness_title = a.harness_title;
  r.spawned_by_session = a.spawned_by_session;
  r.lineage_kind = a.lineage_kind;
  r.spawned_by_name = a.spawned_by_name;
  r.lineage_reason = a.lineage_reason;
  r.role_scope = a.role_scope;
  r.role_title = a.team_title;
  r.role_level = a.role_level;
  r.mail_unread = a.mail_unread;
  r.context_used_pct = a.context_used_pct;
  r.context_tokens = a.context_tokens;
  r.context_measured_at = a.context_measured_at;
  r.liveness_measured_at = a.liveness_measured_at;
  r.updated_at = a.last_activity_at;
  r.started_at = a.created_at;
  r.dnd = a.bus_only;
  r.held_conversation = a.held;
  r.node = a.node;
  r.account = a.account;
  r.cwd_base = cwd_base(a.cwd);
  // The hooks and pointers are optional. Calling an empty std::function throws, so each is tested
  // first and its field stays unset without it.
  if (in.activity) r.activity = in.activity->activity_of(a);
  if (in.tail_of) r.tail = in.tail_of(a);
  if (in.truth)
    if (const TruthReading* t = truth_reading(*in.truth, a)) {
      r.session_cost_cents = t->session_cost_cents;
      r.session_tokens = t->session_tokens;
      r.compaction_count = t->compaction_count;
      r.basis = t->basis;
      r.last_activity_age_s = t->last_activity_age_s;
    }
  return r;
}

std::optional<proto::AgentNoPaneReason> disposition(const Inputs& in, const RegistryAgent& a) {
  // With no hook the decision is made on default evidence. An empty result means nothing stands in
  // the way of a resume, which is how the callers derive `resumable`.
  const resume_argv::PaneEvidence ev = in.pane_evidence ? in.pane_evidence(a) : resume_argv::PaneEvidence{};
  const bool form = a.harness && in.resume_form && in.resume_form(*a.harness);
  return resume_argv::row_resume_disposition(a, ev, form);
}

std::optional<std::string> external_state_text(const squad_store::ExternalLifecycle& e) {
  using S = squad_store::ExternalState;
  switch (e.state) {
    case S::stopping:
      return "stopping\u2026";
    case S::stopped:
      // A finished stop has no text; the external row shows it through its exited flag instead.
      return std::nullopt;
    case S::removing:
      return "removing\u2026";
    case S::failed:
      return e.reason ? *e.reason : "stop failed";
    case S::unknown:
      return "state unknown";
  }
  return std::nullopt;
}

// The workspace whose origin owns `cwd` most closely; the earlier one on a tie.
std::optional<uint64_t> best_origin(const std::vector<Workspace>& workspaces, std::string_view cwd) {
  if (cwd.empty()) return std::nullopt;
  std::optional<uint64_t> best;
  size_t best_len = 0;
  for (const auto& w : workspaces)
    for (const auto& o : w.origins) {
      // The character after the origin must be a slash, so that only whole path components count:
      // "/w" owns "/w/sub" but not "/work".
      const bool owns = cwd == o || (cwd.size() > o.size() && cwd.starts_with(o) && cwd[o.size()] == '/');
      // The strict comparison is what leaves the earlier workspace in place when two origins are
      // equally long.
      if (owns && (!best || o.size() > best_len)) {
        best = w.id;
        best_len = o.size();
      }
    }
  return best;
}

// The first registry row a tombstoned member stands for.
const RegistryAgent* member_row(const std::vector<RegistryAgent>& rows, const squad_store::StoredMember& m) {
  for (const auto& r : rows) {
    if (!m.attach_id.empty() && m.harness_session_id) {
      // When the member has both ids, a row with a session id is judged by that id alone. A row
      // that carries the same attach id but another session is therefore not taken for this
      // member; the attach id decides only for rows with no session id.
      if (r.harness_session_id ? *r.harness_session_id == *m.harness_session_id : r.attach_id == m.attach_id)
        return &r;
    } else if (!m.attach_id.empty()) {
      if (r.attach_id == m.attach_id) return &r;
    } else if (m.harness_session_id) {
      if (r.harness_session_id == m.harness_session_id) return &r;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> cwd_base(std::string_view dir) {
  if (dir.empty()) return std::nullopt;
  const std::filesystem::path p{std::string(dir)};
  const std::string leaf = p.filename().string();
  // The filename is empty for "/" and for a path that ends in a slash, and ".." says nothing
  // useful alone, so these keep the whole text.
  if (leaf.empty() || leaf == ".." || !text::valid_utf8(leaf)) return std::string(dir);
  return leaf;
}

std::optional<std::size_t> bind_agent_to_pane(const std::vector<RegistryAgent>& rows, std::string_view session,
                                              uint64_t pane, const std::map<std::string, uint64_t>& attach_panes,
                                              const std::function<std::optional<uint64_t>(const RegistryAgent&)>& fallback) {
  auto by_reference = [&](const RegistryAgent& r) { return names_pane(r, session, pane); };
  auto answers_for = [&](const RegistryAgent& r) {
    // A row with a pane reference can be bound only through it; its attach id and worker binding
    // are not consulted, even when the reference names another pane.
    if (r.mux) return false;
    if (!attach_panes.empty() && r.attach_id)
      if (const auto it = attach_panes.find(*r.attach_id); it != attach_panes.end() && it->second == pane) return true;
    // Compares an optional with a number, so a fallback without an answer never matches.
    return fallback && fallback(r) == pane;
  };
  // Live rows first, then any; within a pass the first row in order wins.
  for (const bool live_only : {true, false})
    for (const auto& test : {std::function<bool(const RegistryAgent&)>(by_reference),
                             std::function<bool(const RegistryAgent&)>(answers_for)})
      for (std::size_t i = 0; i < rows.size(); ++i)
        if ((!live_only || !terminal(rows[i])) && test(rows[i])) return i;
  return std::nullopt;
}

const TruthReading* truth_reading(const std::map<std::string, TruthReading>& readings, const RegistryAgent& row) {
  if (readings.empty()) return nullptr;
  auto at = [&](const std::string& key) -> const TruthReading* {
    const auto it = readings.find(key);
    return it == readings.end() ? nullptr : &it->second;
  };
  // A session id that has no reading goes straight to the name; the Claude id is tried only when
  // the row has no session id at all. The returned pointer refers into `readings` and lasts no
  // longer than that map's entry.
  if (row.harness_session_id)
    if (const auto* t = at(*row.harness_session_id)) return t;
  if (!row.harness_session_id && row.claude_session_uuid)
    if (const auto* t = at(*row.claude_session_uuid)) return t;
  return at(row.name);
}

std::vector<AgentRow> agent_rows(const Inputs& in) {
  static const std::vector<RegistryAgent> kNone;
  const std::vector<RegistryAgent>& rows = in.rows ? *in.rows : kNone;
  // Marks the registry rows that a tree pane already shows, so the second pass does not list them
  // again.
  std::vector<bool> used(rows.size(), false);
  std::vector<AgentRow> out;

  for (const TreePane& t : in.tree) {
    const auto facts = in.panes.find(t.pane);
    const PaneFacts* pf = facts == in.panes.end() ? nullptr : &facts->second;
    if (const auto bound = bind_agent_to_pane(rows, in.session, t.pane, in.attach_panes, in.worker_pane_for_agent)) {
      used[*bound] = true;
      const RegistryAgent& a = rows[*bound];
      AgentRow r = from_registry(in, a);
      // A bound row is dim when the server has no entry for the pane or the agent has ended. It
      // then carries no reason, badge or answerable flag, as those describe running work.
      const bool dim = !pf || terminal(a);
      r.squad = t.squad;
      r.tab = t.tab;
      r.pane_id = t.pane;
      if (in.portal_marker) r.portal = in.portal_marker(a);
      if (!dim) {
        r.reason = a.state_reason;
        r.badge = badge_of(a);
        r.answerable = a.answerable;
      }
      r.exited = dim;
      r.unmeasured = pf && terminal(a) && a.liveness == agents_view::Liveness::Unmeasured;
      r.seen = in.seen.count(t.pane) > 0;
      if (pf) r.pane_activity = pf->activity;
      r.reach = reach_of(a);
      // The registry's account takes precedence; the pane's only fills a gap.
      if (!r.account && pf) r.account = pf->account;
      out.push_back(std::move(r));
      // Leaves before the portal check, so a portal's pane that does bind to a registry row still
      // gets its row.
      continue;
    }
    // A portal's viewer pane is drawn by its portal, not as a row of its own.
    if (in.portal_panes.count(t.pane)) continue;
    AgentRow r;
    r.squad = t.squad;
    r.tab = t.tab;
    r.pane_id = t.pane;
    r.name = pf ? pf->label : std::string();
    // A plain pane is also dimmed when its worker was refused, even though it has an entry.
    r.exited = !pf || pf->refused_worker;
    r.seen = in.seen.count(t.pane) > 0;
    if (pf) {
      r.pane_activity = pf->activity;
      r.last_activity_age_s = pf->idle_secs;
      r.account = pf->account;
      r.cwd_base = cwd_base(pf->cwd);
    }
    r.reach = Reach::locate;
    out.push_back(std::move(r));
  }

  // Also picks up a second row that names an already claimed pane: only the first was marked used,
  // so the other is listed as off-tree.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (used[i]) continue;
    const RegistryAgent& a = rows[i];
    if (a.mux && a.mux->session != in.session) continue;  // another session's agent
    AgentRow r = from_registry(in, a);
    r.squad = in.workspace_at ? in.workspace_at(a) : std::nullopt;
    const auto reason = disposition(in, a);
    if (!a.mux) {
      // A sideline row: no pane anywhere.
      if (!terminal(a)) {
        r.attach_id = a.attach_id;
        r.reason = a.state_reason;
        r.badge = badge_of(a);
        r.answerable = a.answerable;
      }
      r.exited = terminal(a);
      r.unmeasured = a.liveness == agents_view::Liveness::Unmeasured;
      if (in.portal_marker) r.portal = in.portal_marker(a);
      r.resumable = !reason;
      // A live row with an attach id gets no reason here, although `resumable` above still follows
      // the disposition.
      if (!a.attach_id || terminal(a)) r.no_pane_reason = reason;
      r.reach = reach_of(a);
    } else {
      // Off-tree: its pane reference names this session, but no tree holds the pane.
      const auto held = in.detached_for_agent ? in.detached_for_agent(a) : std::nullopt;
      // Both are needed: a detached pane whose program has ended counts as gone, and the row is
      // then shown as exited with its resume disposition.
      const bool lives = held && held->running;
      if (lives) {
        r.reason = a.state_reason;
        r.badge = badge_of(a);
        r.no_pane_reason = proto::AgentNoPaneReason::live_paneless;
      } else {
        r.resumable = !reason;
        r.no_pane_reason = reason;
      }
      r.exited = !lives;
      r.seen = in.seen.count(a.mux->pane_id) > 0;
      r.reach = Reach::locate;
    }
    out.push_back(std::move(r));
  }

  // Members are grouped by workspace id, and groups whose workspace is no longer listed are
  // skipped.
  std::set<uint64_t> live;
  for (const auto& w : in.workspaces) live.insert(w.id);
  for (const auto& [squad, list] : in.squad_members) {
    if (!live.count(squad)) continue;
    for (const auto& m : list) {
      if (!m.tombstone || in.attach_panes.count(m.attach_id)) continue;
      const RegistryAgent* a = member_row(rows, m);
      // A tombstone marks only an agent that has ended; a live row is left as it is.
      if (!a || !terminal(*a)) continue;
      // Finds the output row by name and session id and marks the first match only. The row moves
      // to the member's workspace, replacing the one derived earlier.
      for (auto& r : out)
        if (r.name == a->name && r.harness_session_id == a->harness_session_id) {
          r.tombstone = true;
          r.attach_id = m.attach_id;
          r.squad = squad;
          break;
        }
    }
  }

  // No registry row stands in for an outside lifecycle entry: each entry is a row
  // of its own.
  for (const auto& e : in.external) {
    AgentRow r;
    r.squad = best_origin(in.workspaces, e.cwd);
    r.name = e.name;
    r.attach_id = e.attach_id;
    r.reason = external_state_text(e);
    // Only a completed stop dims the row; a failed or unknown one stays undimmed and shows its
    // text.
    r.exited = e.state == squad_store::ExternalState::stopped;
    r.external = true;
    r.cwd_base = cwd_base(e.cwd);
    r.reach = Reach::locate;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> receipt_reason(const AgentRow& row) {
  // The order is the precedence: a no-pane reason hides the tombstone text, and that hides the
  // plain exit. An exited row that can be resumed gets no text from the last test.
  if (row.no_pane_reason) return std::string(resume_argv::disposition_text(*row.no_pane_reason));
  if (row.tombstone) return std::string("tombstoned member; dismissable");
  if (row.exited && !row.resumable) return std::string("exited; renders dim");
  return std::nullopt;
}

}  // namespace jiv::mux_agents::row_table
