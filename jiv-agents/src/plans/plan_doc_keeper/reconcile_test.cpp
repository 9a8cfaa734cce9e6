/*
 * Checks the plan status sweep from its parts upward: link, target and text functions by tables of
 * cases, then whole sweeps over real files, then the request operation on a seeded graph. Sweep
 * tests write their plans into a directory named after the running test, sweep it, and compare
 * changes, counters, warnings and file contents. Contents are mostly compared in full, so a stray
 * edit outside the status line fails as well. Two tests bring in the plan lock and the stamp
 * command to see how the sweep behaves beside another writer.
 */
#include "plans/plan_doc_keeper/reconcile.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/keeper_serve/store_exec.h"
#include "graph/store/testing/graph_test_util.h"
#include "plans/plan_doc/lock.h"
#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::plan_doc::reconcile {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Each test sweeps a directory of its own, also when one process runs them all.
fs::path sweep_dir() { return tree() / (std::string("sweep-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()); }

// The name may hold a subdirectory. The returned path is built from the same directory the tests
// hand to the sweep, so its string equals the one reported in `changes`.
fs::path sweep_plan(const std::string& name, const std::string& text) {
  const fs::path p = sweep_dir() / name;
  write_file(p, text);
  return p;
}

// `front` must end with a line feed, as the closing dashes follow it directly. A failed parse is
// recorded and gives empty fields, so the remaining cases of a table still run.
codec::Fields fm(const std::string& front) {
  auto parsed = codec::parse_frontmatter("---\n" + front + "---\nbody\n");
  EXPECT_TRUE(parsed) << front;
  return parsed ? parsed->fields : codec::Fields{};
}

TEST(PlanReconcile, LinkIdByKeyAndValueKind) {
  struct Case {
    std::string front;
    std::optional<std::string> link;
  };
  // The second case puts `claims` first in the text to show that the key order of the code
  // decides, not that of the file. An empty string or list passes the search on to `claims`; two
  // items or a block end it, so C1 is not taken there.
  const Case cases[] = {
      {"node: N1\n", "N1"},
      {"claims: C1\nnode: N1\n", "N1"},
      {"node: \"\"\nclaims: C1\n", "C1"},
      {"node: []\nclaims: [C2]\n", "C2"},
      {"node: [A, B]\nclaims: C1\n", std::nullopt},
      {"node:\n  N1 in words\nclaims: C1\n", std::nullopt},
      {"graph_node_id: G1\n", "G1"},
      {"graph_node_id:\n  - G2\n", "G2"},
      {"graph_node_id:\n  G1 in words\n", std::nullopt},
      {"graph_node_id: \"\"\n", std::nullopt},
      {"title: t\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_link_id(fm(c.front)), c.link) << c.front;
}

TEST(PlanReconcile, TargetOfUnknownWords) {
  struct Case {
    std::optional<std::string> status;
    bool done;
    std::optional<std::string> target;
  };
  // The table pairs some drift words with a done node to show that the node has no say over them,
  // while `wip` and a missing status depend on it. `Stub` is known only after lowercasing, and
  // known words give no target.
  const Case cases[] = {
      {"designed", false, "design"},
      {"draft", true, "design"},
      {"planned", false, "design"},
      {"pending", false, "design"},
      {"ready-for-blueprint", false, "design"},
      {"design-locked", false, "ready"},
      {"reviewing", false, "in_review"},
      {"shipping", true, "in_review"},
      {"superseded-by-implementation", false, "superseded"},
      {"  'DRAFT'  ", false, "design"},
      {"wip", true, "done"},
      {"wip", false, "superseded"},
      {std::nullopt, false, "superseded"},
      {std::nullopt, true, "done"},
      {"done", true, std::nullopt},
      {"Stub", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<codec::Value> v;
    if (c.status) v = codec::Scalar{*c.status};
    // The null pointer stands for a plan without a status key, as `Fields::find` would report it.
    EXPECT_EQ(target_status(v ? &*v : nullptr, c.done), c.target) << c.status.value_or("(none)");
  }
  // The item is a drift word, yet the result is not `design`: only scalars are read as a status,
  // so a list counts as an empty word.
  codec::Value list = codec::InlineList{{"draft"}};
  EXPECT_EQ(target_status(&list, false), "superseded");
}

TEST(PlanReconcile, RewriteStatusTouchesOnlyTheFirstStatusLine) {
  struct Case {
    std::string text;
    std::optional<std::string> out;
  };
  // The second case fixes that the first status line is taken at any indent, that its indent
  // survives, and that the later one stays. With an empty front matter the new line becomes the
  // front matter, with no blank line before it. A leading line feed or CR LF endings keep the
  // front regex from matching, so nothing is returned.
  const Case cases[] = {
      {"---\ntitle: t\nstatus: draft\nx: 1\n---\nbody status: y\n",
       "---\ntitle: t\nstatus: \"design\"\nx: 1\n---\nbody status: y\n"},
      {"---\nmeta:\n  \tstatus : old\nstatus: draft\n---\n", "---\nmeta:\n  \tstatus: \"design\"\nstatus: draft\n---\n"},
      {"---\ntitle: t\n---\nrest", "---\ntitle: t\nstatus: \"design\"\n---\nrest"},
      {"---\n\n---\n", "---\nstatus: \"design\"\n---\n"},
      {"\n---\nstatus: draft\n---\n", std::nullopt},
      {"---\r\nstatus: draft\r\n---\r\n", std::nullopt},
      {"no front matter\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_status(c.text, "design"), c.out) << c.text;
}

TEST(PlanReconcile, DoneAtAddedOnceAndNeverChanged) {
  EXPECT_EQ(ensure_done_at("---\nstatus: \"done\"\n---\nb", "2026-01-02T03:04:05Z"),
            "---\nstatus: \"done\"\ndone_at: \"2026-01-02T03:04:05Z\"\n---\nb");
  // The existing line is indented and its value is no timestamp; its mere presence is enough to
  // leave the text alone.
  const std::string kept = "---\n  done_at: yesterday\nstatus: \"done\"\n---\nb";
  EXPECT_EQ(ensure_done_at(kept, "2026-01-02T03:04:05Z"), kept);
  EXPECT_EQ(ensure_done_at("plain", "2026-01-02T03:04:05Z"), "plain");
}

TEST(PlanReconcile, SummaryWithAndWithoutStoodDown) {
  SweepResult r;
  r.normalized = 2;
  r.superseded = 1;
  r.skipped = 3;
  EXPECT_EQ(r.summary(), "2 normalized, 1 superseded, 3 skipped");
  r.stood_down = 1;
  EXPECT_EQ(r.summary(), "2 normalized, 1 superseded, 3 skipped, 1 stood down");
}

TEST(PlanReconcile, MissingDirectoryWarnsWithZeroCounters) {
  // The directory check returns before any plan is looked at, so the single warning is the whole
  // outcome even with `apply` set.
  SweepResult r = sweep(tree() / "nowhere", true, {{"N1", "done"}});
  EXPECT_EQ(r.warnings, std::vector<std::string>{"plans dir not found: " + (tree() / "nowhere").string()});
  EXPECT_EQ(r.summary(), "0 normalized, 0 superseded, 0 skipped");
  EXPECT_TRUE(r.changes.empty());
}

TEST(PlanReconcile, WithoutNodeStatusesOnlyDriftApplies) {
  // The blanks within the quotes check that the word is trimmed after parsing. The link to N1
  // plays no part, since the status map is empty.
  fs::path draft = sweep_plan("a.md", "---\nstatus: ' Draft '\nnode: N1\n---\n");
  fs::path wip = sweep_plan("b.md", "---\nstatus: wip\n---\n");
  fs::path done = sweep_plan("c.md", "---\nstatus: done\nnode: N1\n---\n");
  // These three must not be visited: the extension is compared by case, other extensions are
  // passed over, and subdirectories are not entered.
  sweep_plan("d.MD", "---\nstatus: draft\n---\n");
  sweep_plan("e.txt", "---\nstatus: draft\n---\n");
  sweep_plan("sub/f.md", "---\nstatus: draft\n---\n");
  SweepResult r = sweep(sweep_dir(), true, {});
  EXPECT_EQ(r.warnings, std::vector<std::string>{"tier2 off (no node status available): drift tokens left as-is"});
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0], std::make_tuple(draft.string(), std::string("draft"), std::string("design")));
  // Only three of the six files are counted: a.md normalized, c.md skipped because its word is
  // known, b.md stood down because `wip` is neither known nor in the drift table.
  EXPECT_EQ(r.summary(), "1 normalized, 0 superseded, 1 skipped, 1 stood down");
  EXPECT_EQ(read_file(draft), "---\nstatus: \"design\"\nnode: N1\n---\n");
  EXPECT_EQ(read_file(wip), "---\nstatus: wip\n---\n");
  EXPECT_EQ(read_file(done), "---\nstatus: done\nnode: N1\n---\n");
  EXPECT_EQ(read_file(sweep_dir() / "d.MD"), "---\nstatus: draft\n---\n");
  EXPECT_EQ(read_file(sweep_dir() / "sub" / "f.md"), "---\nstatus: draft\n---\n");
}

TEST(PlanReconcile, NodeStatusesSettleAndProject) {
  const NodeStatuses nodes = {{"D", "done"}, {"R", "ready"}, {"I", "in_review"}};
  struct Case {
    std::string name, text;
    std::optional<std::string> from, to;  ///< no change when `to` is unset
  };
  // The numbered names make the sweep's sorted order the same as the table's, which the comparison
  // of `changes` relies on. Case 05 shows that a done plan is not moved back by a ready node.
  // Cases 08 and 09 differ only in the second url, and that alone decides whether the move to
  // `done` goes through.
  const std::vector<Case> cases = {
      {"01-wip-done.md", "---\nstatus: wip\nnode: D\n---\n", "wip", "done"},
      {"02-wip-ready.md", "---\nstatus: wip\nnode: R\n---\n", "wip", "superseded"},
      {"03-none.md", "---\ntitle: t\n---\n", "(none)", "superseded"},
      {"04-design-done.md", "---\nstatus: design\nnode: D\n---\n", "design", "done"},
      {"05-done-ready.md", "---\nstatus: done\nnode: R\n---\n", std::nullopt, std::nullopt},
      {"06-ghost.md", "---\nstatus: done\nnode: GHOST\n---\n", std::nullopt, std::nullopt},
      {"07-nolink.md", "---\nstatus: design\n---\n", std::nullopt, std::nullopt},
      {"08-unshipped.md", "---\nstatus: wip\nnode: D\nexpected_url_count: 2\nurls: [u1]\n---\n", std::nullopt,
       std::nullopt},
      {"09-shipped.md", "---\nstatus: wip\nnode: D\nexpected_url_count: 2\nurls: [u1, u2]\n---\n", "wip", "done"},
      {"10-blank.md", "\n---\nstatus: wip\nnode: D\n---\n", std::nullopt, std::nullopt},
      {"11-bad.md", "---\nno colon here\n---\n", std::nullopt, std::nullopt},
      {"12-review.md", "---\nstatus: ready\nnode: I\n---\n", "ready", "in_review"},
      {"13-kept-done-at.md", "---\nstatus: wip\ndone_at: old\nnode: D\n---\n", "wip", "done"},
  };
  for (const auto& c : cases) sweep_plan(c.name, c.text);
  // The dry run has to come first: it must leave the files as they are, so that the real run
  // starts from the same input and its result can be compared.
  SweepResult dry = sweep(sweep_dir(), false, nodes);
  for (const auto& c : cases) EXPECT_EQ(read_file(sweep_dir() / c.name), c.text) << "dry run wrote " << c.name;
  SweepResult r = sweep(sweep_dir(), true, nodes);
  EXPECT_EQ(dry.changes, r.changes);
  EXPECT_EQ(dry.summary(), r.summary());
  std::vector<std::tuple<std::string, std::string, std::string>> want;
  for (const auto& c : cases)
    if (c.to) want.emplace_back((sweep_dir() / c.name).string(), *c.from, *c.to);
  EXPECT_EQ(r.changes, want);
  // Normalized are 01, 04, 09, 12 and 13, superseded 02 and 03, skipped 05, 06, 07, 08, 10 and 11,
  // which makes up all thirteen files.
  EXPECT_EQ(r.summary(), "5 normalized, 2 superseded, 6 skipped");
  // Only 06, 10 and 11 warn. The skips of 05, 07 and 08 are silent, as nothing went wrong with
  // those plans.
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0], "tier3 skip (link GHOST not in graph or archive): 06-ghost.md");
  // Either the parser or the front regex may be the one to refuse the leading blank line, so both
  // messages are accepted.
  EXPECT_TRUE(r.warnings[1].starts_with("skip (no frontmatter): 10-blank.md") ||
              r.warnings[1].starts_with("skip (unparseable): 10-blank.md"))
      << r.warnings[1];
  EXPECT_TRUE(r.warnings[2].starts_with("skip (unparseable): 11-bad.md: ")) << r.warnings[2];

  const std::string done = read_file(sweep_dir() / "01-wip-done.md");
  // Only the start is compared because `done_at` holds the time of the run. It also shows that the
  // new line goes at the end of the front matter.
  EXPECT_TRUE(done.starts_with("---\nstatus: \"done\"\nnode: D\ndone_at: \"")) << done;
  EXPECT_EQ(read_file(sweep_dir() / "02-wip-ready.md"), "---\nstatus: \"superseded\"\nnode: R\n---\n");
  EXPECT_EQ(read_file(sweep_dir() / "03-none.md"), "---\ntitle: t\nstatus: \"superseded\"\n---\n");
  EXPECT_EQ(read_file(sweep_dir() / "13-kept-done-at.md"), "---\nstatus: \"done\"\ndone_at: old\nnode: D\n---\n");
  EXPECT_EQ(read_file(sweep_dir() / "05-done-ready.md"), "---\nstatus: done\nnode: R\n---\n");
}

TEST(PlanReconcile, LockedPlanSkippedAfterItsWait) {
  fs::path p = sweep_plan("held.md", "---\nstatus: draft\n---\n");
  // Held by the test until it ends, so the sweep uses up its own two-second wait and this test
  // takes about that long.
  auto held = lock::PlanDocLock::acquire(p, std::chrono::seconds(2));
  ASSERT_TRUE(held);
  SweepResult r = sweep(sweep_dir(), true, {});
  // The last warning is checked because the one about missing node statuses comes before it.
  EXPECT_EQ(r.warnings.back(), "skip (locked): held.md");
  EXPECT_EQ(r.summary(), "0 normalized, 0 superseded, 1 skipped");
  EXPECT_EQ(read_file(p), "---\nstatus: draft\n---\n");
}

// A name the file system takes whose temporary beside it is too long to create.
TEST(PlanReconcile, WriteFailureWarnsWithoutAChange) {
  // The name is 243 bytes long, under the common limit of 255, which leaves 12 bytes for what the
  // temporary's name adds.
  const std::string name = std::string(240, 'w') + ".md";
  fs::path p = sweep_plan(name, "---\nstatus: draft\n---\n");
  SweepResult r = sweep(sweep_dir(), true, {});
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_TRUE(r.warnings[1].starts_with("write failed: " + name + ": ")) << r.warnings[1];
  EXPECT_TRUE(r.changes.empty());
  // The plan is in no counter at all: a failed write is neither a change nor a skip.
  EXPECT_EQ(r.summary(), "0 normalized, 0 superseded, 0 skipped");
  EXPECT_EQ(read_file(p), "---\nstatus: draft\n---\n");
  SweepResult dry = sweep(sweep_dir(), false, {});
  EXPECT_EQ(dry.changes.size(), 1u) << "a dry run writes nothing and so cannot fail";
}

// A sweep and a stamp racing on one plan: the lock orders them, so both land.
TEST(PlanReconcile, SweepAndStampOnOnePlanBothLand) {
  fs::path p = sweep_plan("race.md", "---\nstatus: draft\nnode: N1\n---\nbody\n");
  SweepResult r;
  // The thread writes `r`, so `r` may be read only after the join. The join also has to precede
  // the first ASSERT, since leaving the test with a joinable thread would end the process.
  std::thread sweeper([&] { r = sweep(sweep_dir(), true, {}); });
  auto stamped = stamp::cmd_stamp(p, "sess-1", {"https://example.test/pr/1"}, std::nullopt, false, std::nullopt);
  sweeper.join();
  EXPECT_EQ(stamped.code, 0) << stamped.output;
  auto fields = codec::read_plan_file(p);
  ASSERT_TRUE(fields);
  const codec::Value* urls = fields->fields.find("urls");
  ASSERT_NE(urls, nullptr);
  // The url is still there, so the sweep did not write back a text it had read before the stamp.
  EXPECT_EQ(std::get<codec::InlineList>(*urls).items, std::vector<std::string>{"https://example.test/pr/1"});
  // The stamp moves a draft to in_review; the sweep moves it to design. Either
  // order leaves a known word, and the sweep reports what it did.
  const std::string status = std::get<codec::Scalar>(*fields->fields.find("status")).text;
  // No changes fits the stamp having gone first: `in_review` is a known word and the status map is
  // empty, so the sweep finds no target and counts one skip.
  if (r.changes.empty()) {
    EXPECT_EQ(status, "in_review");
    EXPECT_EQ(r.summary(), "0 normalized, 0 superseded, 1 skipped");
  } else {
    EXPECT_EQ(status, "in_review") << "the stamp ran after the sweep and moved design on";
  }
}

class ReconcileOp : public ::testing::Test {
 protected:
  // The graph is seeded before the state is made on it. L1 is done and L2 is ready, so a `wip`
  // plan linked to one or the other ends differently.
  void SetUp() override {
    jiv::graph_test::seed({node("L1", "done"), node("L2", "ready")});
    st = store_exec::fresh_store_state(jiv::graph_test::graph(), false, std::chrono::seconds(5), std::nullopt);
  }
  static Json node(const std::string& id, const std::string& status) {
    return Json{{"id", id}, {"title", "Node " + id}, {"status", status}};
  }
  std::shared_ptr<graph_keeper::StoreState> st;
};

TEST_F(ReconcileOp, ParamsAnswerAndArchive) {
  // A number in place of a string is treated like a missing parameter.
  auto missing = handle_reconcile_status_op(*st, Json{{"plans_dir", 3}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "invalid");
  EXPECT_EQ(missing.error().message, "plan_docs reconcile_status needs plans_dir");

  // One plan for each source of a node: L1 is only in the live graph, A1 only in the archive, and
  // L2 in both with different statuses.
  sweep_plan("live.md", "---\nstatus: wip\nnode: L1\n---\n");
  sweep_plan("old.md", "---\nstatus: wip\nnode: A1\n---\n");
  sweep_plan("shadow.md", "---\nstatus: wip\nnode: L2\n---\n");
  write_file(tree() / "archive.json",
             R"({"entries":[{"id":"A1","title":"Gone","status":"done"},{"id":"L2","title":"Old","status":"done"}]})");
  // `plans_dir` is just the last path component, so the plans are found only if it is joined to
  // `cwd`.
  Json params = {{"plans_dir", sweep_dir().filename().string()}, {"cwd", tree().string()}, {"apply", "yes"}};
  auto dry = handle_reconcile_status_op(*st, params);
  ASSERT_TRUE(dry) << dry.error().message;
  // A non-boolean apply is a dry run; without the archive A1 is no node.
  EXPECT_EQ(read_file(sweep_dir() / "live.md"), "---\nstatus: wip\nnode: L1\n---\n");
  // Index 1 is old.md, by the sorted order live, old, shadow.
  EXPECT_EQ((*dry)["changes"][1], Json::array({(sweep_dir() / "old.md").string(), "wip", "superseded"}));

  params["apply"] = true;
  params["archive_path"] = (tree() / "archive.json").string();
  auto r = handle_reconcile_status_op(*st, params);
  ASSERT_TRUE(r) << r.error().message;
  // Collected by iteration to check the order of the keys too, not only that they are present.
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"normalized", "superseded", "skipped", "stood_down", "changes", "warnings",
                                            "summary"}));
  // With the archive, old.md now becomes `done` instead of `superseded`. For shadow.md the live
  // status `ready` wins over the archived `done`, so it is superseded.
  EXPECT_EQ((*r)["changes"], Json::array({Json::array({(sweep_dir() / "live.md").string(), "wip", "done"}),
                                          Json::array({(sweep_dir() / "old.md").string(), "wip", "done"}),
                                          Json::array({(sweep_dir() / "shadow.md").string(), "wip", "superseded"})}));
  EXPECT_EQ((*r)["summary"], "2 normalized, 1 superseded, 0 skipped");
  EXPECT_EQ((*r)["warnings"], Json::array());
}

}  // namespace
}  // namespace jiv::plan_doc::reconcile
