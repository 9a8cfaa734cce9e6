// Each named graph write at 10,000 nodes, through the verb frame (whole-set
// read, graph lock, pipeline, diff write), beside the statements the same change
// needs on a raw SQLite connection in one BEGIN IMMEDIATE transaction. The
// in-memory passes (edge settling, session reaping) are timed inside a frame
// write too, since that is how their callers run them.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/keeper/session_reap.h"
#include "graph/store/settle_edges.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"
#include "graph/writes/comment_thread.h"
#include "graph/writes/finding_import.h"
#include "graph/writes/maintenance_writes.h"
#include "graph/writes/reconcile_legs.h"
#include "graph/writes/workflows.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
namespace wf = jiv::backlog::workflows;
using gs::Json;
using gs::Rows;
using jiv::bench::report;

namespace {

// Also sets the range of `next_leaf`, which draws from 1 to 9998, so the index and its successor
// stay inside the seeded rows.
constexpr int kNodes = 10000;
// Timed turns for each side of a figure. With the untimed one before them each side runs six
// times, and each run needs nodes of its own.
constexpr int kRuns = 5;

using jiv::graph_bench::node_id;

// Reads the variable on each call and keeps no copy, so the path follows the state root that is
// current at that moment.
fs::path graph() { return fs::path(jiv::env::var("JIV_STATE_DIR").value_or("")) / "graph.json"; }

// Ends the run with status 1 at the first failure, because the time of a write that was refused or
// did nothing would pass for a real figure.
void die(const std::string& what) {
  std::fprintf(stderr, "writes_bench: %s\n", what.c_str());
  std::exit(1);
}

void seed() {
  // The process id in the name keeps runs started side by side in separate trees.
  jiv::graph_bench::state_root(fmt::format("writes-bench-{}", getpid()), true);
  if (auto failed = jiv::graph_bench::write(graph(), jiv::graph_bench::rows(kNodes, {.sessions = true}))) die(*failed);
}

// The statements of one change, on a raw connection, with the version stamp.
template <typename... A>
void raw(const std::string& sql, const A&... args) {
  // A new connection is opened on each call, so the baseline figures include the cost of opening
  // it. Change and version stamp share one transaction: either both are committed or the run ends.
  auto conn = jiv::backlog::open_connection(graph());
  if (!conn) die(conn.error().message());
  auto txn = jiv::store_conn::Txn::begin_immediate(*conn);
  if (!txn) die(txn.error().message());
  if (!conn->run(sql, args...)) die("raw: " + sql);
  if (!jiv::backlog::stamp_version(*conn, "sqlite:bench")) die("stamp");
  if (!txn->commit()) die("commit");
}

// For results whose error is an object with a `message()`. The overload below takes those whose
// error is a plain string; being more specialised, it wins when both fit.
template <typename T, typename E>
void must(const jiv::Result<T, E>& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
}
template <typename T>
void must(const jiv::Result<T, std::string>& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
}

// Shared by all figures, and also mixed into PR numbers and session ids so that these values
// change from turn to turn.
int k = 0;
// A leaf node (not an epic head) not used by an earlier run.
int next_leaf() {
  for (;;) {
    // 97 and 9998 have no common factor, so the walk reaches each index from 1 to 9998 once before
    // it repeats. It starts 1, 98, 195, 292, 389; the next value, 486, leaves 3 when divided by 7
    // and is skipped, so 583 follows.
    int i = 1 + (k++ * 97) % (kNodes - 2);
    if (i % 20 != 0 && (i + 1) % 20 != 0 && i % 7 != 3 && i % 50 != 5) return i;
  }
}

void frame(const gs::MutationStep& step, const char* what, const gs::Hook* hook = nullptr,
           std::optional<gs::PlanRungs> rungs = std::nullopt) {
  // A step that returns an error and a store that fails both end the run here, so the passes timed
  // through this helper need no checks of their own.
  auto out = gs::mutate_rows(graph(), std::chrono::seconds(30), rungs, hook, step);
  if (!out) die(fmt::format("{}: {}", what, out.error().message()));
}

// One side of a figure: the call, and for a write the clock of its lock hold.
struct Turn {
  std::function<void()> fn;
  // Null for a baseline, which has no graph lock to report. `figures` calls it on the write side
  // only, so a Turn passed there as the write must have it set.
  std::chrono::nanoseconds (*hold)() = nullptr;
};

// The named write, with how long each call held the graph lock.
Turn subject(std::function<void()> fn, std::chrono::nanoseconds (*hold)() = gs::last_lock_hold) {
  // The store's own clock is the default. A write that keeps its lock time elsewhere has to pass
  // its clock, as the comment figure does; otherwise the hold of some earlier write would be
  // reported.
  return {std::move(fn), hold};
}
// The same change as raw statements.
Turn baseline(std::function<void()> fn) { return {std::move(fn), nullptr}; }

// Uses the steady clock, so a change of the system time during a run cannot distort a figure.
double micros_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The write beside its raw statements, timed in alternating turns so a load
// swing on a shared machine falls on both alike, then its graph lock hold.
void figures(const std::string& label, const Turn& write, const Turn& raw_turn) {
  // One untimed turn each first: a write's first call can carry work that is
  // not its own, such as statuses the seeded rows were stored without (the
  // orphan plan's plan rungs rewrite most of them once).
  write.fn();
  raw_turn.fn();
  std::vector<double> w, r, holds;
  for (int i = 0; i < kRuns; ++i) {
    w.push_back(micros_of(write.fn));
    // Read right after the write and before the raw turn, because the clock only knows the latest
    // hold.
    holds.push_back(std::chrono::duration<double, std::micro>(write.hold()).count());
    r.push_back(micros_of(raw_turn.fn));
  }
  report(label, jiv::bench::summarize(w), jiv::bench::summarize(r));
  jiv::bench::report_one(label + " graph lock hold", jiv::bench::summarize(holds));
}

}  // namespace

int main() {
  auto start = std::chrono::steady_clock::now();
  seed();
  std::printf("writes_bench: %d nodes seeded in %.2fs\n", kNodes,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // These ids and counters link the import figure to the resolve figure. They live in main because
  // the lambdas hold them by reference across both.
  std::vector<std::string> imported;
  size_t resolved = 0;
  int raw_imported = 0, raw_resolved = 0;
  auto label = [](const char* w) { return fmt::format("{}, {} nodes", w, kNodes); };
  // Builds a baseline from the SET part alone. The leaf is drawn when the returned lambda runs,
  // not when it is built, so each turn updates another node. Only the pointer is captured, so
  // callers pass string literals.
  auto raw_node = [](const char* set) {
    return [set] {
      raw(fmt::format("UPDATE nodes SET {}, version = version + 1 WHERE id = ?1", set), node_id(next_leaf()));
    };
  };

  figures(label("queue"),
          subject([] { must(wf::queue_nodes(graph(), {node_id(next_leaf())}, std::string("b")), "queue"); }),
          baseline(raw_node("queued_at = '2025-01-01T00:00:00+00:00', queued_reason = 'b'")));
  // Draws new leaves and does not go back to those the queue figure stamped, so the nodes that are
  // unqueued here were not queued by this run.
  figures(label("unqueue"), subject([] {
            std::vector<std::string> nq;
            must(wf::unqueue_nodes(graph(), {node_id(next_leaf())}, nq), "unqueue");
          }),
          baseline(raw_node("queued_at = NULL, queued_reason = NULL")));
  figures(label("contain"), subject([] {
            wf::ContainState st;
            // Two draws from the shared counter give two different nodes, so the owner can never
            // be named as its own child.
            int owner = next_leaf(), child = next_leaf();
            if (wf::contain_nodes(graph(), node_id(owner), {node_id(child)}, {"src/x"}, st) != 0) die("contain");
          }),
          baseline([] {
            raw("UPDATE nodes SET contained_in = ?1, parent_id = ?1, version = version + 1 WHERE id = ?2",
                node_id(next_leaf()), node_id(next_leaf()));
          }));
  figures(label("supersede"), subject([] {
            wf::SupersedeState st;
            int n = next_leaf(), o = next_leaf();
            // The last argument forces the write, so live children of the drawn node would not
            // turn the timed call into a refusal.
            auto run = wf::supersede_node(graph(), {node_id(n), node_id(o), "bench", {"src/y"}, {}, true}, st);
            if (run.exit_code != 0) die("supersede");
          }),
          baseline([] {
            raw("UPDATE nodes SET superseded_by = ?1, version = version + 1 WHERE id = ?2", node_id(next_leaf()),
                node_id(next_leaf()));
          }));
  figures(label("revert leg"), subject([] {
            must(jiv::backlog::reconcile_cli::run_revert_leg(graph(), {{node_id(next_leaf()), 1}}), "revert");
          }),
          baseline(raw_node("extras = json_set(extras, '$.reverted', json('true'))")));
  figures(label("close leg"), subject([] {
            jiv::backlog::reconcile_cli::CloseResult result;
            // Drawn outside the callback and captured, so the callback edits exactly this node.
            // The row pointer is used unchecked there because drawn indexes lie within the seeded
            // rows.
            std::string id = node_id(next_leaf());
            auto warn = jiv::backlog::reconcile_cli::run_close_leg(
                graph(),
                [&](Rows& rows, jiv::backlog::reconcile_cli::CloseResult&) {
                  (*gs::find_row(rows, id))["pr_number"] = 4242;
                },
                result);
            if (warn) die(*warn);
          }),
          baseline(raw_node("extras = json_set(extras, '$.pr_number', 4242)")));
  // The binding rules are the pass's own; a stand-in binds the named node.
  auto bind = [](Rows& rows, const std::vector<Json>& items, std::int64_t pr, const std::optional<std::string>& url,
                 const std::optional<std::string>&, bool) {
    jiv::backlog::reconcile_cli::BindResult r;
    for (const auto& item : items) {
      std::string id = item.value("node_id", "");
      Json* row = gs::find_row(rows, id);
      if (!row) continue;
      (*row)["pr_number"] = pr;
      (*row)["pr_url"] = url ? Json(*url) : Json(nullptr);
      r.bound.push_back(id);
    }
    r.status = r.bound.empty() ? "none" : "bound";
    return r;
  };
  figures(label("claim binding leg"), subject([&] {
            jiv::backlog::reconcile_cli::ClaimReport rep;
            Json item = Json::object({{"node_id", node_id(next_leaf())}});
            // The leaf was drawn on the line before, which moved `k` on, so the PR number differs
            // in each turn and the write has a real change to store.
            jiv::backlog::reconcile_cli::run_bind_claims(graph(), {item}, 4300 + k, "https://github.com/o/r/pull/1",
                                                         std::string("o/r"), bind, rep);
            if (rep.refusal || rep.bound_ids.empty()) die("bind: " + rep.refusal.value_or("nothing bound"));
          }),
          baseline(raw_node("extras = json_set(extras, '$.pr_number', 4300)")));
  figures(label("heals leg"), subject([&] {
            std::vector<Json> applied;
            // Members in braces are evaluated from left to right, so the leaf is drawn before `k`
            // goes into the PR number.
            jiv::backlog::reconcile_cli::OpenBindingHeal heal{node_id(next_leaf()), "https://github.com/o/r/pull/2",
                                                              4400 + k, false};
            jiv::backlog::reconcile_cli::run_heals_leg(graph(), {heal}, bind, applied);
            if (applied.size() != 1) die("heal bound nothing");
          }),
          baseline(raw_node("extras = json_set(extras, '$.pr_number', 4400)")));
  figures(label("finding import"), subject([&] {
            jiv::backlog::model::Finding f;
            // The id comes from the list size before the push, so the turns create f-bench-0 to
            // f-bench-5, one for the untimed turn and five for the timed ones.
            f.finding_id = fmt::format("f-bench-{}", imported.size());
            imported.push_back(f.finding_id);
            f.body = "found";
            must(jiv::backlog::findings::import_finding(graph(), node_id(next_leaf()), f), "import");
          }),
          baseline([&] {
            raw("INSERT INTO findings (finding_id, node_id, body) VALUES (?1, ?2, 'found')",
                fmt::format("f-raw-{}", raw_imported++), node_id(next_leaf()));
          }));
  figures(label("finding resolve"), subject([&] {
            // Has to run after the import figure and at most as often: each turn takes the next
            // imported id, and `at` throws once the list is used up. The raw side takes its f-raw
            // ids in the same order.
            auto done = jiv::backlog::findings::import_resolve(graph(), imported.at(resolved++), "2025-05-01T00:00:00Z",
                                                               std::nullopt);
            must(done, "resolve");
            // A call can succeed without writing, so the answer is checked apart from the error.
            if (!*done) die("resolve wrote nothing");
          }),
          baseline([&] {
            raw("UPDATE findings SET resolved_at = '2025-05-01T00:00:00+00:00' WHERE finding_id = ?1",
                fmt::format("f-raw-{}", raw_resolved++));
          }));
  figures(label("maintenance apply"), subject([] {
            namespace mt = jiv::backlog::maintenance;
            mt::ApplyReport rep;
            std::string id = node_id(next_leaf());
            auto apply = [&](Rows& rows, const mt::ClaimSet&) {
              mt::ApplyReport r;
              (*gs::find_row(rows, id))["title"] = "Groomed";
              r.changes[0].push_back(id);
              return r;
            };
            // Hands back an empty claim set, so no claim can keep the node out of the change while
            // it is timed.
            auto reread = []() -> jiv::Result<mt::ClaimSet, std::string> { return mt::ClaimSet{}; };
            std::ostringstream err;
            if (mt::run_apply(graph(), {}, reread, apply, rep, err) != 0) die(err.str());
          }),
          baseline(raw_node("title = 'Groomed'")));
  figures(
      label("orphan plan"), subject([] {
        std::ostringstream err;
        // Drawn once and used twice, so the plan path belongs to the node that adopts it and is
        // different in each turn.
        int i = next_leaf();
        if (jiv::backlog::orphan_plans::run_adopt(graph(), {{node_id(i), fmt::format("plans/{}.md", i)}}, {}, err) != 0)
          die(err.str());
      }),
      baseline(raw_node("plan_path = 'plans/raw.md'")));
  figures(label("note migration entry"), subject([] {
            std::string id = node_id(next_leaf());
            // The migration's frame: one locked mutation that hands back the whole rows.
            auto out = gs::mutate_rows(graph(), std::chrono::seconds(30), std::nullopt, nullptr,
                                       [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
                                         (*gs::find_row(rows, id))["completion_note"] = "migrated";
                                         return gs::StepAnswer::write;
                                       });
            if (!out) die(out.error().message());
          }),
          baseline(raw_node("completion_note = 'migrated'")));
  figures(label("mission mark"), subject([] {
            must(jiv::backlog::advance_cli::mission_active_at(graph(), node_id(next_leaf()), true), "mission");
          }),
          baseline(raw_node("extras = json_set(extras, '$.mission_active', json('true'))")));
  figures(label("blocked_by settling in a frame write"), subject([] {
            frame(
                [](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
                  // The rows are moved into the pass and its result is put back in their place,
                  // which avoids a copy of all 10,000. The step answers write even if no edge
                  // changed, so the frame goes on to its diff in each turn.
                  rows = gs::settle_blocked_by_edges(std::move(rows)).rows;
                  return gs::StepAnswer::write;
                },
                "settle");
          }),
          baseline(raw_node("title = title")));
  figures(label("open-session reap in a frame write"), subject([] {
            frame(
                [](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
                  // The session id contains the counter and so is new in each turn. The increment
                  // also moves the leaf walk on by one, which does no harm because skipped leaves
                  // are simply not used.
                  auto rep = jiv::graph_keeper::session_reap_open(rows, std::nullopt, "execute", "claude",
                                                                  fmt::format("s-none-{}", k++), std::nullopt);
                  if (!rep) return jiv::Err(rep.error());
                  return gs::StepAnswer::write;
                },
                "reap");
          }),
          baseline(raw_node("title = title")));
  // Passes its own hold clock, since this write's lock time is read from `last_write_hold` and not
  // from the store clock the other figures use.
  figures(label("comment create"),
          subject(
              [] {
                jiv::backlog::api::CommentCreateInput in;
                in.body = "bench comment";
                must(jiv::backlog::api::comment_create(graph(), node_id(next_leaf()), in, {"agent"}), "comment");
              },
              jiv::backlog::last_write_hold),
          baseline([] {
            raw("INSERT INTO comments (node_id, seq, body, kind, extras) VALUES (?1, 0, 'bench comment', 'comment', "
                "'{}')",
                node_id(next_leaf()));
          }));
  // The scratch tree is this run's own; a direct run leaves nothing behind.
  fs::remove_all(graph().parent_path());
  return 0;
}
