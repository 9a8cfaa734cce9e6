/*
 * Runs commit_retirements against a registry, a graph and a journal set up for each test, then
 * compares the report, the registry, the filed tasks and the journaled events. The builders keep
 * the inputs in step: order_for and staged_receipt copy their fields from the row, and the copied
 * created_at is what lets the transaction erase it. No worktree is touched, since a recording
 * taker answers in its place. The cases go from an unreadable graph through withdrawals and full
 * removals to rows that are put back and a transaction that is refused.
 */
#include "gc/sweep/retire_commit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "feed/fleet_task/fleet_task.h"
#include "gc/sweep/graph_view.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "registry/cleanup/row_safety.h"
#include "journal/events/events.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::gc_sweep::commit_tests {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::tree;
using testing::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Shared by the built rows, so an order matches its row in the registry unless a test changes
// created_at on one side.
constexpr const char* kDecided = "2026-01-01T00:00:00Z";

paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

// Rows that do not name a directory share "/w". That is harmless, as the search for a survivor
// looks only at orders with a worktree_cwd.
state::RegistryEntry row(const std::string& name, std::optional<std::string> sid, std::string cwd = "/w") {
  state::RegistryEntry r;
  r.name = name;
  r.cwd = std::move(cwd);
  r.harness = "codex";
  r.harness_session_id = std::move(sid);
  r.status = state::AgentStatus::Exited;
  r.created_at = kDecided;
  return r;
}

receipt::ReapReceipt staged_receipt(const state::RegistryEntry& r, std::optional<receipt::EffectRecord> resume = {}) {
  receipt::ReapReceipt rec;
  rec.row_name = r.name;
  rec.short_id = r.short_id;
  rec.harness = r.harness.value_or("");
  // A row without a session gets an id made from its name, such as none-target-cd-34ef, so the
  // receipt's field is not empty.
  rec.harness_session_id = r.harness_session_id.value_or("none-" + r.name);
  rec.cwd = r.cwd;
  rec.created_at = r.created_at;
  // Without an effect the receipt holds no resume evidence, and the commit reports "no-receipt" as
  // the basis.
  if (resume) rec.effects.push_back(*resume);
  return rec;
}

// The waivers stay off, so the order meets all the checks. worktree_cwd is unset but the
// disposition stays Prune, so a removed row still reaches the taker, though no survivor is looked
// for.
RetireOrder order_for(const state::RegistryEntry& r, std::string basis = "done") {
  RetireOrder o;
  o.row_id = retire_row_id(r);
  o.basis = std::move(basis);
  o.created_at = r.created_at;
  return o;
}

// Rows are appended in the given order, and the expectations on registered() rely on that order.
void seed_registry(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(home().registry_json(), [&](state::Registry& reg) {
    for (const auto& r : rows) reg.agents.push_back(r);
  }));
}

std::vector<std::string> registered() {
  auto reg = state::load_registry(home().registry_json());
  EXPECT_TRUE(reg);
  std::vector<std::string> out;
  if (reg)
    for (const auto& r : reg->agents) out.push_back(r.name);
  return out;
}

// Each test gives this path to its emitter, and events_of reads the same journal back.
fs::path journal() { return tree() / "sweep" / "events.jsonl"; }

// The data of each event of `type` the commit journaled, in order.
std::vector<Json> events_of(const std::string& type) {
  std::vector<Json> out;
  std::string text = event_store::journal_text(journal(), {type});
  size_t at = 0;
  while (at < text.size()) {
    // The last line may lack a newline, so the end of the text closes it; empty lines are skipped.
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(Json::parse(text.substr(at, end - at))["data"]);
    at = end + 1;
  }
  return out;
}

// An unreadable task file also gives an empty list, so tests assert the size before they index
// into it.
std::vector<fleet_task::Task> tasks() {
  auto t = fleet_task::open_tasks(provider_cap::questions_path(home().path()));
  return t ? *t : std::vector<fleet_task::Task>{};
}

// With no ended_at the entry is open work, which is enough to withdraw the order of a row with
// this session.
Json open_execute(const std::string& sid) {
  return Json{{"phase", "execute"}, {"harness", "codex"}, {"session_id", sid}, {"started_at", kDecided}};
}
// The end turns the entry from an obligation into history, yet it still ties the session to its
// node; that is how a helper row is led to its PR.
Json closed_execute(const std::string& sid) {
  Json j = open_execute(sid);
  j["ended_at"] = "2026-01-02T00:00:00Z";
  return j;
}

struct Taker {
  std::vector<std::string> asked;
  worktree_take::WorktreeTake answer{worktree_take::WorktreeTake::Kind::Removed, "/w/a"};
  // The returned function holds a pointer to this Taker, so the Taker must outlive the commit it
  // is passed to.
  WorktreeTaker fn() {
    return [this](const state::RegistryEntry& r) {
      asked.push_back(r.name);
      return answer;
    };
  }
};

TEST(CommitRetirements, AnUnreadableGraphKeepsEveryOrder) {
  // The registry shares the graph's store, so nothing could be removed here;
  // what shows is that the commit stops at once: no receipt rewritten, no event.
  const auto a = row("a", "s-a"), b = row("b", "s-b");
  write_file(fs::path(std::getenv("JIV_STATE_DIR")) / "graph.db", "this is not a database\n");
  ASSERT_FALSE(read_graph_entries(home())) << "the fixture must break the graph";
  // The orders are listed b first, but the kept entries are expected a first, because the map
  // sorts by name.
  RetireOrders orders{{"b", order_for(b)}, {"a", order_for(a)}};
  StagedReceipts staged{{"a", staged_receipt(a)}, {"b", staged_receipt(b)}};
  Taker taker;
  events::EventEmitter emitter(journal(), "daemon");
  auto report = commit_retirements(home(), emitter, "gc_sweep", {a, b}, orders, staged, taker.fn());
  EXPECT_EQ(report.kept, (Pairs{{"a", "graph unreadable at commit; every row kept"},
                                {"b", "graph unreadable at commit; every row kept"}}));
  EXPECT_TRUE(report.retired.empty());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(orders.empty());
  EXPECT_TRUE(taker.asked.empty());
  EXPECT_FALSE(fs::exists(home().path() / "reap-receipts"));
  EXPECT_TRUE(events_of("daemon_recovery_error").empty());
}

// The withdrawals before the registry is touched, each with its text, in the
// order the steps make them: obligations first, then open pull requests.
TEST(CommitRetirements, OrdersWhoseEvidenceChangedAreWithdrawn) {
  const fs::path unread_cwd = tree() / "wt" / "unread";
  // The termination check finds this file but cannot parse a target session from it, which leads
  // to the "termination unread" reason.
  write_file(unread_cwd / ".jiv" / "target-state.md", "---\ninput: ab-77aa\n---\n# target\n");
  // The blanks and capitals are deliberate input: the graph holds the session as s-late, so the
  // match needs the normalised key.
  auto late = row("late", " S-LATE ");
  auto driver = row("target-ab-12cd", "s-drv");
  auto bare_driver = row("target-cd-34ef", std::nullopt);
  bare_driver.log_path = "/w/logs/cd.log";  // the handle of a row without a session
  // The name holds no node. The row reaches ef-56ab only through the closed session s-help, and so
  // counts as a helper and not as a driver.
  auto helper = row("helper", "s-help");
  helper.short_id = "h1";
  auto unread = row("target-ab-77aa", "s-unread", unread_cwd.string());
  auto released = row("target-ab-99ff", "s-rel");
  auto nostage = row("nostage", "s-ns");
  graph_test::seed({
      Json{{"id", "n9-aaaa"}, {"status", "in_progress"}, {"sessions", Json::array({open_execute("s-late")})}},
      Json{{"id", "ab-12cd"}, {"status", "in_review"}, {"pr_number", 12}},
      Json{{"id", "cd-34ef"}, {"status", "in_review"}, {"pr_number", 13}},
      Json{{"id", "ef-56ab"}, {"status", "in_review"}, {"pr_number", 14}, {"sessions", Json::array({closed_execute("s-help")})}},
      Json{{"id", "ab-77aa"}, {"status", "in_review"}, {"pr_number", 15}},
      Json{{"id", "ab-99ff"}, {"status", "done"}, {"merge_status", "merged"}, {"pr_number", 16}},
  });
  const std::vector<state::RegistryEntry> rows = {late, driver, bare_driver, helper, unread, released, nostage};
  seed_registry(rows);
  RetireOrders orders;
  StagedReceipts staged;
  for (const auto& r : rows) {
    orders[r.name] = order_for(r);
    // The row left without a receipt passes the graph checks and is stopped only by the receipt
    // step.
    if (r.name != "nostage") staged[r.name] = staged_receipt(r);
  }
  orders["target-ab-99ff"].released = true;
  Taker taker;
  events::EventEmitter emitter(journal(), "daemon");
  auto report = commit_retirements(home(), emitter, "gc_sweep", rows, orders, staged, taker.fn());
  // The sequence shows the steps: the obligation first, then the four open-PR rows in name order,
  // and the missing receipt last although "nostage" sorts before "target-". The helper appears by
  // its short id h1, while the rows without one appear by name.
  EXPECT_EQ(report.kept,
            (Pairs{{"late", "graph obligation opened after the decision: n9-aaaa"},
                   {"h1", "open pr 14 with no termination event; helper row kept"},
                   {"target-ab-12cd", "open pr 12 with no termination event; row kept, resume filed"},
                   {"target-ab-77aa", "termination unread (parse target session from " +
                                          (unread_cwd / ".jiv" / "target-state.md").string() + "); row kept"},
                   {"target-cd-34ef", "open pr 13 with no termination event; row kept, resume filed"},
                   {"nostage", "no staged receipt"}}));
  EXPECT_EQ(report.retired, (Pairs{{"target-ab-99ff", "done"}}));
  EXPECT_EQ(report.removed, (std::set<std::string>{"target-ab-99ff"}));
  // Only the released row left; the others keep the order in which they were seeded.
  EXPECT_EQ(registered(), (std::vector<std::string>{"late", "target-ab-12cd", "target-cd-34ef", "helper",
                                                    "target-ab-77aa", "nostage"}));

  // One reap-keep task per driver row; only a driver with a session is told how to resume it.
  const auto open = tasks();
  // Four rows were kept for an open PR, but the helper and the driver with the unread termination
  // file no task, which leaves two.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].lane, "reap-keep");
  EXPECT_EQ(open[0].key, "ab-12cd");
  EXPECT_EQ(open[0].node, "ab-12cd");
  EXPECT_EQ(open[0].run, "jiv agents resume s-drv");
  EXPECT_EQ(open[0].text,
            "reap-keep: node ab-12cd still has open PR 12 but its driver row target-ab-12cd was about to be reaped "
            "with no termination event. The row is kept; resume the session so the PR keeps its owner.");
  EXPECT_EQ(open[1].key, "cd-34ef");
  // This driver has no session, so its task carries no command; its event below holds an empty
  // session_id for the same reason.
  EXPECT_EQ(open[1].run, "");
  const auto refused = events_of("worker_reap_refused");
  ASSERT_EQ(refused.size(), 2u);
  // Comparing the whole dump also fixes the order of the keys, which follows insertion and not the
  // alphabet.
  EXPECT_EQ(refused[0].dump(),
            R"({"name":"target-ab-12cd","node":"ab-12cd","pr":12,"session_id":"s-drv","caller":"gc_sweep"})");
  EXPECT_EQ(refused[1]["session_id"], "");

  // A released order skips the open-PR check, and its event says who released it.
  const auto reaped = events_of("agent_row_reaped");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0]["remover"], "reap --release");
  // The remover key must come last, after the fields that each reaped event has.
  EXPECT_EQ(std::prev(reaped[0].end()).key(), "remover");

  // A second commit of the kept drivers files no second task: one stays open per lane and key.
  RetireOrders again{{"target-ab-12cd", order_for(driver)}};
  // The row is kept again, but its task from the first commit is still open, so nothing new is
  // filed and the event count stays at two.
  auto second = commit_retirements(home(), emitter, "gc_sweep", rows, again, staged, taker.fn());
  EXPECT_EQ(second.kept.size(), 1u);
  EXPECT_EQ(tasks().size(), 2u);
  EXPECT_EQ(events_of("worker_reap_refused").size(), 2u);
}

TEST(CommitRetirements, RemovedRowsAreAccountedForAndTheirWorktreesHandled) {
  graph_test::seed({
      Json{{"id", "ab-1111"}, {"status", "in_review"}, {"pr_number", 21}, {"sessions", Json::array({closed_execute("s-help")})}},
      Json{{"id", "zz-0000"}, {"status", "done"}},
  });
  auto plain = row("plain", "s-plain", "/w/plain");
  plain.short_id = "p1";
  auto bare = row("bare", "s-bare", "/w/bare");
  auto shared = row("shared", "s-shared", "/w/common");
  auto helper = row("helper", " s-help ", "/w/help");
  auto recreated = row("recreated", "s-re");
  auto survivor_z = row("zsurvivor", "s-z", "/w/common");
  auto survivor_m = row("msurvivor", "s-m", "/w/common");
  survivor_m.short_id = "m1";
  auto registry_recreated = recreated;
  // The registry holds a later row under the same name, while the sweep and the order still carry
  // the older created_at.
  registry_recreated.created_at = "2026-02-01T00:00:00Z";
  seed_registry({plain, bare, shared, helper, registry_recreated, survivor_z, survivor_m});
  const std::vector<state::RegistryEntry> swept = {plain, bare, shared, helper, recreated, survivor_z, survivor_m};

  // "confirmed-removed" is the one outcome that reads as resumable. The next effect has another
  // outcome and no detail, which should give false and "unmeasured".
  const receipt::EffectRecord present{"resume-evidence", "confirmed-removed", "transcript-present", kDecided};
  const receipt::EffectRecord bare_effect{"resume-evidence", "failed", std::nullopt, kDecided};
  RetireOrders orders;
  for (const auto* r : {&plain, &bare, &shared, &helper, &recreated}) {
    orders[r->name] = order_for(*r, "basis of " + r->name);
    orders[r->name].worktree_cwd = r->cwd;
    // Without this waiver the helper would be kept for its open PR and would not reach the alert
    // checked below.
    orders[r->name].open_work_waived = true;
  }
  orders["helper"].worktree = WorktreeDisposition::Keep;
  StagedReceipts staged{{"plain", staged_receipt(plain, present)},
                        {"bare", staged_receipt(bare, bare_effect)},
                        {"shared", staged_receipt(shared)},
                        {"helper", staged_receipt(helper)},
                        {"recreated", staged_receipt(recreated)}};
  Taker taker;
  // The default answer for a row that has no linked worktree; only "plain" gets Removed from the
  // function below.
  taker.answer = {worktree_take::WorktreeTake::Kind::NotApplicable, ""};
  WorktreeTaker take = [&](const state::RegistryEntry& r) {
    taker.asked.push_back(r.name);
    if (r.name == "plain") return worktree_take::WorktreeTake{worktree_take::WorktreeTake::Kind::Removed, "/w/plain"};
    return taker.answer;
  };
  events::EventEmitter emitter(journal(), "daemon");
  auto report = commit_retirements(home(), emitter, "gc_sweep", swept, orders, staged, take);

  // The re-created row shows up neither here nor under retired: its order passes the checks and
  // then matches nothing in the registry.
  EXPECT_TRUE(report.kept.empty());
  // Entries follow the order of the swept rows, not the name order of the map, and show p1 where a
  // short id exists.
  EXPECT_EQ(report.retired, (Pairs{{"p1", "basis of plain"}, {"bare", "basis of bare"}, {"shared", "basis of shared"},
                                   {"helper", "basis of helper"}}));
  EXPECT_EQ(report.removed, (std::set<std::string>{"bare", "helper", "plain", "shared"}));
  // Two rows outside the batch work in /w/common. The one with the smaller name is reported, by
  // its short id m1, although zsurvivor comes first in the registry.
  EXPECT_EQ(report.worktrees_shared, (Pairs{{"shared", "m1"}}));
  EXPECT_EQ(report.worktrees_pruned, (Pairs{{"p1", "/w/plain"}}));
  // The taker's text is empty for this kind, so the sentence comes from the commit itself.
  EXPECT_EQ(report.prune_failures, (Pairs{{"bare", "the row owns no linked worktree"}}));
  EXPECT_EQ(taker.asked, (std::vector<std::string>{"plain", "bare"})) << "shared and kept trees are not taken";
  EXPECT_EQ(registered(), (std::vector<std::string>{"recreated", "zsurvivor", "msurvivor"}))
      << "a row re-created under the name stays";

  const auto reaped = events_of("agent_row_reaped");
  ASSERT_EQ(reaped.size(), 4u);
  // A row with no node in its name and no route keeps its keys with null values, and the
  // termination flag is false.
  EXPECT_EQ(reaped[0].dump(),
            R"({"short_id":"p1","name":"plain","node_id":null,"node_resolution":"none","session_id":null,)"
            R"("termination_event":false,"harness":"codex","harness_session_id":"s-plain","basis":"basis of plain",)"
            R"("resumable":true,"resumable_basis":"transcript-present"})");
  EXPECT_EQ(reaped[1]["resumable"], false);
  EXPECT_EQ(reaped[1]["resumable_basis"], "unmeasured");
  // This receipt exists but holds no resume evidence, which is reported just like a missing
  // receipt.
  EXPECT_EQ(reaped[2]["resumable_basis"], "no-receipt");
  EXPECT_EQ(reaped[3]["node_id"], "ab-1111");
  EXPECT_EQ(reaped[3]["node_resolution"], "sessions");
  // The route was looked up with the trimmed id, but the event shows the id as the row stores it.
  EXPECT_EQ(reaped[3]["harness_session_id"], " s-help ");
  EXPECT_FALSE(reaped[3].contains("remover"));

  // The helper's node still has its PR open: the PR lost its driver.
  const auto open = tasks();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].lane, "reap-alert");
  EXPECT_EQ(open[0].run, "jiv do pr status 21");
  // The alert names the helper as the lost driver row, because the text is the same for both kinds
  // of row.
  EXPECT_EQ(open[0].text,
            "reap-alert: node ab-1111's PR 21 lost its driver row (helper) to the reap sweep while the PR is still "
            "open. Watch the PR: it can go CONFLICTING with no owner.");
  EXPECT_TRUE(orders.empty());
}

TEST(CommitRetirements, ADispatchWhoseEndCannotBeAccountedForGetsItsRowBack) {
  const fs::path cwd = tree() / "wt" / "unread";
  write_file(cwd / ".jiv" / "target-state.md", "---\ninput: ab-77aa\n---\n# target\n");
  // Neither dispatch has an open PR in the graph, and ab-88bb has no node there at all, so both
  // orders pass the earlier checks and reach the transaction.
  graph_test::seed({Json{{"id", "ab-77aa"}, {"status", "done"}, {"merge_status", "merged"}}});
  auto unread = row("target-ab-77aa", "s-unread", cwd.string());
  unread.short_id = "u1";
  auto dead = row("target-ab-88bb", "s-dead");
  dead.short_id = "d1";
  seed_registry({unread, dead});
  // The dead dispatch's record goes to the journal of the home's parent; a directory
  // where its store lies refuses it.
  auto store = event_store::try_store_path(row_safety::accounting_journal(home().path()));
  ASSERT_TRUE(store);
  fs::create_directories(*store);
  RetireOrders orders{{unread.name, order_for(unread)}, {dead.name, order_for(dead)}};
  StagedReceipts staged{{unread.name, staged_receipt(unread)}, {dead.name, staged_receipt(dead)}};
  Taker taker;
  events::EventEmitter emitter(journal(), "daemon");
  auto report = commit_retirements(home(), emitter, "gc_sweep", {unread, dead}, orders, staged, taker.fn());
  // Both rows were erased and then put back, so the report must not count them as retired or
  // removed, and their worktrees must not be asked for.
  EXPECT_TRUE(report.retired.empty());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(taker.asked.empty());
  EXPECT_EQ(registered(), (std::vector<std::string>{"target-ab-77aa", "target-ab-88bb"}));
  const auto errors = events_of("daemon_recovery_error");
  // One event per way back: the first row's termination could not be read, and the second row's
  // end was read as missing but could not be recorded.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["op"], "observe_dead_dispatch_termination");
  EXPECT_EQ(errors[0]["short_id"], "u1");
  // Null here means that the restore itself reported no error.
  EXPECT_EQ(errors[0]["restore_error"], nullptr);
  EXPECT_EQ(errors[1]["op"], "record_dead_dispatch");
  EXPECT_EQ(errors[1]["short_id"], "d1");
  EXPECT_TRUE(events_of("agent_row_reaped").empty());
}

TEST(CommitRetirements, AFailedTransactionRemovesNothingAndSaysSo) {
  graph_test::seed({Json{{"id", "zz-0000"}, {"status", "done"}}});
  auto a = row("a", "s-a", "/w/common");
  // This row works in the same directory as "a", so it would be reported as the survivor if the
  // transaction's function ran.
  auto b = row("b", "s-b", "/w/common");
  seed_registry({a, b});
  {
    // A newer writer raised the level this build may write at.
    auto w = registry_store::begin(home().registry_json());
    ASSERT_TRUE(w);
    auto doc = w->document();
    doc["min_writer_version"] = 999;
    // The commit consumes the writer, and the block ends its life before commit_retirements opens
    // the registry itself.
    ASSERT_TRUE(std::move(*w).commit(doc));
  }
  RetireOrders orders{{"a", order_for(a)}};
  orders["a"].worktree_cwd = "/w/common";
  orders["a"].open_work_waived = true;
  StagedReceipts staged{{"a", staged_receipt(a)}};
  Taker taker;
  events::EventEmitter emitter(journal(), "daemon");
  auto report = commit_retirements(home(), emitter, "gc_sweep", {a, b}, orders, staged, taker.fn());
  EXPECT_TRUE(report.retired.empty());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.prune_failures.empty());
  // The store refused before the rows were handed over, so no survivor was looked for.
  EXPECT_TRUE(report.worktrees_shared.empty());
  const auto errors = events_of("daemon_recovery_error");
  ASSERT_EQ(errors.size(), 1u);
  // The op is the caller's name passed in, unlike the events for restored rows, which name the
  // step that failed.
  EXPECT_EQ(errors[0]["op"], "gc_sweep");
  EXPECT_FALSE(errors[0]["error"].get<std::string>().empty());
  // The seeded rows are unchanged although a receipt for "a" had been written before the refused
  // update.
  EXPECT_EQ(registered(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace jiv::gc_sweep::commit_tests
