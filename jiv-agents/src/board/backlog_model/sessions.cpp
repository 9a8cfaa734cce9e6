/*
 * Decides what a viewer can do with a session and which board features an outside backend lacks,
 * from rows already in memory. open_session finds the agent row by session id, lets session_action
 * judge it, and turns the verdict into one mux command, a refusal or a command line for adopting
 * the session. The other two functions look at raw node rows: unavailable scans them for members
 * that no row fills, and row_session_ids collects the ids they mention. Nothing here changes its
 * inputs or runs a command.
 */
#include "board/backlog_model/sessions.h"

#include <fmt/format.h>
#include <algorithm>

#include "board/backlog_view/node_fields.h"

namespace jiv::backlog_model {

using backlog_view::fields::member;

namespace {

// True, a non-empty string or list, or any object.
bool present(const Json& v) {
  // Numbers and null fall through to false, so a numeric size counts as not supplied, while an
  // empty object still counts as present.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array()) return !v.empty();
  return v.is_object();
}

// Skips values that are not text, empty ids and ids already held, so the callers can pass whatever
// the row contains, null pointers included.
void add_session_id(std::vector<std::string>& out, const Json* v) {
  if (!v || !v->is_string()) return;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) return;
  out.push_back(s);
}

}  // namespace

// The order is the rule. A pane or attach id wins over the badge, so a working agent can still be
// attached; the badge wins over resumable, so a working or done agent is refused even if it could
// be resumed.
SessionAction session_action(const proto::AgentRow* row) {
  if (!row) return Refused{"no registry row"};
  if (row->pane_id || row->attach_id) return Attach{};
  if (row->badge == proto::AgentBadge::working) return Refused{"working"};
  if (row->badge == proto::AgentBadge::done) return Refused{"done"};
  if (row->resumable) return Resume{};
  return Refused{"not resumable"};
}

// The result points into the given vector and is valid only as long as that vector is unchanged.
const proto::AgentRow* agent_for_session(const std::vector<proto::AgentRow>& agents, const std::string& session_id) {
  for (const auto& a : agents)
    if (a.harness_session_id && *a.harness_session_id == session_id) return &a;
  return nullptr;
}

OpenResult open_session(const std::vector<proto::AgentRow>& agents, const std::string& session_id) {
  const proto::AgentRow* row = agent_for_session(agents, session_id);
  // A null row gives a refusal, never Attach or Resume, so the branches below may use the row
  // without a check.
  auto action = session_action(row);
  if (std::holds_alternative<Attach>(action)) {
    // A pane is preferred when the row has both: focusing it needs no new place on screen, unlike
    // an attach.
    if (row->pane_id)
      return OpenCommands{{proto::Command{proto::CommandVariant::FocusPane, {proto::Value(*row->pane_id)}}}};
    proto::PanePlacement placement;
    placement.portal = 0;
    placement.fallback = proto::PlacementFallback::NewTab;
    return OpenCommands{{proto::Command{proto::CommandVariant::AttachAgent,
                                        {proto::Value(row->attach_id.value_or(row->name)), proto::Record(placement)}}}};
  }
  if (std::holds_alternative<Resume>(action))
    return OpenCommands{{proto::Command{proto::CommandVariant::RespawnAgent, {proto::Value(row->name)}}}};
  // A refusal has two meanings here. With a row, its reason goes back to the caller; without one,
  // the session is unknown to the agents and the answer is the adopt command line.
  if (row) return std::get<Refused>(action);
  return OpenCommandLine{fmt::format("jiv agents adopt {} --cross-project", session_id)};
}

// The first two entries hold for any backend but "graph", whatever its rows contain. The rest
// depend on the data, so the result can change as rows arrive.
std::vector<Unavailable> unavailable(const Inputs& inputs) {
  std::vector<Unavailable> out;
  const std::string& backend = inputs.backend;
  if (backend == "graph") return out;
  out.push_back({"card moves", fmt::format("{} takes no rank writes", backend)});
  out.push_back({"field edits", fmt::format("edit it in {}", backend)});
  // Each pair is the feature shown to the user and the row member it needs. The order here is the
  // order of the result.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"size filter", "size"},    {"details", "details"},   {"epic lanes", "parent"},
      {"blockers", "blocked_by"}, {"sessions", "sessions"}, {"Done column", "completed_at"},
  };
  for (const auto& [feature, key] : kKeys) {
    // One row with a usable value is enough to keep the feature. With no rows at all, every
    // feature in the table is reported.
    bool any = std::any_of(inputs.rows.begin(), inputs.rows.end(), [key = key](const Json& row) {
      const Json* v = member(row, key);
      return v && present(*v);
    });
    if (!any) out.push_back({feature, fmt::format("{} supplies no {}", backend, key)});
  }
  return out;
}

std::vector<std::string> row_session_ids(const Json& row) {
  return row_session_ids(member(row, "sessions"), member(row, "source_session_id"), member(row, "spawned_by_session"));
}

std::vector<std::string> row_session_ids(const Json* sessions, const Json* source_session_id,
                                         const Json* spawned_by_session) {
  // The order of the calls sets the order of the result: an id found in several places keeps its
  // first position.
  std::vector<std::string> out;
  if (sessions && sessions->is_array())
    for (const auto& s : *sessions) add_session_id(out, member(s, "session_id"));
  add_session_id(out, source_session_id);
  add_session_id(out, spawned_by_session);
  return out;
}

}  // namespace jiv::backlog_model
