/*
 * Decides whether a new session may take a team's scope, in two phases picked by whether the
 * request carries a plan. Planning sorts the registry rows into finished ones, holders and rivals,
 * and answers granted, succeeded or declined. Applying sorts the current rows again, compares the
 * holders with those the plan recorded, and answers with the row indices to clear, vacate and
 * reown. The registry rows are only read here. `resolve` wraps both phases, checks that an agent
 * asks as itself, and then settles the team names.
 */
#include "teams/settle/team_settle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "home/paths/paths.h"
#include "loops/lead/territory.h"
#include "os/env/env.h"
#include "registry/launch/launch_recognition.h"
#include "registry/select/agent_ref.h"
#include "registry/state/decode.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/row/row_verdict.h"
#include "teams/name_draw/name_draw.h"
#include "teams/succession/succession_txn.h"

namespace jiv::team_settle {

using json_text::Json;
using HolderIds = std::vector<std::pair<std::string, std::optional<std::string>>>;

namespace {

const char* const kProposedRefusal =
    "--hand-off requires --name <Name>: the outgoing lead chooses a fresh person name, distinct from every live "
    "lead; or drop --name and take the machine's draw";

// Gives null for a missing key and for a value that is not an object, so lookups can be chained
// through data of the wrong shape without throwing. A key whose value is JSON null still gives a
// non-null pointer, so callers test the type too. The pointer goes into `obj` and is valid only as
// long as it.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type reads as absent; an empty string does not.
std::optional<std::string> text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string lower(std::string s) { return team_names::ascii_lower(std::move(s)); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

/// Absent sessions sort before present ones, then bytewise.
bool session_less(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent sessions compare as equal, neither before the other, which the sorts need for a
  // consistent order.
  if (!a || !b) return !a && b;
  return *a < *b;
}

// Both phases run this first and afterwards dereference `scope` and `rows` without testing them
// again.
Result<void, std::string> common_checks(const Json& request) {
  auto scope = text_member(request, "scope");
  if (!scope || scope->empty()) return Err(std::string("team-settle: payload needs a non-empty scope"));
  const Json* rows = member(request, "rows");
  if (!rows || !rows->is_array()) return Err(std::string("team-settle: payload needs a rows array"));
  return {};
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + text::debug_quoted(names[i]);
  return out + "]";
}

// Anyone attended is told how to rerun the hand-off, while an agent is told who else can do it.
std::string holders_refusal(const SettleCaller& caller, const std::string& scope, const Occupancy& occ) {
  std::vector<std::string> names;
  for (const auto& h : occ.holders) names.push_back(h.name);
  const std::string head = "scope " + text::debug_quoted(scope) + " is held by live row(s) " + quoted_list(names);
  if (caller.kind == SettleCaller::Kind::Human)
    return head +
           ". This spawn would launch a successor with no team, so it refuses. Re-run with --hand-off to transfer the "
           "team to the new session, or choose a scope nobody holds.";
  return head +
         ", not by this session, so this session cannot hand it down. Only the holder (spawn --promote --hand-off "
         "from its own session) or an attended shell (spawn --promote --hand-off) can transfer it.";
}

// Needs at least one rival, since it takes the first for the suggested commands. `plan_phase`
// calls it only when the list is not empty.
std::string rivals_refusal(const std::string& scope, const Occupancy& occ) {
  std::string listed;
  for (size_t i = 0; i < occ.rivals.size(); ++i)
    listed += (i ? ", " : "") + occ.rivals[i].first + " (holding " + text::debug_quoted(occ.rivals[i].second) + ")";
  const std::string& first = occ.rivals.front().first;
  return "scope " + text::debug_quoted(scope) + " overlaps territory held by live row(s) " + listed +
         ". Two live teams would rule the same members, so this spawn refuses before launch. --hand-off hands down "
         "only an identical team, never part of a wider or overlapping one. Re-scope the holder (jiv agents org "
         "promote " +
         first + " --scope <other territory>), run jiv agents reconcile if it looks dead, or jiv agents stop " + first +
         ", then retry.";
}

/// A proposed successor name must be a person name no live lead row carries.
bool proposed_name_ok(const Json& rows, const std::string& proposed) {
  if (!team_names::is_person_name(proposed)) return false;
  for (const auto& row : rows) {
    // A finished row gives its name up for reuse.
    if (finished_row(row)) continue;
    const Json* scope = member(row, "role_scope");
    auto name = text_member(row, "name");
    // Only rows with a scope block a name, so a live worker called Ada does not stop a lead from
    // taking it. Case is ignored for ASCII letters: `ada` clashes with `Ada`.
    if (scope && scope->is_string() && name && lower(*name) == lower(proposed)) return false;
  }
  return true;
}

// Answers what a spawn would be allowed to do, as the rows stand now. The order of the branches is
// the rule: a bad proposed name first, then rivals, then an empty scope, then who is asking.
Result<Json, std::string> plan_phase(const Json& request, const ProjectMap& projects) {
  JIV_TRY(common_checks(request));
  auto caller = parse_caller(member(request, "caller"));
  if (!caller) return Err(std::string("team-settle: payload needs a caller of kind human or agent"));
  const std::string scope = *text_member(request, "scope");
  const Json& rows = *member(request, "rows");
  const Json* succession_v = member(request, "succession");
  // Only a JSON true asks for a hand-off. The string "true", a number or a missing key all mean
  // no.
  const bool succession = succession_v && succession_v->is_boolean() && succession_v->get<bool>();
  const auto exclude = text_member(request, "exclude_name");
  const Occupancy occ = occupancy(rows, scope, *caller, exclude, projects);

  std::string outcome;
  std::vector<std::string> vacate;
  Json refusal = nullptr;
  const auto proposed = text_member(request, "proposed_name");
  // An absent or empty name passes here, and so does one given without a hand-off. `apply_phase`
  // tests the final successor name itself.
  if (succession && proposed && !proposed->empty() && !proposed_name_ok(rows, *proposed)) {
    outcome = "declined";
    refusal = kProposedRefusal;
  } else if (!occ.rivals.empty()) {
    // Overlap comes before the holder rules: a hand-off never passes on part of a wider team.
    outcome = "declined";
    refusal = rivals_refusal(scope, occ);
  } else if (occ.holders.empty()) {
    // With nobody holding the scope there is nothing to hand down, so even a hand-off request is
    // answered as granted, not succeeded.
    outcome = "granted";
  } else if (!succession) {
    outcome = "declined";
    refusal = holders_refusal(*caller, scope, occ);
  } else if (caller->kind == SettleCaller::Kind::Human) {
    outcome = "succeeded";
    // A human may move a team whoever holds it, so every holder is listed. Two rows of one name
    // list it twice, which the set in `apply_phase` folds into one.
    for (const auto& h : occ.holders) vacate.push_back(h.name);
  } else if (std::all_of(occ.holders.begin(), occ.holders.end(),
                         [&](const Holder& h) { return h.name == caller->name; })) {
    // An agent hands down only its own team: it vacates its name once, however many of its rows hold it.
    outcome = "succeeded";
    vacate.push_back(caller->name);
  } else {
    // One foreign holder is enough to refuse an agent: if Ada and Ben both hold the scope, Ada
    // cannot hand it down.
    outcome = "declined";
    refusal = holders_refusal(*caller, scope, occ);
  }
  // The caller goes back out as it came in, because the apply phase reads it from the plan and not
  // from the request.
  return plan_answer(outcome, occ, vacate, refusal, *member(request, "caller"));
}

// Has the keys of a normal apply answer plus a refusal. All the row lists are empty, so even
// finished rows are left alone.
Json refusal_answer() {
  return Json{{"outcome", "declined"},
              {"clear_terminal_rows", Json::array()},
              {"vacate_rows", Json::array()},
              {"reown_rows", Json::array()},
              {"reown_owner", nullptr},
              {"refusal", "--hand-off requires a fresh person name"}};
}

// Describes the successor as an owner for the rows being reowned. Without a session that has more
// than blanks the answer is null; a missing harness or cwd becomes null inside the object.
Json reown_owner(const Json& request) {
  const Json* identity = member(request, "successor_identity");
  if (!identity) return nullptr;
  auto session = text_member(*identity, "session_id");
  if (!session || trimmed(*session).empty()) return nullptr;
  auto harness = text_member(*identity, "harness");
  auto cwd = text_member(*identity, "cwd");
  return Json{{"kind", "session"},
              {"harness", harness ? Json(*harness) : Json(nullptr)},
              {"session_id", trimmed(*session)},
              {"cwd", cwd ? Json(*cwd) : Json(nullptr)}};
}

// Carries out a plan against rows that may have changed since it was made. It checks the shape of
// the plan, recomputes who holds the scope, refuses plans that contradict the rows, and only then
// collects indices. The indices count into the `rows` of this request.
Result<Json, std::string> apply_phase(const Json& request, const ProjectMap& projects) {
  JIV_TRY(common_checks(request));
  // Dereferenced untested: `resolve_with_projects` comes here only when the request has a `plan`
  // key. A null plan gets this far and is refused on the next line.
  const Json& plan = *member(request, "plan");
  if (!plan.is_object()) return Err(std::string("team-settle: plan must be an object"));
  auto caller = parse_caller(member(plan, "caller"));
  if (!caller) return Err(std::string("team-settle: plan needs caller of kind human or agent"));
  // The parsed list is sorted the same way as the holders from `occupancy`, which is what lets the
  // two be compared directly further down.
  JIV_ASSIGN_OR_RETURN(HolderIds planned, parse_holder_ids(member(plan, "holder_ids")));
  const auto outcome = text_member(plan, "outcome");
  if (!outcome || (*outcome != "succeeded" && *outcome != "declined" && *outcome != "granted"))
    return Err(std::string("team-settle: plan needs valid outcome"));

  const std::string successor = text_member(request, "successor").value_or("");
  if (*outcome == "succeeded") {
    // The successor needs a person name that differs from every holder in the plan, ignoring ASCII
    // case. Handing Ada's team to `ada` is refused before the rows are looked at.
    bool fresh = team_names::is_person_name(successor);
    for (const auto& [name, session] : planned)
      if (lower(name) == lower(successor)) fresh = false;
    if (!fresh) return refusal_answer();
  }

  const std::string scope = *text_member(request, "scope");
  const Json& rows = *member(request, "rows");
  const auto exclude = text_member(request, "exclude_name");
  const Occupancy occ = occupancy(rows, scope, *caller, exclude, projects);
  Json clear_rows = Json::array();
  // Row positions are given here, where `plan_answer` gives names for the same rows.
  for (const auto& [index, name] : occ.clear_terminal) clear_rows.push_back(index);
  HolderIds live;
  for (const auto& h : occ.holders) live.emplace_back(h.name, h.harness_session_id);

  const Json* vacate_v = member(plan, "vacate");
  if (!vacate_v || !vacate_v->is_array()) return Err(std::string("team-settle: plan needs vacate array"));
  std::set<std::string> vacate;
  for (const auto& v : *vacate_v) {
    if (!v.is_string()) return Err(std::string("team-settle: vacate entries need names"));
    vacate.insert(v.get<std::string>());
  }
  // The rows may have moved since the plan: a plan that no longer names who holds
  // the scope is stale and answered below; only a plan that still holds must vacate
  // every holder it names.
  const bool stale = live != planned;
  // A stale plan is let through here, since its vacate list describes holders who may be gone and
  // it is turned into another outcome below.
  if (*outcome == "succeeded" && !stale)
    for (const auto& h : occ.holders)
      if (!vacate.count(h.name)) return Err(std::string("team-settle: plan vacate omits a holder"));

  // An agent's plan that still holds must be one the plan phase could have
  // answered it: a grant only of a scope nobody holds, a succession only of the
  // agent's own team. Anything else hands down a team on the plan's word.
  if (caller->kind == SettleCaller::Kind::Agent && occ.rivals.empty() && !stale) {
    // Since the plan is not stale, it lists these holders itself and yet claims a grant, so it
    // contradicts its own contents.
    if (*outcome == "granted" && !occ.holders.empty())
      return Err(std::string("team-settle: plan grants a scope that live rows hold"));
    if (*outcome == "succeeded" &&
        !std::all_of(occ.holders.begin(), occ.holders.end(), [&](const Holder& h) { return h.name == caller->name; }))
      return Err("team-settle: plan hands down a team that agent " + text::debug_quoted(caller->name) +
                 " does not hold");
  }

  // The plan's outcome is only a starting point. Rivals turn it to declined, and a stale plan
  // becomes granted when nobody holds the scope now, declined when somebody does. A planned
  // succession can therefore end as a grant, with no rows to vacate.
  std::string applied = *outcome;
  Json vacate_rows = Json::array(), reown_rows = Json::array();
  if (!occ.rivals.empty()) {
    applied = "declined";
  } else if (stale) {
    // The rows moved since the plan: it no longer says who holds the scope.
    applied = live.empty() ? "granted" : "declined";
  } else if (applied == "succeeded") {
    std::set<std::string> vacated_sessions;
    for (const auto& h : occ.holders)
      if (vacate.count(h.name)) {
        vacate_rows.push_back(h.row_index);
        // Lower-cased for the lookup below. A holder without a session adds nothing, since no row
        // can name it as its owner.
        if (h.harness_session_id) vacated_sessions.insert(lower(*h.harness_session_id));
      }
    // With no vacated session there is no ownership to move, and the scan is skipped.
    if (!vacated_sessions.empty())
      for (size_t i = 0; i < rows.size(); ++i) {
        const Json& row = rows[i];
        // Finished rows keep the owner they had.
        if (finished_row(row)) continue;
        // The excluded row is left as it is, just as `occupancy` leaves it out while it is live.
        if (exclude && text_member(row, "name") == exclude) continue;
        const Json* prov = member(row, "spawn_provenance");
        const Json* owner = prov ? member(*prov, "owner") : nullptr;
        // The owner is read from `spawn_provenance.owner.session_id`. A gap anywhere on that path
        // leaves the row out.
        auto session = owner ? text_member(*owner, "session_id") : std::nullopt;
        // The row's session is trimmed and lower-cased before the lookup, so " S1 " matches a
        // vacated "s1".
        if (session && vacated_sessions.count(lower(trimmed(*session)))) reown_rows.push_back(i);
      }
  }
  // Carries `reown_owner` whatever the outcome; it has rows to act on only when `reown_rows` is
  // not empty.
  return Json{{"outcome", applied},
              {"clear_terminal_rows", clear_rows},
              {"vacate_rows", vacate_rows},
              {"reown_rows", reown_rows},
              {"reown_owner", reown_owner(request)}};
}

}  // namespace

// Tells whether a row has stopped counting as a holder, a rival or the user of a name. A row with
// no status, or one not listed here, counts as unfinished, so doubt keeps a team held rather than
// freeing it.
bool finished_row(const Json& row) {
  auto status = text_member(row, "status");
  if (!status) return false;
  if (*status == "exited" || *status == "failed" || *status == "permanent_dead") return true;
  if (*status != "orphaned") return false;
  // An orphan is finished only when its own evidence says its agent is dead.
  state::RegistryEntry entry;
  // Just the fields copied here reach the verdict. Text fields that are missing become empty
  // strings.
  entry.status = state::AgentStatus::Orphaned;
  entry.name = text_member(row, "name").value_or("");
  entry.cwd = text_member(row, "cwd").value_or("");
  entry.created_at = text_member(row, "created_at").value_or("");
  // A pid that is not an unsigned number within 32 bits stays unset. Cut down instead, 4294967297
  // would become pid 1 and point at another process.
  if (const Json* pid = member(row, "pid"); pid && pid->is_number_unsigned() && pid->get<uint64_t>() <= UINT32_MAX)
    entry.pid = static_cast<uint32_t>(pid->get<uint64_t>());
  // A leg that does not decode is dropped, and the verdict is reached without it.
  if (const Json* leg = member(row, "inside_leg"); leg && !leg->is_null())
    if (auto decoded = state::decode_inside_leg(*leg)) entry.inside_leg = std::move(*decoded);
  return row_verdict::jiv_verdict(entry).kind == row_verdict::Kind::Dead;
}

// Gives nothing for an unknown kind and for an agent without a name, and both phases turn that
// into an error. A human carries an empty name, so code that compares names checks the kind first.
std::optional<SettleCaller> parse_caller(const Json* value) {
  if (!value) return std::nullopt;
  auto kind = text_member(*value, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "human") return SettleCaller{SettleCaller::Kind::Human, ""};
  if (*kind == "agent")
    if (auto name = text_member(*value, "name")) return SettleCaller{SettleCaller::Kind::Agent, *name};
  return std::nullopt;
}

// Unlike the rows, which are read leniently, a malformed entry here fails the whole plan.
Result<HolderIds, std::string> parse_holder_ids(const Json* value) {
  if (!value || !value->is_array()) return Err(std::string("team-settle: plan needs holder_ids array"));
  HolderIds out;
  for (const auto& e : *value) {
    auto name = text_member(e, "name");
    if (!name) return Err(std::string("team-settle: holder_ids entries need a name"));
    const Json* session = member(e, "harness_session_id");
    // A session of the wrong type is an error and not an absent one, because absent is a real
    // value here: it means the holder had no session, and it takes part in the stale check.
    if (session && !session->is_null() && !session->is_string())
      return Err(std::string("team-settle: holder_ids session must be a string or null"));
    out.emplace_back(*name, session && session->is_string() ? std::optional(session->get<std::string>())
                                                            : std::optional<std::string>());
  }
  // Has to stay the same order as the sort of holders in `occupancy`; otherwise an unchanged plan
  // with several holders could look stale.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return session_less(a.second, b.second);
  });
  return out;
}

// Puts each row that matters in one of three lists: finished on this exact scope, live on this
// exact scope, or live on territory that conflicts with it. Everything else is dropped. Both
// phases call it, so planning and applying judge rows by the same rules.
Occupancy occupancy(const Json& rows, const std::string& scope, const SettleCaller& caller,
                    const std::optional<std::string>& exclude_name, const ProjectMap& projects) {
  // Static because `map` below is a reference and needs something to bind to when no projects were
  // given.
  static const std::map<std::string, std::string> kEmpty;
  const auto& map = projects ? *projects : kEmpty;
  Occupancy occ;
  if (!rows.is_array()) return occ;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string name = text_member(row, "name").value_or("");
    const auto role_scope = text_member(row, "role_scope");
    const bool finished = finished_row(row);
    // Tested before the exclusion, so a finished row on this scope is cleared even if it has the
    // excluded name.
    if (role_scope && *role_scope == scope && finished) {
      occ.clear_terminal.emplace_back(i, name);
      continue;
    }
    if (finished) continue;
    // The excluded row is neither holder nor rival.
    if (exclude_name && *exclude_name == name) continue;
    // Compares the text exactly. The same territory written another way is not a holder and goes
    // on to the rival test.
    if (role_scope && *role_scope == scope) {
      occ.holders.push_back(Holder{name, text_member(row, "harness_session_id"), i});
      continue;
    }
    // A row with no scope, or a blank one, leads nothing and cannot be a rival.
    if (!role_scope || trimmed(*role_scope).empty()) continue;
    // The caller's own team over other territory is no rival; its own row over the
    // same territory written differently is one.
    if (caller.kind == SettleCaller::Kind::Agent && name == caller.name &&
        !loop_lead::same_territory(*role_scope, scope, map))
      continue;
    bool rival = false;
    // With the projects known, the row's level takes part in the judgement. Without them the test
    // is plain overlap of the two scopes against an empty map.
    if (projects) {
      std::optional<uint32_t> level;
      // A level that is not an unsigned 32-bit number stays unset instead of being cut down to a
      // wrong one.
      if (const Json* l = member(row, "role_level"); l && l->is_number_unsigned() && l->get<uint64_t>() <= UINT32_MAX)
        level = static_cast<uint32_t>(l->get<uint64_t>());
      rival = loop_lead::team_rivals(*role_scope, level, scope, std::nullopt, map);
    } else {
      rival = loop_lead::scopes_overlap(*role_scope, scope, kEmpty);
    }
    if (rival) occ.rivals.emplace_back(name, *role_scope);
  }
  // Sorting by name and then session makes the result independent of registry order, so rows that
  // merely changed places do not make a plan stale.
  std::stable_sort(occ.holders.begin(), occ.holders.end(), [](const Holder& a, const Holder& b) {
    if (a.name != b.name) return a.name < b.name;
    return session_less(a.harness_session_id, b.harness_session_id);
  });
  std::stable_sort(occ.rivals.begin(), occ.rivals.end());
  return occ;
}

// Builds the plan that a later request sends back. `holder_ids` is the part the stale check relies
// on, while `holders`, `rivals` and `clear_terminal` carry bare names.
Json plan_answer(const std::string& outcome, const Occupancy& occ, const std::vector<std::string>& vacate,
                 const Json& refusal, const Json& caller) {
  Json clear = Json::array(), holders = Json::array(), ids = Json::array(), rivals = Json::array();
  for (const auto& [index, name] : occ.clear_terminal) clear.push_back(name);
  for (const auto& h : occ.holders) {
    holders.push_back(h.name);
    // An absent session is written as an explicit null, which `parse_holder_ids` reads back as
    // absent.
    ids.push_back(Json{{"name", h.name},
                       {"harness_session_id", h.harness_session_id ? Json(*h.harness_session_id) : Json(nullptr)}});
  }
  for (const auto& [name, scope] : occ.rivals) rivals.push_back(name);
  return Json{{"outcome", outcome}, {"clear_terminal", clear}, {"holders", holders}, {"holder_ids", ids},
              {"caller", caller},   {"vacate", vacate},        {"rivals", rivals},   {"refusal", refusal}};
}

Result<Json, std::string> resolve_with_projects(const Json& request, const ProjectMap& projects) {
  // The presence of the key decides, not its value: a null plan goes to the apply phase and fails
  // there, and is not planned afresh.
  if (member(request, "plan")) return apply_phase(request, projects);
  return plan_phase(request, projects);
}

// Describes who takes over from whom for the team names. It gives nothing without a successor, a
// plan or at least one planned holder. With several holders the predecessor is the first in sorted
// order, so Ada is taken before Ben.
std::optional<team_names::PendingSuccession> succession_pending(const Json& request) {
  auto successor = text_member(request, "successor");
  const Json* plan = member(request, "plan");
  if (!successor || successor->empty() || !plan) return std::nullopt;
  auto ids = parse_holder_ids(member(*plan, "holder_ids"));
  if (!ids || ids->empty()) return std::nullopt;
  team_names::PendingSuccession p;
  p.successor_name = *successor;
  p.predecessor_name = ids->front().first;
  p.predecessor_session = ids->front().second;
  const Json* identity = member(request, "successor_identity");
  // The session stated in the request wins. The registry is searched by name only when there is
  // none.
  if (auto session = identity ? text_member(*identity, "session_id") : std::nullopt) {
    p.successor_session = *session;
  } else if (auto reg = state::try_load_registry(paths::AgentsHome::from_env().registry_json()); reg && *reg) {
    // Rows judged dead are left out of the search, so an old row of the same name does not make
    // the successor ambiguous.
    auto finished = [](const state::RegistryEntry& row) {
      return row_verdict::jiv_verdict(row).kind == row_verdict::Kind::Dead;
    };
    auto found =
        agent_ref::resolve((*reg)->agents, agent_ref::AgentRef::name(*successor), agent_ref::not_ended(finished));
    // With no match or more than one, the successor's session stays unset rather than being
    // guessed.
    if (found.kind == agent_ref::Resolved::Kind::Unique && found.row) p.successor_session = found.row->harness_session_id;
  }
  p.ts = time_text::now_rfc3339_like();
  return p;
}

// Brings the team names in line with the applied outcome. Failures are printed to stderr and go no
// further, so the answer does not change because of them. A declined outcome touches nothing.
void apply_name_effect(const Json& request, const Json& answer, const std::filesystem::path& team_names) {
  auto scope = text_member(request, "scope");
  auto outcome = text_member(answer, "outcome");
  if (!scope || !outcome) return;
  auto report = [](const std::string& error) { std::fprintf(stderr, "team-settle: team names: %s\n", error.c_str()); };
  if (*outcome == "granted") {
    // The old name is dropped before the new one is carried in, and a failure here stops before
    // the carry.
    if (auto forgot = team_names::forget(team_names, *scope); !forgot) return report(forgot.error());
    auto successor = text_member(request, "successor");
    // A grant without a successor name ends with the old name forgotten and none put in its place.
    if (!successor || trimmed(*successor).empty()) return;
    const Json* identity = member(request, "successor_identity");
    const std::string session = identity ? text_member(*identity, "session_id").value_or("") : "";
    if (auto carried = team_names::carry_holder_name(team_names, session, 2, *scope, *successor); !carried)
      report(carried.error());
    return;
  }
  if (*outcome == "succeeded") {
    auto carried = team_names::carry_succession(team_names, *scope, succession_pending(request));
    // A succession that was not carried is reported and ends here, so it is neither announced nor
    // marked as transferred.
    if (!carried) return report(carried.error());
    succession_txn::announce(*scope, *carried);
    succession_txn::transferred(*scope, *carried);
  }
}

namespace {

// Without an agent identity there is nothing to check and the caller stands as given. A process
// running as Ada may ask as agent Ada; asking as Ben or as a human is refused.
std::optional<std::string> caller_refusal(const SettleCaller& asked, const std::optional<std::string>& self) {
  if (!self) return std::nullopt;
  if (asked.kind == SettleCaller::Kind::Agent && asked.name == *self) return std::nullopt;
  const std::string given =
      asked.kind == SettleCaller::Kind::Human ? std::string("human") : "agent " + text::debug_quoted(asked.name);
  return "team-settle: caller " + given + " refused: this process runs as agent " + text::debug_quoted(*self) +
         ", which settles a team only as itself";
}

std::optional<std::string> verified_self() {
  // A launched agent carries its name in its environment; the marker without a
  // readable name still makes it an agent, one that matches no caller.
  if (auto name = launch_record::child_name_from_env()) return name;
  if (env::nonempty("JIV_AGENT_SELF")) return std::string();
  return std::nullopt;
}

}  // namespace

// The order matters: settle first, then check the caller, then touch the team names. A malformed
// request thus reports its own error, and a refused caller leaves no change behind.
Result<Json, std::string> resolve(const Json& request) {
  const auto home = paths::AgentsHome::from_env_opt();
  // Stays empty when there is no home, and is then never used, as both name steps sit under the
  // test for `home`.
  const std::filesystem::path names = home ? home->path() / "team_names.json" : std::filesystem::path();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // The error code overload does not throw, and a directory that cannot be read becomes an empty
  // path for the project lookup.
  if (ec) cwd.clear();
  const ProjectMap projects = org_board::scope::project_map(cwd);
  JIV_ASSIGN_OR_RETURN(Json answer, resolve_with_projects(request, projects));
  // The request's caller decides whose team may be handed down, so an agent
  // cannot take it on its word: it asks as itself or not at all. The check
  // follows the settlement's own errors and precedes every write.
  const Json* plan = member(request, "plan");
  if (auto asked = parse_caller(member(plan ? *plan : request, "caller")))
    if (auto refused = caller_refusal(*asked, verified_self())) return Err(std::move(*refused));
  if (home) {
    // Runs in both phases, ahead of the name effects.
    name_draw::settle_draw(request, answer, names);
    // Limited to the apply phase, because planning must not change who a scope is named after. It
    // goes by the outcome in the answer, which may differ from the one in the plan.
    if (member(request, "plan")) apply_name_effect(request, answer, names);
  }
  return answer;
}

}  // namespace jiv::team_settle
