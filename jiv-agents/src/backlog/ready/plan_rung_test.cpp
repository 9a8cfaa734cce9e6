/*
 * Pins down how a node row leads to its plan document and what the head of that document then says
 * about the node. Most tests run a table of cases: each case writes a file under the test tree,
 * builds a row whose relative `plan_path` is joined to that tree, and prints the file's text when
 * the answer differs. Path resolution is checked on its own, with HOME set by the test and no file
 * written. The closing test compares entries gathered in one batch with entries read one at a
 * time.
 */
#include "backlog/ready/plan_rung.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog_ready {
namespace {

using json_text::Json;
using jiv::testing::tree;
using jiv::testing::write_file;

// An argument left out leaves its key out of the row, which is a different case from an empty
// string; the tests below use both.
Json row_with(std::optional<std::string> plan_path, std::optional<std::string> cwd = std::nullopt) {
  Json r = Json::object();
  r["id"] = "ab-1";
  if (plan_path) r["plan_path"] = *plan_path;
  if (cwd) r["cwd"] = *cwd;
  return r;
}

TEST(PlanProbe, ResolvesAnchorsHomeAndRelativePaths) {
  // HOME is fixed so that the expected "/h" paths do not depend on the machine running the test.
  testing::EnvScope home("HOME", "/h");
  struct Case {
    Json row;
    std::optional<std::string> path;
  };
  // With "/repo" as `cwd`, "docs/plan.md#step-2" loses its anchor and becomes
  // "/repo/docs/plan.md"; a `cwd` of "/repo/" gains no second slash. A path that is only an anchor
  // is empty once cut, so it counts as no path, as do a numeric `plan_path` and a row that is an
  // array.
  for (const Case& c : std::vector<Case>{
           {row_with("docs/plan.md#step-2", "/repo"), "/repo/docs/plan.md"},
           {row_with("docs/plan.md", "/repo/"), "/repo/docs/plan.md"},
           // Plain joining: no clean-up of "." or "..".
           {row_with("./a/../p.md", "/repo"), "/repo/./a/../p.md"},
           {row_with("/abs/p.md#x", "/repo"), "/abs/p.md"},
           {row_with("~/plans/p.md"), "/h/plans/p.md"},
           {row_with("~"), "/h"},
           // "~name" is not the home's.
           {row_with("~x/p.md", "/repo"), "/repo/~x/p.md"},
           {row_with("#only-an-anchor", "/repo"), std::nullopt},
           {row_with("p.md"), std::nullopt},
           {row_with("p.md", ""), std::nullopt},
           {row_with(""), std::nullopt},
           {row_with(std::nullopt), std::nullopt},
           {Json::parse(R"({"plan_path": 3, "cwd": "/repo"})"), std::nullopt},
           {Json::array({"p.md"}), std::nullopt},
       })
    EXPECT_EQ(resolve_plan_probe(c.row), c.path) << c.row.dump();
  // An empty HOME must count as none, or "~/p.md" would turn into "/p.md" at the root of the file
  // system.
  testing::EnvScope empty("HOME", "");
  EXPECT_EQ(resolve_plan_probe(row_with("~/p.md")), std::nullopt);
  testing::EnvScope unset("HOME", std::nullopt);
  EXPECT_EQ(resolve_plan_probe(row_with("~")), std::nullopt);
}

TEST(PlanRung, FromTheFrontMatterStatus) {
  struct Case {
    std::string text;
    std::string rung;
  };
  // The status is compared trimmed, in lower case and without quotes: the YAML text '"READY"'
  // parses to a string that still holds double quotes, yet gives "ready". Some words are synonyms,
  // such as "shipped" for "in_review" and "stub" for "idea". A missing `status` key means "ready",
  // while a key with an empty or unknown value means "unreadable".
  for (const Case& c : std::vector<Case>{
           {"# A plan with no front matter\n", "ready"},
           {"---\ntitle: t\n---\nbody\n", "ready"},
           {"---\n---\n", "ready"},
           {"---\nstatus: Design\n---\n", "design"},
           {"---\nstatus: '\"READY\"'\n---\n", "ready"},
           {"---\nstatus: \"  in_progress  \"\n---\n", "in_progress"},
           {"---\nstatus: shipped\n---\n", "in_review"},
           {"---\nstatus: archived\n---\n", "superseded"},
           {"---\nstatus: stub\n---\n", "idea"},
           {"---\nstatus: none\n---\n", "none"},
           {"---\nstatus: wip\n---\n", "unreadable"},
           {"---\nstatus:\n---\n", "unreadable"},
           {"---\nstatus: ''\n---\n", "unreadable"},
           // The fences may carry blanks and a carriage return; the closing one may end the file.
           {"  ---\r\nstatus: done\r\n---", "done"},
           {"---\nstatus: idea\n  ---  \nstatus: ready\n", "idea"},
           // A fence never closed, a lone fence, a malformed front matter, one that is a list or a scalar.
           {"---\nstatus: ready\n", "unreadable"},
           {"---", "unreadable"},
           {"---\nstatus: [ready\n---\n", "unreadable"},
           {"---\n- status\n- ready\n---\n", "unreadable"},
           {"---\njust words\n---\n", "unreadable"},
           // Empty and blank files have no front matter at all.
           {"", "unreadable"},
           {" \n\t\n", "unreadable"},
           // A first line that is not a fence is an empty front matter, even alone.
           {"title", "ready"},
           // Not UTF-8.
           {"---\nstatus: r\xe9\n---\n", "unreadable"},
       }) {
    // Each case overwrites the same path, so this also relies on `plan_rung` reading the file anew
    // when it is given no `PlanReads`.
    write_file(tree() / "plan.md", c.text);
    EXPECT_EQ(plan_rung(row_with("plan.md", tree().string())), c.rung) << c.text;
  }
  // A row that names no plan is "none"; a row that names one which cannot be located or read is
  // "unreadable".
  EXPECT_EQ(plan_rung(row_with(std::nullopt)), "none");
  EXPECT_EQ(plan_rung(row_with("")), "none");
  EXPECT_EQ(plan_rung(Json("text")), "none");
  EXPECT_EQ(plan_rung(row_with("missing.md", tree().string())), "unreadable");
  EXPECT_EQ(plan_rung(row_with("plan.md")), "unreadable");  // relative, no cwd
}

TEST(PlanFrontMatter, KeepsKeyOrderAndValues) {
  // The keys are deliberately out of alphabetical order, so an object type that sorts its keys
  // would fail the dump below. The line after the closing fence looks like a mapping entry and
  // must not be picked up.
  write_file(tree() / "p.md", "---\nzeta: 1\nstatus: ready\nlist: [1, 2]\n---\nbody: not read\n");
  auto fm = read_frontmatter((tree() / "p.md").string());
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->dump(), R"({"zeta":1,"status":"ready","list":[1,2]})");
  // "~" is YAML's null, which is taken as empty front matter and not as a malformed one.
  write_file(tree() / "empty.md", "---\n~\n---\n");
  EXPECT_EQ(read_frontmatter((tree() / "empty.md").string()), Json::object());
}

// The bounds a plan any checkout can carry is read under: its size, its
// front matter's aliases, and a path naming something other than a file.
TEST(PlanFrontMatter, ABoundPassedIsNoFrontMatter) {
  // The front matter itself is valid and comes first, so the 5 MiB length against the 4 MiB cap is
  // the one reason for refusal.
  std::string big = "---\nstatus: design\n---\n" + std::string(5 * 1024 * 1024, 'x');
  write_file(tree() / "big.md", big);
  EXPECT_EQ(plan_rung(row_with("big.md", tree().string())), "unreadable");

  // Each level lists the level below ten times: `l0` holds 10 items, `l1` stands for 100 and `l8`
  // for 1,000,000,000, from less than a kilobyte of text. Only a bound on expansion, not one on
  // size, can stop it.
  std::string bomb = "---\nstatus: design\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  write_file(tree() / "bomb.md", bomb + "---\n");
  EXPECT_EQ(plan_rung(row_with("bomb.md", tree().string())), "unreadable");

  // Front matter past 64 KiB, in a file well under the size cap.
  write_file(tree() / "long.md", "---\nstatus: design\npad: " + std::string(70 * 1024, 'x') + "\n---\n");
  EXPECT_EQ(plan_rung(row_with("long.md", tree().string())), "unreadable");
  // The pad of 60 KiB stays under the 64 KiB bound, which shows that the case above fails for its
  // length and not for its shape.
  write_file(tree() / "short.md", "---\nstatus: design\npad: " + std::string(60 * 1024, 'x') + "\n---\n");
  EXPECT_EQ(plan_rung(row_with("short.md", tree().string())), "design");

  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // insist on a regular file would hang here.
  ASSERT_EQ(::mkfifo((tree() / "fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(plan_rung(row_with("fifo.md", tree().string())), "unreadable");
  EXPECT_FALSE(is_blueprint_doc(row_with("fifo.md", tree().string())));
}

TEST(Blueprint, KindThenTypeThenTheExecutionHeading) {
  struct Case {
    std::string text;
    bool blueprint;
  };
  // A `kind` of "epic" settles nothing, so `type` decides; "think" does settle it, and the `type`
  // of "plan" is then ignored. In the same way "findings" rules out the heading that follows it.
  // The heading counts only at level two, though blanks around it are allowed.
  for (const Case& c : std::vector<Case>{
           {"---\nkind: Blueprint\ntype: research\n---\n", true},
           {"---\nkind: epic\ntype: plan\n---\n", true},
           {"---\nkind: think\ntype: plan\n---\n", false},
           {"---\ntype: ' Implementation-Plan '\n---\n", true},
           {"---\ntype: findings\n---\n## Execution Strategy\n", false},
           {"---\ntitle: t\n---\n## Execution Strategy\n", true},
           {"# no front matter\n   ## Execution Strategy  \r\n", true},
           {"---\ntitle: t\n---\n### Execution Strategy\n", false},
           {"---\nkind: [plan]\n---\n", false},
           {"---\nstatus: ready\n", false},  // no front matter
       }) {
    write_file(tree() / "b.md", c.text);
    EXPECT_EQ(is_blueprint_doc(row_with("b.md", tree().string())), c.blueprint) << c.text;
  }
  EXPECT_FALSE(is_blueprint_doc(row_with("missing.md", tree().string())));
  EXPECT_FALSE(is_blueprint_doc(row_with(std::nullopt)));
}

TEST(YamlScalarString, EachKind) {
  EXPECT_EQ(yaml_scalar_string(Json(nullptr)), "");
  EXPECT_EQ(yaml_scalar_string(Json(true)), "true");
  EXPECT_EQ(yaml_scalar_string(Json(false)), "false");
  EXPECT_EQ(yaml_scalar_string(Json(3)), "3");
  EXPECT_EQ(yaml_scalar_string(Json(2.5)), "2.5");
  EXPECT_EQ(yaml_scalar_string(Json("é x")), "é x");
  EXPECT_EQ(yaml_scalar_string(Json::array({1, 2})), "[1,2]");
  EXPECT_EQ(yaml_scalar_string(Json::parse(R"({"a":"é"})")), R"({"a":"é"})");
}

TEST(PlanReads, ReadAheadAnswersAsAReadOnFirstUse) {
  // Enough plans that they are read side by side, some repeated, one missing,
  // one unreadable, one read before: each entry is what a read on first use gives.
  const auto dir = tree() / "ahead";
  std::vector<std::string> paths;
  for (int i = 0; i < 80; ++i) {
    const auto p = dir / ("p" + std::to_string(i) + ".md");
    // `n` carries the plan's number, so an entry stored under the wrong path would show up in the
    // comparison.
    write_file(p, "---\nstatus: " + std::string(i % 3 ? "ready" : "design") + "\nn: " + std::to_string(i) + "\n---\n");
    paths.push_back(p.string());
  }
  write_file(dir / "broken.md", "---\nstatus: [\n");
  paths.push_back((dir / "broken.md").string());
  paths.push_back((dir / "absent.md").string());
  paths.push_back(paths[5]);
  PlanReads ahead;
  // This is a copy taken while the file still says "ready"; the file is then rewritten, so a
  // second read by `read_ahead` would be noticed.
  const auto first = ahead.at(paths[7]).frontmatter;
  write_file(paths[7], "---\nstatus: done\n---\n");
  ahead.read_ahead(paths);
  EXPECT_EQ(ahead.at(paths[7]).frontmatter, first) << "a plan read before is not read again";
  PlanReads lazy;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Plan 7 now says "done" on disk, so a fresh read would rightly differ from the entry kept in
    // `ahead`.
    if (i == 7) continue;
    const auto& a = ahead.at(paths[i]);
    const auto& b = lazy.at(paths[i]);
    EXPECT_EQ(a.stat_ok, b.stat_ok) << paths[i];
    EXPECT_EQ(a.mtime_ms, b.mtime_ms) << paths[i];
    EXPECT_EQ(a.frontmatter, b.frontmatter) << paths[i];
  }
  EXPECT_EQ((*ahead.at(paths[3]).frontmatter)["n"], 3);
  EXPECT_FALSE(ahead.at((dir / "broken.md").string()).frontmatter);
  EXPECT_FALSE(ahead.at((dir / "absent.md").string()).stat_ok);
}

}  // namespace
}  // namespace jiv::backlog_ready
