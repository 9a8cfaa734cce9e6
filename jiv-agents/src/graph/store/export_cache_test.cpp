// The process's copy of the whole-graph export. After each kind of write, the
// export served from the copy (followed row by row, or dropped and read again)
// must be the export read from the tables alone, row for row, and so must the
// finished rows the locked mutation starts from.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/internal/prior_statuses.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/internal/spare_rows.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/graph_test_util.h"
#include "store/store_conn/store_conn.h"

namespace export_cache_test {

namespace gs = jiv::graph_store;
namespace bl = jiv::backlog;
namespace ec = jiv::backlog::export_cache;
namespace fs = std::filesystem;
using gs::Json;
using gs::Rows;
using jiv::Result;
using namespace std::chrono_literals;

const char* const kDone = "2030-01-01T00:00:00+00:00";

Rows exported(const fs::path& graph_path) {
  auto conn = bl::read_connection(graph_path);
  EXPECT_OK(conn);
  if (!conn) return {};
  auto rows = bl::export_rows(*conn);
  EXPECT_OK(rows);
  return rows ? *rows : Rows{};
}

// `rows` finished as the copy finishes them: each row's own defaults, then the
// whole-set passes.
Rows finished_whole(Rows rows) {
  for (auto& r : rows) gs::fill_row_defaults(r);
  gs::finish_defaults(rows, true);
  return rows;
}

std::vector<std::string> texts(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(gs::to_python_json(r));
  return out;
}

// One write of `change`: through the locked mutation, or as a single-row write.
void write_by(bool locked, const fs::path& graph_path, const std::function<void(Rows&)>& change) {
  if (locked) {
    auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr,
                               [&](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
                                 change(rows);
                                 return gs::StepAnswer::write;
                               });
    ASSERT_OK(out);
    ASSERT_TRUE(out->has_value());
  } else {
    auto out = bl::mutate_single_row(graph_path, "test", [&](Rows& rows) -> Result<bool, bl::DbError> {
      change(rows);
      return true;
    });
    ASSERT_OK(out);
    ASSERT_TRUE(*out);
  }
}

fs::path fresh_graph(const std::string& name, const std::vector<const char*>& seed) {
  fs::path graph_path = jiv::testing::tree() / name / "graph.json";
  fs::create_directories(graph_path.parent_path());
  Rows rows;
  for (const char* t : seed) rows.push_back(Json::parse(t));
  gs::apply_defaults(rows, false);
  auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr,
                             [&](Rows& current) -> Result<gs::StepAnswer, gs::StoreError> {
                               for (auto& r : rows) current.push_back(r);
                               return gs::StepAnswer::write;
                             });
  EXPECT_OK(out);
  return graph_path;
}

// Reads the export so that the copy holds the store.
void fill(const fs::path& graph_path) {
  ec::clear();
  auto stored = ec::stats().stored;
  (void)exported(graph_path);
  EXPECT_EQ(ec::stats().stored, stored + 1);
}

// The export and the defaulted read as the copy serves them, then both again
// from the tables alone.
void expect_copy_matches_tables(const fs::path& graph_path) {
  Rows served = exported(graph_path);
  auto read_served = gs::read_rows(graph_path);
  ASSERT_OK(read_served);
  ec::clear();
  Rows whole = exported(graph_path);
  auto read_whole = gs::read_rows(graph_path);
  ASSERT_OK(read_whole);
  EXPECT_EQ(texts(served), texts(whole));
  EXPECT_EQ(texts(*read_served), texts(*read_whole));
}

// The canonical form the copy keeps, brought up to date row by row, is the one
// worked out from its rows whole.
void expect_kept_canonical_is_whole(const fs::path& graph_path) {
  auto conn = bl::read_connection(graph_path);
  ASSERT_OK(conn);
  auto shared = bl::export_shared(*conn);
  ASSERT_OK(shared);
  auto kept = ec::canonical(*shared);
  ASSERT_NE(kept, nullptr);
  Rows whole = **shared;
  gs::canonicalize_entries(whole);
  EXPECT_EQ(texts(*kept), texts(whole));
}

enum class Writer { Locked, SingleRow };

struct Case {
  const char* name;
  std::vector<const char*> seed;
  Writer writer;
  std::function<void(Rows&)> change;
  bool followed;  // the copy follows the write row by row; else it is dropped
  const char* watched;
  const char* status;  // the watched row's exported status afterwards
};

TEST(ExportCopy, EveryKindOfWriteLeavesTheExportTheTablesGive) {
  std::vector<Case> cases = {
      {"completing the last open child rolls the parent up",
       {R"({"id":"e-1","title":"Epic"})",
        R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
        R"({"id":"c-2","title":"Second","parent":"e-1"})"},
       Writer::Locked,
       [](Rows& rows) { (*gs::find_row(rows, "c-2"))["completed_at"] = kDone; },
       true,
       "e-1",
       "done"},
      {"a single-row write rolls the parent up through the store's recompute",
       {R"({"id":"e-1","title":"Epic"})",
        R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
        R"({"id":"c-2","title":"Second","parent":"e-1"})"},
       Writer::SingleRow,
       [](Rows& rows) { (*gs::find_row(rows, "c-2"))["completed_at"] = kDone; },
       true,
       "e-1",
       "done"},
      {"completing a blocker changes its dependant's readiness",
       {R"({"id":"b-1","title":"Blocker"})", R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})",
        R"({"id":"x-1","title":"Bystander"})"},
       Writer::Locked,
       [](Rows& rows) { (*gs::find_row(rows, "b-1"))["completed_at"] = kDone; },
       true,
       "b-1",
       "done"},
      {"a single-row write adds a blocker to a node",
       {R"({"id":"b-1","title":"Blocker"})", R"({"id":"d-1","title":"Dependant"})"},
       Writer::SingleRow,
       [](Rows& rows) { (*gs::find_row(rows, "d-1"))["blocked_by"] = Json::array({"b-1"}); },
       true,
       "d-1",
       "ready"},
      {"extending a supersession chain",
       {R"({"id":"s-1","title":"Old","superseded_by":"s-2"})", R"({"id":"s-2","title":"Newer"})",
        R"({"id":"s-3","title":"Newest","supersedes":["s-2"]})",
        R"({"id":"d-1","title":"Dependant","blocked_by":["s-1"]})"},
       Writer::Locked,
       [](Rows& rows) { (*gs::find_row(rows, "s-2"))["superseded_by"] = "s-3"; },
       true,
       "s-2",
       "superseded"},
      {"a relation listed on one node moves its neighbour's list",
       {R"({"id":"a-1","title":"Listed","related":["a-2"]})", R"({"id":"a-2","title":"Neighbour"})"},
       Writer::Locked,
       [](Rows& rows) { (*gs::find_row(rows, "a-1"))["related"] = Json::array(); },
       true,
       "a-1",
       "ready"},
      {"deleting a row",
       {R"({"id":"b-1","title":"Blocker"})", R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})"},
       Writer::Locked,
       [](Rows& rows) { std::erase_if(rows, [](const Json& r) { return r["id"] == "b-1"; }); },
       false,
       "d-1",
       "ready"},
      {"adding a row",
       {R"({"id":"b-1","title":"Blocker"})"},
       Writer::Locked,
       [](Rows& rows) {
         Json r = Json::parse(R"({"id":"n-1","title":"New","blocked_by":["b-1"]})");
         rows.push_back(r);
         gs::apply_defaults(rows, false);
       },
       false,
       "n-1",
       "ready"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path graph_path = fresh_graph("case-" + std::to_string(n++), c.seed);
    fill(graph_path);
    auto before = ec::stats();
    ASSERT_NO_FATAL_FAILURE(write_by(c.writer == Writer::Locked, graph_path, c.change));
    auto after = ec::stats();
    // The write's own read came from the copy.
    EXPECT_GT(after.hits, before.hits);
    EXPECT_EQ(after.followed - before.followed, c.followed ? 1u : 0u);
    EXPECT_EQ(after.dropped - before.dropped, c.followed ? 0u : 1u);
    Rows served = exported(graph_path);
    const Json* watched = gs::find_row(served, c.watched);
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ((*watched)["status"], c.status);
    expect_kept_canonical_is_whole(graph_path);
    expect_copy_matches_tables(graph_path);
  }
}

// Rows with `touched_at` stamps made alike: two stores written a moment apart
// stamp different times.
std::vector<std::string> untimed(Rows rows) {
  for (auto& r : rows)
    if (r.is_object() && r.contains("touched_at") && r["touched_at"].is_string()) r["touched_at"] = "stamped";
  return texts(rows);
}

Json& row_at(Rows& rows, const char* id) { return *gs::find_row(rows, id); }

// One step of a run of locked mutations.
struct RunStep {
  const char* name;
  std::function<void(Rows&)> change;
  const char* outside = nullptr;  // another connection's commit before this step reads
  bool rungs = false;             // the step's mutation is given the run's plan rungs
};

// What a run of locked mutations saw, step by step: the rows each step was
// handed, the rows each mutation returned (or its refusal, alone) and the
// locks it reported let go, whether it was refused, went the narrow way and
// took its prior statuses from the copy, and the rows stored at the end.
struct MutationRun {
  std::vector<std::vector<std::string>> seen, returned;
  std::vector<std::vector<std::pair<std::string, std::string>>> released;
  std::vector<bool> refused, narrowed;
  std::vector<std::uint64_t> prior_served;
  std::vector<std::string> stored;
};

// A store's first rows and the steps of a run over them.
struct RunCase {
  std::vector<const char*> seed;
  std::vector<RunStep> steps;
};

size_t refusals(const MutationRun& r) { return static_cast<size_t>(std::count(r.refused.begin(), r.refused.end(), true)); }

// How each mutation of a run reads the graph: from the process's copy kept
// from step to step; as a fresh process does, with no copy, nothing read
// before, no rows kept for reuse; or the whole-graph path, where the caller
// hands the whole edited set, given its defaults from the tables' export, to
// the pipeline that looks at every row.
enum class Path { warm, fresh, whole };

// As a process that has read nothing yet: its first whole-graph read is not kept.
void as_fresh_process() {
  ec::clear();
  gs::spare_rows::clear();
  auto& copy = gs::internal::export_copy();
  std::lock_guard<std::mutex> g(copy.mu);
  copy.reads = 0;
}

// `steps` as locked mutations on a fresh store of `seed`, each read as `path`
// says; `after_warm` checks what the copy kept after each warm step. The copy
// is one per process, so two runs go one after the other. Every mutation's
// version is the content version of the rows it returned, and is the one stored.
MutationRun run_mutations(const std::string& name, const std::vector<const char*>& seed, const std::vector<RunStep>& steps,
                  Path path, const std::function<void(const fs::path&)>& after_warm = nullptr,
                  const gs::PlanRungs& rungs = {}) {
  MutationRun r;
  fs::path graph_path = fresh_graph(name, seed);
  fill(graph_path);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.outside) {
      auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
      EXPECT_OK(conn);
      if (conn) EXPECT_OK(conn->run(step.outside));
    }
    if (path == Path::fresh) as_fresh_process();
    if (path == Path::whole) ec::clear();
    auto prior_before = ec::stats().prior;
    auto step_rungs = step.rungs ? std::optional<gs::PlanRungs>(rungs) : std::nullopt;
    auto seeing = [&](Rows& rows) {
      r.seen.push_back(untimed(rows));
      step.change(rows);
    };
    std::optional<gs::MutateOutcome> done;
    std::optional<std::string> refusal;
    if (path == Path::whole) {
      auto out = jiv::graph_test::whole_mutation(graph_path, step_rungs, seeing);
      if (out)
        done.emplace(std::move(*out));
      else
        refusal = out.error().message();
    } else {
      auto out = gs::mutate_rows(graph_path, 5s, step_rungs, nullptr,
                                 [&](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
                                   seeing(rows);
                                   return gs::StepAnswer::write;
                                 });
      if (!out) {
        refusal = out.error().message();
      } else {
        EXPECT_TRUE(out->has_value());
        if (out->has_value()) done.emplace(std::move(**out));
      }
    }
    r.narrowed.push_back(gs::last_mutation_narrowed());
    r.prior_served.push_back(ec::stats().prior - prior_before);
    r.refused.push_back(refusal.has_value());
    if (!done) {
      r.returned.push_back({refusal.value_or("")});
      r.released.emplace_back();
      continue;
    }
    r.returned.push_back(untimed(done->rows));
    r.released.push_back(done->released);
    EXPECT_EQ(done->version, bl::content_version(done->rows));
    auto stored_version = bl::version(graph_path);
    EXPECT_OK(stored_version);
    if (stored_version) {
      EXPECT_EQ(*stored_version, done->version);
    }
    if (path == Path::warm && after_warm) after_warm(graph_path);
  }
  ec::clear();
  r.stored = untimed(exported(graph_path));
  return r;
}

// Two runs of the same steps saw, returned and stored the same.
void expect_same_runs(const MutationRun& a, const MutationRun& b, const std::vector<RunStep>& steps) {
  ASSERT_EQ(a.seen.size(), steps.size());
  ASSERT_EQ(b.seen.size(), steps.size());
  ASSERT_EQ(a.returned.size(), steps.size());
  ASSERT_EQ(b.returned.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(a.seen[i], b.seen[i]);
    EXPECT_EQ(a.returned[i], b.returned[i]);
    EXPECT_EQ(a.released[i], b.released[i]);
  }
  EXPECT_EQ(a.stored, b.stored);
}

// Steps that move statuses through parents, blockers and supersession chains,
// with another writer's commit between two of them.
RunCase kept_defaults_case() {
  RunCase run;
  run.seed = {
      R"({"id":"e-1","title":"Epic"})",
      R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"c-2","title":"Second","parent":"e-1","priority":"high"})",
      R"({"id":"b-1","title":"Blocker"})",
      R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})",
      R"({"id":"s-1","title":"Old","superseded_by":"s-2"})",
      R"({"id":"s-2","title":"Newer"})",
      R"({"id":"s-3","title":"Newest","supersedes":["s-2"]})",
      R"({"id":"d-2","title":"Behind the chain","blocked_by":["s-1"]})",
      R"({"id":"x-1","title":"Bystander"})",
  };
  const char* const renamed_outside = "UPDATE nodes SET title = 'Renamed outside' WHERE id = 'd-1'";
  run.steps = {
      {"a blocker completes, so its dependant is ready",
       [](Rows& rows) { (*gs::find_row(rows, "b-1"))["completed_at"] = kDone; }},
      {"the last open child completes, so the parent rolls up",
       [](Rows& rows) { (*gs::find_row(rows, "c-2"))["completed_at"] = kDone; }},
      {"the supersession chain grows by one link",
       [](Rows& rows) { (*gs::find_row(rows, "s-2"))["superseded_by"] = "s-3"; }},
      {"a child is reopened under another parent",
       [](Rows& rows) {
         Json& c = *gs::find_row(rows, "c-2");
         c["completed_at"] = nullptr;
         c["parent"] = "b-1";
       }},
      {"another writer renamed a node in between", [](Rows& rows) { (*gs::find_row(rows, "d-2"))["rank"] = 3.5; },
       renamed_outside},
      {"the end of the chain completes, so the node behind it is ready",
       [](Rows& rows) { (*gs::find_row(rows, "s-3"))["completed_at"] = kDone; }},
      {"the parent is deferred", [](Rows& rows) { (*gs::find_row(rows, "e-1"))["deferred_at"] = kDone; }},
      {"a legacy priority spelling is written", [](Rows& rows) { (*gs::find_row(rows, "x-1"))["priority"] = "low"; }},
      {"a bystander becomes a child", [](Rows& rows) { (*gs::find_row(rows, "x-1"))["parent"] = "e-1"; }},
      {"a child leaves its parent", [](Rows& rows) { (*gs::find_row(rows, "c-1"))["parent"] = nullptr; }},
      {"a child names a parent that is missing", [](Rows& rows) { (*gs::find_row(rows, "x-1"))["parent"] = "nowhere"; }},
  };
  return run;
}

// A run of locked mutations where each one's rows come from the copy, with the
// finished rows kept beside it and followed after every write, against the
// same run where every mutation reads the whole graph from the tables: the
// step sees the same rows, the mutation returns the same rows, and the tables
// end up the same.
TEST(ExportCopy, MutationsFromTheKeptDefaultsStoreWhatTheWholeGraphPathStores) {
  const RunCase run_case = kept_defaults_case();
  const auto& seed = run_case.seed;
  const auto& steps = run_case.steps;
  auto finished_before = ec::stats().finished;
  MutationRun warm = run_mutations("kept-defaults-warm", seed, steps, Path::warm, expect_kept_canonical_is_whole);
  // The warm steps took their rows from the kept defaults, but for the first
  // two: a copy works them out when asked for the second time, and catching up
  // with the outside write patches them instead of dropping them.
  EXPECT_EQ(ec::stats().finished - finished_before, steps.size() - 2);
  MutationRun cold = run_mutations("kept-defaults-cold", seed, steps, Path::whole);
  EXPECT_EQ(refusals(warm) + refusals(cold), 0u);
  ASSERT_EQ(warm.seen.size(), steps.size());
  ASSERT_EQ(cold.seen.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(warm.seen[i], cold.seen[i]);
    EXPECT_EQ(warm.returned[i], cold.returned[i]);
  }
  EXPECT_EQ(warm.stored, cold.stored);
}

// A run of single-row writes where each one changes the rows kept from the
// last, brought up to the copy, against the same run where every write copies
// the whole export: each change sees the same rows, each write stamps the same
// version, and the tables end up the same. No step moves a curation key, so
// no touch stamp tells the two runs apart.
TEST(ExportCopy, SingleRowWritesFromTheKeptWorkingRowsStoreWhatTheWholeGraphPathStores) {
  const std::vector<const char*> seed = {
      R"({"id":"e-1","title":"Epic"})",
      R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"c-2","title":"Second","parent":"e-1"})",
      R"({"id":"b-1","title":"Blocker"})",
      R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})",
      R"({"id":"s-1","title":"Old","superseded_by":"s-2"})",
      R"({"id":"s-2","title":"Newer"})",
      R"({"id":"s-3","title":"Newest","supersedes":["s-2"]})",
      R"({"id":"d-2","title":"Behind the chain","blocked_by":["s-1"]})",
      R"({"id":"x-1","title":"Bystander"})",
  };
  fs::path current;  // the store of the run under way
  bool nested_done = false;
  struct Step {
    const char* name;
    std::function<void(Rows&)> change;
    bool write;                // the change asks for a write
    bool outside_write_first;  // another connection commits before this step reads
  };
  const std::vector<Step> steps = {
      {"a blocker completes, so the store rewrites its dependant's status",
       [](Rows& rows) { (*gs::find_row(rows, "b-1"))["completed_at"] = kDone; }, true, false},
      {"the last open child completes, so the parent rolls up",
       [](Rows& rows) { (*gs::find_row(rows, "c-2"))["completed_at"] = kDone; }, true, false},
      {"the supersession chain grows by one link",
       [](Rows& rows) { (*gs::find_row(rows, "s-2"))["superseded_by"] = "s-3"; }, true, false},
      {"a node names a related neighbour, so the neighbour lists it too",
       [](Rows& rows) { (*gs::find_row(rows, "x-1"))["related"] = Json::array({"d-2"}); }, true, false},
      {"a member moved to the end of its row: nothing to write, but not the stored row",
       [](Rows& rows) {
         Json& r = *gs::find_row(rows, "x-1");
         Json title = r["title"];
         r.erase("title");
         r["title"] = title;
       },
       true, false},
      {"a change that asks for no write",
       [](Rows& rows) { (*gs::find_row(rows, "x-1"))["title"] = "Never stored"; }, false, false},
      {"the bystander's prose changes", [](Rows& rows) { (*gs::find_row(rows, "x-1"))["details"] = "Some prose."; },
       true, false},
      {"another writer renamed a node in between",
       [](Rows& rows) { (*gs::find_row(rows, "e-1"))["details"] = "After the rename."; }, true, true},
      {"the end of the chain completes, so the node behind it is ready",
       [](Rows& rows) { (*gs::find_row(rows, "s-3"))["completed_at"] = kDone; }, true, false},
      {"the renamed node changes again", [](Rows& rows) { (*gs::find_row(rows, "d-1"))["details"] = "Once more."; },
       true, false},
      {"another write of this process lands between this one's read and its lock",
       [&](Rows& rows) {
         if (!nested_done) {
           nested_done = true;
           auto inner = bl::mutate_single_row(current, "test", [](Rows& rs) -> Result<bool, bl::DbError> {
             (*gs::find_row(rs, "c-1"))["details"] = "Written in between.";
             return true;
           });
           EXPECT_OK(inner);
         }
         (*gs::find_row(rows, "e-1"))["details"] = "Around the one in between.";
       },
       true, false},
      {"the node written in between changes again",
       [](Rows& rows) { (*gs::find_row(rows, "c-1"))["details"] = "After the one in between."; }, true, false},
  };
  struct Run {
    std::vector<std::vector<std::string>> seen;
    std::vector<std::string> versions;
    std::vector<std::string> stored;
  };
  auto run = [&](const std::string& name, bool warm) {
    Run r;
    fs::path graph_path = fresh_graph(name, seed);
    current = graph_path;
    nested_done = false;
    fill(graph_path);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.outside_write_first) {
        auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
        EXPECT_OK(conn);
        if (conn) EXPECT_OK(conn->run("UPDATE nodes SET title = 'Renamed outside' WHERE id = 'd-1'"));
      }
      if (!warm) ec::clear();
      auto out = bl::mutate_single_row(graph_path, "test", [&](Rows& rows) -> Result<bool, bl::DbError> {
        r.seen.push_back(texts(rows));
        step.change(rows);
        return step.write;
      });
      EXPECT_OK(out);
      if (!out) return r;
      EXPECT_EQ(*out, step.write);
      auto conn = bl::read_connection(graph_path);
      EXPECT_OK(conn);
      if (!conn) return r;
      auto version = bl::meta(*conn, "version");
      EXPECT_OK(version);
      r.versions.push_back(version && *version ? **version : "");
    }
    ec::clear();
    r.stored = texts(exported(graph_path));
    return r;
  };
  auto working_before = ec::stats().working;
  Run warm = run("kept-working-warm", true);
  // Every warm write took the rows kept from the write before it, but for the
  // first (nothing kept yet), the one after the change that asked for no write
  // (it kept nothing), the one after another connection's commit, and the one
  // after the write that read the rows again under its lock (its rows were not
  // the copy's). The write in between found the rows taken.
  EXPECT_EQ(ec::stats().working - working_before, steps.size() - 4);
  Run cold = run("kept-working-cold", false);
  // The write with another in between saw the rows twice: before and after it.
  ASSERT_EQ(warm.seen.size(), steps.size() + 1);
  ASSERT_EQ(cold.seen.size(), steps.size() + 1);
  ASSERT_EQ(warm.versions.size(), steps.size());
  ASSERT_EQ(cold.versions.size(), steps.size());
  for (size_t i = 0; i < warm.seen.size(); ++i) EXPECT_EQ(warm.seen[i], cold.seen[i]) << "change " << i;
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(warm.versions[i], cold.versions[i]) << steps[i].name;
  EXPECT_EQ(warm.stored, cold.stored);
}

// A commit from another connection, made without the content stamp, between
// filling the copy and the next export.
TEST(ExportCopy, AnotherConnectionsUnstampedCommitIsSeen) {
  fs::path graph_path = fresh_graph("outside", {R"({"id":"a-1","title":"Before"})"});
  fill(graph_path);
  {
    auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
    ASSERT_OK(conn);
    ASSERT_OK(conn->run("UPDATE nodes SET title = 'After' WHERE id = 'a-1'"));
  }
  auto hits = ec::stats().hits;
  Rows rows = exported(graph_path);
  EXPECT_EQ(ec::stats().hits, hits);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], "After");
}

// Commits of another connection, of every kind, between filling the copy and
// the next export: the copy catches up with what it can follow node by node,
// reads the whole graph again otherwise, and serves what the tables give.
TEST(ExportCopy, CatchingUpWithAnotherConnectionServesTheExportTheTablesGive) {
  struct Outside {
    const char* name;
    std::vector<const char*> sql;
    bool caught_up;  // else the whole graph is read again
    std::function<bool(const Rows&)> shows;
  };
  const std::vector<const char*> seed = {
      R"({"id":"e-1","title":"Epic"})",
      R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"c-2","title":"Second","parent":"e-1"})",
      R"({"id":"b-1","title":"Blocker"})",
      R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})",
      R"({"id":"s-1","title":"Old","superseded_by":"s-2"})",
      R"({"id":"s-2","title":"Newer"})",
      R"({"id":"a-1","title":"Listed","related":["x-1"]})",
      R"({"id":"x-1","title":"Bystander"})",
  };
  auto row = [](const Rows& rows, const char* id) -> const Json& {
    static const Json none;
    const Json* r = gs::find_row(rows, id);
    return r ? *r : none;
  };
  const std::vector<Outside> cases = {
      {"a node renamed",
       {"UPDATE nodes SET title = 'Renamed' WHERE id = 'x-1'"},
       true,
       [&](const Rows& rows) { return row(rows, "x-1")["title"] == "Renamed"; }},
      {"the last open child completed, without the content stamp",
       {"UPDATE nodes SET completed_at = '2030-01-01T00:00:00+00:00', status = 'done' WHERE id = 'c-2'"},
       true,
       [&](const Rows& rows) { return row(rows, "c-2")["completed_at"].is_string(); }},
      {"a comment added to a node",
       {"INSERT INTO comments (node_id, seq, body, kind, extras) VALUES ('x-1', 0, 'noted', 'comment', '{}')"},
       true,
       [&](const Rows& rows) { return row(rows, "x-1").dump().find("noted") != std::string::npos; }},
      {"a blocker edge removed from the table of relations",
       {"DELETE FROM relations WHERE node_id = 'b-1' AND related_node_id = 'd-1'"},
       true,
       [&](const Rows& rows) {
         const Json& b = row(rows, "d-1")["blocked_by"];
         return b.is_null() || b.empty();
       }},
      {"a relation listed on another node",
       {"INSERT INTO relations (node_id, related_node_id, type, listed_on, seq) VALUES ('x-1', 'b-1', 'related', "
        "'x-1', 0)"},
       true,
       [&](const Rows& rows) { return row(rows, "x-1")["related"] == Json::array({"b-1"}); }},
      {"a supersession chain extended, with a write to each end",
       {"UPDATE nodes SET superseded_by = 's-3' WHERE id = 's-2'",
        "UPDATE nodes SET title = 'Newest' WHERE id = 's-1'"},
       true,
       [&](const Rows& rows) { return row(rows, "s-2")["superseded_by"] == "s-3"; }},
      {"a node deleted",
       {"DELETE FROM nodes WHERE id = 'x-1'"},
       false,
       [&](const Rows& rows) { return gs::find_row(rows, "x-1") == nullptr; }},
      {"a node moved in the stored order",
       {"UPDATE nodes SET ordinal = 99 WHERE id = 'e-1'"},
       false,
       [&](const Rows& rows) { return !rows.empty() && rows.back()["id"] == "e-1"; }},
      {"a raw row added",
       {"INSERT INTO nodes_raw (id, ordinal, body) VALUES ('r-1', 3, '{\"id\":\"r-1\",\"title\":\"Raw\"}')"},
       false,
       [&](const Rows& rows) { return gs::find_row(rows, "r-1") != nullptr; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path graph_path = fresh_graph("outside-" + std::to_string(n++), seed);
    fill(graph_path);
    {
      auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
      ASSERT_OK(conn);
      for (const char* sql : c.sql) ASSERT_OK(conn->run(sql));
    }
    auto before = ec::stats();
    Rows served = exported(graph_path);
    EXPECT_EQ(ec::stats().caught_up - before.caught_up, c.caught_up ? 1u : 0u);
    EXPECT_TRUE(c.shows(served));
    // Caught up or read again, the copy is then served as it stands.
    auto hits = ec::stats().hits;
    (void)exported(graph_path);
    EXPECT_EQ(ec::stats().hits - hits, 1u);
    expect_copy_matches_tables(graph_path);
  }
}

// A graph with rows in every table the export reads, and a raw row.
const std::vector<const char*> kEveryTable = {
    R"({"id":"n-a","title":"Full","details":"d","project":"web","dispatch_verb":"/target",
      "model":"m-1","source":"inbox","source_harness":"claude","request_origin":"cli",
      "sessions":[{"phase":"execute","harness":"codex","session_id":"s-1","started_at":"2025-01-01T00:00:00Z"}],
      "progress_notes":[{"ts":"2025-01-01T00:10:00Z","text":"started","kind":"comment"}],
      "encounters":[{"created_at":"2025-01-01T00:20:00Z","evidence":"saw it","session_id":"s-1"}],
      "findings":[{"finding_id":"f-1","body":"check","created_at":"2025-01-01T00:30:00Z"}],
      "pr_number":7,"pr_url":"https://github.com/o/r/pull/7",
      "additional_prs":[{"number":8,"url":"https://github.com/o/r/pull/8"}],
      "cost_sessions":[{"session_id":"s-1","cost_usd":0.5,"timestamp":"2025-01-01T01:00:00Z"}],
      "blocked_by":["n-b"],"related":["n-gone"]})",
    R"({"id":"n-b","title":"Old","superseded_by":"n-c",
      "supersession":{"successor":"n-c","cause":"dup","surfaces":["a"]}})",
    R"({"id":"n-raw","title":"Raw","priority":7})",
    R"({"id":"n-c","title":"Newer","supersedes":["n-b"]})",
    R"({"id":"n-d","title":"Child","parent":"n-a"})",
    R"({"id":"n-lone","title":"Named by no other row"})",
};

// One commit of another connection to each table the export reads, a new and
// a deleted row of a node and of a side table, and a changed raw row: the copy
// serves what a whole export read from the tables gives, and catches up node by
// node with every change it can follow so.
TEST(ExportCopy, CatchingUpWithAChangeInAnyTableServesTheWholeExport) {
  struct Outside {
    const char* name;
    std::vector<const char*> sql;  // the last changes one row
    bool caught_up;                // else the whole graph is read again
  };
  const std::vector<Outside> cases = {
      {"nodes", {"UPDATE nodes SET title = 'Renamed' WHERE id = 'n-a'"}, true},
      {"node_dispatch", {"UPDATE node_dispatch SET verb = '/other' WHERE node_id = 'n-a'"}, true},
      {"node_provenance", {"UPDATE node_provenance SET source = 'mail' WHERE node_id = 'n-a'"}, true},
      {"supersessions", {"UPDATE supersessions SET cause = 'moved' WHERE node_id = 'n-b'"}, true},
      {"sessions", {"UPDATE sessions SET ended_at = '2025-01-02T00:00:00Z' WHERE node_id = 'n-a'"}, true},
      {"comments", {"UPDATE comments SET body = 'restarted' WHERE node_id = 'n-a'"}, true},
      {"encounters", {"UPDATE encounters SET evidence = 'saw it twice' WHERE node_id = 'n-a'"}, true},
      {"findings", {"UPDATE findings SET body = 'checked' WHERE node_id = 'n-a'"}, true},
      {"pull_requests",
       {"UPDATE pull_requests SET url = 'https://github.com/o/r/pull/9' WHERE node_id = 'n-a' AND number = 8"},
       true},
      {"node_costs", {"UPDATE node_costs SET cost_usd = 0.75 WHERE node_id = 'n-a'"}, true},
      {"relations", {"UPDATE relations SET listed_on = 'n-b' WHERE node_id = 'n-b' AND related_node_id = 'n-a'"}, true},
      {"relations_unresolved",
       {"UPDATE relations_unresolved SET related_node_id = 'n-far' WHERE node_id = 'n-a'"},
       true},
      {"a new side-table row",
       {"INSERT INTO findings (finding_id, node_id, body) VALUES ('f-2', 'n-a', 'more')"},
       true},
      {"a deleted side-table row", {"DELETE FROM node_costs WHERE node_id = 'n-a'"}, true},
      // Rows are matched by rowid: one that moves to another rowid, or a rowid
      // taken over by a row of another node, must still mark both nodes.
      {"a side-table row given another rowid",
       {"UPDATE sessions SET rowid = rowid + 1000, ended_at = '2025-01-03T00:00:00Z' WHERE node_id = 'n-a'"},
       true},
      {"a relation row's rowid taken over by a row naming other nodes",
       {"CREATE TEMP TABLE was AS SELECT rowid AS r, * FROM relations WHERE node_id = 'n-b'",
        "DELETE FROM relations WHERE node_id = 'n-b'",
        "INSERT INTO relations (rowid, node_id, related_node_id, type, listed_on, seq) SELECT r, 'n-c', 'n-d', "
        "'related', 'n-c', 0 FROM was"},
       true},
      {"a new node",
       {"CREATE TEMP TABLE copied AS SELECT * FROM nodes WHERE id = 'n-d'",
        "UPDATE copied SET id = 'n-e', slug = 'n-e', title = 'New', ordinal = 99",
        "INSERT INTO nodes SELECT * FROM copied"},
       false},
      {"a deleted node", {"DELETE FROM nodes WHERE id = 'n-d'"}, false},
      {"a node deleted with every row naming it",
       {"PRAGMA foreign_keys = ON", "DELETE FROM nodes WHERE id = 'n-lone'"},
       false},
      {"a changed raw row", {"UPDATE nodes_raw SET body = replace(body, '\"Raw\"', '\"Raw, renamed\"')"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path graph_path = fresh_graph("each-table-" + std::to_string(n++), kEveryTable);
    fill(graph_path);
    const auto was = texts(exported(graph_path));
    {
      auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
      ASSERT_OK(conn);
      for (const char* sql : c.sql) ASSERT_OK(conn->run(sql));
      EXPECT_EQ(sqlite3_changes(conn->raw()), 1);
    }
    auto before = ec::stats();
    Rows served = exported(graph_path);
    EXPECT_EQ(ec::stats().caught_up - before.caught_up, c.caught_up ? 1u : 0u);
    // The change shows in the export, so a copy that missed it would differ.
    EXPECT_NE(texts(served), was);
    ec::clear();
    EXPECT_EQ(texts(served), texts(exported(graph_path)));
  }
}

// Another connection commits after the copy has read the store to catch up and
// before that read is proved current: the copy must not stand for the store as
// it was read, so the next export shows both commits.
TEST(ExportCopy, ACommitLandingWhileCatchingUpIsNotMissed) {
  fs::path graph_path = fresh_graph("catch-up-race", kEveryTable);
  fill(graph_path);
  fs::path db = bl::database_path(graph_path);
  auto commit = [&](const char* sql) {
    auto conn = jiv::store_conn::open_write(db);
    EXPECT_OK(conn);
    if (conn) EXPECT_OK(conn->run(sql));
  };
  commit("UPDATE nodes SET title = 'First' WHERE id = 'n-a'");
  int probed = 0;
  ec::set_catch_up_probe([&] {
    if (probed++ == 0) commit("UPDATE findings SET body = 'Second' WHERE node_id = 'n-a'");
  });
  auto before = ec::stats();
  Rows served = exported(graph_path);
  ec::set_catch_up_probe(nullptr);
  EXPECT_EQ(probed, 1);
  EXPECT_EQ(ec::stats().caught_up, before.caught_up);
  const Json* a = gs::find_row(served, "n-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)["title"], "First");
  EXPECT_EQ((*a)["findings"][0]["body"], "Second");
  // Nor is a copy kept that misses the second commit.
  Rows again = exported(graph_path);
  EXPECT_EQ((*gs::find_row(again, "n-a"))["findings"][0]["body"], "Second");
  expect_copy_matches_tables(graph_path);
}

// After catching up, the finished rows and the canonical form are those of the
// caught-up rows, though patched rather than worked out again.
TEST(ExportCopy, CatchingUpKeepsTheFinishedRowsAndCanonicalFormOfTheRowsItServes) {
  fs::path graph_path = fresh_graph("catch-up-kept", kEveryTable);
  fill(graph_path);
  auto kept_finished = [&] {
    auto conn = bl::read_connection(graph_path);
    EXPECT_OK(conn);
    auto shared = bl::export_shared(*conn);
    EXPECT_OK(shared);
    return shared ? ec::finished(*shared) : nullptr;
  };
  // Asked for twice, so the copy keeps them.
  (void)kept_finished();
  ASSERT_NE(kept_finished(), nullptr);
  expect_kept_canonical_is_whole(graph_path);
  {
    auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
    ASSERT_OK(conn);
    ASSERT_OK(conn->run("UPDATE nodes SET parent_id = 'n-c', priority = 'p0' WHERE id = 'n-d'"));
  }
  auto before = ec::stats();
  auto kept = kept_finished();
  EXPECT_EQ(ec::stats().caught_up - before.caught_up, 1u);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(ec::stats().finished - before.finished, 1u);
  expect_kept_canonical_is_whole(graph_path);
  Rows whole = exported(graph_path);
  ec::clear();
  whole = finished_whole(exported(graph_path));
  EXPECT_EQ(texts(*kept), texts(whole));
  EXPECT_EQ((*gs::find_row(*kept, "n-d"))["parent"], "n-c");
}

// After a caught-up copy, this process's own writes are followed again, and a
// later commit of another connection is caught up with as well. The nodes those
// writes reloaded are read again even when the other connection put their
// stored rows back, byte for byte, to what they were at the last catching up.
TEST(ExportCopy, CatchingUpAfterFollowedWritesReadsTheirNodesAgain) {
  fs::path graph_path =
      fresh_graph("outside-after-own", {R"({"id":"a-1","title":"Mine"})", R"({"id":"b-1","title":"Theirs"})"});
  fill(graph_path);
  auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
  ASSERT_OK(conn);
  auto own = [&](const char* title) {
    auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr,
                               [&](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
                                 (*gs::find_row(rows, "a-1"))["title"] = title;
                                 return gs::StepAnswer::write;
                               });
    ASSERT_OK(out);
  };
  auto before = ec::stats();
  ASSERT_OK(conn->run("UPDATE nodes SET title = 'Theirs, once' WHERE id = 'b-1'"));
  ASSERT_OK(conn->run("CREATE TEMP TABLE saved AS SELECT * FROM nodes WHERE id = 'a-1'"));
  own("Mine, once");
  // Every column of the node as it stood before the own write.
  std::string columns;
  {
    auto st = conn->prepare("SELECT name FROM pragma_table_info('nodes')");
    ASSERT_OK(st);
    while (*st->step()) columns += (columns.empty() ? "" : ", ") + st->col_text(0);
  }
  ASSERT_OK(conn->run("UPDATE nodes SET (" + columns + ") = (SELECT " + columns + " FROM saved) WHERE id = 'a-1'"));
  Rows put_back = exported(graph_path);
  EXPECT_EQ((*gs::find_row(put_back, "a-1"))["title"], "Mine");
  own("Mine, twice");
  ASSERT_OK(conn->run("UPDATE nodes SET title = 'Theirs, twice' WHERE id = 'b-1'"));
  Rows rows = exported(graph_path);
  auto after = ec::stats();
  EXPECT_EQ(after.caught_up - before.caught_up, 3u);
  EXPECT_EQ(after.followed - before.followed, 2u);
  EXPECT_EQ((*gs::find_row(rows, "a-1"))["title"], "Mine, twice");
  EXPECT_EQ((*gs::find_row(rows, "b-1"))["title"], "Theirs, twice");
  expect_copy_matches_tables(graph_path);
}

// Another writer commits after this process read the store and before its own
// write transaction: the copy must not take this write for the only change.
TEST(ExportCopy, AWriterLandingBeforeOurWriteDropsTheCopy) {
  struct Outside {
    const char* name;
    bool other_process;
  };
  for (const Outside& o : {Outside{"another connection", false}, Outside{"another process", true}}) {
    SCOPED_TRACE(o.name);
    fs::path graph_path = fresh_graph(std::string("race-") + (o.other_process ? "process" : "conn"),
                                      {R"({"id":"a-1","title":"Mine"})", R"({"id":"b-1","title":"Theirs"})"});
    fill(graph_path);
    fs::path db = bl::database_path(graph_path);
    auto outside_write = [db]() -> bool {
      auto conn = jiv::store_conn::open_write(db);
      return conn && conn->run("UPDATE nodes SET title = 'Theirs, renamed' WHERE id = 'b-1'");
    };
    gs::Hook hook = [&](const Rows&) -> Result<void, gs::StoreError> {
      if (!o.other_process) {
        if (!outside_write()) return jiv::Err(gs::StoreError::message_of("outside write failed"));
        return {};
      }
      pid_t child = fork();
      if (child == 0) _exit(outside_write() ? 0 : 1);
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return jiv::Err(gs::StoreError::message_of("outside process failed"));
      return {};
    };
    auto before = ec::stats();
    auto out =
        gs::mutate_rows(graph_path, 5s, std::nullopt, &hook, [](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
          (*gs::find_row(rows, "a-1"))["title"] = "Mine, renamed";
          return gs::StepAnswer::write;
        });
    ASSERT_OK(out);
    auto after = ec::stats();
    EXPECT_EQ(after.followed, before.followed);
    EXPECT_EQ(after.dropped - before.dropped, 1u);
    Rows rows = exported(graph_path);
    ASSERT_NE(gs::find_row(rows, "b-1"), nullptr);
    EXPECT_EQ((*gs::find_row(rows, "a-1"))["title"], "Mine, renamed");
    EXPECT_EQ((*gs::find_row(rows, "b-1"))["title"], "Theirs, renamed");
    expect_copy_matches_tables(graph_path);
  }
}

// Claims live outside the store, yet the export shows them on the rows.
TEST(ExportCopy, AClaimTakenSinceTheCopyShowsOnTheRow) {
  fs::path graph_path = fresh_graph("claimed", {R"({"id":"n-1","title":"Claimed"})"});
  fill(graph_path);
  Rows free_rows = exported(graph_path);
  ASSERT_EQ(free_rows.size(), 1u);
  EXPECT_TRUE(!free_rows[0].contains("locked_by") || free_rows[0]["locked_by"].is_null());
  jiv::claims::AcquireOpts opts;
  opts.identity = jiv::claims::Identity{"ses_abc", "opencode"};
  opts.pid = getpid();
  opts.host = "h";
  ASSERT_TRUE(jiv::claims::acquire("node:n-1", "worker", opts).acquired());
  auto hits = ec::stats().hits;
  Rows rows = exported(graph_path);
  EXPECT_EQ(ec::stats().hits, hits);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["locked_by"], "ses_abc");
}

// A connection inside a transaction reads its own snapshot: the copy is not
// served to it, even when it holds the store as it stands.
TEST(ExportCopy, NotServedInsideATransaction) {
  fs::path graph_path = fresh_graph("txn", {R"({"id":"a-1","title":"Before"})"});
  fill(graph_path);
  auto conn = bl::open(graph_path);
  ASSERT_OK(conn);
  auto txn = jiv::store_conn::Txn::begin_immediate(*conn);
  ASSERT_OK(txn);
  ASSERT_OK(conn->run("UPDATE nodes SET title = 'Uncommitted' WHERE id = 'a-1'"));
  auto hits = ec::stats().hits;
  auto rows = bl::export_rows(*conn);
  ASSERT_OK(rows);
  EXPECT_EQ(ec::stats().hits, hits);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["title"], "Uncommitted");
}

// A run of locked mutations whose content versions are hashed from the texts
// the mutation before kept with the copy's canonical form, each version against
// the one hashed over the returned rows whole, and against the version stored.
// The steps change rows at either end and in the middle, change rows that the
// write does not name (a parent's roll-up, a blocker's readiness, a
// supersession chain), let another connection commit or this process write a
// single row in between, give unchanged rows null members they did not have,
// move, add and remove rows, and write texts that must be escaped.
TEST(ExportCopy, VersionsFromTheKeptTextsAreTheVersionsOfTheRowsWhole) {
  std::vector<std::string> seed_rows = {
      R"({"id":"e-1","title":"Epic"})",
      R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"c-2","title":"Second","parent":"e-1"})",
      R"({"id":"b-1","title":"Blocker"})",
      R"({"id":"d-1","title":"Dependant","blocked_by":["b-1"]})",
  };
  // Enough rows between the ends for several kept hash states.
  for (int i = 0; i < 300; ++i)
    seed_rows.push_back(fmt::format(R"({{"id":"f-{:03}","title":"Filler {}","parent":"{}"}})", i, i,
                                    i % 3 ? "e-2" : "e-1"));
  for (const char* r : {R"({"id":"e-2","title":"Second epic"})", R"({"id":"s-1","title":"Old","superseded_by":"s-2"})",
                        R"({"id":"s-2","title":"Newer"})", R"({"id":"s-3","title":"Newest","supersedes":["s-2"]})",
                        R"({"id":"d-2","title":"Behind the chain","blocked_by":["s-1"]})",
                        R"({"id":"z-1","title":"Last"})"})
    seed_rows.push_back(r);
  std::vector<const char*> seed;
  for (const auto& r : seed_rows) seed.push_back(r.c_str());
  fs::path graph_path = fresh_graph("kept-texts", seed);
  fill(graph_path);

  auto outside = [&](const char* sql) {
    auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
    ASSERT_OK(conn);
    ASSERT_OK(conn->run(sql));
  };
  auto single_row = [&](const char* id, const char* details) {
    auto out = bl::mutate_single_row(graph_path, "test", [&](Rows& rows) -> Result<bool, bl::DbError> {
      (*gs::find_row(rows, id))["details"] = details;
      return true;
    });
    ASSERT_OK(out);
  };
  auto rename = [](const char* id, const char* title) {
    return [=](Rows& rows) { (*gs::find_row(rows, id))["title"] = title; };
  };
  auto at = [](Rows& rows, const char* id) {
    return static_cast<size_t>(gs::find_row(rows, id) - &rows[0]);
  };
  struct Step {
    const char* name;
    std::function<void()> before;  // what lands between the last mutation and this one
    std::function<void(Rows&)> change;
    bool kept = true;  // the texts of the mutation before are kept with the copy
  };
  const std::vector<Step> steps = {
      {"the first row changes", nullptr, rename("e-1", "Epic, renamed"), false},
      {"the last row changes", nullptr, rename("z-1", "Last, renamed")},
      {"a row in the middle changes", nullptr, rename("f-150", "Filler in the middle")},
      {"a blocker completes, so its dependant is ready", nullptr,
       [](Rows& rows) { (*gs::find_row(rows, "b-1"))["completed_at"] = kDone; }},
      {"the last open child completes, so the parent rolls up", nullptr,
       [](Rows& rows) { (*gs::find_row(rows, "c-2"))["completed_at"] = kDone; }},
      {"the supersession chain grows by one link", nullptr,
       [](Rows& rows) { (*gs::find_row(rows, "s-2"))["superseded_by"] = "s-3"; }},
      {"the end of the chain completes, so the node behind it is ready", nullptr,
       [](Rows& rows) { (*gs::find_row(rows, "s-3"))["completed_at"] = kDone; }},
      {"another connection renamed a child, which the parent's list shows",
       [&] { outside("UPDATE nodes SET title = 'Renamed outside' WHERE id = 'f-001'"); },
       rename("z-1", "Last, after the outside write")},
      {"another connection renamed the first row",
       [&] { outside("UPDATE nodes SET title = 'First outside' WHERE id = 'e-1'"); },
       rename("f-299", "Filler near the end")},
      {"this process wrote a row alone in between", [&] { single_row("f-010", "Written alone."); },
       rename("f-200", "Filler after the single row")},
      {"this process wrote the first row alone in between", [&] { single_row("e-1", "The epic, alone."); },
       rename("f-201", "Filler after the first row alone")},
      {"unchanged rows gain null members and lose defaulted ones", nullptr,
       [](Rows& rows) {
         (*gs::find_row(rows, "f-050"))["title"] = "Filler with company";
         for (const char* id : {"f-000", "f-100", "z-1"}) (*gs::find_row(rows, id))["no_such_member"] = nullptr;
         for (const char* id : {"f-101", "e-2"}) gs::find_row(rows, id)->erase("project");
         // As many members as before, but another null.
         Json& r = *gs::find_row(rows, "f-102");
         r.erase("project");
         r["no_such_member"] = nullptr;
         (*gs::find_row(rows, "f-104"))["left_null"] = nullptr;
       }},
      {"the rows that gained and lost members are as they were, but one null is another", nullptr,
       [](Rows& rows) {
         (*gs::find_row(rows, "f-051"))["title"] = "Filler beside";
         (*gs::find_row(rows, "f-104"))["next_null"] = nullptr;
       }},
      {"texts that must be escaped", nullptr,
       [](Rows& rows) {
         (*gs::find_row(rows, "f-060"))["title"] = "Quotes \" and \\ back\nslash, \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80";
         (*gs::find_row(rows, "f-061"))["we\"ird key"] = "a value under an escaped key";
       }},
      {"the escaped texts stay", nullptr, rename("f-062", "Filler after the escapes")},
      {"two rows swap places", nullptr,
       [&](Rows& rows) { std::swap(rows[at(rows, "f-070")], rows[at(rows, "f-071")]); }},
      {"the first row changes again", nullptr, rename("e-1", "Epic, again")},
      // A write that adds or removes a row drops the copy, and the texts with
      // it: the write after it starts without them.
      {"a row is added last", nullptr,
       [](Rows& rows) {
         Json r = Json::object();
         r["id"] = "z-2";
         r["title"] = "New last";
         rows.push_back(r);
         gs::apply_defaults(rows, false);
       }},
      {"the first row changes a third time", nullptr, rename("e-1", "Epic, a third time"), false},
      {"a row in the middle goes", nullptr, [&](Rows& rows) { rows.erase(rows.begin() + at(rows, "f-120")); }},
      {"the first row changes once more", nullptr, rename("e-1", "Epic, once more"), false},
      {"a row comes first", nullptr,
       [](Rows& rows) {
         Json r = Json::object();
         r["id"] = "a-0";
         r["title"] = "New first";
         Rows grown;
         grown.push_back(r);
         for (auto& x : rows) grown.push_back(std::move(x));
         gs::apply_defaults(grown, false);
         rows = std::move(grown);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    auto taken = ec::stats().texts;
    auto out = gs::mutate_rows(graph_path, 5s, std::nullopt, nullptr,
                               [&](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
                                 step.change(rows);
                                 return gs::StepAnswer::write;
                               });
    ASSERT_OK(out);
    ASSERT_TRUE(out->has_value());
    // The version came from the kept texts, and is the one of the rows whole.
    EXPECT_EQ(ec::stats().texts, taken + (step.kept ? 1 : 0));
    EXPECT_EQ((*out)->version, bl::content_version((*out)->rows));
    auto stored = bl::version(graph_path);
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, (*out)->version);
  }
}

}  // namespace export_cache_test

namespace export_cache_test {

// The finished rows the copy keeps for the locked mutation, brought up to date
// where this process's writes (locked or single-row) and other connections'
// commits put rows in place, against the copy's rows finished whole, row for
// row, after every step; each step is served from the kept rows, not worked
// out again.
TEST(ExportCopy, KeptFinishedRowsAreTheCopyFinishedWhole) {
  const std::vector<const char*> seed = {
      R"({"id":"e-1","title":"Epic"})",
      R"({"id":"e-2","title":"Other epic"})",
      R"({"id":"c-1","title":"First","parent":"e-1"})",
      R"({"id":"c-2","title":"Second","parent":"e-1","status":"in_progress"})",
      R"({"id":"b-1","title":"Blocker"})",
      R"({"id":"b-2","title":"Second blocker"})",
      R"({"id":"d-1","title":"Dependant","parent":"e-2","blocked_by":["b-1"],"status":"in_progress"})",
      R"({"id":"s-1","title":"Old","superseded_by":"s-2"})",
      R"({"id":"s-2","title":"Newer"})",
      R"({"id":"d-2","title":"Behind the chain","parent":"e-1","blocked_by":["s-1"]})",
      R"({"id":"x-1","title":"Bystander","blocked_by":["b-2"]})",
  };
  enum class By { Locked, SingleRow, Outside };
  struct Step {
    const char* name;
    By by;
    std::function<void(Rows&)> change;  // for this process's writes
    const char* sql;                    // for another connection's
  };
  auto row = [](Rows& rows, const char* id) -> Json& { return *gs::find_row(rows, id); };
  const std::vector<Step> steps = {
      {"a blocker completes", By::Locked, [&](Rows& r) { row(r, "b-1")["completed_at"] = kDone; }, nullptr},
      {"a child moves to another parent", By::Locked, [&](Rows& r) { row(r, "c-2")["parent"] = "e-2"; }, nullptr},
      {"another connection completes a blocker", By::Outside, nullptr,
       "UPDATE nodes SET completed_at = '2030-01-01T00:00:00+00:00' WHERE id = 'b-2'"},
      {"a bystander becomes a child", By::SingleRow, [&](Rows& r) { row(r, "x-1")["parent"] = "e-1"; }, nullptr},
      {"the end of the supersession chain completes", By::Locked,
       [&](Rows& r) { row(r, "s-2")["completed_at"] = kDone; }, nullptr},
      {"another connection moves a child away", By::Outside, nullptr,
       "UPDATE nodes SET parent_id = NULL WHERE id = 'c-1'"},
      {"a lock is taken", By::Locked, [&](Rows& r) { row(r, "c-1")["locked_by"] = "ses_a"; }, nullptr},
      {"a blocked node is reopened behind a new blocker", By::SingleRow,
       [&](Rows& r) { row(r, "d-1")["blocked_by"] = Json::array({"c-1"}); }, nullptr},
      {"the lock is let go and the child completes", By::Locked,
       [&](Rows& r) {
         Json& c = row(r, "c-1");
         c["locked_by"] = nullptr;
         c["completed_at"] = kDone;
       },
       nullptr},
  };
  fs::path graph_path = fresh_graph("kept-finished", seed);
  fill(graph_path);
  auto kept_and_whole = [&](std::shared_ptr<const Rows>& kept, Rows& whole) {
    auto conn = bl::read_connection(graph_path);
    ASSERT_OK(conn);
    auto shared = bl::export_shared(*conn);
    ASSERT_OK(shared);
    kept = ec::finished(*shared);
    whole = finished_whole(**shared);
  };
  // Asked for twice, so the copy keeps them.
  std::shared_ptr<const Rows> kept;
  Rows whole;
  kept_and_whole(kept, whole);
  kept_and_whole(kept, whole);
  ASSERT_NE(kept, nullptr);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    kept.reset();
    if (step.by == By::Outside) {
      auto conn = jiv::store_conn::open_write(bl::database_path(graph_path));
      ASSERT_OK(conn);
      ASSERT_OK(conn->run(step.sql));
    } else {
      ASSERT_NO_FATAL_FAILURE(write_by(step.by == By::Locked, graph_path, step.change));
    }
    auto before = ec::stats();
    kept_and_whole(kept, whole);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ec::stats().finished - before.finished, 1u);
    EXPECT_EQ(ec::stats().stored, before.stored);
    EXPECT_EQ(texts(*kept), texts(whole));
  }
}

}  // namespace export_cache_test

namespace export_cache_test {

// Steps over rows with unknown keys in odd orders, a refusal, and a node added.
RunCase key_order_case() {
  RunCase run;
  run.seed = {
      R"({"zeta":1,"id":"e-1","title":"Epic","beta":"b"})",
      R"({"id":"e-2","beta":"b","title":"Other epic","zeta":2})",
      R"({"title":"First","id":"c-1","parent":"e-1","omicron":[1,2]})",
      R"({"id":"c-2","title":"Second","parent":"e-1","claimed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"b-1","title":"Blocker","zeta":"z"})",
      R"({"blocked_by":["b-1"],"id":"d-1","title":"Dependant","alpha":{"k":1}})",
      R"({"id":"x-1","title":"Bystander"})",
  };
  run.steps = {
      {"a title changes", [](Rows& r) { row_at(r, "x-1")["title"] = "Renamed"; }},
      {"a known member is added", [](Rows& r) { row_at(r, "x-1")["deferred_reason"] = "later"; }},
      {"an unknown member is added", [](Rows& r) { row_at(r, "c-1")["gamma"] = "g"; }},
      {"an unknown member is removed", [](Rows& r) { row_at(r, "e-1").erase("beta"); }},
      {"an unknown member is swapped for another",
       [](Rows& r) {
         Json& b = row_at(r, "b-1");
         b.erase("zeta");
         b["aardvark"] = true;
       }},
      {"a child moves to another parent", [](Rows& r) { row_at(r, "c-2")["parent"] = "e-2"; }},
      {"a bystander becomes a child", [](Rows& r) { row_at(r, "x-1")["parent"] = "e-1"; }},
      {"a lock is taken", [](Rows& r) { row_at(r, "c-1")["locked_by"] = "ses_a"; }},
      {"the locked child completes, so its lock is let go", [](Rows& r) { row_at(r, "c-1")["completed_at"] = kDone; }},
      {"the last open child completes, so the parent rolls up",
       [](Rows& r) { row_at(r, "x-1")["completed_at"] = kDone; }},
      {"a blocker completes, so its dependant is ready", [](Rows& r) { row_at(r, "b-1")["completed_at"] = kDone; }},
      {"a child leaves its parent", [](Rows& r) { row_at(r, "c-1")["parent"] = nullptr; }},
      {"a blanked title is refused", [](Rows& r) { row_at(r, "d-1")["title"] = ""; }},
      {"a node is added", [](Rows& r) {
         r.push_back(Json::parse(R"({"omega":0,"id":"n-1","title":"New","parent":"e-2"})"));
         gs::apply_defaults(r, false);
       }},
  };
  return run;
}

// A run of locked mutations whose steps take their rows, members in canonical
// key order, from the finished rows and the key places kept beside them,
// against the same run where every mutation reads and orders the whole graph
// anew: each step sees the same rows, each mutation returns the same rows (or
// the same refusal), and the tables end up the same. Rows carry unknown keys
// in odd orders, and one step swaps an unknown key for another, so that key
// places kept for the row before it would put its members out of order.
TEST(ExportCopy, StepsOnRowsCopiedInKeyOrderStoreWhatTheWholeGraphPathStores) {
  const RunCase run_case = key_order_case();
  const auto& seed = run_case.seed;
  const auto& steps = run_case.steps;
  MutationRun warm = run_mutations("key-order-warm", seed, steps, Path::warm);
  MutationRun cold = run_mutations("key-order-cold", seed, steps, Path::whole);
  ASSERT_EQ(warm.seen.size(), steps.size());
  ASSERT_EQ(cold.seen.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(warm.seen[i], cold.seen[i]);
    EXPECT_EQ(warm.returned[i], cold.returned[i]);
    // From the second write on the warm steps start from the kept finished rows
    // (a copy works them out when asked for the second time), and every step
    // but the one that adds a node leaves each row in its place.
    if (i >= 1 && i + 1 < steps.size()) {
      EXPECT_TRUE(warm.narrowed[i]);
    }
    EXPECT_FALSE(cold.narrowed[i]);
  }
  EXPECT_EQ(refusals(warm), 1u);
  EXPECT_TRUE(warm.refused[steps.size() - 2]);  // the blanked title
  EXPECT_EQ(warm.stored, cold.stored);
}

}  // namespace export_cache_test

namespace export_cache_test {

// The prior statuses the copy keeps, brought up to date row by row, are the
// ones worked out from its finished rows whole.
void expect_kept_prior_is_whole(const fs::path& graph_path) {
  auto conn = bl::read_connection(graph_path);
  ASSERT_OK(conn);
  auto shared = bl::export_shared(*conn);
  ASSERT_OK(shared);
  auto finished = ec::finished(*shared);
  if (!finished) finished = ec::finished(*shared);
  ASSERT_NE(finished, nullptr);
  auto kept = ec::prior_statuses(*shared, finished);
  ASSERT_NE(kept, nullptr);
  Rows whole = finished_whole(**shared);
  auto fresh = gs::prior_statuses(whole, **shared);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(texts(kept->rows), texts(fresh->rows));
  EXPECT_EQ(kept->rolled, fresh->rolled);
}

// Steps whose statuses roll up through parents whose own fields decide, with
// plan rungs given to one and other connections' commits between some.
RunCase kept_prior_case() {
  RunCase run;
  run.seed = {
      R"({"id":"e-1","title":"Epic"})",
      R"({"id":"c-1","title":"First","parent":"e-1","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"c-2","title":"Second","parent":"e-1"})",
      R"({"id":"g-1","title":"Grand epic"})",
      R"({"id":"p-1","title":"Middle","parent":"g-1"})",
      R"({"id":"k-1","title":"Grand-child","parent":"p-1"})",
      R"({"id":"e-3","title":"Epic of done work"})",
      R"({"id":"d-3","title":"Done","parent":"e-3","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"f-1","title":"Deferred epic","deferred_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"f-2","title":"Under deferred","parent":"f-1"})",
      R"({"id":"m-1","title":"Completed epic","completed_at":"2029-01-01T00:00:00+00:00"})",
      R"({"id":"m-2","title":"Under completed","parent":"m-1"})",
      R"({"id":"b-1","title":"Blocker"})",
      R"({"id":"w-1","title":"Waiting","blocked_by":["b-1"]})",
      R"({"id":"s-1","title":"Old","superseded_by":"s-2"})",
      R"({"id":"s-2","title":"Newer"})",
      R"({"id":"s-3","title":"Newest","supersedes":["s-2"]})",
      R"({"id":"w-2","title":"Behind the chain","blocked_by":["s-1"]})",
      R"({"id":"x-1","title":"Bystander"})",
  };
  run.steps = {
      {"a bystander is renamed", [](Rows& r) { row_at(r, "x-1")["title"] = "Renamed"; }, nullptr, false},
      {"a child completes, so its parent rolls up", [](Rows& r) { row_at(r, "c-2")["completed_at"] = kDone; }, nullptr,
       false},
      {"a parent stored as ready over done children, then a bystander renamed",
       [](Rows& r) { row_at(r, "x-1")["title"] = "Renamed again"; }, "UPDATE nodes SET status = 'ready' WHERE id = 'e-3'",
       false},
      {"a grand-child goes in progress, so two ancestors roll up",
       [](Rows& r) { row_at(r, "k-1")["status"] = "in_progress"; }, nullptr, false},
      {"a child of a deferred parent goes in progress", [](Rows& r) { row_at(r, "f-2")["status"] = "in_progress"; },
       nullptr, false},
      {"a child of a completed parent goes in review", [](Rows& r) { row_at(r, "m-2")["pr_number"] = 12; }, nullptr,
       false},
      {"a bystander is renamed with plan rungs given", [](Rows& r) { row_at(r, "x-1")["title"] = "Planned"; }, nullptr,
       true},
      {"a parent is moved under another parent", [](Rows& r) { row_at(r, "p-1")["parent"] = "e-1"; }, nullptr, false},
      {"another connection completes the blocker, then the grand-child is done",
       [](Rows& r) { row_at(r, "k-1")["completed_at"] = kDone; },
       "UPDATE nodes SET completed_at = '2030-01-01T00:00:00+00:00' WHERE id = 'b-1'", false},
      {"the supersession chain grows by one link", [](Rows& r) { row_at(r, "s-2")["superseded_by"] = "s-3"; }, nullptr,
       false},
      {"another connection reopens a child, then the end of the chain completes",
       [](Rows& r) { row_at(r, "s-3")["completed_at"] = kDone; },
       "UPDATE nodes SET completed_at = NULL, status = 'ready' WHERE id = 'c-1'", false},
  };
  return run;
}

// A run of locked mutations that take their prior statuses from the copy and
// recompute only the rows their steps moved (and the parents above them),
// against the same run where every mutation works both out from the whole
// graph: the mutations return the same rows and the tables end up the same.
// The steps are those where a narrower pass could go wrong: roll-ups through
// one and two parents, a parent stored with a status its children disagree
// with, parents whose own fields decide, plan rungs, a parent moved, and
// other connections' commits between the writes.
TEST(ExportCopy, MutationsFromTheKeptPriorStatusesStoreWhatTheWholeGraphPathStores) {
  const RunCase run_case = kept_prior_case();
  const auto& seed = run_case.seed;
  const auto& steps = run_case.steps;
  const gs::PlanRungs rungs = {{"x-1", "design"}, {"w-1", "ready"}};
  MutationRun warm = run_mutations("kept-prior-warm", seed, steps, Path::warm, expect_kept_prior_is_whole, rungs);
  MutationRun cold = run_mutations("kept-prior-cold", seed, steps, Path::whole, nullptr, rungs);
  EXPECT_EQ(refusals(warm) + refusals(cold), 0u);
  ASSERT_EQ(warm.returned.size(), steps.size());
  ASSERT_EQ(cold.returned.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(warm.returned[i], cold.returned[i]);
    // The warm run took its prior statuses from the copy from its second
    // step on, but where plan rungs were given; the cold run never did.
    EXPECT_EQ(warm.prior_served[i], i > 0 && !steps[i].rungs ? 1u : 0u);
    EXPECT_EQ(cold.prior_served[i], 0u);
    EXPECT_EQ(warm.narrowed[i], i > 0);
  }
  EXPECT_EQ(warm.stored, cold.stored);
  // The steps tell the paths apart only where a parent's status moved.
  auto status_in = [](const std::vector<std::string>& texts, const char* id) {
    for (const auto& t : texts) {
      auto r = Json::parse(t);
      if (r.value("id", "") == id) return r.value("status", "");
    }
    return std::string();
  };
  EXPECT_EQ(status_in(warm.returned[2], "e-3"), "done");
  EXPECT_EQ(status_in(warm.returned[3], "g-1"), "in_progress");
  EXPECT_EQ(status_in(warm.returned[4], "f-1"), "deferred");
  EXPECT_EQ(status_in(warm.returned[6], "x-1"), "design");
}

}  // namespace export_cache_test

namespace export_cache_test {

// Runs of locked mutations, each in a process that has read nothing yet (no
// copy, no rows kept for reuse, its one read not kept), against the same runs
// through the whole-graph path: every step sees the same rows, every mutation
// returns the same rows and lets go of the same locks (or is refused alike),
// stamps the content version of its rows, and the tables end up the same.
// The fresh mutations work from their own finished rows and look at the rows
// the step moved, but where the step adds a row.
TEST(ExportCopy, FreshProcessMutationsStoreWhatTheWholeGraphPathStores) {
  const gs::PlanRungs rungs = {{"x-1", "design"}, {"w-1", "ready"}};
  const std::pair<const char*, RunCase> cases[] = {
      {"kept-defaults", kept_defaults_case()},
      {"key-order", key_order_case()},
      {"kept-prior", kept_prior_case()},
  };
  for (const auto& [name, run_case] : cases) {
    SCOPED_TRACE(name);
    const auto& steps = run_case.steps;
    MutationRun fresh = run_mutations(std::string(name) + "-fresh", run_case.seed, steps, Path::fresh, nullptr, rungs);
    MutationRun whole = run_mutations(std::string(name) + "-whole", run_case.seed, steps, Path::whole, nullptr, rungs);
    expect_same_runs(fresh, whole, steps);
    EXPECT_EQ(refusals(fresh), refusals(whole));
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].name);
      const bool adds = fresh.seen[i].size() != fresh.returned[i].size() && !fresh.refused[i];
      EXPECT_EQ(fresh.narrowed[i], !adds);
      EXPECT_FALSE(whole.narrowed[i]);
      EXPECT_EQ(fresh.prior_served[i], 0u);
    }
  }
}

// A fresh mutation hands its step the rows it finished for that write alone
// and finds what the step moved against each row's bytes as the step received
// it: a value written again as it was moves nothing, and a text changed to
// another of its length, a value written again in another kind of number, a
// member put elsewhere in its row, a list grown or an object's member changed
// moves its row; a renamed id has every row looked at. Each mutation returns and stores what the whole-graph path does.
TEST(ExportCopy, FreshProcessMutationsFindTheRowsTheirStepMoved) {
  const std::vector<const char*> seed = {
      R"({"id":"e-1","title":"Epic","rank":3})",
      R"({"id":"c-1","title":"Child","parent":"e-1","rank":2,"alpha":{"k":1}})",
      R"({"id":"x-1","title":"Bystander","blocked_by":["c-1"]})",
  };
  const std::vector<RunStep> steps = {
      {"a title is written again as it was", [](Rows& r) { row_at(r, "x-1")["title"] = "Bystander"; }},
      {"a priority changes to another of the same length, so the row is touched",
       [](Rows& r) { row_at(r, "x-1")["priority"] = "p3"; }},
      {"a rank is written again as a float of the same worth", [](Rows& r) { row_at(r, "e-1")["rank"] = 3.0; }},
      {"a rank is written again as an unsigned integer",
       [](Rows& r) { row_at(r, "c-1")["rank"] = static_cast<std::uint64_t>(2); }},
      {"a number inside an object becomes a float", [](Rows& r) { row_at(r, "c-1")["alpha"]["k"] = 1.5; }},
      {"a member moves to the end of its row",
       [](Rows& r) {
         Json& row = row_at(r, "e-1");
         Json title = row["title"];
         row.erase("title");
         row["title"] = title;
       }},
      {"a blocker joins a list", [](Rows& r) { row_at(r, "x-1")["blocked_by"].push_back("e-1"); }},
      {"the blocker completes, so the row behind it is ready",
       [](Rows& r) { row_at(r, "c-1")["completed_at"] = kDone; }},
      {"an id is renamed", [](Rows& r) { row_at(r, "x-1")["id"] = "x-2"; }},
  };
  const std::vector<bool> narrowed = {true, true, true, true, true, true, true, true, false};
  MutationRun fresh = run_mutations("moved-fresh", seed, steps, Path::fresh);
  MutationRun whole = run_mutations("moved-whole", seed, steps, Path::whole);
  expect_same_runs(fresh, whole, steps);
  EXPECT_EQ(refusals(fresh), 0u);
  EXPECT_EQ(refusals(whole), 0u);
  EXPECT_EQ(fresh.narrowed, narrowed);
}

}  // namespace export_cache_test
