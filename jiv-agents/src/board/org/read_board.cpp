/*
 * Collects every input of the organisation board under one time budget and hands them to
 * `queues::build_board`. The graph is read first because claims, drivers, scope, blocked children
 * and stranded trees all draw on its rows. The labelled sources are then admitted in one pass and
 * read step by step, each leaving its outcome in `sources`; a refused or failed one becomes a
 * failed SourceRead and does not stop the others. For a team board, a scope that cannot be worked
 * out ends the read early with a one-queue document.
 */
#include "board/org/read_board.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/text.h"
#include "board/claims/claims.h"
#include "board/org/blocked.h"
#include "board/classify/classify.h"
#include "board/org/drivers.h"
#include "board/org/records.h"
#include "board/org/threaded.h"
#include "board/queues/lane.h"
#include "board/queues/board.h"
#include "board/scope/scope.h"
#include "board/stranded/stranded.h"
#include "config/agents_config/agents_config.h"
#include "feed/fleet_task/fleet_task.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "needs/held/held.h"
#include "spawn/gate/provider_cap.h"
#include "teams/territory/compile.h"

namespace jiv::org_board {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

// The row fields the board's queues read, in the order the graph is asked for them.
const std::vector<std::string> kBoardRowFields = {
    "id",          "slug",           "title",          "type",
    "status",      "priority",       "rank",           "project",
    "cwd",         "domain",         "difficulty",     "parent",
    "blocked_by",  "plan_path",      "pr_number",      "archived_at",
    "created_at",  "touched_at",     "completed_at",   "locked_by",
    "locked_by_harness", "locked_by_harness_session", "locked_at", "session_id",
    "size",        "model",          "dispatch_verb",  "dispatch_brief",
    "mission_id",  "mission_wave",   "mission_slug",   "mission_from_msg_id",
    "roadmap_id",  "sessions",       "additional_prs", "dispatch_hold",
    "contained_in", "queued_at",     "queued_reason",  "deferred_at",
    "superseded_by", "supersession", "encounters",     "orphan_ok",
    "batch",       "tags",           "blocked_reason", "children_total",
    "children_done", "discovery",    "pr_url",         "cost_sessions",
};

// The sources admitted back to back after the graph, each under the label the
// not-read text names.
const char* const kLabels[] = {
    "backlog undispatched",
    "agents claim list",
    "gh pr list --state open --json number,title,mergeable,statusCheckRollup,headRefName,isCrossRepository,url",
    "jiv do pr status <n> (ready + ready_blockers per mergeable candidate)",
    "stalled_holder lookups",
    "backlog_ready::select (-A)",
    "backlog::worked::json_rows (-J)",
    "jiv inbox outstanding --json",
    "jiv agents needs --json",
    "truth probe",
    "~/.jiv/events.jsonl (blocked rows) + bus/messages.jsonl + jiv agents distress-verdicts",
};
// Admitted apart from kLabels, at the moment of its own step, so time spent on the claims can cost
// the board its drivers.
constexpr const char* kDriversLabel = "registry::load_registry (rows with node)";
// Only the first driver rows, those with a pull request first, are probed.
constexpr size_t kDriverProbeCap = 24;

// Takes no budget admission, so the tasks are read even when the budget is exhausted.
SourceRead read_fleet_tasks() {
  auto tasks = fleet_task::open_tasks(provider_cap::questions_path(paths::AgentsHome::from_env().path()));
  if (!tasks) return SourceRead::failed(tasks.error());
  return SourceRead::read(fleet_task::board_objects(*tasks));
}

// Builds the whole document for a team board without a usable scope. It holds one unreadable
// queue, counts as one actionable item and exits with 1, so the lead does not see an empty,
// finished board. The `sources` are those recorded up to the moment of the exit.
Json scope_exit(const std::string& source, const std::string& error, const std::vector<std::string>& warnings,
                Json sources) {
  Json q = Json::object();
  q["name"] = "scope";
  q["source"] = source;
  q["status"] = "unreadable";
  q["error"] = error;
  // Null and not 0: nothing was counted.
  q["count"] = nullptr;
  q["rows"] = Json::array();
  q["actionable"] = true;
  q["note"] = "";
  q["verb"] = "";
  Json doc = Json::object();
  doc["actionable"] = 1;
  doc["unreadable"] = 1;
  doc["queues"] = Json::array({std::move(q)});
  doc["warnings"] = warnings;
  doc["exit_code"] = 1;
  doc["sources"] = std::move(sources);
  return doc;
}

}  // namespace

Json read_board(const BoardOpts& opts) {
  // 1. Where, and until when.
  fs::path dir;
  if (opts.cwd) {
    dir = *opts.cwd;
  } else {
    // The error_code overload does not throw, for instance when the current directory has been
    // deleted; "." then stands in.
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec) dir = ".";
  }
  // The budget starts here, so everything below, the graph read included, counts against it.
  BoardBudget budget(BoardClock::now(), opts.budget_ms);
  Json sources = Json::object();
  queues::BoardInputs in;
  in.repo_root = text::utf8_lossy(dir.string());
  const fs::path graph_path = scope::graph_json_path();

  // 2. The graph, read once for every step that needs its rows.
  std::string graph_error;
  if (budget.admit_unlabelled()) {
    // Keeps the reason twice: as a warning, and in `graph_error` for the scope step, which may
    // have to explain why it cannot go on. `in.graph_rows` stays unset, which later steps take as
    // "not read" and not as "no nodes".
    auto fail = [&](const std::string& why) {
      graph_error = "graph unreadable: " + why;
      in.warnings.push_back(graph_error);
    };
    if (auto conn = backlog::read_connection(graph_path); !conn) {
      fail(conn.error().message());
    } else {
      backlog::RowQuery q;
      // Archived nodes are asked for too, as this one read serves all later steps. A step that
      // needs a further field must have it in kBoardRowFields.
      q.include_archived = true;
      q.fields = kBoardRowFields;
      if (auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal); !rows)
        fail(rows.error().message());
      else
        in.graph_rows = std::move(*rows);
    }
  } else {
    graph_error = "board budget exhausted";
    in.warnings.push_back("graph not read: board budget exhausted");
  }

  // 3. Every labelled source is admitted now, back to back, so the read's order
  // decides nothing about which of them the budget still covers.
  std::optional<BoardClock::time_point> admitted[std::size(kLabels)];
  std::string refused_after[std::size(kLabels)];
  for (size_t i = 0; i < std::size(kLabels); ++i) {
    // Taken before the admission, so a refusal tells how far the budget had come when this source
    // was turned away. With nothing admitted yet it reads "not-read: board budget exhausted before
    // any source".
    refused_after[i] = budget.not_read_text();
    admitted[i] = budget.admit(kLabels[i]);
  }
  // The index is the position in kLabels, here and in `admitted`; reordering the labels means
  // changing each number used below.
  auto refused = [&](size_t i) { return SourceRead::failed(refused_after[i], true); };

  // 4. Claims.
  in.claims = admitted[1] ? claims::read_claims(dir) : refused(1);
  // The second argument marks the entry as truncated, here when the budget refused the source.
  sources["claims"] = source_entry(in.claims, !admitted[1]);
  // 5-6. Claimed nodes, and the holders whose session truth the board needs.
  std::vector<std::string> probe_tokens;
  // Drops repeats but keeps the order of arrival: claim holders, then dead claim holders, then
  // drivers.
  const auto add_token = [&](const std::string& t) {
    if (std::find(probe_tokens.begin(), probe_tokens.end(), t) == probe_tokens.end()) probe_tokens.push_back(t);
  };
  // Works on the claims as read above, so it must follow step 4. If refused, no claim holder joins
  // the tokens to probe.
  if (admitted[4]) {
    auto claimed = classify::read_claimed_nodes(in.claims, in.graph_rows);
    in.claimed_nodes = std::move(claimed.nodes);
    for (const auto& h : claimed.holders) add_token(h);
    for (const auto& h : classify::dead_claim_holders(in.claims)) add_token(h);
    in.warnings.insert(in.warnings.end(), claimed.warnings.begin(), claimed.warnings.end());
  } else {
    in.claimed_nodes = refused(4);
  }
  sources["claimed_nodes"] = source_entry(in.claimed_nodes, !admitted[4]);
  // 7. Driver rows: a source refused here leaves no record.
  std::map<std::string, std::string> driver_tokens;
  if (auto d = budget.admit(kDriversLabel); d) {
    std::vector<state::RegistryEntry> registry;
    std::optional<std::string> registry_error;
    // Without an agents home the registry counts as empty and not as broken, so the drivers are
    // still a successful read.
    if (auto home = paths::AgentsHome::from_env_opt()) {
      if (auto rows = read_registry_rows(home->path()))
        registry = std::move(*rows);
      else
        registry_error = rows.error();
    }
    if (registry_error) {
      in.drivers = SourceRead::failed(*registry_error);
    } else {
      // Built from the whole registry and not from the driver rows, so agents that drive nothing
      // have a token as well.
      driver_tokens = driver_token_map(registry);
      // Without graph rows no session can be bound to a node, and just the agents whose registry
      // row names a node drive.
      auto rows = read_driver_rows(registry, in.graph_rows ? graph_session_nodes(*in.graph_rows)
                                                           : std::map<std::string, std::string>{});
      // Has to precede the cap, or drivers with a pull request could fall into the unprobed tail.
      classify::sort_driver_rows_pr_first(rows, in.graph_rows);
      if (rows.size() > kDriverProbeCap)
        in.warnings.push_back(fmt::format(
            "drivers: capped at {} of {} node-stamped rows; the unprobed tail reads unmeasured", kDriverProbeCap,
            rows.size()));
      // The cap limits the tokens, not the rows: with 25 drivers, 24 tokens are offered for
      // probing while `in.drivers` keeps all 25. The tokens must be taken before `rows` is moved
      // away.
      for (size_t i = 0; i < rows.size() && i < kDriverProbeCap; ++i)
        if (auto t = rows[i].find("token"); t != rows[i].end() && t->is_string()) add_token(t->get<std::string>());
      in.drivers = SourceRead::read(Json(std::move(rows)));
    }
    sources["drivers"] = source_entry(in.drivers, false);
  } else {
    // The board still learns that the drivers were not read, though `sources` gets no entry for
    // them.
    in.drivers = budget.not_read();
  }
  // 8. The nodes an operator question holds.
  if (budget.admit_unlabelled()) in.held = needs::held_map(scope::home_dot_jiv(), dir);
  // 9. The threaded sources.
  ThreadedInputs t;
  t.undispatched = admitted[0];
  t.prs = admitted[2];
  t.pr_gates = admitted[3];
  t.ready = admitted[5];
  t.worked = admitted[6];
  t.outstanding = admitted[7];
  t.needs = admitted[8];
  t.probe = admitted[9];
  t.not_read_text = budget.not_read_text();
  t.project = dir;
  t.max_pr_reads = opts.max_pr_reads;
  // These two pointers borrow from `in`, which outlives the call; the pointer to the optional lets
  // the reader tell an unread graph from an empty one.
  t.graph_rows = &in.graph_rows;
  t.claims = &in.claims;
  t.driver_tokens = std::move(driver_tokens);
  t.probe_tokens = std::move(probe_tokens);
  t.held = in.held;
  // Also receives `sources` to add entries of its own: "worked", "pr_gate" and "undispatched" are
  // not written in this function, yet they stand between "drivers" and "prs".
  ThreadedReads r = read_threaded_sources(t, sources);
  in.warnings.insert(in.warnings.end(), r.pr_notes.begin(), r.pr_notes.end());
  in.undispatched_rows = std::move(r.undispatched_rows);
  in.prs = std::move(r.prs);
  in.pr_nodes = std::move(r.pr_nodes);
  in.pr_gates = std::move(r.pr_gates);
  in.ready = std::move(r.ready);
  in.worked = std::move(r.worked);
  in.outstanding = std::move(r.outstanding);
  in.needs = std::move(r.needs);
  in.holder_activity = std::move(r.holder_activity);
  in.holder_activity_error = r.holder_activity_error;
  in.holder_activity_over_budget = r.holder_activity_over_budget;
  // 10.
  sources["prs"] = source_entry(in.prs, in.prs.error.has_value() || r.pr_listing_capped);
  sources["ready"] = source_entry(in.ready, false);
  sources["outstanding"] = source_entry(in.outstanding, false);
  // Records success or failure alone; the activity itself reaches the board through
  // `in.holder_activity`.
  sources["holder_activity"] = source_entry(
      in.holder_activity_error ? SourceRead::failed(*in.holder_activity_error) : SourceRead::read(Json(nullptr)),
      false);
  // 11. The operator's lane.
  if (auto items = queues::parse_lane(scope::operator_lane_path(dir))) {
    Json lane = Json::array();
    for (const auto& item : *items) lane.push_back(queues::lane_item_json(item));
    in.lane = SourceRead::read(std::move(lane));
  } else {
    in.lane = SourceRead::failed(items.error());
  }
  sources["lane"] = source_entry(in.lane, false);

  // 12. A team board's scope.
  if (opts.state) {
    // Placed after the lane and before the remaining reads, so an early exit has entries up to
    // "lane" and spends no time on blocked children, trees or tasks.
    const auto manifest = scope::parse_manifest(*opts.state);
    auto s = manifest.find("scope");
    // A missing scope line and an empty one are treated alike.
    if (s == manifest.end() || s->second.empty())
      return scope_exit(text::utf8_lossy(opts.state->string()), "lead manifest has no scope", in.warnings,
                        std::move(sources));
    const std::string scope_text = s->second;
    const std::string source = "lead manifest scope " + scope_text;
    // The scope is compiled against the graph's nodes, so without them it stays unknown. A graph
    // the budget refused gives "graph unreadable, so scope E1 is unknown: board budget exhausted".
    if (!in.graph_rows)
      return scope_exit(source,
                        fmt::format("graph unreadable, so scope {} is unknown: {}", scope_text,
                                    graph_error.empty() ? "read failed" : graph_error),
                        in.warnings, std::move(sources));
    auto compiled = territory::compile_territory(scope_text, *in.graph_rows, scope::project_map(dir));
    if (!compiled) return scope_exit(source, compiled.error(), in.warnings, std::move(sources));
    in.manifest_scope = scope_text;
    in.scope = std::move(compiled->nodes);
  }

  // 13-14. Blocked children and stranded trees.
  // Admitted at step 3, but the reads since may have spent its deadline.
  in.blocked = read_blocked_children(dir, in.claims, in.graph_rows, admitted[10], budget.not_read_text());
  sources["blocked_child"] = source_entry(in.blocked, in.blocked.truncated);
  {
    const auto candidates = in.graph_rows ? stranded::stranded_candidates(*in.graph_rows)
                                          : std::map<std::string, json_text::Json>{};
    // The callbacks refer to the same `budget`, so tree reads are admitted one label at a time
    // against what is left now. They capture by reference and must not outlive this function.
    stranded::Budget sb{[&](const std::string& label) { return budget.admit(label); },
                        [&] { return budget.not_read_text(); }};
    in.stranded = stranded::read_stranded_trees(scope::project_repo_paths(dir), candidates, sb);
  }
  sources["stranded"] = source_entry(in.stranded, false);
  // 15. Fleet tasks.
  in.fleet_tasks = read_fleet_tasks();
  sources["tasks"] = source_entry(in.fleet_tasks, false);
  // 16. Whether the lead may merge on its own.
  if (auto v = agents_config::config_lookup(dir, {"lead", "autonomous_merge"}))
    in.autonomous_merge = v->as_bool().value_or(false);

  // 17.
  Json doc = queues::build_board(in);
  // Attached after the board is built, which makes "sources" the last key and keeps it out of what
  // `build_board` sees.
  if (doc.is_object()) doc["sources"] = std::move(sources);
  return doc;
}

}  // namespace jiv::org_board
