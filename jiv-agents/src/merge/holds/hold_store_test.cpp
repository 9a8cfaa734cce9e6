#include "merge/holds/hold_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/plan_rung.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "os/file_lock/file_lock.h"

namespace jiv::merge_hold {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using backlog_ready::HoldState;

TEST(HoldStore, TheBlockGoesDirectlyAboveTheClosingFence) {
  struct Case {
    const char* name;
    std::string text, block;
    std::optional<std::string> out;
  } cases[] = {
      {"front matter and a body", "---\ntitle: x\n---\nbody\n", "dispatch_hold:\n  reason: r\n",
       "---\ntitle: x\ndispatch_hold:\n  reason: r\n---\nbody\n"},
      {"several trailing line feeds become one", "---\n---\n", "b: 1\n\n\n", "---\nb: 1\n---\n"},
      {"no final line feed is kept so", "---\na: 1\n---", "b: 1", "---\na: 1\nb: 1\n---"},
      {"the first fence only counts exactly", "--- \na: 1\n---\n", "b: 1", std::nullopt},
      {"a carriage return ends no fence", "---\r\na: 1\r\n---\r\n", "b: 1", std::nullopt},
      {"never closed", "---\na: 1\n", "b: 1", std::nullopt},
      {"no front matter", "# plan\n", "b: 1", std::nullopt},
      {"empty", "", "b: 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(insert_before_closing_fence(c.text, c.block), c.out) << c.name;
}

TEST(HoldStore, RemovingTakesTheBlockWithItsIndentedAndEmptyLines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> out;
  } cases[] = {
      {"members, an empty line inside, then the next key",
       "---\ntitle: x\ndispatch_hold:\n  reason: r\n\n  set_by: s\nstatus: ready\n---\nbody\n",
       "---\ntitle: x\nstatus: ready\n---\nbody\n"},
      {"a tab-indented member", "---\ndispatch_hold:\n\treason: r\n---\n", "---\n---\n"},
      {"inline flow mapping is one line", "---\ndispatch_hold: {reason: r, set_by: s}\nstatus: ready\n---\n",
       "---\nstatus: ready\n---\n"},
      {"the block runs to the fence", "---\na: 1\ndispatch_hold:\n  reason: r\n---", "---\na: 1\n---"},
      {"a key that only begins so", "---\ndispatch_holds: 1\n---\n", std::nullopt},
      {"an indented key is no block", "---\n  dispatch_hold: 1\n---\n", std::nullopt},
      {"a hold after the closing fence", "---\na: 1\n---\ndispatch_hold:\n  reason: r\n", std::nullopt},
      {"a blank after the first fence", "--- \ndispatch_hold: 1\n---\n", std::nullopt},
      {"a carriage return after the first fence", "---\r\ndispatch_hold: 1\n---\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_hold_block(c.text), c.out) << c.name;
}

TEST(HoldStore, TheTemporaryNameIsTextBesideTheTarget) {
  EXPECT_EQ(hold_temp_path("/p/plan.md"), fs::path("/p/.plan.md.hold.tmp"));
  EXPECT_EQ(hold_temp_path("plan.md"), fs::path("./.plan.md.hold.tmp"));
  EXPECT_EQ(hold_temp_path("/p/a\xff.md"), fs::path("/p/.a\xef\xbf\xbd.md.hold.tmp"));
  // A name that is not UTF-8 is still written: the plan moves into place and nothing is left beside it.
  const fs::path odd = jiv::testing::tree() / "odd" / "pl\xfe\xff.md";
  jiv::testing::write_file(odd, "old");
  ASSERT_TRUE(atomic_write(odd, "new"));
  EXPECT_EQ(jiv::testing::read_file(odd), "new");
  EXPECT_EQ(jiv::testing::files_under(odd.parent_path()).size(), 1u);
  // A rename that cannot happen (a directory in the plan's place) reports and leaves no temporary.
  fs::create_directories(jiv::testing::tree() / "odd" / "dir.md" / "x");
  auto failed = atomic_write(jiv::testing::tree() / "odd" / "dir.md", "new");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(jiv::testing::tree() / "odd" / ".dir.md.hold.tmp"));
}

TEST(HoldStore, ThePlanLockIsPrivateExclusiveAndTimesOutNamingItsPath) {
  const fs::path plan = jiv::testing::tree() / "new" / "deeper" / "plan.md";
  {
    jiv::testing::UmaskScope umask(0);
    auto first = PlanLock::acquire(plan);
    ASSERT_TRUE(first) << first.error().dump();
    EXPECT_EQ(jiv::testing::mode_of(plan.string() + ".lock"), 0600u);
    EXPECT_EQ(jiv::testing::mode_of(jiv::testing::tree() / "new"), 0700u);
    EXPECT_EQ(jiv::testing::mode_of(jiv::testing::tree() / "new" / "deeper"), 0700u);
    auto second = PlanLock::acquire(plan, std::chrono::milliseconds(120));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().dump(),
              Json({{"outcome", "error"}, {"exit_code", 2}, {"detail", "hold lock timeout after 1s at " + plan.string() + ".lock"}})
                  .dump());
  }
  // Released with its value; the lock file stays.
  EXPECT_TRUE(PlanLock::acquire(plan, std::chrono::milliseconds(0)));
  EXPECT_TRUE(fs::exists(plan.string() + ".lock"));
  // A directory where the lock file goes cannot be opened.
  fs::create_directories(jiv::testing::tree() / "p2.md.lock");
  auto blocked = PlanLock::acquire(jiv::testing::tree() / "p2.md");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error()["detail"], "hold lock open failed: Is a directory");
}

Json plan_row(const fs::path& plan) { return Json{{"id", "ab-1"}, {"plan_path", plan.string()}}; }

TEST(HoldStore, AReadBackThatDisagreesRestoresThePlan) {
  const fs::path plan = jiv::testing::tree() / "plan.md";
  const std::string original = "---\ntitle: x\n---\nbody\n";
  jiv::testing::write_file(plan, original);
  // A text with no hold in it cannot read back as held.
  auto r = write_proven(plan, "---\ntitle: y\n---\n", plan_row(plan), original, HoldState::active);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"({"outcome":"error","exit_code":1,"detail":"readback answered ABSENT where HELD was required; original bytes restored"})");
  EXPECT_EQ(jiv::testing::read_file(plan), original);
  // What reads back as wanted stays.
  ASSERT_TRUE(write_proven(plan, "---\ntitle: y\n---\n", plan_row(plan), original, HoldState::none));
  EXPECT_EQ(jiv::testing::read_file(plan), "---\ntitle: y\n---\n");
}

TEST(HoldStore, HostileTextsStayInsideTheirValues) {
  const fs::path plan = jiv::testing::tree() / "plan.md";
  const std::string original = "---\ntitle: keep me\nstatus: ready\n---\n# body\n";
  jiv::testing::write_file(plan, original);
  Json hold{{"reason", "first\n---\ndispatch_hold:\n  reason: forged"},
            {"release_when", "'quoted' \"double\" #not a comment: colon"},
            {"review_on", " 2099-01-01 "},
            {"set_by", "true"}};
  auto block = hold_block(hold);
  ASSERT_TRUE(block) << block.error();
  EXPECT_TRUE(block->starts_with("dispatch_hold:\n  reason: \"")) << *block;
  auto text = insert_before_closing_fence(original, *block);
  ASSERT_TRUE(text);
  ASSERT_TRUE(write_proven(plan, *text, plan_row(plan), original, HoldState::active));
  auto front = backlog_ready::read_frontmatter(plan.string());
  ASSERT_TRUE(front);
  EXPECT_EQ(front->dump(), Json({{"title", "keep me"}, {"status", "ready"}, {"dispatch_hold", hold}}).dump());
  const HoldFields f = existing_hold_fields(plan);
  EXPECT_EQ(f.reason, hold["reason"]);
  EXPECT_EQ(f.release_when, hold["release_when"]);
  EXPECT_EQ(f.set_by, "true");
  // Removal gives back the original bytes.
  EXPECT_EQ(remove_hold_block(*text), original);
}

TEST(HoldStore, ExistingFieldsAreEmptyWhereThereIsNoReadableBlock) {
  const fs::path plan = jiv::testing::tree() / "plan.md";
  for (const char* text : {"no front matter\n", "---\ndispatch_hold: [1, 2]\n---\n", "---\n: : bad\n---\n",
                           "---\ndispatch_hold:\n  reason: 7\n  set_by: s\n---\n"}) {
    jiv::testing::write_file(plan, text);
    const HoldFields f = existing_hold_fields(plan);
    EXPECT_EQ(f.reason, "") << text;
    EXPECT_EQ(f.release_when, "") << text;
  }
  EXPECT_EQ(existing_hold_fields(plan).set_by, "s");
  EXPECT_EQ(existing_hold_fields(jiv::testing::tree() / "missing.md").set_by, "");
}

TEST(HoldStore, ANodeHoldRetriesConflictsAndBusyLocksThreeTimes) {
  const fs::path graph = graph_test::graph();
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}}, Json{{"id", "ab-2"}, {"title", "two"}}});
  const Json hold{{"reason", "r"}, {"release_when", "w"}, {"review_on", "2099-01-01"}, {"set_by", "s"}};
  std::chrono::milliseconds slept{0};
  NodeHoldSeams seams;
  seams.sleep = [&](std::chrono::milliseconds d) { slept += d; };
  // Another writer changes the graph between the read and the write of the first two attempts.
  seams.before_write = [&](int attempt) {
    if (attempt > 2) return;
    auto bumped = graph_test::whole_mutation(graph, std::nullopt, [&](graph_store::Rows& rows) {
      for (auto& r : rows)
        if (r["id"] == "ab-2") r["title"] = "two, touched " + std::to_string(attempt);
    });
    ASSERT_TRUE(bumped) << bumped.error().message();
  };
  auto written = mutate_node_hold(graph, "ab-1", hold, seams);
  ASSERT_TRUE(written) << written.error().dump();
  EXPECT_EQ(slept, std::chrono::milliseconds(100));
  auto rows = graph_store::read_rows(graph);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r["id"] == "ab-1") {
      EXPECT_EQ(r["dispatch_hold"], hold);
    }
    if (r["id"] == "ab-2") {
      EXPECT_EQ(r["title"], "two, touched 2");
    }
  }

  // Three conflicts give up; so do three busy locks.
  slept = {};
  seams.before_write = [&](int attempt) {
    auto bumped = graph_test::whole_mutation(graph, std::nullopt, [&](graph_store::Rows& rows) {
      for (auto& r : rows)
        if (r["id"] == "ab-2") r["title"] = "again " + std::to_string(attempt);
    });
    ASSERT_TRUE(bumped);
  };
  auto conflicted = mutate_node_hold(graph, "ab-1", std::nullopt, seams);
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().dump(),
            R"({"outcome":"error","exit_code":1,"detail":"graph changed under the hold write after 3 attempts"})");
  EXPECT_EQ(slept, std::chrono::milliseconds(100));

  auto held = file_lock::lock_exclusive(graph_store::graph_lock_path(graph), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  int attempts = 0;
  seams.before_write = [&](int) { ++attempts; };
  seams.lock_wait = std::chrono::milliseconds(20);
  auto busy = mutate_node_hold(graph, "ab-1", std::nullopt, seams);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().dump(),
            R"({"outcome":"error","exit_code":1,"detail":"the graph lock stayed busy across 3 attempts"})");
  EXPECT_EQ(attempts, 3);
  held->release();

  // The id is matched exactly; removal takes the member away.
  auto unknown = mutate_node_hold(graph, "AB-1", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().dump(), R"({"outcome":"refused","exit_code":2,"detail":"no node resolves to 'AB-1'"})");
  auto removed = mutate_node_hold(graph, "ab-1", std::nullopt);
  ASSERT_TRUE(removed);
  for (const auto& r : removed->rows)
    if (r["id"] == "ab-1") {
      EXPECT_FALSE(r.contains("dispatch_hold") && !r["dispatch_hold"].is_null());
    }
}

}  // namespace
}  // namespace jiv::merge_hold
