/*
 * Finds what a maintenance pass could repair or report, reading graph rows without changing them.
 * read_graph loads the rows and recomputes their statuses; the detectors then run over that
 * snapshot, independent of each other, and hand back plain lists for the caller to report or
 * apply. Small helpers at the top read JSON members tolerantly, so that a row with a missing or
 * oddly typed member is usually passed over instead of raising an error. The results hold copied
 * ids and values, not pointers into the rows, so they can outlive the snapshot.
 */
#include "backlog/maintenance/detectors.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/advance_base/dead_dispatch.h"
#include "backlog/autolink/autolink.h"
#include "backlog/maintenance_validity/predicates.h"
#include "backlog/maintenance_validity/writers.h"
#include "backlog/pr_link/pr_link.h"
#include "backlog/pr_url/pr_url.h"
#include "backlog/projections/projections.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/ready/select.h"
#include "backlog/relatedness/relatedness.h"
#include "base/text/text.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "registry/identity/identity.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Rounds down for negative differences too, where C++ division cuts toward zero: -1 ms gives 0 - 1
// = -1 day, while 90,000,000 ms gives 1. A stamp in the future thus has a negative age.
std::int64_t whole_days(std::int64_t now_ms, std::int64_t then_ms) {
  const std::int64_t d = now_ms - then_ms;
  return d / kDayMs - ((d % kDayMs != 0 && d < 0) ? 1 : 0);
}

// Null covers three cases: not an object, no such key, or a value that is not text. The pointer
// goes into the row and is good only while the row is unchanged.
const std::string* str_at(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Unlike str_at this returns a value of any type, JSON null included, and leaves the type check to
// the caller.
const Json* member(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() ? &*it : nullptr;
}

bool status_is(const Json& row, std::string_view status) {
  const std::string* s = str_at(row, "status");
  return s && *s == status;
}

// None lets a caller fall back to another stamp, as the stale-idea check does.
std::optional<std::int64_t> stamp(const Json& row, const char* key) {
  const std::string* s = str_at(row, key);
  return s ? backlog_ready::parse_iso_str(*s) : std::nullopt;
}

// The project a worktree path belongs to, by the agent worktree markers or the
// configured worktrees base.
std::optional<std::string> candidate_from_path(const std::string& node_path,
                                               const std::optional<std::string>& worktrees_base) {
  // The added slash lets a path that ends at a marker match as well: /w/alpha/.claude/worktrees
  // gives alpha.
  const std::string s = node_path + "/";
  static constexpr std::string_view kClaude = "/.claude/worktrees/";
  static constexpr std::string_view kConductor = "/conductor/workspaces/";
  // In this layout the project is the directory just before the marker:
  // /w/alpha/.claude/worktrees/x gives alpha.
  if (auto at = s.find(kClaude); at != std::string::npos) {
    std::string_view before(s.data(), at);
    auto slash = before.rfind('/');
    std::string_view last = slash == std::string_view::npos ? before : before.substr(slash + 1);
    if (!last.empty()) return std::string(last);
  } else if (auto at2 = s.find(kConductor); at2 != std::string::npos) {
    // Here the project is the first directory after the marker: /conductor/workspaces/alpha/x
    // gives alpha.
    std::string_view rest = std::string_view(s).substr(at2 + kConductor.size());
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) return std::string(rest.substr(0, slash));
  }
  if (!worktrees_base) return std::nullopt;
  // Trailing slashes are cut and one is put back, so /wt and /wt/ behave alike and a path under
  // /wt2 does not match /wt.
  std::string prefix = *worktrees_base;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  if (node_path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string_view rest = std::string_view(node_path).substr(prefix.size());
  auto slash = rest.find('/');
  // Something must lie below the project directory: with the base /wt, /wt/alpha/x gives alpha,
  // but /wt/alpha alone gives none.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view first = rest.substr(0, slash);
  if (first.empty() || first == "..") return std::nullopt;
  return std::string(first);
}

// Both reports share this shape; only the names of the two harness members differ.
Json mismatch_objects(const std::vector<HarnessMismatch>& list, const char* was_key, const char* now_key) {
  Json out = Json::array();
  for (const auto& m : list)
    out.push_back(Json{{"node_id", m.node_id},
                       {"session_id", m.session_id},
                       {"phase", m.phase},
                       {was_key, m.harness},
                       {now_key, m.expected}});
  return out;
}

Json payload(const std::vector<HarnessMismatch>& list, const std::vector<Json>& applied, bool apply,
             const char* was_key, const char* now_key) {
  Json out = Json::object();
  // Without apply the list is empty whatever `applied` holds, so the payload has the same two
  // members in either mode.
  out["applied"] = apply ? Json(applied) : Json::array();
  out["candidates"] = mismatch_objects(list, was_key, now_key);
  return out;
}

}  // namespace

bool is_set(const Json& row, std::string_view key) { return backlog_ready::truthy_at(row, key); }

Result<Rows, graph_store::StoreError> read_graph(const std::filesystem::path& graph_path) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return tl::unexpected(graph_store::StoreError::sqlite(conn.error()));
  auto rows = backlog::query_rows(*conn, backlog::RowQuery{}, backlog::RowReadMode::Strict);
  if (!rows) return tl::unexpected(graph_store::StoreError::sqlite(rows.error()));
  // Done before any detector runs, because several of them select rows by status and must see the
  // recomputed value.
  graph_store::recompute_statuses_with_plan_rungs(*rows, nullptr);
  return std::move(*rows);
}

Result<std::set<std::string>, int> live_claims(const LiveClaimsSeam& seam, bool apply, const Out& out) {
  // An absent seam is treated like one that reports an error.
  auto claims = seam ? seam() : Result<std::set<std::string>, std::string>(tl::unexpected(std::string("no seam")));
  if (claims) return std::move(*claims);
  // Without apply the pass goes on with no claims. Under apply, an empty set would let claimed
  // nodes be changed, so the error value is returned instead.
  if (!apply) return std::set<std::string>{};
  out.err("Error: live claim state is unavailable; backlog maintain --apply refused.");
  return tl::unexpected(1);
}

std::optional<std::string> slug_from_node_cwd(const std::optional<std::string>& cwd) {
  if (!cwd || cwd->empty()) return std::nullopt;
  const std::string path = territory::normalize_path(*cwd);
  std::error_code ec;
  // The error_code form does not throw on a path that cannot be examined; such a path counts as no
  // directory, and no slug is looked up.
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  return pr_link::resolve_current_repo_slug(std::filesystem::path(path), std::chrono::seconds(5));
}

// All three members must be text and match exactly, so a session row lacking one of them never
// matches and is neither dropped nor relabelled.
bool is_session_row(const Json& session, std::string_view session_id, std::string_view phase,
                    std::string_view harness) {
  const std::string* s = str_at(session, "session_id");
  const std::string* p = str_at(session, "phase");
  const std::string* h = str_at(session, "harness");
  return s && p && h && *s == session_id && *p == phase && *h == harness;
}

bool is_temp_cwd(const Json* cwd) {
  if (!cwd || !cwd->is_string() || cwd->get_ref<const std::string&>().empty()) return false;
  const std::string path = territory::normalize_path(cwd->get_ref<const std::string&>());
  // The marker may stand anywhere in the normalized path: /tmp/pytest-of-u/x matches by its first
  // marker.
  for (std::string_view marker : {"pytest-of-", "/pytest-", "jiv-test-home-"})
    if (path.find(marker) != std::string::npos) return true;
  return false;
}

std::vector<RescopeFix> detect_rescope_fixes(const Rows& rows, const std::map<std::string, std::string>& project_paths,
                                             const std::optional<std::string>& worktrees_base) {
  std::map<std::string, std::string> owners;
  // Turns the map round, from path to name. emplace keeps the first entry and the source runs in
  // name order, so when two projects share a path the alphabetically first one owns it.
  for (const auto& [name, path] : project_paths) owners.emplace(path, name);
  std::vector<RescopeFix> fixes;
  for (const auto& row : rows) {
    const std::string* id = str_at(row, "id");
    if (!id || !is_set(row, "cwd")) continue;
    const std::string node_path = territory::normalize_path(validity::py_str(member(row, "cwd")));
    const std::string* project = str_at(row, "project");
    std::string target;
    // A registered project wins over the path: a node of alpha with another cwd is moved to
    // alpha's path, even if that cwd belongs to a different project.
    if (auto own = project ? project_paths.find(*project) : project_paths.end(); own != project_paths.end()) {
      if (node_path == own->second) continue;
      target = *project;
    } else if (auto owner = owners.find(node_path); owner != owners.end()) {
      if (project && *project == owner->second) continue;
      // Reached when the project is missing or unregistered and the cwd is exactly a registered
      // path, whose owner then becomes the target.
      target = owner->second;
    } else if (is_set(row, "project")) {
      // A project name that is not registered, on a path nobody owns, offers nothing to correct it
      // by, so the row is left alone.
      continue;
    } else {
      auto candidate = candidate_from_path(node_path, worktrees_base);
      // A name guessed from the path counts only when it is registered.
      if (!candidate || !project_paths.count(*candidate)) continue;
      target = *candidate;
    }
    // at() finds its key here, because each branch above took the target from the names in
    // project_paths.
    const std::string& target_path = project_paths.at(target);
    if (project && *project == target && node_path == target_path) continue;
    fixes.push_back({*id, target, target_path});
  }
  return fixes;
}

std::vector<std::string> detect_temp_leaks(const Rows& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows)
    if (const std::string* id = str_at(row, "id"); id && is_temp_cwd(member(row, "cwd"))) ids.push_back(*id);
  return ids;
}

std::vector<PrUrlFix> detect_url_less_prs(const Rows& rows, const validity::SlugSlot& slug) {
  // Remembers the answer for each distinct cwd, failed lookups included, so many nodes in one
  // directory cost one call. The empty key stands for rows whose cwd is missing or not text.
  std::map<std::optional<std::string>, std::optional<std::string>> cache;
  std::vector<PrUrlFix> fixes;
  for (const auto& row : rows) {
    const std::string* id = str_at(row, "id");
    if (!id) continue;
    auto number = json_text::i64_member(row, "pr_number");
    if (!number || is_set(row, "pr_url")) continue;
    std::optional<std::string> cwd;
    if (const std::string* c = str_at(row, "cwd")) cwd = *c;
    auto hit = cache.find(cwd);
    if (hit == cache.end()) hit = cache.emplace(cwd, slug ? slug(cwd) : std::nullopt).first;
    std::optional<std::string> url;
    // A remote's URL can hold anything; only a plain owner/name reaches a URL
    // that is written into the graph and later opened.
    if (const auto& s = hit->second; s && pr_link::is_repo_slug(*s) && text::trim(*s, text::Blanks::Unicode) == *s)
      url = fmt::format("https://{}/{}/pull/{}", pr_link::kGithubHost, *s, *number);
    // A row is listed even when no URL could be built, so that it can still be reported; applying
    // passes over such a fix.
    fixes.push_back({*id, *number, cwd, url});
  }
  return fixes;
}

std::vector<FailureDefer> detect_failure_defers(const Rows& rows, const std::vector<Json>& envelopes,
                                                std::int64_t max_failed_attempts) {
  std::vector<FailureDefer> out;
  // Zero or less turns the check off; otherwise a limit of 0 would take in ready nodes with no
  // failures at all, as a streak of 0 is not below it.
  if (max_failed_attempts <= 0) return out;
  for (const auto& row : rows) {
    const std::string* id = str_at(row, "id");
    if (!status_is(row, "ready") || is_set(row, "deferred_at") || !id) continue;
    const std::int64_t streak = advance::consecutive_failures(*id, envelopes);
    if (streak < max_failed_attempts) continue;
    std::string last_error;
    // Walks from the last envelope back, so the error found is the latest one with any text.
    for (auto it = envelopes.rbegin(); it != envelopes.rend(); ++it) {
      const Json& env = *it;
      if (auto streak_row = advance::classify_streak_row(env)) {
        // A streak row of this node with its flag set ends the search, so that an older error is
        // not shown as the cause of the present streak.
        if (streak_row->first == *id && streak_row->second) break;
        continue;
      }
      const std::string* type = str_at(env, "type");
      if (!type || *type != "advance_failed") continue;
      const Json* data_member = member(env, "data");
      // The fields may sit in a data object or directly in the envelope.
      const Json& data = data_member && data_member->is_object() ? *data_member : env;
      const std::string* ref = str_at(data, "node_id");
      // unit_id stands in when node_id is missing or empty.
      if (!ref || ref->empty()) ref = str_at(data, "unit_id");
      if (!ref || *ref != *id) continue;
      const std::string text = is_set(data, "error") ? validity::py_str(member(data, "error")) : std::string();
      const std::string_view trimmed = text::trim(text, text::Blanks::Unicode);
      // A blank error does not end the search, so an earlier failure may supply the text; if none
      // does, last_error stays empty and the node is still listed.
      if (!trimmed.empty()) {
        last_error = std::string(trimmed);
        break;
      }
    }
    out.push_back({*id, last_error, streak});
  }
  return out;
}

std::pair<std::vector<HarnessMismatch>, std::vector<HarnessMismatch>> detect_harness_mismatches(const Rows& rows) {
  std::vector<HarnessMismatch> twins, shapes;
  for (const auto& row : rows) {
    const std::string* id = str_at(row, "id");
    const Json* sessions = member(row, "sessions");
    if (!id || !sessions || !sessions->is_array() || sessions->empty()) continue;
    // Groups harnesses by session id and phase in the order first seen. Repeats are kept, so the
    // size of a group is its number of session rows.
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> groups;
    for (const auto& s : *sessions) {
      const std::string* sid = str_at(s, "session_id");
      const std::string* phase = str_at(s, "phase");
      const std::string* harness = str_at(s, "harness");
      if (!sid || !phase || !harness || sid->empty() || phase->empty() || harness->empty()) continue;
      auto key = std::make_pair(*sid, *phase);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == key; });
      if (g == groups.end()) g = groups.insert(groups.end(), {key, {}});
      g->second.push_back(*harness);
    }
    for (const auto& [key, harnesses] : groups) {
      auto implied = identity::harness_of_session_id(key.first);
      // Where the session id implies no harness there is nothing to compare with, so the group is
      // left alone.
      if (!implied) continue;
      const bool found = std::find(harnesses.begin(), harnesses.end(), *implied) != harnesses.end();
      if (found && harnesses.size() == 1) continue;
      // If the implied harness is present, the differing rows are twins to drop; if not, they are
      // rows to relabel. For an id that implies codex, the rows codex and claude give one twin,
      // while claude alone gives one shape fix.
      for (const auto& h : harnesses)
        if (h != *implied) (found ? twins : shapes).push_back({*id, key.first, key.second, h, *implied});
    }
  }
  // The four-part order makes the lists independent of the order of nodes and sessions in the
  // graph.
  auto by_key = [](const HarnessMismatch& a, const HarnessMismatch& b) {
    return std::tie(a.node_id, a.session_id, a.phase, a.harness) < std::tie(b.node_id, b.session_id, b.phase, b.harness);
  };
  std::stable_sort(twins.begin(), twins.end(), by_key);
  std::stable_sort(shapes.begin(), shapes.end(), by_key);
  return {std::move(twins), std::move(shapes)};
}

Json twin_payload(const std::vector<HarnessMismatch>& twins, const std::vector<Json>& applied, bool apply) {
  return payload(twins, applied, apply, "dropped_harness", "kept_harness");
}

Json shape_fix_payload(const std::vector<HarnessMismatch>& fixes, const std::vector<Json>& applied, bool apply) {
  return payload(fixes, applied, apply, "was_harness", "now_harness");
}

std::vector<std::vector<std::string>> detect_dup_groups(const Rows& rows) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::map<std::string, std::size_t> at;
  for (const auto& row : rows) {
    const std::string* id = str_at(row, "id");
    if (!status_is(row, "idea") || !id) continue;
    const std::string title = validity::normalize_title(member(row, "title"));
    // Untitled ideas would otherwise all fall into one group of supposed duplicates.
    if (title.empty()) continue;
    // `at` maps a title to its place in `groups`, which keeps the order of first appearance. For a
    // known title emplace returns the old place and ignores the new one offered.
    auto [it, fresh] = at.emplace(title, groups.size());
    if (fresh) groups.push_back({title, {}});
    groups[it->second].second.push_back(*id);
  }
  std::vector<std::vector<std::string>> out;
  for (auto& [title, ids] : groups)
    if (ids.size() >= 2) out.push_back(std::move(ids));
  return out;
}

std::vector<SharedPlanCost> detect_shared_plan_cost_violations(const Rows& rows) {
  std::map<std::string, std::vector<std::string>> by_plan;
  for (const auto& row : rows) {
    const Json* cost = member(row, "cost_usd");
    // Any cost that is present and not null counts, a zero included.
    if (!cost || cost->is_null()) continue;
    const std::string* plan = str_at(row, "plan_path");
    // Paths are normalized so that different spellings of one plan can meet in one group; a row
    // without a usable plan path drops out.
    auto normal = graph_store::normalize_plan_path(plan ? std::optional<std::string_view>(*plan) : std::nullopt);
    if (!normal) continue;
    const std::string* id = str_at(row, "id");
    if (!id) continue;
    by_plan[*normal].push_back(*id);
  }
  std::vector<SharedPlanCost> out;
  for (auto& [plan, ids] : by_plan) {
    if (ids.size() < 2) continue;
    std::stable_sort(ids.begin(), ids.end());
    out.push_back({plan, std::move(ids)});
  }
  return out;
}

std::vector<RollupCandidate> detect_rollup_candidates(const Rows& rows) {
  std::vector<RollupCandidate> out;
  // Only epics can be candidates; taking them out once keeps the leg linear in the rows.
  Rows epics;
  for (const auto& row : rows)
    if (const std::string* type = str_at(row, "type"); type && *type == "epic") epics.push_back(row);
  // Leaves before the index is built and the orphan test runs over the rows.
  if (epics.empty()) return out;
  // The by-id table of rows with a string id, the later of a repeated id kept,
  // holds the rows read rather than copies: the leg runs over every row.
  const backlog_ready::RowRefs index = backlog_ready::index_rows(rows);
  // Gives is_orphan access to other rows by id, with null for an unknown one. It refers to
  // `index`, which in turn points into `rows`, so both must stay unchanged during the loop.
  const autolink::RowLookup find = [&index](std::string_view id) -> const Json* {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  };
  for (const auto& [id, row_ref] : index) {
    const Json& row = *row_ref;
    if (status_is(row, "superseded") || status_is(row, "deferred") || status_is(row, "done")) continue;
    if (!autolink::is_orphan(row, find)) continue;
    // Asks for one epic at most, so an orphan yields a single suggestion.
    auto candidates = relatedness::epic_candidates(row, epics, 1);
    if (candidates.empty()) continue;
    out.push_back({std::string(id), candidates.front().id, candidates.front().score});
  }
  std::stable_sort(out.begin(), out.end(), [](const RollupCandidate& a, const RollupCandidate& b) {
    // Higher scores come first. When neither is greater the id decides, so ties at the cut below
    // fall the same way each time.
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.node_id < b.node_id;
  });
  // Cut only after the sort, so the 20 highest scores remain.
  if (out.size() > 20) out.resize(20);
  return out;
}

std::vector<Stale> detect_stale_ideas(const Rows& rows, std::int64_t staleness_days, std::int64_t now_ms) {
  std::vector<Stale> out;
  for (const auto& row : rows) {
    const std::string* id = str_at(row, "id");
    if (!status_is(row, "idea") || !id) continue;
    if (backlog_ready::node_has_movement(row, now_ms, staleness_days)) continue;
    auto touched = stamp(row, "touched_at");
    // created_at serves when touched_at gives no time; with neither, the age is unknown and the
    // idea is not listed.
    if (!touched) touched = stamp(row, "created_at");
    if (!touched) continue;
    const std::int64_t age = whole_days(now_ms, *touched);
    // The age must exceed the bound in whole days: with a bound of 21, an idea of 21 days and 23
    // hours counts as 21 and is not listed, while one of 22 days is.
    if (age > staleness_days) out.push_back({*id, age});
  }
  return out;
}

std::vector<Stale> detect_stale_ready(const Rows& rows, std::int64_t ready_staleness_days, std::int64_t now_ms) {
  std::vector<Stale> out;
  for (const auto& row : rows) {
    if (!status_is(row, "ready") || !backlog_ready::is_stale_ready(row, now_ms, ready_staleness_days)) continue;
    // A stale row for which no age entry can be formed is left out, as the result needs both id
    // and age.
    if (auto entry = validity::stale_age_entry(row, now_ms)) out.push_back({entry->first, entry->second});
  }
  return out;
}

NowOverflow now_overflow(const Rows& rows, std::int64_t now_cap) {
  // Indexed by reference: the column of every row is asked, so a copied table
  // would cost a second read of the graph.
  const backlog_ready::RowRefs index = backlog_ready::index_rows(rows);
  // The order matters: the index yields the progress set, and those two yield the in-progress
  // epics and the priority function, all of which the column lookup needs.
  const backlog_ready::IdSet progress = backlog_ready::epics_with_child_progress(index);
  const backlog_ready::IdSet in_progress = backlog_ready::in_progress_epic_ids(rows, index, progress, {});
  const auto effective = backlog_ready::make_effective_priority(index, progress);
  std::int64_t filled = 0;
  for (const auto& row : rows)
    if (auto column = projections::kanban_column(row, in_progress, effective, index, progress); column && *column == "Now")
      ++filled;
  // A full column is no overflow: with a cap of 5, five rows give none and six give the pair 6 and
  // 5.
  if (filled > now_cap) return std::make_pair(filled, now_cap);
  return std::nullopt;
}

}  // namespace jiv::backlog::maintenance
