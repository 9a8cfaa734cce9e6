/*
 * Turns collected source reads into one JSON board of named queues with warnings and an exit code.
 * build_board sends candidate rows through a single ScopeGate, which lets rows in scope pass and
 * remembers those it drops, so the out-of-scope queue and the unattributed warning can be made
 * only after the row builders have run. joined folds the reads a queue depends on into one success
 * or failure. The closing loop adds up the actionable rows, counts the queues that failed and
 * notes when the actionable total is only a lower bound.
 */
#include "board/queues/board.h"

#include <algorithm>

#include <fmt/format.h>

#include "board/queues/queue.h"
#include "board/queues/rows.h"
#include "board/scope/scope.h"

namespace jiv::org_board::queues {

using json_text::Json;

namespace {

constexpr const char* kClaimList = "jiv agents claim list -J --include-stale --prefix node:";
constexpr const char* kRegistry = "registry::load_registry (rows with node)";
constexpr const char* kPrList =
    "gh pr list --state open --json number,title,mergeable,statusCheckRollup,headRefName,isCrossRepository,url";
constexpr const char* kOutstanding = "jiv inbox outstanding --json";

// std::unique removes only neighbouring repeats, so the sort has to come first.
std::vector<std::string> distinct_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string sorted_joined(std::vector<std::string> names) {
  names = distinct_sorted(std::move(names));
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The holders whose activity the board should have measured: stale or corrupted
// claims, and claims on urgent (p0, p1) claimed nodes.
std::vector<std::string> unmeasured_holders(const BoardInputs& in) {
  // Without a readable claim list there are no holders to name. If only the claimed nodes are
  // unreadable, the urgent set stays empty and just the stale or corrupted claims count.
  if (!in.claims.value || !in.claims.value->is_array()) return {};
  std::set<std::string> urgent;
  if (in.claimed_nodes.value && in.claimed_nodes.value->is_array())
    for (const auto& row : *in.claimed_nodes.value) {
      if (!row.is_object()) continue;
      auto id = row.find("id"), pri = row.find("priority");
      if (id != row.end() && id->is_string() && pri != row.end() && pri->is_string() &&
          (*pri == "p0" || *pri == "p1"))
        urgent.insert(id->get<std::string>());
    }
  std::vector<std::string> out;
  for (const auto& claim : *in.claims.value) {
    if (!claim.is_object()) continue;
    std::string token = classify::holder_token(claim);
    if (token.empty()) continue;
    auto state = claim.find("state");
    bool dead = state != claim.end() && state->is_string() && (*state == "stale" || *state == "corrupted");
    auto key = claim.find("key");
    // The five characters of "node:" are cut off before the lookup, so "node:n4" is matched
    // against the node id "n4".
    bool on_urgent = key != claim.end() && key->is_string() && key->get_ref<const std::string&>().starts_with("node:") &&
                     urgent.contains(key->get_ref<const std::string&>().substr(5));
    // A holder with several such claims is added once for each; the caller removes the repeats
    // before it counts.
    if ((dead || on_urgent) && !in.holder_activity.contains(token)) out.push_back(std::move(token));
  }
  return out;
}

std::string carveout_note(const SourceRead& outstanding) {
  const std::string base = "report-only: the sweep is a human verb";
  if (!outstanding.value || !outstanding.value->is_object()) return base;
  // Walks roots, carveouts, root one level at a time. A missing key or a level that is no object
  // ends the walk with the plain note, so an odd shape costs only the root suffix.
  const Json* at = &*outstanding.value;
  for (const char* key : {"roots", "carveouts", "root"}) {
    if (!at->is_object()) return base;
    auto it = at->find(key);
    if (it == at->end()) return base;
    at = &*it;
  }
  if (!at->is_string() || at->get_ref<const std::string&>().empty()) return base;
  return base + "; root " + at->get<std::string>();
}

}  // namespace

// The first unread part supplies the reason, so the order of parts at the call decides which
// failure is shown. With any_cut, one cut part marks the whole as cut; without it, all the failed
// parts must be cut. One cut and one plain failure thus give true in the first case and false in
// the second.
SourceRead joined(const std::vector<Part>& parts, bool any_cut) {
  const Part* first = nullptr;
  bool all_cut = true, some_cut = false;
  for (const auto& p : parts) {
    if (p.read) continue;
    if (!first) first = &p;
    all_cut = all_cut && p.cut;
    some_cut = some_cut || p.cut;
  }
  // A null value marks success only; the rows reach the queue as a separate argument.
  if (!first) return SourceRead::read(Json(nullptr));
  return SourceRead::failed(first->reason, any_cut ? some_cut : all_cut);
}

// Without a scope every row passes and nothing is recorded. With one, a dropped row goes to
// exactly one list: unattributed when its id is no string, out of scope when the id is a string
// the scope lacks.
bool ScopeGate::pass(const std::string& queue, const Json& node_id, const Json& row) {
  if (!scope_) return true;
  if (!node_id.is_string()) {
    // This queue's rows are kept even when no node can be named for them.
    if (queue == "unreachable_worker") return true;
    // The queue name is stored once per dropped row, so the size of the list is the number of
    // rows.
    unattributed_.push_back(queue);
    return false;
  }
  if (scope_->contains(node_id.get<std::string>())) return true;
  Json out = Json::object();
  out["queue"] = queue;
  out["id"] = node_id;
  if (row.is_object())
    if (auto t = row.find("title"); t != row.end() && !t->is_null()) out["title"] = *t;
  out_of_scope_.push_back(std::move(out));
  return false;
}

// The count covers rows while the names are made distinct: two drops under stale_claim and one
// under blocked_child read as 3 row(s) and (blocked_child, stale_claim).
std::optional<std::string> unattributed_warning(const ScopeGate& gate) {
  if (gate.unattributed().empty()) return std::nullopt;
  return fmt::format("unattributed: {} row(s) with no node binding dropped from this scoped board ({})",
                     gate.unattributed().size(), sorted_joined(gate.unattributed()));
}

Json build_board(const BoardInputs& in) {
  // Warnings that came with the input stay in front; those found below follow in the order of the
  // checks.
  std::vector<std::string> warnings = in.warnings;
  const bool team = in.scope.has_value();
  const Part claims = Part::of(in.claims), drivers = Part::of(in.drivers);
  const Part activity{!in.holder_activity_error, in.holder_activity_error.value_or(""),
                      in.holder_activity_over_budget};
  // The cut flag is fixed at false, so a queue joined without any_cut never counts as cut when the
  // graph is among its failed parts.
  const Part graph{in.graph_rows.has_value(), "graph unreadable", false};

  // When the activity read itself failed, naming single holders would add nothing; the queues
  // joined with activity carry that failure.
  if (activity.read) {
    if (auto holders = unmeasured_holders(in); !holders.empty()) {
      // Repeats are removed before the size is taken, so a holder with two urgent claims counts as
      // one.
      holders = distinct_sorted(std::move(holders));
      warnings.push_back(
          fmt::format("holder_activity: {} holder(s) unmeasured: {}", holders.size(), sorted_joined(holders)));
    }
  }

  // Each queue's rows pass the gate in this order, which is the order of the
  // out-of-scope rows; the row rules of each queue feed it their candidates.
  ScopeGate gate(in.scope);
  const Indexes ix = build_indexes(in);
  auto undispatched = undispatched_rows(in, gate);
  auto unplanned = unplanned_rows(in, ix, gate);
  auto stalled = stalled_holder_rows(in, ix, gate);
  auto stale = stale_claim_rows(in, gate);
  auto unheld = unheld_progress_rows(in, ix, gate);
  auto blocked = blocked_child_rows(in, gate);
  auto mergeable = mergeable_pr_rows(in, gate);
  // Needs the mergeable result, so it has to run after mergeable_pr_rows and before the rows are
  // moved into their queue.
  auto undriven = undriven_pr_rows(in, ix, mergeable, gate);
  auto unreachable = unreachable_worker_rows(in, gate);
  auto stranded = stranded_tree_rows(in, ix, gate);
  // The builders from here on take no gate, so a scope drops none of their rows and they add
  // nothing to the gate's lists.
  auto lane = operator_lane_rows(in);
  auto questions = operator_question_rows(in);
  auto [tasks, tasks_elsewhere] = fleet_task_rows(in);
  auto [carveouts, carveout_total] = carveout_rows(in);
  auto [captures, capture_total] = capture_rows(in);
  auto verdicts = in.outstanding.value ? verdict_rows_from(*in.outstanding.value) : std::vector<Json>{};
  // A failed read is left out here because its queues already report it. Only the presence of the
  // key counts, so an empty verdicts list raises no warning.
  if (!in.outstanding.error &&
      !(in.outstanding.value && in.outstanding.value->is_object() && in.outstanding.value->contains("verdicts")))
    warnings.push_back(
        "the outstanding read carries no verdicts leg; the installed jiv Python is older than this binary (jiv doctor "
        "update)");

  std::string lane_note =
      "the operator's own ranking. File each with `jiv backlog idea \"<text>\"` and stamp `-> <id>` onto its line, or "
      "park it with `-> parked: <reason>`.";
  if (lane.parked > 0) lane_note += fmt::format(" {} parked, reasons are in the file.", lane.parked);
  if (team)
    lane_note +=
        " report-only under a team: lane lines are the operator's global priorities and carry no node id, so a scoped "
        "lead cannot attribute them to its subtree";
  std::string task_note =
      "report-only: a lane runs each row's command; the row closes when its condition clears or its node closes";
  if (tasks_elsewhere > 0) task_note += fmt::format("; {} held for another repo", tasks_elsewhere);

  // The order of these calls is the order of the queues in the document, and it differs from the
  // gate order above: mergeable_pr is gated before undriven_pr but listed after it.
  std::vector<Queue> qs;
  // The flag after the rows says whether they count towards the actionable total; lane lines count
  // only on a board without a scope.
  qs.push_back(queue("operator_lane", "cat " + scope::operator_lane_path(".").string(), in.lane, std::move(lane.rows), !team,
                     lane_note, ""));
  // any_cut is set here, so one cut read is enough to mark this queue as cut even if the other
  // failed for a different reason.
  qs.push_back(queue("undispatched", fmt::format("{} + {}", "jiv backlog undispatched --json", kClaimList),
                     joined({Part::of(in.undispatched_rows), claims}, true), std::move(undispatched), true,
                     "one worker per node; these already carry a plan", "/jiv:target"));
  qs.push_back(queue("unplanned",
                     fmt::format("{} + {} + {} + {} + holder_activity", "backlog_ready::select (-A)", kClaimList,
                                 "backlog::worked::json_rows (-J)", kRegistry),
                     joined({Part::of(in.ready), claims, Part::of(in.worked), drivers, activity}), std::move(unplanned), true,
                     "one blueprint per lead at a time, and only while plans ready are fewer than the lead's worker "
                     "slots; merge same-shape nodes into one waved plan",
                     "/jiv:blueprint"));
  qs.push_back(queue("stalled_holder",
                     fmt::format("{} + {} + jiv backlog get <id> + jiv agents peek <worker>", kClaimList, kRegistry),
                     joined({claims, Part::of(in.claimed_nodes), drivers, activity}), std::move(stalled), true, "", ""));
  qs.push_back(queue("unheld_progress", fmt::format("graph entries + {} + {} + holder_activity", kClaimList, kRegistry),
                     joined({graph, claims, drivers, activity}), std::move(unheld), true,
                     "the status stamp is never revoked when a worker dies; claim-free in_progress rows are dead "
                     "handoffs - redispatch the node or close it by hand",
                     "/jiv:target"));
  qs.push_back(queue("blocked_child",
                     "~/.jiv/events.jsonl (blocked rows) + bus/messages.jsonl + jiv agents distress-verdicts",
                     in.blocked, std::move(blocked), true,
                     "a child under this team emitted <help> and nobody answered it inside the grace window - check "
                     "on it, or mail it to unblock",
                     ""));
  qs.push_back(queue("undriven_pr",
                     fmt::format("{} + {} + {} + holder_activity", std::string(kPrList) + " + jiv backlog get <id>",
                                 kClaimList, kRegistry),
                     joined({Part::of(in.pr_nodes), claims, drivers, activity}), std::move(undriven), true,
                     "an open PR with nobody driving it; report only, never close or defer one - that judgment is the "
                     "operator's",
                     "/jiv:target"));
  // Not counted as actionable, although the queue names a command to run.
  qs.push_back(queue("stranded_tree",
                     "git worktree list --porcelain + git status --porcelain + git rev-list --count HEAD --not "
                     "--remotes",
                     joined({Part::of(in.stranded), graph, claims, drivers, activity}), std::move(stranded), false,
                     "a tree holding uncommitted or unpushed work that no live session drives; dispatch the node and "
                     "every node-keyed door resumes in it (resumable=false: run jiv do target start <id> from inside "
                     "the tree); never remove it",
                     "/jiv:target"));
  // Whether these rows count follows in.autonomous_merge, and the note explains the case where
  // they do not. The ready figure is handed over apart from the rows, in the same argument as the
  // carveout and capture totals.
  qs.push_back(queue("mergeable_pr",
                     fmt::format("{} + {}", kPrList, "jiv do pr status <n> (ready + ready_blockers per mergeable "
                                                     "candidate)"),
                     in.prs, std::move(mergeable.rows), in.autonomous_merge,
                     in.autonomous_merge ? ""
                                         : "report-only: merging is outward and hard to reverse, so it waits on "
                                           "config.lead.autonomous_merge",
                     "", mergeable.ready));
  qs.push_back(queue("stale_claim", fmt::format("{} + holder_activity", kClaimList), joined({claims, activity}), std::move(stale),
                     true, "", ""));
  qs.push_back(queue("operator_question", kOutstanding, in.outstanding, std::move(questions), false,
                     "report-only: a human answers these, so counting them would hold the loop open forever", ""));
  qs.push_back(queue("fleet_task", kOutstanding, in.fleet_tasks, std::move(tasks), false, task_note, ""));
  qs.push_back(queue("carveout_pending", kOutstanding, in.outstanding, std::move(carveouts), false,
                     carveout_note(in.outstanding), "", carveout_total));
  qs.push_back(queue("capture_pending", kOutstanding, in.outstanding, std::move(captures), false,
                     "report-only: per-project counts only; the rows cannot be listed", "", capture_total));
  qs.push_back(queue("failed_verdict", kOutstanding, in.outstanding, std::move(verdicts), true,
                     "a merged or open node's plan artifacts hold a prove-it FAIL with no ruling; rule with jiv inbox "
                     "decide <node> naming the report, or re-run /jiv:review prove-it",
                     "jiv inbox outstanding"));
  qs.push_back(queue("unreachable_worker", "jiv agents needs --json", in.needs, std::move(unreachable), false,
                     "report-only: the refusal event a lead would act on does not exist yet", ""));
  // Has to follow the row builders, since the gate's list is complete only then. Without a
  // manifest scope the dropped rows are not listed, even on a scoped board.
  if (team && in.manifest_scope)
    qs.push_back(queue("out_of_scope", "lead manifest scope " + *in.manifest_scope, SourceRead::read(Json(nullptr)),
                       gate.out_of_scope(), false, "report-only: outside team scope " + *in.manifest_scope, ""));

  if (auto w = unattributed_warning(gate)) warnings.push_back(std::move(*w));

  // The two failure tallies count queues, not sources: in.outstanding alone is handed to four
  // queues.
  std::uint64_t actionable = 0, unreadable = 0, over_budget = 0;
  std::vector<std::string> floor;
  Json queues = Json::array();
  for (const auto& q : qs) {
    const bool read = q.status == "ok";
    if (q.actionable && read && q.count) actionable += *q.count;
    if (q.status == "unreadable") ++unreadable;
    if (q.status == "over_budget") ++over_budget;
    // An actionable queue that was not read adds nothing to the sum, so its name is kept for the
    // warning. With one queue of 3 rows read and another failed, the board says 3 and calls it a
    // floor.
    if (q.actionable && !read) floor.push_back(q.name);
    queues.push_back(queue_json(q));
  }
  if (!floor.empty())
    warnings.push_back(fmt::format("actionable is a floor: {} actionable queue(s) unreadable and uncounted ({})",
                                   floor.size(), sorted_joined(floor)));
  Json doc = Json::object();
  doc["actionable"] = actionable;
  doc["unreadable"] = unreadable;
  doc["over_budget"] = over_budget;
  doc["queues"] = std::move(queues);
  // Copied into the document here, so a warning added later would not appear in it.
  doc["warnings"] = warnings;
  // One failed queue gives 1, even a report-only one; actionable rows and warnings by themselves
  // leave 0.
  doc["exit_code"] = unreadable + over_budget > 0 ? 1 : 0;
  return doc;
}

}  // namespace jiv::org_board::queues
