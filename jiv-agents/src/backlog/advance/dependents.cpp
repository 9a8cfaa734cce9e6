/*
 * Reacts to a closed node by finding the rows that name it in `blocked_by` and starting work on
 * each one that qualifies. advance_dependents is the entry: it checks auto-continue and the walker
 * claim, gets records from direct_dependents, hands their ids to project_unblocked, then passes
 * each record to dispatch_one_dependent. That last step picks a directory and calls converge_one,
 * or reports a skip. Records are plain JSON with a fixed set of keys, so the dispatch step does
 * not go back to the graph store for them. Projection comes before the first dispatch.
 */
#include "backlog/advance/dependents.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "backlog/advance/converge.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/ready/plan_rung.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/ready/select.h"
#include "base/json_text/json_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::advance_pass {

namespace fs = std::filesystem;
using advance::AdvanceResult;
using Json = nlohmann::ordered_json;

namespace dependents_parts {

// The pointer borrows from `obj` and lives no longer than it does. A key present with a null value
// gives a pointer to that null, while an absent key gives nullptr; direct_dependents relies on the
// difference.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Null, numbers and other non-text values count as absent here, so callers need one check for
// both.
const std::string* text_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// An absent key becomes null, which gives the records the same keys whatever the row carried.
Json copied(const Json& row, const char* key) {
  const Json* v = member(row, key);
  return v ? *v : Json(nullptr);
}

// A walk already working the repository takes the dependents itself.
bool walker_holds() {
  // Without a key there is no claim to look up, so the advance goes ahead. A Suspect claim counts
  // as held, just like a Live one.
  auto key = advance::walker_key();
  if (!key) return false;
  auto state = claims::status(*key, std::nullopt).first;
  return state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
}

// Ordered JSON keeps insertion order, so the order of these assignments is the order in the
// written event. Unset optionals are left out, not written as null. The event's detail is cut to
// 200, while the result keeps it whole.
AdvanceResult skip(const std::string& reason, const std::optional<std::string>& node_id, const std::string& closed_id,
                   const std::optional<std::string>& rank, const std::optional<std::string>& detail,
                   const std::optional<fs::path>& events_path) {
  Json data{{"reason", reason}};
  if (node_id) data["node_id"] = *node_id;
  data["closed_node_id"] = closed_id;
  if (rank) data["rank"] = *rank;
  if (detail) data["detail"] = advance::first_chars(*detail, 200);
  advance::advance_emit("advance_skipped", data, events_path);
  AdvanceResult r = AdvanceResult::make("skipped", "advance_skipped", reason, node_id);
  r.detail = detail;
  return r;
}

}  // namespace dependents_parts

namespace dep = dependents_parts;

// Works in two passes: the first gathers the ids that rows name as parent and an index by id, the
// second tests each row in store order. The first must finish before any filtering, because a
// child may come after its parent in the graph.
Result<std::vector<Json>, std::string> direct_dependents(const std::string& node_id,
                                                         const std::optional<std::string>& project) {
  auto read = graph_store::read_rows(settings::graph_path());
  if (!read) return Err(read.error().message());
  const std::vector<Json> rows(read->begin(), read->end());
  std::set<std::string> parents;
  backlog_ready::RowIndex index;
  for (const auto& row : rows) {
    if (const std::string* p = dep::text_of(row, "parent"); p && !p->empty()) parents.insert(*p);
    if (const std::string* id = dep::text_of(row, "id")) index.emplace(*id, row);
  }
  const std::int64_t staleness = advance::guard_staleness_days(std::nullopt);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before 1970 would give a negative count, so it is clamped to 0.
  const std::int64_t now_ms = now > 0 ? static_cast<std::int64_t>(now) : 0;
  // Fetched once ahead of the loop and shared by the guard checks of all rows.
  const auto held = advance::held_questions();

  std::vector<Json> out;
  for (const auto& row : rows) {
    const Json* blocked = dep::member(row, "blocked_by");
    if (!blocked || !blocked->is_array()) continue;
    bool names = false;
    // Whole-string equality: closing `ab-a` does not match a blocker `ab-ax`, and a number in the
    // list is passed over.
    for (const auto& b : *blocked)
      if (b.is_string() && b.get_ref<const std::string&>() == node_id) names = true;
    if (!names) continue;
    // The persisted status speaks whenever it is there: a null one is no "ready".
    const Json* status = dep::member(row, "persisted_status");
    if (!status) status = dep::member(row, "status");
    const bool ready = status && *status == "ready";
    // An idea qualifies as well, provided plan_rung answers `none` for it; an idea on another rung
    // is left out.
    const bool cold_idea = status && *status == "idea" && backlog_ready::plan_rung(row) == "none";
    if (!ready && !cold_idea) continue;
    if (backlog_ready::selection_guards(row, index, now_ms, staleness, held)) continue;
    // A pull request still in flight: the node's work is in review, not waiting.
    const Json* pr = dep::member(row, "pr_number");
    const Json* completed = dep::member(row, "completed_at");
    // With pr_number 12 and no completed_at the row is dropped; once completed_at is set, this
    // test lets it through.
    if (pr && !pr->is_null() && (!completed || completed->is_null())) continue;
    const std::string* id = dep::text_of(row, "id");
    // A node that some row names as parent is left out, whatever state that child is in.
    if (!id || parents.count(*id)) continue;
    const std::string* row_project = dep::text_of(row, "project");
    // Absence is compared like a value: two missing projects are equal, while a missing one
    // against `app` is cross-project.
    const bool cross = row_project ? (!project || *project != *row_project) : project.has_value();
    const Json* slug = dep::member(row, "slug");
    // The title stands in when the slug key is absent; a slug that is present but null stays null.
    out.push_back(Json{{"id", *id},
                       {"project", dep::copied(row, "project")},
                       {"slug", slug ? *slug : dep::copied(row, "title")},
                       {"cwd", dep::copied(row, "cwd")},
                       {"model", dep::copied(row, "model")},
                       {"provider", dep::copied(row, "provider")},
                       {"effort", dep::copied(row, "effort")},
                       {"difficulty", dep::copied(row, "difficulty")},
                       {"dispatch_verb", dep::copied(row, "dispatch_verb")},
                       {"cross_project", cross}});
  }
  return out;
}

void project_unblocked(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto program = advance::own_program();
  if (!program) return;
  // The ids travel as a single argument holding a JSON array, such as `["ab-1"]`, not as one
  // argument per id.
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  // Whatever serves the projection answers by its effects; its status is not read.
  auto ran = advance::bounded_command_env(*program, {"plan-project", json_text::compact_dumps(list, false)}, 120, {});
  if (!ran) std::fprintf(stderr, "warning: unblocked-dependent projection failed: %s\n", ran.error().c_str());
}

// The directory comes from the workspace map if the project is there. Failing that, a
// cross-project record is skipped, and a same-project one falls back to its own cwd. A record for
// `app` with cwd `/work` and no mapping runs in `/work`; marked cross_project, it is skipped as
// unmapped-project despite the cwd.
AdvanceResult dispatch_one_dependent(const Json& record, const std::string& closed_id,
                                     const std::optional<fs::path>& events_path, bool verbose,
                                     const std::optional<std::string>& model,
                                     const std::optional<std::string>& provider,
                                     const std::optional<std::string>& rank,
                                     const std::optional<std::string>& source) {
  const std::string* idp = dep::text_of(record, "id");
  const std::string id = idp ? *idp : std::string();
  const Json* cross_v = dep::member(record, "cross_project");
  const bool cross = cross_v && cross_v->is_boolean() && cross_v->get<bool>();
  const std::string* project = dep::text_of(record, "project");
  // Checked ahead of the workspace lookup, so a record with a cwd but no project is still skipped.
  if (!project || project->empty()) return dep::skip("no-project", id, closed_id, rank, std::nullopt, events_path);
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) here = ".";
  const auto workspaces = territory::workspace_paths(here);
  std::string dir;
  if (auto it = workspaces.find(*project); it != workspaces.end()) {
    dir = it->second;
  } else if (cross) {
    return dep::skip("unmapped-project", id, closed_id, rank, *project, events_path);
  } else if (const std::string* cwd = dep::text_of(record, "cwd"); cwd && !cwd->empty()) {
    dir = *cwd;
  } else {
    return dep::skip("no-cwd", id, closed_id, rank, std::nullopt, events_path);
  }
  ConvergeInputs in;
  in.node = record;
  in.project_root = dir;
  in.events_path = events_path;
  in.verbose = verbose;
  in.cross_project = cross;
  in.closed_node_id = closed_id;
  in.model = model;
  in.provider = provider;
  in.rank = rank;
  in.source = source;
  return converge_one(in);
}

// An empty vector means that auto-continue is off, a walker holds the claim, or no dependent
// qualified. The first two leave no event either, so they are tested before the checks that report
// a skip.
std::vector<AdvanceResult> advance_dependents(const std::string& closed_id,
                                              const std::optional<std::string>& closed_project,
                                              const std::optional<fs::path>& repo_root,
                                              const std::optional<fs::path>& events_path, bool verbose,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& provider,
                                              const std::optional<std::string>& source) {
  // An explicit journal path wins; otherwise it is derived from the repository root, and with
  // neither the empty optional is passed on.
  std::optional<fs::path> journal = events_path;
  if (!journal && repo_root) journal = advance::advance_events_path(repo_root);
  auto [enabled, rank] = advance::auto_continue_resolve(repo_root);
  if (!enabled) return {};
  if (dep::walker_holds()) return {};
  // cross_project is worked out against this value, so without it a dependent of the same project
  // could not be told from a foreign one.
  if (!closed_project || closed_project->empty()) {
    Json data{{"reason", "closed-project-unknown"}, {"closed_node_id", closed_id}, {"rank", rank}};
    advance::advance_emit("advance_skipped", data, journal);
    return {AdvanceResult::make("skipped", "advance_skipped", std::string("closed-project-unknown"))};
  }
  auto dependents = direct_dependents(closed_id, closed_project);
  if (!dependents) {
    Json data{{"reason", "dependents-error"},
              {"closed_node_id", closed_id},
              {"detail", advance::first_chars(dependents.error(), 200)},
              {"rank", rank}};
    advance::advance_emit("advance_skipped", data, journal);
    AdvanceResult r = AdvanceResult::make("skipped", "advance_skipped", std::string("dependents-error"));
    r.detail = dependents.error();
    return {r};
  }
  std::vector<std::string> ids;
  // The typed get would throw on an id that is not text; direct_dependents has already dropped
  // such rows.
  for (const auto& d : *dependents) ids.push_back(d["id"].get<std::string>());
  project_unblocked(ids);
  std::vector<AdvanceResult> out;
  // A skipped record does not end the loop, so results match the dependents one to one and in the
  // same order.
  for (const auto& d : *dependents)
    out.push_back(dispatch_one_dependent(d, closed_id, journal, verbose, model, provider, rank, source));
  return out;
}

}  // namespace jiv::backlog::advance_pass
