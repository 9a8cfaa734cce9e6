#include "spawn/compose/team_spawn.h"

#include "spawn/compose/internal/team_apply.h"

#include <algorithm>
#include <set>

#include "base/text/text.h"
#include "drivers/claude/launch_text.h"
#include "harness/provider/provider.h"
#include "teams/names/team_identity.h"
#include "teams/names/team_names.h"
#include "teams/settle/team_settle.h"

namespace jiv::team_spawn {

using json_text::Json;

namespace {

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

const Json& get(const Json& p, const char* key) {
  if (!p.is_object()) return null_json();
  auto it = p.find(key);
  return it == p.end() ? null_json() : *it;
}

std::string str_or(const Json& v, std::string fallback) { return v.is_string() ? v.get<std::string>() : fallback; }

bool is_index(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

std::vector<std::string> scope_members(const std::string& scope) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= scope.size()) {
    size_t comma = scope.find(',', start);
    if (comma == std::string::npos) comma = scope.size();
    std::string m(text::trim(std::string_view(scope).substr(start, comma - start), text::Blanks::Unicode));
    if (!m.empty()) out.insert(m);
    start = comma + 1;
  }
  return {out.begin(), out.end()};
}

Json validate(const Json& p) {
  const Json& level = get(p, "level");
  const Json& scope = get(p, "scope");
  const std::string level_repr = str_or(get(p, "level_repr"), "None");
  const std::string scope_repr = str_or(get(p, "scope_repr"), "None");
  auto refuse = [](std::string t) { return Json{{"refusal", std::move(t)}}; };
  if (level.is_null() && scope.is_null()) return Json{{"refusal", nullptr}};
  if (level.is_null() || scope.is_null())
    return refuse("a role needs both level and scope; got level=" + level_repr + " scope=" + scope_repr);
  if (get(p, "level_is_int") != true) return refuse("role level must be an int 0..2; got " + level_repr);
  std::optional<uint32_t> n;
  if (level.is_string()) n = text::parse_decimal<uint32_t>(level.get<std::string>());
  if (!n || *n > 2)
    return refuse("role level must be 0..2 (0 several projects, 1 one project, 2 one epic); got " + level_repr);
  if (!scope.is_string() || text::trim(scope.get<std::string>(), text::Blanks::Unicode).empty() ||
      get(p, "scope_is_str") != true)
    return refuse("role scope must be a nonblank id; got " + scope_repr);
  const std::string s = scope.get<std::string>();
  const std::string canon = territory::canonical_scope(s);
  if (canon != s)
    return refuse("role scope must be canonical (sorted, deduped, no blank members); got " + scope_repr + ", want " +
                  claude_ask::py_repr(canon));
  const size_t count = scope_members(s).size();
  std::vector<std::string> projects;
  if (const Json& pr = get(p, "projects"); pr.is_array())
    for (const auto& e : pr)
      if (e.is_string()) projects.push_back(e.get<std::string>());
  if (*n == 1 && count >= 2)
    return refuse("a scope naming " + std::to_string(count) +
                  " members is level 0 (a portfolio of projects) or 2 (a set of epics), not 1");
  if (*n == 2 && !projects.empty()) {
    std::string joined;
    for (size_t i = 0; i < projects.size(); ++i) joined += (i ? ", " : "") + projects[i];
    return refuse("level 2 is a SET OF EPICS, but " + joined + " resolve(s) to a configured project");
  }
  if (*n == 0 && count >= 2 && projects.empty())
    return refuse("level 0 is a portfolio of PROJECTS, but no member of " + scope_repr +
                  " resolves to a configured project");
  return Json{{"refusal", nullptr}};
}

Json seed(const Json& p) {
  std::string message = str_or(get(p, "message"), "");
  const Json& level = get(p, "level");
  const Json& scope = get(p, "scope");
  const bool typed =
      is_index(level) && scope.is_string() && !scope.get<std::string>().empty() && get(p, "revive") != true;
  if (typed) {
    const std::string harness = str_or(get(p, "harness"), "claude");
    message = provider::render_verb_seed("/jiv:lead " + scope.get<std::string>(), harness) + "\n" + message;
  }
  return Json{{"message", message}, {"typed", typed}};
}

Result<Json, std::string> apply(const Json& p) { return internal::apply_with(p, team_settle::resolve); }

Json journal(const Json& p) {
  Json events = Json::array();
  const Json& scope = get(p, "scope");
  const Json& name = get(p, "name");
  if (const Json& vacated = get(p, "vacated"); vacated.is_array())
    for (const auto& entry : vacated) {
      const Json& row = (entry.is_array() && !entry.empty()) ? entry[0] : null_json();
      const std::string cause =
          (entry.is_array() && entry.size() > 1 && entry[1].is_string()) ? entry[1].get<std::string>() : "";
      if (cause == "reowned") {
        events.push_back(Json{{"kind", "agent_team_reowned"},
                              {"data", Json{{"scope", scope}, {"successor", name}, {"child", get(row, "name")}}}});
        continue;
      }
      Json data = Json::object();
      data["scope"] = scope;
      data["level"] = get(row, "role_level");
      data["holder"] = get(row, "name");
      data["holder_session"] = get(row, "harness_session_id");
      data["grantor"] = get(row, "role_grantor");
      data["cause"] = cause;
      data["successor"] = cause == "succession" ? name : null_json();
      events.push_back(Json{{"kind", "agent_role_vacated"}, {"data", data}});
    }
  const Json& outcome = get(p, "outcome");
  const bool promoted = outcome == "succeeded" || outcome == "granted";
  if (promoted) {
    Json data = Json::object();
    data["name"] = name;
    data["level"] = get(p, "level");
    data["scope"] = scope;
    data["grantor"] = get(p, "grantor");
    data["vacated_scope"] = nullptr;
    data["vacated_level"] = nullptr;
    data["stranded_subordinates"] = Json::array();
    events.push_back(Json{{"kind", "agent_promoted"}, {"data", data}});
  }
  return Json{{"events", events}, {"arm_missions", promoted}};
}

}  // namespace

namespace internal {

Result<Json, std::string> apply_with(const Json& p, const Settle& settle) {
  const Json& rows = get(p, "rows");
  if (!rows.is_array()) return Err(std::string("spawn-team: rows must be an array"));
  std::optional<size_t> successor;
  if (get(p, "stamp") == true) {
    Json request = Json{{"rows", rows},
                        {"expect", Json{{"name", get(p, "successor")},
                                        {"harness_session_id", get(get(p, "successor_identity"), "session_id")}}}};
    JIV_ASSIGN_OR_RETURN(auto match, team_identity::resolve(request));
    if (match.value("matched", false) != true)
      return Json{{"outcome", "declined"},
                  {"updates", Json::object()},
                  {"vacated", Json::array()},
                  {"successor_index", nullptr}};
    if (match.contains("index") && is_index(match["index"])) successor = match["index"].get<size_t>();
  }
  Json request = p;
  if (successor) request["exclude_name"] = get(p, "successor");
  JIV_ASSIGN_OR_RETURN(Json settled, settle(request));
  const Json& outcome = get(settled, "outcome");
  if (!outcome.is_string()) return Err(std::string("spawn-team: missing outcome"));
  Json updates = Json::object();
  Json vacated = Json::array();
  const Json cleared = Json{{"role_level", nullptr}, {"role_scope", nullptr}, {"role_grantor", nullptr}};
  for (auto [member, cause] :
       {std::pair{"clear_terminal_rows", "holder_terminal"}, std::pair{"vacate_rows", "succession"}}) {
    const Json& indexes = get(settled, member);
    if (!indexes.is_array()) return Err(std::string("spawn-team: missing row indexes"));
    for (const auto& i : indexes) {
      if (!is_index(i)) return Err(std::string("spawn-team: invalid row index"));
      const size_t index = i.get<size_t>();
      if (index >= rows.size()) return Err(std::string("spawn-team: row index out of bounds"));
      updates[std::to_string(index)] = cleared;
      vacated.push_back(Json::array({index, cause, Json::object()}));
    }
  }
  JIV_TRY(reown(rows, settled, updates, vacated));
  if (successor) {
    // A declined settlement grants nothing: the successor's role members are cleared.
    const bool declined = outcome == "declined";
    const std::string key = std::to_string(*successor);
    if (!updates.contains(key)) updates[key] = Json::object();
    updates[key]["role_level"] = declined ? Json(nullptr) : get(p, "level");
    updates[key]["role_scope"] = declined ? Json(nullptr) : get(p, "scope");
    updates[key]["role_grantor"] = declined ? Json(nullptr) : get(p, "grantor");
  }
  return Json{{"outcome", outcome},
              {"updates", updates},
              {"vacated", vacated},
              {"successor_index", successor ? Json(*successor) : Json(nullptr)}};
}

}  // namespace internal

Result<void, std::string> reown(const Json& rows, const Json& settlement, Json& updates, Json& vacated) {
  const Json& owner = get(settlement, "reown_owner");
  if (owner.is_null()) return {};
  const Json& indexes = get(settlement, "reown_rows");
  if (!indexes.is_array()) return Err(std::string("spawn-team: missing reown indexes"));
  for (const auto& i : indexes) {
    if (!is_index(i)) return Err(std::string("spawn-team: invalid reown index"));
    const size_t index = i.get<size_t>();
    if (index >= rows.size()) return Err(std::string("spawn-team: reown index out of bounds"));
    const Json& prov = get(rows[index], "spawn_provenance");
    if (!prov.is_object()) continue;
    Json next = prov;
    next["owner"] = owner;
    const std::string key = std::to_string(index);
    if (!updates.contains(key)) updates[key] = Json::object();
    updates[key]["spawn_provenance"] = next;
    vacated.push_back(Json::array({index, "reowned", Json{{"spawn_provenance", next}}}));
  }
  return {};
}

Json receipt(const Json& p) {
  const std::string scope = str_or(get(p, "scope"), "");
  const std::string name = str_or(get(p, "name"), "");
  const std::string qscope = text::debug_quoted(scope);
  Json notices = Json::array();
  if (get(p, "found") != true) {
    notices.push_back("spawn: promotion over " + qscope + " NOT applied: no matching registry identity for " +
                      text::debug_quoted(name) + "; grant it with `jiv agents org promote`");
    return Json{{"notices", notices}};
  }
  const Json& outcome = get(p, "outcome");
  if (outcome == "declined") {
    notices.push_back("spawn: promotion declined (scope " + qscope +
                      " already held by a live row); the worker launched without a role.");
    return Json{{"notices", notices}};
  }
  if (outcome == "succeeded") {
    std::set<std::string> holders;
    if (const Json& vacated = get(p, "vacated"); vacated.is_array())
      for (const auto& e : vacated)
        if (e.is_array() && e.size() > 1 && e[1] == "succession") {
          const Json& holder = get(e[0], "name");
          if (holder.is_string()) holders.insert(holder.get<std::string>());
        }
    std::string joined;
    for (const auto& h : holders) joined += (joined.empty() ? "" : ", ") + h;
    const std::string caller = str_or(get(p, "caller"), "");
    const std::string suffix = holders.count(caller) ? " You no longer hold it." : "";
    notices.push_back("spawn: promotion over " + qscope + " transferred from " + joined + " to " + name +
                      " (succession)." + suffix);
  }
  if (get(p, "armed") == false) {
    const Json& err = get(p, "arm_error");
    const std::string detail =
        (err.is_string() && !err.get<std::string>().empty()) ? ": " + err.get<std::string>() : "; lead loop disabled";
    notices.push_back("spawn: promotion over " + qscope + " recorded, but the lead loop manifest was NOT armed" +
                      detail);
  }
  notices.push_back("spawn: promotion over " + qscope + " recorded; " +
                    (get(p, "typed") == true ? "lead typed" : "lead NOT typed"));
  return Json{{"notices", notices}};
}

Result<Json, std::string> resolve(const Json& payload) {
  const Json& op = get(payload, "op");
  if (op == "validate") return validate(payload);
  if (op == "seed") return seed(payload);
  if (op == "apply") return apply(payload);
  if (op == "journal") return journal(payload);
  if (op == "receipt") return receipt(payload);
  return Err(std::string("spawn-team: expected seed|apply|journal|receipt|validate"));
}

}  // namespace jiv::team_spawn
