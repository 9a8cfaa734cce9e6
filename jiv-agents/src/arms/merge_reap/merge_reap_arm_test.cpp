/*
 * Drives the merge reap from its lowest parts to a real pass: a single request's ladder, the hold
 * file, a whole pass over journaled requests, then the worktree check and the production hooks.
 * Inputs go into a scratch home as journal events, registry rows and graph nodes, and results are
 * read back from the journal, the registry and the hold file. World stands in for the proofs and
 * effects, and Pass wraps it to run consume_with at a chosen time. Helpers find the home through
 * the environment, so a CaseHome must exist before anything is seeded or journaled for its case.
 */
#include "arms/merge_reap/merge_reap_arm.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::merge_reap::arm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using receipt::CascadeOutcome;

// A fixed clock makes ages exact to the second, so boundaries such as 3599 against 3600 can be
// tested. The requests built below are dated kNow - 5000, which lies past the 900 second grace and
// well within the 86400 second expiry.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::uint64_t kGrace = 900;

// Built anew at each call, so that a change of JIV_AGENTS_HOME by CaseHome reaches the helpers
// that call it. A home kept in a static would pin them to the first case.
paths::AgentsHome home() { return paths::AgentsHome::from_env(); }
events::EventEmitter emitter() { return events::EventEmitter(home().events_jsonl(), "daemon"); }

// The journal's events of `type` (every type when empty), each {type, data}.
std::vector<Json> events_of(const std::string& type = "") {
  // An empty type selects just these eight types. The request event merge_cleanup_requested is
  // left out on purpose of the checks below: a request still in its grace must give an empty list
  // from events_for, although its own request event is in the journal.
  static const std::vector<std::string> kTypes = {
      "merge_cleanup_held",  "merge_cleanup_completed", "merge_cleanup_refused", "merge_cleanup_expired",
      "merge_reaper_stopped", "worktree_removed",       "daemon_recovery_error", "control_plane_tick"};
  std::vector<Json> out;
  const std::string text =
      event_store::journal_text(home().events_jsonl(), type.empty() ? kTypes : std::vector<std::string>{type});
  // Splits the text into lines by hand. A last line without a newline is still taken, since at
  // then jumps to the end of the text and stops the loop.
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    // With exceptions turned off, a line that does not parse becomes a discarded value, which is
    // not an object and is skipped. An object without type or data yields null for that member.
    Json doc = Json::parse(line, nullptr, false);
    if (doc.is_object()) out.push_back(Json{{"type", doc["type"]}, {"data", doc["data"]}});
  }
  return out;
}

// The events that name one request.
std::vector<Json> events_for(const std::string& id) {
  std::vector<Json> out;
  // Events whose data has no request_id read as the empty string and drop out, so the tick rows
  // and worktree_removed are not among the results. A merge_reaper_stopped event does carry the id
  // and is included, which is why callers look at the last event or filter by type.
  for (auto& e : events_of())
    if (e["data"].value("request_id", "") == id) out.push_back(e);
  return out;
}

// The tick rows of the reap arm, reduced to their data. Other arms write the same event type, so
// the arm member decides which rows belong here.
std::vector<Json> ticks() {
  std::vector<Json> out;
  for (auto& e : events_of("control_plane_tick"))
    if (e["data"].value("arm", "") == "reap") out.push_back(e["data"]);
  return out;
}

// A request that is past its grace and not expired. It names no worktree, branch or candidate
// rows, so a case adds just the parts its rung needs.
Request request(std::string id, std::vector<std::string> nodes = {"n-1"}) {
  Request r;
  r.request_id = std::move(id);
  r.repo = "/repo";
  r.pr = 42;
  r.ts = kNow - 5000;
  r.merged_at = kNow - 5000;
  r.node_ids = std::move(nodes);
  return r;
}

// A Codex row whose session id is its own.
state::RegistryEntry row(std::string name) {
  state::RegistryEntry r;
  r.name = std::move(name);
  // No request below uses this directory as its worktree, so such a row is matched by a candidate
  // name or by a node id in its own name, unless a case changes cwd.
  r.cwd = (t::tree() / "w").string();
  r.harness = "codex";
  // The mask keeps 48 bits of the hash, which {:012x} prints as exactly twelve digits, the length
  // of the last group of a UUID. The same name gives the same id throughout a run.
  r.harness_session_id = fmt::format("0e1d2c3b-4a59-6877-8695-{:012x}", std::hash<std::string>{}(r.name) & 0xffffffffffffULL);
  r.status = state::AgentStatus::Exited;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

// Appends to the registry and clears nothing, so a table that reuses one home has to empty it
// between cases. A failed ASSERT_OK returns from this helper alone, and the caller has to look at
// HasFatalFailure to stop as well.
void seed_registry(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(home().registry_json(), [&](state::Registry& reg) {
    for (const auto& r : rows) reg.agents.push_back(r);
  }));
}

// Names in registry order. An unreadable registry gives an empty list too, so an empty result does
// not by itself prove that the registry was read.
std::vector<std::string> registered() {
  auto reg = state::load_registry(home().registry_json());
  std::vector<std::string> out;
  if (reg)
    for (const auto& r : reg->agents) out.push_back(r.name);
  return out;
}

// Node states that pass the node proof. Cases that need a failing node start from this map and
// change one field, so the reason in the hold can come from that field alone.
NodeStates done(std::vector<std::string> ids) {
  NodeStates s;
  for (auto& id : ids) s[id] = gc_sweep::NodeState{"done", std::string("merged"), 0};
  return s;
}

// Hooks whose every answer a case sets, with what they were asked.
struct World {
  std::set<std::string> live;         // rows the gone proof keeps
  std::set<std::string> stop_refuse;  // rows whose stop is refused
  TreeHold tree = TreeHold::Free;
  bool remove_ok = true;
  std::vector<std::string> removed_trees, stopped;

  // The lambdas hold a pointer to this World, so it must outlive the hooks and must not be moved
  // while they are in use. They read the fields when called, so a field set after this call still
  // takes effect.
  RequestHooks hooks() {
    RequestHooks h;
    h.row_is_gone = [this](const state::RegistryEntry& r) { return !live.count(r.name); };
    h.stop_merged_row = [this](const state::RegistryEntry& r) -> std::optional<std::string> {
      // A refusal returns before the name is recorded, so stopped lists just the rows that were
      // really stopped. The "s-" prefix makes the short id recognisable when it turns up in the
      // merge_reaper_stopped event.
      if (stop_refuse.count(r.name)) return std::nullopt;
      stopped.push_back(r.name);
      return "s-" + r.name;
    };
    // This outcome and the NotApplicable of mux_member below let a row's removal go on, so what
    // keeps a row in these cases is the gone proof, the stop or the row's own role.
    h.active_surface = [](const state::RegistryEntry&) { return CascadeOutcome{CascadeOutcome::Kind::ConfirmedRemoved, ""}; };
    h.mux_member = [](const state::RegistryEntry&) { return CascadeOutcome{CascadeOutcome::Kind::NotApplicable, ""}; };
    h.tree_is_held = [this](const fs::path&) { return tree; };
    h.remove_tree = [this](const fs::path& p, const fs::path&) {
      // The attempt is recorded before the answer is given, so a removal set to fail appears in
      // removed_trees as well.
      removed_trees.push_back(p.string());
      return remove_ok;
    };
    return h;
  }
};

// The reason of the last hold the request's hold file keeps.
std::string held_reason(const std::string& id) { return stored_hold_reason(hold_file(home(), id)).value_or(""); }

// Each rung of the ladder over hooks the case sets: the result, the reason a
// hold leaves, the final event and what is left of the registry.
TEST(MergeReapLadder, EachRungDecidesTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::optional<NodeStates> states;
    // These names also become the request's candidate names, which is how the ladder connects the
    // rows to the request.
    std::vector<state::RegistryEntry> rows;  // in the registry and the candidate names
    std::vector<state::RegistryEntry> collected_only;  // in the pass's collection, not the registry
    std::set<std::string> live, stop_refuse;
    bool worktree = true;
    TreeHold tree = TreeHold::Free;
    bool remove_ok = true;
    RunResult want;
    std::string want_hold;  // empty: no hold
    std::string want_final;  // the final event type, empty for none
    Json want_data;          // members of the final event's data, when it has one
    std::vector<std::string> want_registry;
  };
  // A role level marks the row as a promoted one. The ladder leaves it in the registry and lists
  // it as lead-a:kept_promoted, which does not stop the request from completing.
  auto lead = row("lead-a");
  lead.role_level = 2;
  auto op = row("op-b");
  op.origin = "operator";
  // Two nodes with only the second one spoiled: the hold must name n-2, which shows that the proof
  // goes on past a node that is in order.
  NodeStates closed = done({"n-1", "n-2"});
  closed["n-2"].merge_status = "closed";
  NodeStates open_pr = done({"n-1"});
  open_pr["n-1"].open_additional = 1;
  NodeStates ready = done({"n-1"});
  ready["n-1"].status = "ready";
  // The first number of the result counts removed rows and the removed worktree: one row and the
  // tree give 2, while a row removed beside one still writing gives 1 with the run held. In a
  // reason such as node-open:node-open:n-1 the first part is the rung and the rest is the proof's
  // own reason. That is why a closed merge reads node-open:merge-status:closed:n-2. Kept leads and
  // operator rows count as neither acted nor held.
  const Case cases[] = {
      {"all done, no rows, worktree free", {"n-1"}, done({"n-1"}), {}, {}, {}, {}, true, TreeHold::Free, true,
       {1, false}, "", "merge_cleanup_completed",
       {{"removed_rows", Json::array()}, {"kept", Json::array()}, {"rows", "none-present"}, {"tree", "removed"}}, {}},
      {"no worktree", {"n-1"}, done({"n-1"}), {}, {}, {}, {}, false, TreeHold::Free, true, {0, false}, "",
       "merge_cleanup_completed", {{"tree", "no-worktree"}, {"reclaimed_bytes", 0}}, {}},
      {"unreadable graph", {"n-1"}, std::nullopt, {}, {}, {}, {}, true, TreeHold::Free, true, {0, true},
       "graph-unreadable", "", {}, {}},
      {"no node ids", {}, done({"n-1"}), {}, {}, {}, {}, true, TreeHold::Free, true, {0, true}, "no-node-ids", "", {}, {}},
      {"a closed merge", {"n-1", "n-2"}, closed, {}, {}, {}, {}, true, TreeHold::Free, true, {0, true},
       "node-open:merge-status:closed:n-2", "", {}, {}},
      {"a node not done", {"n-1"}, ready, {}, {}, {}, {}, true, TreeHold::Free, true, {0, true}, "node-open:node-open:n-1",
       "", {}, {}},
      {"a node the graph lacks", {"n-9"}, done({"n-1"}), {}, {}, {}, {}, true, TreeHold::Free, true, {0, true},
       "node-open:node-open:n-9", "", {}, {}},
      {"an open additional PR", {"n-1"}, open_pr, {}, {}, {}, {}, true, TreeHold::Free, true, {0, true},
       "node-open:additional-pr-open:n-1", "", {}, {}},
      {"a row still writing beside one removed", {"n-1"}, done({"n-1"}), {row("w-gone"), row("w-live")}, {}, {"w-live"},
       {}, true, TreeHold::Free, true, {1, true}, "rows-kept:w-live:still_writing", "", {}, {"w-live"}},
      {"two unremoved rows in candidate order", {"n-1"}, done({"n-1"}), {row("a-live"), row("b-refused")}, {},
       {"a-live"}, {"b-refused"}, true, TreeHold::Free, true, {0, true},
       "rows-kept:a-live:still_writing,b-refused:stop_refused", "", {}, {"a-live", "b-refused"}},
      {"a staged row the commit did not remove", {"n-1"}, done({"n-1"}), {}, {row("ghost")}, {}, {}, true,
       TreeHold::Free, true, {0, true}, "", "merge_cleanup_refused", {{"reason", "row-not-removed:ghost"}}, {}},
      {"a process in the worktree", {"n-1"}, done({"n-1"}), {}, {}, {}, {}, true, TreeHold::Held, true, {0, true},
       "tree-held:process-cwd", "", {}, {}},
      {"live directories unreadable", {"n-1"}, done({"n-1"}), {}, {}, {}, {}, true, TreeHold::Unreadable, true,
       {0, true}, "tree-held:cwd-unreadable", "", {}, {}},
      {"a removal that fails", {"n-1"}, done({"n-1"}), {}, {}, {}, {}, true, TreeHold::Free, false, {0, true},
       "tree-held:removal-failed", "", {}, {}},
      {"a removed row and the tree", {"n-1"}, done({"n-1"}), {row("w-one")}, {}, {}, {}, true, TreeHold::Free, true,
       {2, false}, "", "merge_cleanup_completed",
       {{"removed_rows", {"w-one"}}, {"kept", Json::array()}, {"rows", "present"}, {"tree", "removed"}}, {}},
      {"leads and operator rows are kept", {"n-1"}, done({"n-1"}), {lead, op}, {}, {}, {}, false, TreeHold::Free, true,
       {0, false}, "", "merge_cleanup_completed",
       {{"removed_rows", Json::array()},
        {"kept", {"lead-a:kept_promoted", "op-b:kept_operator"}},
        {"rows", "present"},
        {"tree", "no-worktree"}},
       {"lead-a", "op-b"}},
  };
  graph_test::seed({Json{{"id", "n-1"}, {"status", "done"}, {"merge_status", "merged"}, {"title", "T"}}});
  // A fatal failure inside a helper leaves only that helper, so the test has to check and return
  // itself.
  if (HasFatalFailure()) return;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home and one journal. An id of its own keeps each case's events, hold
    // file and worktree apart from those of earlier cases.
    const std::string id = "req-" + std::to_string(n++);
    // Every case starts from an empty registry.
    ASSERT_OK(state::update_registry(home().registry_json(), [](state::Registry& reg) { reg.agents.clear(); }));
    seed_registry(c.rows);
    Request r = request(id, c.nodes);
    for (const auto& row : c.rows) r.candidate_row_names.push_back(row.name);
    const fs::path tree = t::tree() / ("tree-" + id);
    if (c.worktree) {
      // A worktree here is just a directory with one file. No git is involved, because removal
      // goes to the World hook, which records the path and deletes nothing.
      t::write_file(tree / "f", "12345");
      r.worktree = tree.string();
      r.branch = "feat";
    }
    // The stored time 17 lies far more than an hour before kNow. A case that holds must therefore
    // journal a new notice and replace this reason, and a case that completes must delete the
    // file.
    t::write_file(hold_file(home(), id), "17 older reason");
    RowCollection collected;
    // A request without an entry still has its registry rows worked on: the w-one case passes an
    // empty collection and expects its row removed. The ghost row is the reverse, present in the
    // collection but not in the registry, so the commit finds nothing to remove and the request is
    // refused.
    if (!c.collected_only.empty()) collected[id] = c.collected_only;
    World w;
    w.live = c.live;
    w.stop_refuse = c.stop_refuse;
    w.tree = c.tree;
    w.remove_ok = c.remove_ok;
    EXPECT_EQ(run_request(home(), emitter(), r, "/repo", c.states, std::nullopt, kNow, w.hooks(), collected), c.want);
    std::vector<Json> holds;
    std::optional<Json> final_event;
    for (const auto& e : events_for(id)) {
      if (e["type"] == "merge_cleanup_held") holds.push_back(e["data"]);
      if (e["type"] == "merge_cleanup_completed" || e["type"] == "merge_cleanup_refused") final_event = e;
    }
    // The refused case lands here as well: its result reads held, yet a refusal is final and must
    // not journal a hold notice.
    if (c.want_hold.empty()) {
      EXPECT_TRUE(holds.empty());
    } else {
      EXPECT_EQ(held_reason(id), c.want_hold);
      ASSERT_EQ(holds.size(), 1u);
      EXPECT_EQ(holds[0]["reason"], c.want_hold);
    }
    if (c.want_final.empty()) {
      EXPECT_FALSE(final_event) << final_event.value_or(Json()).dump();
    } else {
      // The assertion has to stop the test here, since the lines below dereference the optional.
      ASSERT_TRUE(final_event);
      EXPECT_EQ((*final_event)["type"], c.want_final);
      const Json& d = (*final_event)["data"];
      EXPECT_EQ(d["request_id"], id);
      EXPECT_EQ(d["repo"], "/repo");
      EXPECT_EQ(d["pr"], 42);
      // Compares just the members the case lists, so a case can leave out what does not matter to
      // it, such as the byte count.
      for (const auto& [k, v] : c.want_data.items()) EXPECT_EQ(d[k], v) << k;
      // The hold file is checked for a completion only. The refused case makes no claim about
      // whether its file stays.
      if (c.want_final == "merge_cleanup_completed") {
        EXPECT_FALSE(fs::exists(hold_file(home(), id))) << "a completed request leaves no hold file";
      }
    }
    EXPECT_EQ(registered(), c.want_registry);
    // Asked only of runs that finished with a worktree. The run held by w-live also acted once,
    // but that was the removal of a row, and its tree must not have been touched.
    if (c.want.acted > 0 && c.want_hold.empty() && c.worktree) {
      EXPECT_EQ(w.removed_trees, std::vector<std::string>{tree.string()});
    }
  }
}

// The key order of the completion, the worktree removal and the stop report.
TEST(MergeReapLadder, TheEventsOfACompletedRequestInTheirKeyOrder) {
  graph_test::seed({Json{{"id", "n-1"}, {"status", "done"}, {"merge_status", "merged"}, {"title", "T"}}});
  if (HasFatalFailure()) return;
  seed_registry({row("w-one")});
  Request r = request("req-x");
  // The names are set without a branch, so the worktree_removed event below must carry a null
  // branch.
  r.candidate_row_names = {"w-one"};
  const fs::path tree = t::tree() / "tree";
  // Ten bytes in one file, which is the reclaimed_bytes expected in both the worktree_removed and
  // the completion event.
  t::write_file(tree / "a", "0123456789");
  r.worktree = tree.string();
  World w;
  EXPECT_EQ(run_request(home(), emitter(), r, "/repo", done({"n-1"}), std::nullopt, kNow, w.hooks(), {}),
            (RunResult{2, false}));
  // Lists the keys in iteration order. The expected lists are not alphabetical, so this relies on
  // Json keeping the order in which members were written. A sorting object type would put name
  // before short_id and fail.
  auto keys = [](const Json& data) {
    std::vector<std::string> out;
    for (const auto& [k, v] : data.items()) out.push_back(k);
    return out;
  };
  using Keys = std::vector<std::string>;
  auto stopped = events_of("merge_reaper_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // The short id is what the stop hook returned for the row, "s-" and its name. Comparing the
  // object checks the values, and the key list after it states the order.
  EXPECT_EQ(stopped[0]["data"], (Json{{"short_id", "s-w-one"}, {"name", "w-one"}, {"request_id", "req-x"}, {"harness", "codex"}}));
  EXPECT_EQ(keys(stopped[0]["data"]), (Keys{"short_id", "name", "request_id", "harness"}));
  auto removed = events_of("worktree_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(keys(removed[0]["data"]), (Keys{"path", "caller", "claim", "reason", "branch", "force", "reclaimed_bytes"}));
  EXPECT_EQ(removed[0]["data"]["claim"], "merge-cleanup:req-x all nodes done+merged");
  EXPECT_EQ(removed[0]["data"]["reason"], "pr-merged; dirty is not a hold for a done node");
  EXPECT_EQ(removed[0]["data"]["branch"], nullptr);
  EXPECT_EQ(removed[0]["data"]["reclaimed_bytes"], 10);
  auto done_events = events_of("merge_cleanup_completed");
  ASSERT_EQ(done_events.size(), 1u);
  EXPECT_EQ(keys(done_events[0]["data"]),
            (Keys{"request_id", "repo", "pr", "reclaimed_bytes", "removed_rows", "kept", "rows", "tree"}));
  EXPECT_EQ(done_events[0]["data"]["reclaimed_bytes"], 10);
  EXPECT_TRUE(registered().empty());
}

// The rows a request names: its worktree as cwd, a candidate name, or a name
// carrying one of its nodes; by name, each once.
TEST(MergeReapLadder, TheRowsOfARequest) {
  // One row for each way to match: zeta by its cwd, alpha and beta as candidates, disp-n-7a2f-x by
  // the node id inside its name. Omega matches none of these and must stay out. The candidates are
  // given as beta, alpha and the rows are seeded unsorted, so the alphabetical result cannot come
  // from either order.
  auto in_tree = row("zeta");
  in_tree.cwd = "/trees/feat";
  auto elsewhere = row("omega");
  elsewhere.cwd = "/trees/other";
  seed_registry({in_tree, row("beta"), elsewhere, row("disp-n-7a2f-x"), row("alpha")});
  if (HasFatalFailure()) return;
  Request r = request("r", {"n-7a2f"});
  r.worktree = "/trees/feat";
  r.candidate_row_names = {"beta", "alpha"};
  std::vector<std::string> names;
  for (const auto& row : merge_cleanup_rows(home(), r)) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "disp-n-7a2f-x", "zeta"}));
  // The registry's rows live in graph.db: a broken file there is an unreadable registry.
  const fs::path db = home().path().parent_path() / "db/graph.db";
  t::write_file(db, "not a database\n");
  // The -wal and -shm files are SQLite's side files. If they stayed, SQLite could still serve
  // pages from the write-ahead log and the database would not be unreadable.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  EXPECT_TRUE(merge_cleanup_rows(home(), r).empty());
}

// The hold notice: once, then at most once an hour; a new reason within the
// hour only rewrites the file, keeping its time.
TEST(MergeReapHold, OnceAnHourWhateverTheReason) {
  const Request r = request("req-h");
  const fs::path file = hold_file(home(), "req-h");
  auto held = [] { return events_of("merge_cleanup_held").size(); };
  // There is no file yet, so this first hold journals a notice and writes the time and the reason,
  // parted by one space and without a newline.
  emit_hold_once_per_hour(home(), emitter(), r, "no-node-ids", kNow);
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(t::read_file(file), std::to_string(kNow) + " no-node-ids");
  auto ev = events_of("merge_cleanup_held").back()["data"];
  EXPECT_EQ(ev, (Json{{"request_id", "req-h"}, {"repo", "/repo"}, {"pr", 42}, {"reason", "no-node-ids"}}));
  emit_hold_once_per_hour(home(), emitter(), r, "no-node-ids", kNow + 10);
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(t::read_file(file), std::to_string(kNow) + " no-node-ids");
  // At 3599 seconds the hour is not over: the new reason replaces the old one, but the stored time
  // stays kNow. If the time moved along with the reason, reasons that keep changing would push the
  // next notice back without end.
  emit_hold_once_per_hour(home(), emitter(), r, "tree-held:process-cwd", kNow + 3599);
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(t::read_file(file), std::to_string(kNow) + " tree-held:process-cwd");
  // The limit is inclusive: exactly 3600 seconds after the stored time a notice is due, and the
  // file now takes the new time.
  emit_hold_once_per_hour(home(), emitter(), r, "tree-held:process-cwd", kNow + 3600);
  EXPECT_EQ(held(), 2u);
  EXPECT_EQ(t::read_file(file), std::to_string(kNow + 3600) + " tree-held:process-cwd");
  // A file whose time does not parse counts as never noticed.
  t::write_file(file, "soon  tree-held:process-cwd \n");
  // This is one second after the last notice, so a third notice can only come from the time that
  // does not parse.
  emit_hold_once_per_hour(home(), emitter(), r, "tree-held:process-cwd", kNow + 3601);
  EXPECT_EQ(held(), 3u);
}

TEST(MergeReapHold, AnIdNeverNamesAnotherDirectory) {
  EXPECT_EQ(hold_file(home(), "abc-1"), home().path() / "merge-cleanup-hold.abc-1");
  // The three dots are the one that ends the prefix and the two that begin the id. Escaping "%" as
  // well keeps different ids apart: a/b becomes a%2Fb, while an id that is already a%2Fb becomes
  // a%252Fb.
  EXPECT_EQ(hold_file(home(), "../../x%y"), home().path() / "merge-cleanup-hold...%2F..%2Fx%25y");
  struct Case {
    const char* text;
    std::optional<std::string> reason;
  };
  // The reason starts after the first run of whitespace, so a tab and several spaces count as one
  // separator and the trailing newline is trimmed. A file with a time alone has no reason, and
  // neither has an empty one.
  const Case cases[] = {
      {"17 rows-kept:a:still_writing", "rows-kept:a:still_writing"},
      {"17 \t spaced reason \n", "spaced reason"},
      {"17", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    t::write_file(hold_file(home(), "r"), c.text);
    EXPECT_EQ(stored_hold_reason(hold_file(home(), "r")), c.reason) << c.text;
  }
  fs::remove(hold_file(home(), "r"));
  EXPECT_EQ(stored_hold_reason(hold_file(home(), "r")), std::nullopt);
}

// --- the pass ---

void journal_request(const std::string& id, const std::string& repo, std::optional<std::int64_t> ts,
                     std::optional<std::int64_t> merged_at, std::vector<std::string> nodes = {"n-1"},
                     std::optional<std::string> branch = std::nullopt,
                     std::vector<std::string> names = {}) {
  Json data = {{"request_id", id}, {"repo", repo}, {"pr", 42}, {"node_ids", nodes}};
  // A missing time leaves the key out instead of writing null, so the reader's fallback between ts
  // and merged_at can be tested. The cast to unsigned needs a time that is not negative.
  if (ts) data["ts"] = time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(*ts));
  if (merged_at) data["merged_at"] = time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(*merged_at));
  if (branch) data["branch"] = *branch;
  if (!names.empty()) data["candidate_row_names"] = names;
  ASSERT_OK(emitter().emit("merge_cleanup_requested", data));
}

// Runs consume_with with a given clock and with World as the hooks. The probe records which rows
// it was asked about and returns no ages, which does no harm because World answers the gone proof
// by name. Both seams point back to this object, so it must stay in place during a run.
struct Pass {
  World world;
  std::vector<std::vector<std::string>> probed;
  void run(std::int64_t now, const std::vector<std::string>& roots, std::uint64_t grace = kGrace) {
    PassSeams s;
    s.now = now;
    s.probe_ages = [this](const std::vector<state::RegistryEntry>& rows) {
      std::vector<std::string> names;
      for (const auto& r : rows) names.push_back(r.name);
      probed.push_back(names);
      return ActivityAges{};
    };
    s.hooks = [this](ActivityAges) { return world.hooks(); };
    consume_with(home(), roots, emitter(), grace, s);
  }
};

// The file lies in the current home, so a new CaseHome starts without a stamp and its first pass
// is not held back by an earlier case.
fs::path stamp() { return home().path() / "merge-reap.stamp"; }

// A state root of its own for one case of a pass table: the journal keeps one
// copy of a row written twice within a second, so two passes that write the
// same tick row are told apart only by their homes.
struct CaseHome {
  // Points JIV_AGENTS_HOME at a directory of this case while the object lives. The agents home is
  // one level below the case directory because the graph is kept beside it, in the parent.
  t::EnvScope env;
  explicit CaseHome(int n)
      : env({{"JIV_AGENTS_HOME", (t::tree() / ("case-" + std::to_string(n)) / "agents").string()}}) {}
  void seed_graph(graph_store::Rows rows) { graph_test::seed_at(home().path().parent_path() / "graph.json", std::move(rows)); }
};

TEST(MergeReapPass, TheStampGatesThePeriod) {
  struct Gate {
    std::optional<std::string> stamp;
    bool runs;
  };
  // A stamp 59 seconds old is younger than the period of 60 and blocks the pass, while one of
  // exactly 60 lets it run. A stamp that is not a time never blocks. One that lies in the future
  // does.
  const Gate gates[] = {
      {std::nullopt, true},
      {std::string("not a time"), true},
      {std::to_string(kNow - 59), false},
      {" " + std::to_string(kNow - 60) + "\n", true},
      {"+" + std::to_string(kNow - 60), true},
      {std::to_string(kNow + 100), false},  // the clock moved back
      {"-5", true},
  };
  int n = 0;
  for (const auto& g : gates) {
    SCOPED_TRACE(g.stamp.value_or("<none>"));
    CaseHome here(n++);
    if (g.stamp) t::write_file(stamp(), *g.stamp);
    Pass p;
    p.run(kNow, {"/repo"});
    // A blocked pass writes no tick and leaves the stamp as it was. A pass that runs writes one
    // tick even without requests, and sets the stamp to its own time.
    EXPECT_EQ(ticks().size(), g.runs ? 1u : 0u);
    EXPECT_EQ(t::read_file(stamp()), g.runs ? std::to_string(kNow) : g.stamp.value_or(""));
  }
}

// Grace, expiry and the skip reasons over one root, each case a pass of its own.
TEST(MergeReapPass, GraceExpiryAndTheTickRow) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> ts, merged_at;
    std::vector<std::string> nodes;
    std::optional<std::string> hold;  // a hold file left by an earlier pass
    std::string want_event;           // "" for none
    std::optional<std::string> want_skip;
    std::string want_detail;
    std::uint64_t want_acted;
  };
  // Grace counts from merged_at, or from ts without it: merged 100 seconds ago is below 900
  // although the request is 5000 old. In the second case the merge is 90000 seconds old but ts
  // only 1000, so the request runs and does not expire. An age of 86400 still runs and 86401
  // expires. Without a time the base is 0, so the age is kNow itself. The skip reason reads held
  // whenever a due request led to no action, even with held=0.
  const Case cases[] = {
      {"in grace by its merge time", kNow - 5000, kNow - 100, {"n-1"}, std::nullopt, "", "all_in_grace",
       "requests=1 held=0", 0},
      // A completion that removed nothing acted on nothing.
      {"due by its merge time, not expired by its later request time", kNow - 1000, kNow - 90000, {"n-1"}, std::nullopt,
       "merge_cleanup_completed", "held", "requests=1 held=0", 0},
      {"exactly at the expiry still runs", kNow - 86400, std::nullopt, {"n-open"}, std::nullopt, "merge_cleanup_held",
       "held", "requests=1 held=1", 0},
      {"a second past it expires with the stored reason", kNow - 86401, std::nullopt, {"n-open"},
       std::string("17 node-open:node-open:n-open"), "merge_cleanup_expired", "held", "requests=1 held=0", 0},
      {"expired without a hold file", kNow - 86401, std::nullopt, {"n-1"}, std::nullopt, "merge_cleanup_expired",
       "held", "requests=1 held=0", 0},
      {"no time at all reads as the epoch", std::nullopt, std::nullopt, {"n-1"}, std::nullopt, "merge_cleanup_expired",
       "held", "requests=1 held=0", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p-" + std::to_string(n);
    // Must come before the graph is seeded and the request journaled, since both find their place
    // through the environment. The id above uses n before it is raised here.
    CaseHome here(n++);
    here.seed_graph({Json{{"id", "n-1"}, {"status", "done"}, {"merge_status", "merged"}, {"title", "T"}},
                     Json{{"id", "n-open"}, {"status", "in_progress"}, {"title", "T"}}});
    if (HasFatalFailure()) return;
    journal_request(id, "/repo", c.ts, c.merged_at, c.nodes);
    if (c.hold) t::write_file(hold_file(home(), id), *c.hold);
    Pass p;
    p.run(kNow, {"/repo"});
    auto evs = events_for(id);
    if (c.want_event.empty()) {
      EXPECT_TRUE(evs.empty());
    } else {
      ASSERT_FALSE(evs.empty());
      EXPECT_EQ(evs.back()["type"], c.want_event);
    }
    if (c.want_event == "merge_cleanup_expired") {
      const Json& d = evs.back()["data"];
      EXPECT_EQ(d["reason"], "expired");
      // The stored reason is reported without its leading time 17. Without a hold file the event
      // says none.
      EXPECT_EQ(d["last_hold"], c.hold ? "node-open:node-open:n-open" : "none");
      EXPECT_FALSE(fs::exists(hold_file(home(), id)));
    }
    auto tk = ticks();
    ASSERT_EQ(tk.size(), 1u);
    EXPECT_EQ(tk.back().value("detail", ""), c.want_detail);
    // A skip reason that is absent and one that is null both become no value, so the comparison
    // treats them alike.
    EXPECT_EQ(tk.back().contains("skip_reason") && !tk.back()["skip_reason"].is_null()
                  ? std::optional<std::string>(tk.back()["skip_reason"].get<std::string>())
                  : std::nullopt,
              c.want_skip);
    // The fallback 99 matches no case, so a tick without an acted member fails instead of passing
    // as 0.
    EXPECT_EQ(tk.back().value("acted", 99u), c.want_acted);
    // A final event ends the request; a hold keeps it pending.
    const bool final_event = c.want_event == "merge_cleanup_completed" || c.want_event == "merge_cleanup_expired";
    const auto pending = pending_merge_cleanup_requests_all(home());
    EXPECT_EQ(std::any_of(pending.begin(), pending.end(), [&](const Request& r) { return r.request_id == id; }),
              !final_event);
  }
}

// A repository with a linked worktree of branch "feat" holding a dirty file;
// the worktree's path as git lists it.
fs::path repo_with_worktree(const fs::path& repo) {
  const fs::path wt = repo.parent_path() / "wt-feat";
  // The commit is needed because git can add a worktree on a new branch only once there is a
  // commit to start from. Name and email are given on the command line so that the commit does not
  // depend on the machine's git configuration.
  for (std::vector<std::string> argv : {std::vector<std::string>{"/usr/bin/git", "init", "-q", "-b", "main", repo.string()},
                                        {"/usr/bin/git", "-C", repo.string(), "-c", "user.email=t@t", "-c", "user.name=t",
                                         "commit", "-q", "--allow-empty", "-m", "init"},
                                        {"/usr/bin/git", "-C", repo.string(), "worktree", "add", "-q", "-b", "feat",
                                         wt.string()}}) {
    // This expectation is not fatal, so the function goes on and still returns a path. Callers
    // therefore check HasFailure and not HasFatalFailure.
    auto r = t::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // An untracked file makes git refuse a plain worktree removal, so the worktree can go only when
  // the removal is forced.
  t::write_file(wt / "dirty.txt", "work in progress\n");
  return wt;
}

// The end time and the closer of the node's first ship session, parted by a space. The words
// unreadable, missing and none tell the failing cases apart, and a ship session still open gives a
// lone space.
std::string ship_end(const std::string& node) {
  auto rows = graph_store::read_rows(home().path().parent_path() / "graph.json");
  if (!rows) return "unreadable";
  // The pointer leads into rows, which must stay alive while row is used.
  const Json* row = graph_store::find_row(*rows, node);
  if (!row) return "missing";
  for (const auto& s : row->value("sessions", Json::array()))
    if (s.value("phase", "") == "ship") return s.value("ended_at", "") + " " + s.value("ended_by", "");
  return "none";
}

// One pass over a real repository: the merged nodes' ship phases close, a
// branch's linked worktree fills in a request (the main checkout never does),
// leads and operator rows never reach the probe or the ladder, and a request of
// a repository outside the roots stays pending.
TEST(MergeReapPass, OneRootWorkedThrough) {
  // Git lists worktrees by their resolved paths. Making the path canonical first lets the later
  // comparisons match as text even when the scratch directory is reached through a link.
  const fs::path repo = fs::canonical(t::tree()) / "repo";
  const fs::path wt = repo_with_worktree(repo);
  if (HasFailure()) return;
  graph_test::seed({Json{{"id", "n-1"}, {"status", "done"}, {"merge_status", "merged"}, {"title", "T"},
                         {"sessions", {{{"phase", "ship"}, {"harness", "codex"}, {"session_id", "s-ship"}}}}}});
  if (HasFatalFailure()) return;
  auto lead = row("lead-a");
  lead.role_level = 1;
  auto op = row("op-b");
  op.origin = "operator";
  seed_registry({lead, op, row("w-c")});
  if (HasFatalFailure()) return;
  // Request A names a branch but no worktree, so the pass has to find wt-feat through git. It also
  // offers the lead and the operator row as candidates, which the pass has to filter out.
  journal_request("A", repo.string(), kNow - 5000, kNow - 4000, {"n-1"}, "feat", {"lead-a", "op-b", "w-c"});
  // Branch main is checked out in the repository's main checkout. Taking that for a linked
  // worktree would put the repository itself up for removal, so this request must complete with
  // no-worktree.
  journal_request("B", repo.string(), kNow - 5000, kNow - 4000, {"n-1"}, "main");
  journal_request("C", "/elsewhere", kNow - 5000, kNow - 4000, {"n-1"}, "feat");
  Pass p;
  p.run(kNow, {repo.string()});

  // The phase ends at the merge time kNow - 4000, neither at the request time kNow - 5000 nor at
  // the time of the pass.
  EXPECT_EQ(ship_end("n-1"), time_text::rfc3339_like_from_secs(kNow - 4000) + " merge");
  // One inner list means one probe call for the whole pass, and it holds just w-c.
  EXPECT_EQ(p.probed, (std::vector<std::vector<std::string>>{{"w-c"}}));
  EXPECT_EQ(p.world.removed_trees, std::vector<std::string>{wt.string()});
  auto a = events_for("A");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back()["type"], "merge_cleanup_completed");
  EXPECT_EQ(a.back()["data"]["removed_rows"], Json({"w-c"}));
  // Empty here, while the ladder test lists such rows as kept: the pass drops them before the
  // ladder sees them.
  EXPECT_EQ(a.back()["data"]["kept"], Json::array());
  EXPECT_EQ(a.back()["data"]["tree"], "removed");
  auto b = events_for("B");
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back()["data"]["tree"], "no-worktree");
  EXPECT_TRUE(events_for("C").empty());
  const auto pending = pending_merge_cleanup_requests_all(home());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, "C");
  EXPECT_TRUE(merge_cleanup_requested(home(), "/elsewhere"));
  EXPECT_FALSE(merge_cleanup_requested(home(), repo.string()));
  EXPECT_EQ(registered(), (std::vector<std::string>{"lead-a", "op-b"}));
  auto tk = ticks();
  ASSERT_EQ(tk.size(), 1u);
  // One for the row w-c and one for the worktree of A. Request B completes without adding to the
  // count, and C, outside the roots, is missing from the detail below.
  EXPECT_EQ(tk[0]["acted"], 2);
  EXPECT_EQ(tk[0]["skip_reason"], nullptr);
  EXPECT_EQ(tk[0]["detail"], "requests=2 held=0");
}

// A graph that cannot be read: the ship-phase close costs one recovery error
// and every request that reaches its ladder is held, never crashed on.
TEST(MergeReapPass, AnUnreadableGraphHoldsEveryRequest) {
  const fs::path db = home().path().parent_path() / "db/graph.db";
  t::write_file(db, "not a database\n");
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  journal_request("g1", "/repo", kNow - 5000, kNow - 4000, {"n-1", "n-2"});
  journal_request("g2", "/repo", kNow - 5000, std::nullopt, {"n-3"});
  Pass p;
  p.run(kNow, {"/repo"});
  const auto errors = events_of("daemon_recovery_error");
  // Three different nodes are named by the two requests, yet the unreadable graph is reported
  // once, with "*" in place of a node.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["data"], (Json{{"op", "close_ship_rows"}, {"node", "*"}, {"error", "graph unreadable"}}));
  EXPECT_EQ(held_reason("g1"), "graph-unreadable");
  EXPECT_EQ(held_reason("g2"), "graph-unreadable");
  auto tk = ticks();
  ASSERT_EQ(tk.size(), 1u);
  EXPECT_EQ(tk[0]["detail"], "requests=2 held=2");
  EXPECT_EQ(tk[0]["skip_reason"], "held");
  // A hold is not a final event, so both requests remain for a later pass to retry.
  EXPECT_EQ(pending_merge_cleanup_requests_all(home()).size(), 2u);
}

// The production pass end to end: a merged branch's dirty linked worktree is
// removed through git, while a request naming a plain directory as its
// worktree leaves it standing and holds.
TEST(MergeReapPass, ARealWorktreeIsReapedAndAPlainDirectorySurvives) {
  const fs::path repo = fs::canonical(t::tree()) / "repo";
  const fs::path wt = repo_with_worktree(repo);
  const fs::path plain = fs::canonical(t::tree()) / "plain";
  t::write_file(plain / "keep.txt", "mine\n");
  if (HasFailure()) return;
  graph_test::seed({Json{{"id", "n-1"}, {"status", "done"}, {"merge_status", "merged"}, {"title", "T"}}});
  if (HasFatalFailure()) return;
  // This entry point reads the clock itself, so the requests must be dated against the real time.
  // At 2000 seconds old they are past the grace of 900 and far from expiry.
  const auto now = static_cast<std::int64_t>(time_text::now_epoch_secs());
  journal_request("real", repo.string(), now - 2000, now - 2000, {"n-1"}, "feat");
  // Emitted directly because journal_request has no parameter for a worktree.
  ASSERT_OK(emitter().emit("merge_cleanup_requested", Json{{"request_id", "plain"}, {"repo", repo.string()}, {"pr", 7},
                                                           {"node_ids", {"n-1"}}, {"worktree", plain.string()},
                                                           {"ts", time_text::rfc3339_like_from_secs(now - 2000)}}));
  consume_merge_cleanup_requests(home(), {repo.string()}, emitter(), kGrace);

  EXPECT_FALSE(fs::exists(wt));
  // Asks git as well as the disk: a directory deleted behind git's back would still be listed here
  // until a prune.
  auto listed = t::run({"/usr/bin/git", "-C", repo.string(), "worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.out.find(wt.string()), std::string::npos) << listed.out;
  auto real = events_for("real");
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(real.back()["type"], "merge_cleanup_completed");
  EXPECT_EQ(real.back()["data"]["tree"], "removed");
  auto removed = events_of("worktree_removed");
  // The failed removal of the plain directory must not journal a worktree_removed event, so there
  // is one and it belongs to the real worktree.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["data"]["path"], wt.string());
  EXPECT_EQ(removed[0]["data"]["branch"], "feat");
  EXPECT_GT(removed[0]["data"]["reclaimed_bytes"].get<std::uint64_t>(), 0u);

  EXPECT_EQ(t::read_file(plain / "keep.txt"), "mine\n");
  // Git refuses to remove a directory that is not a linked worktree. The failure becomes a hold,
  // and the request stays pending.
  EXPECT_EQ(held_reason("plain"), "tree-held:removal-failed");
  auto tk = ticks();
  ASSERT_EQ(tk.size(), 1u);
  EXPECT_EQ(tk[0]["detail"], "requests=2 held=1");
  EXPECT_EQ(tk[0]["acted"], 1);
}

// A worktree some live process works in, or below, is held; the live
// directories are the process table's, as the build directories read them.
TEST(MergeReapTree, AProcessSittingInTheTreeHoldsIt) {
  if (!t::alone_in_this_process()) return;
  const fs::path tree = fs::canonical(t::tree()) / "wt";
  fs::create_directories(tree / "sub");
  fs::create_directories(t::tree() / "other");
  const fs::path cargo = t::tree() / "bin" / "cargo";
  fs::create_directories(cargo.parent_path());
  // The child runs sleep through a link named cargo, so its first argument reads cargo while /proc
  // shows the sleep program as its executable.
  fs::create_symlink("/bin/sleep", cargo);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The directory is set before exec because it survives the change of program. On failure the
    // child leaves through _exit, which skips the exit handlers and buffered output copied from
    // the test process.
    if (::chdir((tree / "sub").c_str()) != 0) ::_exit(127);
    ::execl(cargo.c_str(), cargo.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child is in the table once it has become the program it runs.
  const bool seen = t::eventually([&] {
    std::error_code ec;
    // Before exec the link still points to the test program, so the name sleep proves that the
    // child is past chdir and running. With the error code a failed read gives an empty path and
    // another try instead of an exception.
    return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "sleep";
  });
  // Not an assertion on purpose of the clean-up: a return here would skip the kill and wait below
  // and leave the child running.
  EXPECT_TRUE(seen);
  EXPECT_EQ(tree_is_held(tree), TreeHold::Held);
  EXPECT_EQ(tree_is_held(t::tree() / "wt" / "." ), TreeHold::Held) << "compared whole components, canonically";
  EXPECT_EQ(tree_is_held(t::tree() / "other"), TreeHold::Free);
  // The directory does not exist and no process sits in it, which must read as Free and not as
  // Unreadable.
  EXPECT_EQ(tree_is_held(fs::path(tree.string() + "-sibling")), TreeHold::Free);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The production gone proof: a row quiet past the grace is gone unless its
// process lives on waiting for a build slot; otherwise only a gone pid or the
// Claude listing's death explanation proves it gone. The stop reads the same listing.
TEST(MergeReapHooks, TheGoneProofAndTheStopOfAFinishedJob) {
  // Sends the Claude binary and its configuration directories to scratch places, so the job
  // listing is built from the state files written below and not from the user's own jobs.
  t::EnvScope env{{{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
                   {"CLAUDE_DIR_OVERRIDE", (t::tree() / "claude").string()},
                   {"FAKE_CLAUDE_AGENTS_JSON", std::nullopt}}};
  auto job = [](const std::string& short_id, const std::string& state) {
    t::write_file(t::tree() / "claude" / "jobs" / short_id / "state.json",
                  Json{{"state", state}, {"sessionId", "s-" + short_id}, {"name", short_id}}.dump());
  };
  job("a1", "done");
  job("b2", "running");
  // Forks a child that exits at once and is then waited for. The wait matters: an exited child
  // that nobody collected would still hold its pid and look present.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const auto live = static_cast<std::uint32_t>(::getpid());
  // Keyed by the value each row later gets as its session id. An entry without a value was probed
  // but not measured, while h-none has no entry, and both must count as no proof of quiet.
  const ActivityAges ages = {{"h-stale", 5000}, {"h-edge", 900}, {"h-fresh", 10}, {"h-unmeasured", std::nullopt}};
  struct Case {
    const char* name;
    const char* handle;
    std::string harness;
    std::optional<std::uint32_t> pid;
    std::string short_id;
    bool gone;
    bool waits_for_build = false;
  };
  // With a grace of 900, an age of 5000 proves a row gone even if its process lives, unless that
  // process waits for a build slot. The waiting counts only while the pid is alive. An age of
  // exactly 900 is not past the grace. A Claude job missing from the listing is not proven gone.
  const Case cases[] = {
      {"quiet past the grace, no pid", "h-stale", "codex", std::nullopt, "", true},
      {"quiet past the grace, its process alive", "h-stale", "codex", live, "", true},
      {"quiet past the grace, alive and waiting for a build slot", "h-stale", "codex", live, "", false, true},
      {"quiet past the grace, waiting, its pid gone", "h-stale", "codex", static_cast<std::uint32_t>(dead), "", true,
       true},
      {"quiet exactly the grace, alive", "h-edge", "codex", live, "", false},
      {"fresh and alive", "h-fresh", "codex", live, "", false},
      {"fresh with its pid gone", "h-fresh", "codex", static_cast<std::uint32_t>(dead), "", true},
      {"unmeasured, no pid", "h-unmeasured", "codex", std::nullopt, "", false},
      {"not probed at all", "h-none", "codex", std::nullopt, "", false},
      {"a Claude job the listing says is done", "h-unmeasured", "claude", std::nullopt, "a1", true},
      {"a Claude job still running", "h-unmeasured", "claude", std::nullopt, "b2", false},
      {"a Claude job the listing lacks", "h-unmeasured", "claude", std::nullopt, "c3", false},
  };
  // A cargo of this process waits for the build slot in the waiting rows' checkout.
  const fs::path waiting = fs::canonical(t::tree()) / "waiting";
  fs::create_directories(waiting);
  const auto waiters = claims::build_waiters_dir();
  ASSERT_TRUE(waiters);
  // The waiter is filed under the encoded path of its checkout and carries this process's own live
  // pid and the present time. The waiting rows below use the same directory as cwd, which is what
  // ties them to it.
  t::write_file(*waiters / (claims::encode_key(waiting.string()) + ".json"),
                Json{{"pid", live}, {"since_ms", time_text::now_unix_ms()}, {"holder", "x"}}.dump());
  const RequestHooks hooks = production_hooks(home(), ages, kGrace);
  for (const auto& c : cases) {
    state::RegistryEntry r;
    r.name = c.name;
    // Rows that do not wait get another directory. In the shared one, the live stale row would
    // count as waiting and no longer be gone.
    r.cwd = (c.waits_for_build ? waiting : fs::canonical(t::tree()) / "idle").string();
    r.harness = c.harness;
    r.harness_session_id = c.handle;
    r.short_id = c.short_id;
    r.pid = c.pid;
    r.status = state::AgentStatus::Live;
    EXPECT_EQ(hooks.row_is_gone(r), c.gone) << c.name;
  }
  // A background Claude job the listing already reports done counts as
  // stopped without another stop, and is reported by its short id.
  state::RegistryEntry done_job;
  done_job.name = "claude-done";
  done_job.cwd = t::tree().string();
  done_job.harness = "claude";
  done_job.short_id = "a1";
  done_job.status = state::AgentStatus::Live;
  EXPECT_EQ(hooks.stop_merged_row(done_job), std::optional<std::string>("a1"));
}

// A stopped row is reported by its own short id, else by the Claude daemon
// roster's worker of its session, cut at the first "-".
TEST(MergeReapHooks, TheShortIdOfAStoppedRow) {
  const fs::path daemon = t::tree() / "claude-daemon";
  t::EnvScope env("JIV_CLAUDE_DAEMON_DIR", daemon.string());
  // The first worker's session id has dashes and the second has none, so both the cut and the
  // uncut short id can be tested.
  t::write_file(daemon / "roster.json",
                R"({"proto":2,"workers":{"k1":{"sessionId":"5f3a9c-rest-of-id","cwd":"/w"},"k2":{"sessionId":"plain","cwd":"/w"}}})");
  struct Case {
    const char* name;
    std::string short_id;
    std::optional<std::string> session;
    std::optional<std::string> want;
  };
  // The row's own short id wins even when the roster knows its session. Otherwise the session is
  // trimmed and matched in full or by its part before the first dash, so both forms give 5f3a9c. A
  // session that is blank, absent or unknown gives none.
  const Case cases[] = {
      {"its own short id", "ab12", std::string("5f3a9c-rest-of-id"), std::string("ab12")},
      {"the roster's worker, cut at its first dash", "", std::string(" 5f3a9c-rest-of-id \n"), std::string("5f3a9c")},
      {"found by its short session id", "", std::string("5f3a9c"), std::string("5f3a9c")},
      {"a worker without a dash", "", std::string("plain"), std::string("plain")},
      {"no such worker", "", std::string("other"), std::nullopt},
      {"a blank session", "", std::string("  "), std::nullopt},
      {"no session", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    state::RegistryEntry r;
    r.name = "w";
    r.short_id = c.short_id;
    r.harness_session_id = c.session;
    EXPECT_EQ(row_stop_short(r), c.want) << c.name;
  }
  // The session plain was found a moment ago, so none here can only come from the broken file. It
  // also shows that the roster is read again and that a parse failure does not throw.
  t::write_file(daemon / "roster.json", "{broken");
  state::RegistryEntry r;
  r.harness_session_id = "plain";
  EXPECT_EQ(row_stop_short(r), std::nullopt) << "an unreadable roster";
}

}  // namespace
}  // namespace jiv::merge_reap::arm
