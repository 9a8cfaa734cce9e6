// `backlog next`: the words, the reads before the selection, the observer pass,
// the claim walk and what is printed.

#include "backlog/next/next.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/create/create_cli.h"
#include "backlog/forward/forward.h"
#include "backlog/ready/config_int.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/ready/select.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "drivers/claude/config_dirs.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "needs/held/held.h"

namespace jiv::backlog::next {

namespace fs = std::filesystem;
using json_text::Json;
namespace ready = backlog_ready;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents backlog next [--project P] [--all] [--ideas] [--include-deferred] [--roadmap-id R] "
    "[--parent ID] [--mission M] [--claim SESSION]";


void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

int fail(const std::string& line) {
  err_line(line);
  return 1;
}

}  // namespace

RowQuery row_query() {
  RowQuery q;
  q.include_archived = true;
  q.with_blockers = true;
  q.fields = std::vector<std::string>{
      "id", "slug", "title", "type", "status", "priority", "rank", "project", "cwd", "domain", "difficulty", "parent",
      "blocked_by", "plan_path", "pr_number", "archived_at", "created_at", "touched_at", "completed_at", "locked_by",
      "locked_by_harness", "locked_by_harness_session", "locked_at", "session_id", "size", "model", "provider",
      "effort", "dispatch_verb", "dispatch_brief", "mission_id", "mission_wave", "mission_slug",
      "mission_from_msg_id", "roadmap_id", "sessions", "additional_prs", "dispatch_hold", "contained_in",
      "queued_at", "queued_reason", "deferred_at", "superseded_by", "supersession", "encounters", "orphan_ok",
      "batch", "tags", "blocked_reason", "children_total", "children_done", "discovery"};
  return q;
}

std::optional<Opts> parse(const std::vector<std::string>& words) {
  Opts o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::optional<std::string>* value = nullptr;
    if (w == "-p" || w == "--project")
      value = &o.project;
    else if (w == "--roadmap-id")
      value = &o.roadmap_id;
    else if (w == "--parent")
      value = &o.parent;
    else if (w == "--mission")
      value = &o.mission;
    else if (w == "--claim")
      value = &o.claim;
    else if (w == "-A" || w == "--all")
      o.all = true;
    else if (w == "-I" || w == "--ideas" || w == "--include-ideas")
      o.ideas = true;
    else if (w == "--include-deferred")
      o.include_deferred = true;
    else
      return std::nullopt;
    if (value) {
      // A value flag takes the next word, whatever it looks like.
      if (i + 1 >= words.size()) return std::nullopt;
      *value = words[++i];
    }
  }
  return o;
}

Result<std::vector<Json>, std::string> select_rows(const std::vector<Json>& rows, const Opts& opts,
                                                   const std::optional<std::string>& project,
                                                   const std::optional<std::string>& parent_scope,
                                                   const std::string& repo_root, const IdSet& excluded,
                                                   std::int64_t staleness_days, std::int64_t now_ms,
                                                   const std::map<std::string, std::string>& held,
                                                   ready::RowPass* pass) {
  ready::ReadyOpts r;
  r.staleness_days = staleness_days;
  r.project = project;
  r.roadmap_id = opts.roadmap_id;
  r.parent = parent_scope;
  r.mission_id = opts.mission;
  r.cwd = repo_root;
  r.live_claims = excluded;
  r.held = held;
  r.now_ms = now_ms;
  r.all_projects = opts.all;
  r.include_ideas = opts.ideas;
  r.include_deferred = opts.include_deferred;
  auto reply = ready::select(rows, r, pass);
  if (!reply) return tl::unexpected(fmt::format("no such node '{}'", reply.error().message()));
  return std::move(reply->rows);
}

int run(const std::vector<std::string>& words) {
  auto parsed = parse(words);
  if (!parsed) {
    err_line(kUsage);
    return 2;
  }
  const Opts& opts = *parsed;
  if (settings::tracker_backend() != "graph") {
    forward::forward_to_python("next", words);
    return 2;
  }

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  // The repository root only places the project when none is given and not
  // every project is asked for; finding it asks git, so it is found only then.
  const bool detects_project = !opts.project && !opts.all;
  const std::string root = detects_project ? create_cli::repo_root(cwd) : std::string();
  const std::int64_t now_ms = std::max<std::int64_t>(time_text::now_unix_ms(), 0);
  // The threshold is read from the Claude configuration, not the backlog's.
  std::int64_t staleness = 21;
  if (auto v = ready::backlog_config_int(claude_roster::config_dir(), "staleness_days"); v && *v >= 1) staleness = *v;
  const fs::path graph = settings::graph_path();
  const fs::path store_dir = graph.has_parent_path() ? graph.parent_path() : cwd;
  const auto held = needs::held_map(store_dir, cwd);
  const RowQuery query = row_query();

  const bool needs_prelude = !(opts.project || opts.all) || opts.parent || opts.claim;
  std::vector<Json> rows;
  if (needs_prelude) {
    auto conn = read_connection(graph);
    if (!conn) return fail(fmt::format("Error: graph unreadable: sqlite: {}; selection refused", conn.error().message()));
    auto read = query_rows(*conn, query, RowReadMode::Strict);
    if (!read) return fail(fmt::format("Error: graph unreadable: sqlite: {}; selection refused", read.error().message()));
    rows = std::move(*read);
  } else {
    auto read = graph_store::read_rows_where_strict(graph, query);
    if (!read) return fail(fmt::format("Error: graph unreadable: {}; selection refused", read.error().message()));
    rows = std::move(*read);
  }

  std::optional<std::string> project = opts.project;
  if (detects_project) project = ready::detect_project(rows, root);

  std::optional<std::string> parent_scope;
  if (opts.parent) {
    auto [at, ambiguous] = ready::find_node_index(rows, *opts.parent);
    if (!at || ambiguous) return fail(fmt::format("Error: no such node '{}'", *opts.parent));
    const Json& row = rows[*at];
    parent_scope = row.is_object() && row.contains("id") && row["id"].is_string() ? row["id"].get<std::string>()
                                                                                   : *opts.parent;
    if (ready::descendants_of(rows, *parent_scope).empty()) err_line("no children under " + *parent_scope);
  }

  // The selection, the observer and the receipts share one by-id table, one
  // read of each plan and each row's guards while they work on the same rows.
  ready::RowPass pass(rows);
  auto observed = classify_observer(rows, opts, project, parent_scope, &pass);
  if (!observed) return fail(fmt::format("Error: {}; selection refused", observed.error()));
  const auto& [excluded, classification] = *observed;

  auto selected = select_rows(rows, opts, project, parent_scope, root, excluded, staleness, now_ms, held, &pass);
  if (!selected) return fail("Error: " + selected.error());

  ObserverScope observer{project, opts.all, opts.mission, opts.roadmap_id, now_ms, staleness, held, "jiv backlog next"};
  auto candidates = with_observer(std::move(*selected), rows, excluded, classification, observer, &pass);

  std::optional<Json> choice;
  if (!opts.claim) {
    if (!candidates.empty()) choice = candidates.front();
  } else {
    claims::AcquireOpts acquire;
    acquire.ttl_ms = claims::parse_ttl_ms("15m");
    for (const auto& c : candidates) {
      if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
      auto outcome =
          claims::acquire_with_session_witness("node:" + c["id"].get<std::string>(), *opts.claim, acquire, nullptr);
      if (outcome.acquired()) {
        choice = c;
        break;
      }
      if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
        return fail(fmt::format("Error: claim acquire failed: {}; selection refused", e->message));
    }
    // The receipts see the state after the claim; a failed reread leaves no rows.
    auto reread = graph_store::read_rows_where(graph, query);
    rows = reread ? std::move(*reread) : std::vector<Json>{};
  }

  ReceiptScope receipts_scope{project, opts.all, std::nullopt, opts.mission, opts.roadmap_id, now_ms, staleness, held};
  if (parent_scope) receipts_scope.descendants = ready::descendants_of(rows, *parent_scope);
  // After a claim the rows are read again, and the pass, over the rows it was
  // made for, is not theirs.
  const auto receipts = starvation_receipts(rows, excluded, receipts_scope, &pass);

  if (!choice) {
    for (const auto& r : receipts) err_line(fmt::format("excluded {}: {}", r.id, r.reason));
    std::fflush(stderr);
    std::fputs("null\n", stdout);
    return 0;
  }
  for (const auto& line : stranded_next_receipts(receipts)) err_line(line);
  std::fflush(stderr);
  const std::string out = json_text::indented_dumps(ready::dispatch_node_summary(*choice)) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::backlog::next
