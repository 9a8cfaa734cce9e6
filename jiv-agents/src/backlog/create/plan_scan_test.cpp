/*
 * Tests the plan scan on small in-memory documents, the file reader on a temporary tree, and the
 * project lookup against a configuration written for the test. The cell cases all go through one
 * helper document, so they cover the whole path from heading to cleaned cell. The lookup test
 * changes the environment and the working directory, and puts the directory back at its end.
 */
#include "backlog/create/plan_scan.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::create_cli {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// One section, one table and one data row, so the result holds at most the path of `cell`.
std::string section_with(const std::string& cell) {
  return "## Files to modify\n| File | Why |\n|---|---|\n| " + cell + " | x |\n";
}

TEST(PlanScan, FirstCells) {
  struct Case {
    std::string cell;
    Paths paths;
  };
  // Among the cells kept whole, "name-12" has no digits before its hyphen and "x:1-" does not end
  // in a digit, so neither reads as a line reference.
  for (const Case& c : std::vector<Case>{
           {"`src/alpha.txt`", {"src/alpha.txt"}},
           {"src/alpha.txt (edit)", {"src/alpha.txt"}},
           {"src/beta.txt:10", {"src/beta.txt"}},
           {"src/beta.txt:10-20", {"src/beta.txt"}},
           {"step1-2", {"step1-2"}},
           {"name-12", {"name-12"}},
           {":12", {}},
           {"", {}},
           {"`a (b)` (new)", {"a (b)"}},  // cut at the last "(" only
           {"v2", {"v2"}},
           {"x:1-", {"x:1-"}},
       })
    EXPECT_EQ(scan_plan_text(section_with(c.cell)), c.paths) << c.cell;
}

TEST(PlanScan, SectionsAndTables) {
  const std::string doc =
      "# Plan\n"
      "| top | x |\n|---|---|\n| outside.txt | x |\n"  // not under a files heading
      "## Files touched\n"
      "| path |\n"
      "| :--- |\n"
      "| a.txt |\n"
      "some prose between rows\n"
      "| b.txt |\n"
      "| a.txt |\n"
      "\n"
      "| header.txt |\n"  // a new table: this row is its header
      "| c.txt |\n"
      "### Files nested deeper\n"  // a heading ends the section and opens the next
      "| h |\n| -- | -- |\n| d.txt (new) |\n"
      "## Notes\n"
      "| h |\n| e.txt |\n"
      "#### FILE OWNERSHIP MAP\n"
      "| h |\n| --- | not a separator |\n| b.txt |\n| f.txt |\n";
  // The order is that of first appearance. b.txt comes up again under the ownership map and is not
  // repeated, header.txt is taken as a table header, and e.txt stands under a heading that opens
  // no section.
  EXPECT_EQ(scan_plan_text(doc), (Paths{"a.txt", "b.txt", "c.txt", "d.txt", "f.txt"}));
  // A separator-like first cell is skipped only before the first data row.
  EXPECT_EQ(scan_plan_text("## Files\n| h |\n| g.txt |\n| --- | x |\n"), (Paths{"g.txt", "---"}));
  EXPECT_TRUE(scan_plan_text("# Files\n| h |\n| g.txt |\n").empty());  // level one is not a section
}

TEST(PlanScan, AnUnreadablePlanWarnsAndGivesNothing) {
  const fs::path plan = testing::tree() / "p\"lan.md";
  testing::write_file(plan, section_with("z.txt"));
  // The same file name with a quote in it reads normally; the quote matters only in the warnings
  // below.
  EXPECT_EQ(scan_one_plan(plan), Paths{"z.txt"});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(scan_one_plan(testing::tree()).empty());  // a directory
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: collision parser cannot read \"" + testing::tree().string() + "\"\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(scan_one_plan(testing::tree() / "mis\"sing.md").empty());
  // The raw quote in the file name must appear as \" inside the quoted path.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: collision parser cannot read \"" + testing::tree().string() + "/mis\\\"sing.md\"\n");
}

TEST(PlanScan, DetectProject) {
  const fs::path home = testing::tree() / "home";
  const fs::path repo = testing::tree() / "repo";
  fs::create_directories(repo);
  // HOME points into the test tree and the other variables are unset, so the machine's own
  // settings do not decide the result.
  testing::EnvScope env({{"HOME", home.string()},
                         {"JIV_CONFIG", std::nullopt},
                         {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt},
                         {"JIV_CONFIG_SEARCH_ROOT", std::nullopt}});
  const fs::path old = fs::current_path();
  // An empty directory, so that no project configuration is found from the working directory.
  fs::current_path(repo);
  // alpha and first share one path to show which source wins, and nopath has no `path` and must be
  // passed over.
  testing::write_file(home / ".jiv" / "config.toml",
                      "[work.projects.alpha]\npath = \"~/src/alpha\"\n"
                      "[work.projects.beta]\npath = \"" +
                          (testing::tree() / "b").string() +
                          "\"\n"
                          "[work.projects.nopath]\nroot = \"x\"\n"
                          "[[work.workspaces.main.projects]]\nname = \"first\"\npath = \"~/src/alpha\"\n");
  EXPECT_EQ(detect_project(home / "src" / "alpha"), "first");  // workspaces before projects
  // Doubled and trailing slashes leave the components unchanged.
  EXPECT_EQ(detect_project(testing::tree().string() + "//b/"), "beta");
  EXPECT_EQ(detect_project(testing::tree() / "b" / "sub"), std::nullopt);  // no prefix matching
  EXPECT_EQ(detect_project(testing::tree() / "c"), std::nullopt);
  // The working directory belongs to the whole process, so later tests would otherwise start in
  // `repo`.
  fs::current_path(old);
}

}  // namespace
}  // namespace jiv::backlog::create_cli
