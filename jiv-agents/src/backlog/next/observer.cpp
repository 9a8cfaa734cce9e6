// The planned-unclaimed observer of the selection, and the receipts of what
// the selection passed over.

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/next/next.h"
#include "backlog/ready/plan_rung.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/ready/select.h"
#include "backlog/undispatched/undispatched.h"
#include "backlog/worked/worked.h"
#include "backlog/workflow_verbs/workflow_verbs.h"
#include "base/text/text.h"
#include "claims/store/lease.h"

namespace jiv::backlog::next {

using json_text::Json;
namespace ready = backlog_ready;

namespace {

// Gives a pointer to the text inside the row, without a copy, so it is valid only while that row
// lives unchanged. A member that is not a string reads as null, the same as a missing one.
const std::string* string_at(const Json& o, const char* key) {
  const Json* v = ready::row_member(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// An unset filter accepts every row. A set one refuses rows that lack the member or hold something
// other than text there.
bool text_matches(const Json& row, const char* key, const std::optional<std::string>& want) {
  if (!want) return true;
  const auto* v = string_at(row, key);
  return v && *v == *want;
}

// Deferral counts as an end here even when the node is otherwise open, so a child of a deferred
// parent is reported as stranded.
bool terminal(const Json& row) { return !ready::node_is_open(row) || ready::truthy_at(row, "deferred_at"); }

// Parent links are followed at most 64 lookups deep; a cycle or a missing row ends the walk.
// At most 64 lookups: the ids seen are a short list of views of the rows' texts.
bool has_terminal_ancestor(const Json& row, const ready::RowRefs& index) {
  // The walk starts at the parent; the row's own state plays no part in the answer.
  const auto* parent = string_at(row, "parent");
  if (!parent) return false;
  std::string_view current = *parent;
  std::vector<std::string_view> visited;
  for (int lookups = 0;;) {
    // Checked before the lookup, so a cycle ends as soon as an id comes round again: cyc1 under
    // cyc2 under cyc1 visits each once and then returns false.
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) return false;
    visited.push_back(current);
    auto it = index.find(current);
    if (it == index.end()) return false;
    ++lookups;
    const Json& ancestor = *it->second;
    // Tested before the limit below, so a terminal node found by the 64th lookup still counts.
    if (terminal(ancestor)) return true;
    const auto* next = string_at(ancestor, "parent");
    if (!next || lookups >= 64) return false;
    current = *next;
  }
}

// The caller's pass when it is over these rows, else one of the call's own.
ready::RowPass& pass_over(const std::vector<Json>& rows, ready::RowPass* given, std::optional<ready::RowPass>& own) {
  // A pass built over other rows would answer from the wrong index, so it is not used. `own`
  // belongs to the caller, which keeps the returned reference valid until the caller returns.
  return given && given->over(rows) ? *given : own.emplace(rows);
}

}  // namespace

IdSet container_ids(const std::vector<Json>& rows) { return ready::container_ids(rows); }

bool has_unmerged_open_pr(const Json& row) {
  return !ready::truthy_at(row, "completed_at") && ready::truthy_at(row, "pr_number");
}

Result<IdSet, std::string> live_claimed_node_ids() {
  auto listed = claims::list("node:", std::nullopt, false);
  // A failed listing must not become an empty set, because claimed nodes would then look free to
  // take.
  if (!listed) return tl::unexpected(fmt::format("live claim state is unavailable ({})", listed.error()));
  IdSet out;
  // The five characters of the prefix are cut off: "node:abc" becomes "abc".
  for (const auto& rec : *listed)
    if (rec.key.rfind("node:", 0) == 0) out.insert(rec.key.substr(5));
  return out;
}

// Works only from the claims and worked ids it is given, so it can be run without live state. They
// are used twice: as claim records for the classification, and merged into the excluded set that
// the later steps check.
Result<std::pair<IdSet, Json>, std::string> classify_with(const std::vector<Json>& rows, const Opts& opts,
                                                          const std::optional<std::string>& project,
                                                          const std::optional<std::string>& parent_scope,
                                                          const IdSet& claimed,
                                                          const std::vector<std::string>& worked_ids,
                                                          ready::RowPass* pass) {
  std::vector<Json> records;
  for (const auto& id : claimed) records.push_back(Json{{"key", "node:" + id}, {"state", nullptr}});
  // A node that is both claimed and worked on gets two records here, but appears once in the
  // excluded set.
  for (const auto& id : worked_ids) records.push_back(Json{{"key", "node:" + id}, {"state", "live-worker"}});
  // `--all` lifts only the project; mission, roadmap and parent still narrow the report.
  undispatched::Scope scope{opts.all ? std::nullopt : project, opts.mission, opts.roadmap_id, parent_scope};
  auto report = undispatched::classify_planned_unclaimed(rows, records, scope, pass);
  if (!report) return tl::unexpected(report.error());
  IdSet excluded = claimed;
  excluded.insert(worked_ids.begin(), worked_ids.end());
  return std::make_pair(std::move(excluded), std::move(*report));
}

Result<std::pair<IdSet, Json>, std::string> classify_observer(const std::vector<Json>& rows, const Opts& opts,
                                                              const std::optional<std::string>& project,
                                                              const std::optional<std::string>& parent_scope,
                                                              ready::RowPass* pass) {
  // Both live readings must succeed. If either fails its error is returned and nothing is
  // classified, since a partial excluded set could offer a node someone is already working on.
  auto claimed = live_claimed_node_ids();
  if (!claimed) return tl::unexpected(claimed.error());
  auto worked = backlog::worked::live_worked_node_ids(rows);
  if (!worked) return tl::unexpected(worked.error());
  std::vector<std::string> worked_ids;
  for (const auto& w : *worked) worked_ids.push_back(w.id);
  return classify_with(rows, opts, project, parent_scope, *claimed, worked_ids, pass);
}

std::vector<Json> with_observer(std::vector<Json> selected, const std::vector<Json>& rows, const IdSet& excluded,
                                const Json& classification, const ObserverScope& scope, ready::RowPass* given) {
  std::optional<ready::RowPass> own;
  ready::RowPass& pass = pass_over(rows, given, own);
  const ready::RowRefs& index = pass.index();
  const IdSet& containers = pass.containers();
  // The observer's rows are next's own rows, looked at in place: only those
  // the selection missed are copied.
  std::vector<const Json*> kept;
  // A classification without a list under `rows` offers nothing, and the selection comes back as
  // it was.
  if (auto it = classification.find("rows"); it != classification.end() && it->is_array()) {
    for (const auto& offered : *it) {
      const auto* id = string_at(offered, "id");
      if (!id) continue;
      // Only the id is taken from the report. The checks below read next's own row, and an id
      // without one is dropped.
      auto found = index.find(*id);
      if (found == index.end()) continue;
      const Json& row = *found->second;
      if (excluded.count(*id) || ready::truthy_at(row, "completed_at") || has_unmerged_open_pr(row) ||
          containers.count(*id) || ready::truthy_at(row, "batch"))
        continue;
      // Any guard verdict, whatever its reason, keeps the node out.
      if (pass.guards(row, scope.now_ms, scope.staleness_days, scope.held)) continue;
      kept.push_back(&row);
    }
  }
  Json scanned = 0;
  if (auto it = classification.find("entries_scanned"); it != classification.end()) scanned = *it;
  // `kept` may include nodes the selection already has; `missed` holds only those actually added,
  // and only they are journaled.
  auto [combined, missed] = undispatched::prepend_missed_rows(std::move(selected), kept);
  if (!missed.empty()) {
    std::string scope_text = "project=" + (scope.all ? std::string("*") : scope.project.value_or(""));
    if (scope.mission) scope_text += ",mission=" + *scope.mission;
    // For project jiv and mission m1 the text built above is "project=jiv,mission=m1" and becomes
    // "mission=m1,project=jiv".
    if (scope.roadmap_id) scope_text += ",roadmap=" + *scope.roadmap_id;
    // The event store takes a scope only with its members in canonical (sorted) order.
    scope_text = text::canonical_scope(scope_text);
    for (const auto& m : missed) {
      Json data = Json::object();
      data["node_id"] = m["id"];
      data["selector_command"] = scope.selector_command;
      data["observer_command"] = "jiv backlog undispatched --json";
      data["scope"] = scope_text;
      data["selector_entries_scanned"] = 0;
      // A count that is present but null is written as 0, like a missing one.
      data["observer_entries_scanned"] = scanned.is_null() ? Json(0) : scanned;
      workflow_verbs::emit_event("dispatch_selection_diverged", data);
    }
  }
  return combined;
}

std::vector<Receipt> starvation_receipts(const std::vector<Json>& rows, const IdSet& excluded,
                                         const ReceiptScope& scope, ready::RowPass* given) {
  std::optional<ready::RowPass> own;
  ready::RowPass& pass = pass_over(rows, given, own);
  const IdSet& containers = pass.containers();
  const ready::RowRefs& index = pass.index();
  std::vector<Receipt> out;
  for (const auto& row : rows) {
    const auto* status = string_at(row, "status");
    // Only these three statuses make a candidate, so work in progress, blocked or done never gets
    // a receipt.
    if (!status || (*status != "idea" && *status != "design" && *status != "ready")) continue;
    if (ready::truthy_at(row, "completed_at")) continue;
    if (!text_matches(row, "roadmap_id", scope.roadmap_id) || !text_matches(row, "mission_id", scope.mission))
      continue;
    if (scope.project && !scope.all && !text_matches(row, "project", scope.project)) continue;
    const auto* id = string_at(row, "id");
    // With a descendants set, an empty one included, a row must be named in it to stay in scope.
    if (scope.descendants && (!id || !scope.descendants->count(*id))) continue;
    if (!id) continue;
    // Asked once, before the chain, because both its first and its last branch need the verdict.
    // The order of the branches is the precedence of the reasons: the first that fits is the only
    // one reported.
    auto guard = pass.guards(row, scope.now_ms, scope.staleness_days, scope.held);
    std::optional<std::string> reason;
    if (guard && guard->rfind("dispatch-hold", 0) == 0) {
      // The guard text is passed on whole because it names the holding node, as in
      // "dispatch-hold:ep" for a child of the held ep.
      reason = *guard;
    } else if (has_terminal_ancestor(row, index) && !ready::truthy_at(row, "contained_in") &&
               !has_unmerged_open_pr(row) && !ready::truthy_at(row, "batch")) {
      // Contained rows, rows with an open pull request and batches do not get this reason, but
      // they go on to the tests below and can still be reported as, say, plan-less.
      reason = "dead-ancestor";
    } else if (!ready::truthy_at(row, "plan_path")) {
      reason = "plan-less";
    } else if (containers.count(*id)) {
      reason = "container";
    } else if (excluded.count(*id)) {
      // The excluded set also holds nodes with a live worker, so those are reported as claimed
      // too.
      reason = "claimed";
    } else if (*status == "idea" || *status == "design") {
      reason = *status;
    } else if (!has_unmerged_open_pr(row) && !ready::truthy_at(row, "batch") && guard) {
      // Only rows with status `ready` get this far. Their remaining guard verdicts are mapped to
      // short reasons, and one not recognised here becomes "quarantined".
      if (guard->rfind("contained", 0) == 0)
        reason = "contained";
      else if (*guard == "idea-stage")
        reason = "idea";
      else if (*guard == "design-stage")
        reason = "design";
      else
        reason = "quarantined";
    }
    // A candidate that no branch fits has no receipt, for example a planned row with an open pull
    // request.
    if (reason) out.push_back({*id, *reason});
  }
  return out;
}

std::vector<std::string> stranded_next_receipts(const std::vector<Receipt>& receipts) {
  std::vector<const Receipt*> kept;
  for (const auto& r : receipts)
    if (r.reason == "dead-ancestor") kept.push_back(&r);
  std::vector<std::string> out;
  if (kept.empty()) return out;
  // At most ten nodes are listed, in receipt order, while the summary below counts them all: 12
  // stranded nodes give 11 lines.
  for (std::size_t i = 0; i < kept.size() && i < 10; ++i)
    out.push_back(fmt::format("stranded {}: {}", kept[i]->id, kept[i]->reason));
  out.push_back(fmt::format("{} node(s) stranded under terminal parents{}; `jiv backlog reconcile` re-parents them",
                            kept.size(), kept.size() > 10 ? " (showing 10)" : ""));
  return out;
}

}  // namespace jiv::backlog::next
