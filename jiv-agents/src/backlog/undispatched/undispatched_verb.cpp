// `backlog undispatched`: the planned, unclaimed leaf nodes of the store as
// the undispatched report. Reads only.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "backlog/forward/forward.h"
#include "backlog/undispatched/undispatched.h"
#include "backlog/worked/worked.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog::undispatched {

using json_text::Json;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents backlog undispatched [--project P] [--roadmap-id R] [--parent ID] [--mission M]\n";

// Exit code 1 marks a failed read or classification, apart from the 2 that run returns for a usage
// error.
int fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// Every field the classification, the dispatch-hold check and the sort key read.
RowQuery projection() {
  RowQuery q;
  // Archived rows are read as well and reach both live_worked_node_ids and
  // classify_planned_unclaimed; the query itself leaves none of them out.
  q.include_archived = true;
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

}  // namespace

// Words are handled left to right, so an unknown word before "--help" ends in code 2, while
// "--help" in first place returns 0 without a look at the rest.
int run(const std::vector<std::string>& words) {
  Scope scope;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") {
      std::fputs("Name finalized, ready leaf plans with no node claim.\n\n", stdout);
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Accepted without effect: the output is the same indented JSON with or without them.
    if (w == "-A" || w == "-J" || w == "--all" || w == "--json") continue;
    std::optional<std::string>* value = nullptr;
    if (w == "--project" || w == "-p")
      value = &scope.project;
    else if (w == "--mission")
      value = &scope.mission;
    else if (w == "--roadmap-id")
      value = &scope.roadmap;
    else if (w == "--parent")
      value = &scope.parent;
    // An unknown word leaves value null and shares this exit with a flag that ends the line. The
    // word after a flag is taken whatever it looks like, so "--project --parent" sets the project
    // to "--parent".
    if (!value || i + 1 >= words.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    *value = words[++i];
  }
  // Help and argument errors are answered under any backend, before the hand-off.
  if (settings::tracker_backend() != "graph") return forward::forward_to_python("undispatched", words);

  // Each failure from here on returns before anything is written to stdout, so a caller that reads
  // the output gets a whole report or none.
  auto conn = read_connection(settings::graph_path());
  if (!conn) return fail("Error: tracker unreadable: graph unreadable: " + conn.error().message());
  auto rows = query_rows(*conn, projection(), RowReadMode::Strict);
  if (!rows) return fail("Error: tracker unreadable: graph unreadable: " + rows.error().message());

  auto listed = claims::list("node:", std::nullopt, false);
  if (!listed) return fail("Error: claims unreadable: " + listed.error());
  std::vector<Json> claims;
  for (const auto& rec : *listed)
    if (rec.key.rfind("node:", 0) == 0) claims.push_back(Json{{"key", rec.key}, {"state", nullptr}});
  // A live worker's entry comes last, so it overrides a claim record of the same node.
  auto worked = backlog::worked::live_worked_node_ids(*rows);
  // Without the overlay a node being worked on could be reported as unclaimed, so a failure here
  // ends the run rather than going on with the claim records alone.
  if (!worked) return fail("Error: worked overlay unreadable: " + worked.error());
  // The worked ids carry no "node:" prefix; adding it gives these entries the same form of key as
  // the claim records.
  for (const auto& w : *worked) claims.push_back(Json{{"key", "node:" + w.id}, {"state", "live-worker"}});

  auto report = classify_planned_unclaimed(*rows, claims, scope);
  if (!report) return fail("Error: " + report.error());
  std::string text = json_text::indented_dumps(*report, 2, /*ensure_ascii=*/false) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace jiv::backlog::undispatched
