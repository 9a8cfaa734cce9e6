// Plan file collisions: the files-to-modify grammar, plan directories, the
// open-node filter, the grade and advice of each overlap, and the
// acknowledged overlaps whose partner landed.
#include "backlog/collision/plan_collisions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::collision {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using S = std::set<std::string>;

// Supplies the heading row and the separator row, so each cell given here stands in a body row. A
// cell is pasted in unescaped: "f.rs | g.rs" becomes two columns and tests that the first column
// alone is read.
std::string table(const std::vector<std::string>& cells) {
  std::string out = "| File | Why |\n|---|---|\n";
  for (const auto& c : cells) out += "| " + c + " | x |\n";
  return out;
}

// Each row of the table is one whole plan text with the exact set it must yield. In the cell case
// a line reference goes only when it is complete: "src/a.rs:10-20" in backticks with "(new)" gives
// src/a.rs, while "e.rs:1-" and "src/b.rs:12:" stay as written and a cell of "(new)" alone gives
// nothing.
TEST(ScanOne, TheFilesToModifyGrammar) {
  const struct {
    const char* name;
    std::string text;
    S want;
  } cases[] = {
      {"a table under Files to modify", "# P\n## Files to modify\n\n" + table({"`src/a.rs`", "src/b.rs", "c.md"}),
       {"src/a.rs", "src/b.rs", "c.md"}},
      {"no separator row: the first row is the header", "## Files\n| h |\n| a |\n| b |\n", {"a", "b"}},
      {"two tables each lose their header", "## Files\n| h |\n| a |\n\n| h2 |\n| b |\n", {"a", "b"}},
      {"a blank after a header alone keeps the flags", "## Files\n| h |\n\n| x |\n", {"x"}},
      {"a bullet list", "## Files to modify\n- a.rs\n- b.rs\n", {}},
      {"a level-one heading never opens", "# Files\n| h |\n| a |\n", {}},
      {"a level-three heading opens; Notes ends", "### Files touched\n| h |\n| a |\n### Notes\n| b |\n", {"a"}},
      {"heading without a blank, and the ownership map", "##Files\n| h |\n| a |\n## File ownership map\n| h |\n| b |\n",
       {"a", "b"}},
      {"a numbered heading does not open", "## 1. Files\n| h |\n| a |\n", {}},
      {"cells: (new), line references, drive letters",
       "## Files\n" + table({"`src/a.rs:10-20` (new)", "src/b.rs:12:", "C:\\dir", "(new)", ":12", "d.rs:", "e.rs:1-",
                             "f.rs | g.rs"}),
       {"src/a.rs", "src/b.rs:12:", "C:\\dir", ":12", "d.rs:", "e.rs:1-", "f.rs"}},
      {"two sections give the union", "## Files\n" + table({"a"}) + "## Other\n" + "## Files changed\n" + table({"b"}),
       {"a", "b"}},
  };
  // The cases share one plan.md, so each must be scanned before the next one writes it. The name
  // in the failure message is what tells them apart.
  for (const auto& c : cases) {
    const fs::path p = t::tree() / "plan.md";
    t::write_file(p, c.text);
    EXPECT_EQ(scan_one(p), c.want) << c.name;
  }
  // The byte 0xff never occurs in UTF-8. The section and the header row are otherwise valid, so
  // the empty result comes from that byte alone; it is the same answer a missing file gives.
  t::write_file(t::tree() / "bad.md", "## Files\n| h |\n| a\xff |\n");
  EXPECT_EQ(scan_one(t::tree() / "bad.md"), S{}) << "not UTF-8";
  EXPECT_EQ(scan_one(t::tree() / "missing.md"), S{});
}

TEST(ParseFilesToModify, PlanDirectoriesAndFilesThatAreNotPlans) {
  const fs::path dir = t::tree() / "plans";
  t::write_file(dir / "a.md", "## Files\n" + table({"x"}));
  t::write_file(dir / "b.MD", "## Files\n" + table({"upper"}));
  t::write_file(dir / "notes.txt", "## Files\n" + table({"txt"}));
  t::write_file(dir / "sub" / "c.md", "## Files\n" + table({"nested"}));
  t::write_file(dir / "z.md", "## Files\n" + table({"y"}));
  EXPECT_EQ(parse_files_to_modify(dir), (S{"x", "y"}));
  EXPECT_EQ(parse_files_to_modify(dir / "a.md"), S{"x"});
  EXPECT_EQ(parse_files_to_modify(t::tree() / "nowhere"), S{});
  // A FIFO is not a plan: read it and the drain would block for ever.
  ASSERT_EQ(::mkfifo((t::tree() / "fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(parse_files_to_modify(t::tree() / "fifo.md"), S{});
  // The table comes first and 5 MiB of blanks follow, so a reader that stopped at its limit would
  // still find "a". The empty set shows that an oversized plan is refused whole, not cut.
  t::write_file(t::tree() / "huge.md", "## Files\n" + table({"a"}) + std::string(5u << 20, ' '));
  EXPECT_EQ(parse_files_to_modify(t::tree() / "huge.md"), S{});
}

// The root "/r" may show up only for a plain relative path. Empty text must stay empty and not
// turn into the root itself, which would name a directory as the plan.
TEST(ResolvePlanPath, HomeAbsoluteAndRelative) {
  t::EnvScope home("HOME", "/h");
  EXPECT_EQ(resolve_plan_path("", "/r"), fs::path());
  EXPECT_EQ(resolve_plan_path("~/plans/a.md", "/r"), fs::path("/h/plans/a.md"));
  EXPECT_EQ(resolve_plan_path("/abs/a.md", "/r"), fs::path("/abs/a.md"));
  EXPECT_EQ(resolve_plan_path("p/a.md", "/r"), fs::path("/r/p/a.md"));
  // With HOME unset, the tilde is dropped and the remainder is used as it is: "~x" gives "x", not
  // "/r/x".
  t::EnvScope none("HOME", std::nullopt);
  EXPECT_EQ(resolve_plan_path("~x", "/r"), fs::path("x"));
}

// Writes numbered plan files into one directory. The counter gives each call on one instance its
// own file, but a new instance starts at p0.md again and overwrites the earlier ones, so finish
// with one instance's paths before writing through the next.
struct Plans {
  fs::path dir = t::tree() / "c";
  int n = 0;
  std::string plan(const std::vector<std::string>& files) {
    const fs::path p = dir / ("p" + std::to_string(n++) + ".md");
    t::write_file(p, "## Files\n" + table(files));
    return p.string();
  }
};

// Builds an open node with a string id and a plan. The fields of extra are applied last, so they
// replace a default such as the status or add a key such as completed_at.
Json node(const std::string& id, const std::string& plan, Json extra = Json::object()) {
  Json n{{"id", id}, {"title", "T " + id}, {"status", "ready"}, {"plan_path", plan}};
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

// The grades sit on the edges of the default bounds. Three shared files grade high although 3 of 7
// is below 0.5; 1 of 2 is exactly 0.5 and grades high. With one shared file of three, a partner of
// five files (0.2) grades low and one of four (exactly 0.25) grades medium.
TEST(FindCollisions, GradeActionAndAdvice) {
  const CollisionThresholds th;
  struct Case {
    const char* name;
    std::vector<std::string> mine, theirs;
    std::string mine_created, their_created;
    CollisionSeverity severity;
    CollisionAction action;
    // The message from its first semicolon to its end; the counts before it are checked once,
    // after the loop.
    std::string advice;
  };
  const std::string rebase = "; both plans can ship if the second one rebases on the first.";
  const std::vector<Case> cases = {
      {"three shared", {"a", "b", "c", "d", "e", "f", "g"}, {"a", "b", "c", "x", "y", "z", "w"}, "", "",
       CollisionSeverity::high, CollisionAction::coordinate, rebase},
      {"one of two", {"a", "b"}, {"a", "x", "y", "z", "w"}, "", "", CollisionSeverity::high,
       CollisionAction::coordinate, rebase},
      {"one of three and five", {"a", "b", "c"}, {"a", "x", "y", "z", "w"}, "", "", CollisionSeverity::low,
       CollisionAction::coordinate,
       "; consider splitting the overlap into a shared dependency rather than two parallel touches."},
      {"one of three and four", {"a", "b", "c"}, {"a", "x", "y", "z"}, "", "", CollisionSeverity::medium,
       CollisionAction::coordinate, rebase},
      {"absorbed into a wider plan", {"a", "b"}, {"a", "b", "c"}, "", "", CollisionSeverity::high,
       CollisionAction::absorb, "; N has wider scope, so absorbing your changes into N is the cleanest path."},
      {"supersedes a narrower plan", {"a", "b", "c", "d"}, {"a", "b"}, "", "", CollisionSeverity::high,
       CollisionAction::supersede,
       "; this plan covers everything N touches plus more, so superseding N is the cleanest path."},
      {"equal sizes, the other older", {"a", "b"}, {"a", "c"}, "2026-02", "2026-01", CollisionSeverity::high,
       CollisionAction::absorb, "; N has wider scope, so absorbing your changes into N is the cleanest path."},
      {"equal sizes, the other newer", {"a", "b"}, {"a", "c"}, "2026-01", "2026-02", CollisionSeverity::high,
       CollisionAction::coordinate, rebase},
      {"equal sizes, a time unknown", {"a", "b"}, {"a", "c"}, "", "2026-01", CollisionSeverity::high,
       CollisionAction::coordinate, rebase},
  };
  for (const auto& c : cases) {
    Plans p;
    const std::string mine = p.plan(c.mine);
    Json me = node("ME", mine);
    // An empty time in a case means the key is absent from the node. The equal-size cases depend
    // on it: the older partner absorbs, while an unknown time falls back to coordinate.
    if (!c.mine_created.empty()) me["created_at"] = c.mine_created;
    Json other = node("N", p.plan(c.theirs));
    if (!c.their_created.empty()) other["created_at"] = c.their_created;
    auto got = find_collisions(mine, {me, other}, "ME", th);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].severity, c.severity) << c.name;
    EXPECT_EQ(got[0].recommended_action, c.action) << c.name;
    // The cut at the semicolon also checks that there is one: without it find returns npos and
    // substr throws, which fails the test.
    EXPECT_EQ(got[0].message.substr(got[0].message.find(';')), c.advice) << c.name;
  }
  // The summary line, the shared list cut at three and the differences.
  Plans p;
  const std::string mine = p.plan({"a", "b", "c", "d", "e", "m"});
  // The candidate has no node of its own in this list, so the empty id is enough here.
  auto got = find_collisions(mine, {node("N", p.plan({"a", "b", "c", "d", "e", "o"}))}, "", th);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.substr(0, got[0].message.find(';')),
            "5 shared files (a, b, c, ... (5 total)) of 6 in this plan and 6 in N");
  EXPECT_EQ(got[0].only_in_candidate, std::vector<std::string>{"m"});
  EXPECT_EQ(got[0].only_in_other, std::vector<std::string>{"o"});
  EXPECT_EQ(got[0].title, "T N");
}

TEST(FindCollisions, OpenNodesLinksAndOrder) {
  const CollisionThresholds th;
  Plans p;
  // The entry "./s.rs" is there for the spelled-apart node, whose plan says "s.rs": overlaps are
  // matched on the raw text of the entries.
  const std::string mine = p.plan({"a", "b", "./s.rs"});
  const std::vector<Json> nodes = {
      node("ME", mine),
      node("roadmap", p.plan({"a"}), {{"type", "roadmap"}}),
      node("done", p.plan({"a"}), {{"status", "done"}}),
      node("Done-cap", p.plan({"a", "b", "q"}), {{"status", "Done"}}),
      node("completed", p.plan({"a"}), {{"completed_at", "2026-01-01"}}),
      node("completed-true", p.plan({"a"}), {{"completed_at", true}}),
      node("completed-0", p.plan({"a", "x1", "x2", "x3", "x4"}), {{"completed_at", 0}}),
      node("no-plan", ""),
      node("spelled-apart", p.plan({"s.rs"})),  // same file normalised, different raw entry
      node("X", p.plan({"b", "k"})),
      node("Y", p.plan({"k"})),                  // linked only through X
      Json{{"id", 7}, {"status", "ready"}, {"plan_path", p.plan({"a", "b", "z"})}},
  };
  auto got = find_collisions(mine, nodes, "ME", th);
  std::vector<std::string> ids;
  for (const auto& c : got) ids.push_back(c.node_id);
  // The first three grade high and stand in id order; completed-0 shares one file of three and
  // five, grades low and comes last. The numeric id 7 is reported as <unknown>. "Done" with a
  // capital still counts as open, and so does a completed_at of 0, while true or a date closes the
  // node.
  EXPECT_EQ(ids, (std::vector<std::string>{"<unknown>", "Done-cap", "X", "completed-0"}));
  // An empty candidate id excludes nothing, not even the candidate's own document.
  auto all = find_collisions(mine, {node("ME", mine)}, "", th);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].node_id, "ME");
  // An empty candidate plan reads nothing else.
  EXPECT_TRUE(find_collisions(p.plan({"."}), nodes, "ME", th).empty());
  EXPECT_TRUE(find_collisions(t::tree() / "missing.md", nodes, "ME", th).empty());
}

// Enough open nodes that their plans are read on several threads: each node
// keeps its own plan's entries, and the order is the ids' whatever the split.
TEST(FindCollisions, ManyOpenNodesEachWithItsOwnPlan) {
  const CollisionThresholds th;
  Plans p;
  const std::string mine = p.plan({"common", "m1", "m2"});
  std::vector<Json> nodes;
  // A multiple of three, so exactly kOpen / 3 = 500 plans lack "common" and 1000 collisions
  // remain.
  constexpr int kOpen = 1500;
  for (int i = 0; i < kOpen; ++i) {
    const std::string own = "own-" + std::to_string(i);
    // Every third plan shares nothing with the candidate, only with its neighbour.
    nodes.push_back(node("N" + std::to_string(100000 + i),
                         p.plan(i % 3 == 2 ? std::vector<std::string>{own, "own-" + std::to_string(i - 1)}
                                           : std::vector<std::string>{"common", own})));
  }
  const auto got = find_collisions(mine, nodes, "", th);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kOpen - kOpen / 3));
  for (std::size_t k = 0; k < got.size(); ++k) {
    // Maps a result back to its node by skipping each third one: k = 0, 1, 2, 3 gives i = 0, 1, 3,
    // 4.
    const int i = static_cast<int>(k / 2 * 3 + k % 2);
    EXPECT_EQ(got[k].node_id, "N" + std::to_string(100000 + i));
    EXPECT_EQ(got[k].shared_files, std::vector<std::string>{"common"});
    // The own entry is unique to its node, so a plan handed to the wrong node shows up here.
    ASSERT_EQ(got[k].only_in_other, std::vector<std::string>{"own-" + std::to_string(i)}) << got[k].node_id;
  }
}

// A relative plan path lies under the repository root, not under the working
// directory the check runs from.
TEST(FindCollisions, RelativePlanPathsUnderTheRepositoryRoot) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo / "sub");
  ASSERT_EQ(t::run({"/usr/bin/git", "init", "-q", repo.string()}).exit_code, 0);
  // Both directories hold a plans/other.md, one sharing "a" and the other "b" with the candidate,
  // so the shared file tells which of them was read.
  t::write_file(repo / "plans" / "other.md", "## Files\n" + table({"a", "z"}));
  t::write_file(repo / "sub" / "plans" / "other.md", "## Files\n" + table({"b"}));
  t::write_file(repo / "mine.md", "## Files\n" + table({"a", "b"}));
  const fs::path old = fs::current_path();
  ASSERT_EQ(::chdir((repo / "sub").c_str()), 0);
  const auto got = find_collisions(repo / "mine.md", {node("R", "plans/other.md")}, "", CollisionThresholds{});
  // The working directory belongs to the whole process. It is put back before the checks on the
  // result, because a failing ASSERT leaves the test at once.
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].shared_files, std::vector<std::string>{"a"});
  // The path is reported as the node spells it, not as resolved.
  EXPECT_EQ(got[0].plan_path, "plans/other.md");
}

// Of b's entries only p-done has landed: p-claimed is still open, and the other two name no node.
// The number 5 and the node with the numeric id 3 are passed over. The result is in id order, a
// missing title becomes empty text, and a merged merge_status is reported ahead of the in_review
// status.
TEST(FindAcknowledgedCollisions, PartnersThatLanded) {
  const std::vector<Json> nodes = {
      Json{{"id", "b"}, {"title", "B"}, {"collisions_acknowledged", {"p-done", "p-claimed", "__skipped_check__", "nope"}}},
      Json{{"id", "a"}, {"collisions_acknowledged", {"p-merged", 5}}},
      Json{{"id", "p-done"}, {"title", "PD"}, {"status", "done"}},
      Json{{"id", "p-claimed"}, {"status", "claimed"}},
      Json{{"id", "p-merged"}, {"status", "in_review"}, {"merge_status", "merged"}},
      Json{{"id", 3}, {"collisions_acknowledged", {"p-done"}}},
  };
  EXPECT_EQ(find_acknowledged_collisions(nodes),
            (std::vector<AcknowledgedReconciliation>{{"a", "", "p-merged", "", "merged"},
                                                     {"b", "B", "p-done", "PD", "done"}}));
}

}  // namespace
}  // namespace jiv::backlog::collision
