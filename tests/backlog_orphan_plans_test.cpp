// `jiv-agents backlog-orphan-plans` through the built program: an adoption in
// the live store, and `--apply` racing another writer that binds the same node
// to a plan of its own.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog_support.h"
#include "base/testkit/test_env.h"
#include "graph/lock/lock_queue.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
namespace bs = backlog_support;
using json_text::Json;

Json open_node(const std::string& id) {
  return Json{{"id", id}, {"title", "Node " + id}, {"status", "idea"}, {"type", "task"},
              {"created_at", "2026-01-01T00:00:00Z"}};
}

fs::path old_plan(const fs::path& dir, const std::string& name, const std::string& claims) {
  const fs::path p = dir / name;
  write_file(p, "---\nclaims: " + claims + "\n---\n# Plan\n");
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
  return p;
}

RunOptions orphan_opts() {
  RunOptions o;
  o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
  o.env["CI"] = std::nullopt;
  o.cwd = tree();
  o.timeout_ms = 120000;
  return o;
}

TEST(BacklogOrphanPlans, AdoptsThroughTheBuiltProgram) {
  const fs::path dir = tree() / "plans";
  bs::seed({open_node("ab-000001")});
  const fs::path p = old_plan(dir, "one.md", "ab-000001");
  auto r = run({bin("jiv-agents").string(), "backlog-orphan-plans", "--plans-dir", dir.string(), "--apply"},
               orphan_opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "bound_now ab-000001 " + p.string() + "\n");
  EXPECT_EQ(bs::stored("ab-000001")["plan_path"], p.string());
}

TEST(BacklogOrphanPlans, ApplyRacingAnotherBinderKeepsTheOtherPlan) {
  const fs::path dir = tree() / "plans";
  bs::seed({open_node("ab-000002")});
  old_plan(dir, "mine.md", "ab-000002");
  const std::string theirs = (tree() / "elsewhere/theirs.md").string();

  // The test holds the graph lock; the other writer queues on it first, then
  // the pass, which has classified the node as adoptable by then. The other
  // writer commits first, so the pass's step meets a node that has a plan.
  const fs::path graph = backlog::settings::graph_path();
  const fs::path queue = lock_queue::queue_dir(graph_store::graph_lock_path(graph));
  auto tickets = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(queue, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  std::optional<graph_store::BoundedLock> held;
  {
    auto taken = graph_store::BoundedLock::acquire(graph, std::chrono::seconds(60));
    ASSERT_TRUE(taken) << taken.error().message();
    held.emplace(std::move(*taken));
  }
  const std::size_t base = tickets();
  std::thread writer([&] {
    graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      for (auto& row : rows)
        if (row["id"] == "ab-000002") row["plan_path"] = theirs;
      return graph_store::StepAnswer::write;
    };
    auto wrote = graph_store::mutate_rows(graph, std::chrono::seconds(60), std::nullopt, nullptr, step);
    EXPECT_TRUE(wrote) << wrote.error().message();
  });
  ASSERT_TRUE(eventually([&] { return tickets() > base; }));
  ProcResult pass;
  std::thread runner([&] {
    pass = run({bin("jiv-agents").string(), "backlog-orphan-plans", "--plans-dir", dir.string(), "--apply", "--json"},
               orphan_opts());
  });
  // The pass queues on the lock only once it has classified.
  const bool queued = eventually([&] { return tickets() > base + 1; });
  held.reset();
  writer.join();
  runner.join();
  ASSERT_TRUE(queued);

  ASSERT_EQ(pass.exit_code, 0) << pass.err;
  const Json report = Json::parse(pass.out);
  ASSERT_EQ(report["rows"].size(), 1u) << pass.out;
  EXPECT_EQ(report["rows"][0]["verdict"], "bound");
  EXPECT_EQ(report["counts"], Json::parse(R"({"bound":1})"));
  EXPECT_EQ(bs::stored("ab-000002")["plan_path"], theirs);
  // The node has a plan now: its other claimer is no longer reported.
  auto text = run({bin("jiv-agents").string(), "backlog-orphan-plans", "--plans-dir", dir.string()}, orphan_opts());
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "");
}

}  // namespace
}  // namespace jiv::testing
