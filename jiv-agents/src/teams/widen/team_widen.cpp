#include "teams/widen/team_widen.h"

#include <algorithm>
#include <optional>

#include "base/text/text.h"
#include "graph/store/graph_store.h"
#include "registry/row/row_verdict.h"
#include "teams/territory/territory.h"

namespace jiv::team_widen {

using json_text::Json;
using Ids = std::vector<std::string>;

namespace {

std::optional<std::string> text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

bool contains(const Ids& ids, const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

/// The first member object carrying `id`: a later duplicate never overrides it.
const Json* first_member(const Json& members, const std::string& id) {
  for (const auto& m : members) {
    if (!m.is_object()) continue;
    if (text_of(m, "id") == id) return &m;
  }
  return nullptr;
}

/// An id nobody describes cannot be shown done, so it counts as still open.
bool still_open(const Json& members, const std::string& id) {
  const Json* m = first_member(members, id);
  return !m || !graph_store::is_terminal_entry(*m);
}

Json ids_array(const Ids& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

Json refusal(Json hint = nullptr) {
  return Json{{"widen", false}, {"added", Json::array()}, {"dropped", Json::array()}, {"hint", std::move(hint)}};
}

std::string joined(const Ids& ids, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? std::string(sep) : std::string()) + ids[i];
  return out;
}

/// The promote command a refused drop points to: every epic the team still
/// needs (its open ones and the ones this session created), each once.
std::string drop_hint(const Json& members, const Ids& current, const Ids& own, const std::string& open_drop) {
  Ids scope;
  for (const auto& id : current)
    if (still_open(members, id)) scope.push_back(id);
  scope.insert(scope.end(), own.begin(), own.end());
  std::sort(scope.begin(), scope.end());
  scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
  std::string flags;
  for (const auto& id : scope) flags += (flags.empty() ? "" : " ") + ("--scope " + id);
  const std::string first =
      own.empty()
          ? "the request drops '" + open_drop +
                "', which is not done: a team edit drops an epic only once it reads done or superseded"
          : "to add " + joined(own, ", ") +
                " to this session's own team, name every epic it holds as well: the request drops '" + open_drop + "'";
  return first + ", so the command is jiv agents org promote <own handle> " + flags;
}

}  // namespace

std::vector<std::string> split_scope(std::string_view scope) { return territory::scope_members(scope); }

Result<Json, std::string> resolve(const Json& request) {
  const auto requested = text_of(request, "requested");
  if (!requested || trimmed(*requested).empty())
    return Err(std::string("team-widen: payload needs a non-empty requested scope"));
  const auto members_it = request.is_object() ? request.find("members") : request.end();
  if (members_it == request.end() || !members_it->is_array())
    return Err(std::string("team-widen: payload needs a members array"));
  const Json& members = *members_it;

  static const Json kNoCaller = Json::object();
  const auto caller_it = request.find("caller");
  const Json& caller = (caller_it != request.end() && caller_it->is_object()) ? *caller_it : kNoCaller;
  const std::string name = text_of(caller, "name").value_or("");
  const Ids current = split_scope(text_of(caller, "role_scope").value_or(""));
  // Either session key may carry the session that filed an epic; each is compared as written.
  Ids sessions;
  for (const char* key : {"harness_session_id", "cc_session_id"})
    if (auto s = text_of(caller, key); s && !trimmed(*s).empty()) sessions.push_back(*s);
  const std::string grantor = trimmed(text_of(caller, "role_grantor").value_or(""));
  const std::string target = text_of(request, "target").value_or("");

  if (name.empty() || current.empty() || sessions.empty() || row_verdict::finished_json(caller)) return refusal();

  const Ids wanted = split_scope(*requested);
  for (const auto& id : wanted) {
    const Json* m = first_member(members, id);
    if (!m || text_of(*m, "type") != "epic")
      return refusal(id + " is not an epic in the graph. Only a team over epics widens itself.");
  }

  Ids added, dropped, own;
  for (const auto& id : wanted)
    if (!contains(current, id)) added.push_back(id);
  for (const auto& id : current)
    if (!contains(wanted, id)) dropped.push_back(id);
  for (const auto& id : added) {
    const auto source = text_of(*first_member(members, id), "source_session_id");
    if (source && !trimmed(*source).empty() && contains(sessions, *source)) own.push_back(id);
  }

  if (target != name) return refusal();
  if (!added.empty() && own.empty()) return refusal();
  if (added.empty() && dropped.empty())
    // Re-teaming the same scope would only restamp the row with itself as grantor.
    return refusal("refusing to team " + text::debug_quoted(name) +
                   ": that is this session, and a team is stamped by a grantor, never self-declared. The row would "
                   "record itself as its own grantor, which is exactly the claim an external reader cannot verify. "
                   "Ask a lead whose scope contains " +
                   text::debug_quoted(*requested) + ", or team a different row.");
  for (const auto& id : dropped)
    if (still_open(members, id)) return refusal(drop_hint(members, current, own, id));
  for (const auto& id : added)
    if (!contains(own, id))
      return refusal(id +
                     " was not created by this session. Only an epic this session created joins its own team. An "
                     "attended shell or a team that contains both grants the rest.");

  return Json{{"widen", true},
              {"added", ids_array(added)},
              {"dropped", ids_array(dropped)},
              {"grantor", grantor.empty() ? name : grantor},
              {"hint", nullptr}};
}

}  // namespace jiv::team_widen
