/*
 * Runs the stage check against real git checkouts and hand-written stages. The fixture starts each
 * test from a stage that checks fresh, and the tests then change the stage, the working tree or
 * the commits to see which changes count. Together they pin the four statuses, the counts and
 * sample, the exact text and JSON forms, and the separate treatment of the marketplace.
 */
#include "install/plugin_install/stage_check.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "install/plugin_install/stage.h"
#include "install/plugin_install/testing/checkout.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::git_in;
using testing::make_checkout;

// The jiv entry's source is not the staged "./", so these bytes copied unchanged into the stage
// would count as differing.
const std::string kCheckMarket = R"({"name":"jivane","plugins":[{"name":"jiv","source":"./plugin"}]})";

// A checkout and a stage holding exactly its committed files.
class StageCheckTest : public ::testing::Test {
 protected:
  fs::path src = tree() / "src";
  fs::path stage = tree() / "stage";
  void SetUp() override {
    make_checkout(src, {{"a.txt", "a"}, {"dir/b.txt", "b"}, {".claude-plugin/marketplace.json", kCheckMarket}});
    write_file(stage / "a.txt", "a");
    write_file(stage / "dir/b.txt", "b");
    // Written in its staged form, because the check compares this file byte for byte with that
    // form and not by blob id.
    write_file(stage / ".claude-plugin/marketplace.json", *staged_marketplace_bytes(kCheckMarket));
  }
  // Cuts off the line feed git prints after the id; a SHA-1 id is 40 hex digits.
  std::string head() { return git_in(src, {"rev-parse", "HEAD"}).substr(0, 40); }
};

TEST_F(StageCheckTest, FreshStaleAbsentUnknown) {
  // The source is given as a subdirectory, yet the record must name the repository's top
  // directory.
  auto fresh = check_stage_report(stage, src / "dir");
  EXPECT_EQ(fresh.status, "fresh");
  EXPECT_EQ(fresh.source, fs::canonical(src).string());
  EXPECT_EQ(fresh.source_head, head());
  EXPECT_EQ(fresh.differing_count + fresh.missing_count, 0u);
  EXPECT_TRUE(fresh.sample.empty());
  EXPECT_EQ(fresh.remedy, "cd " + fs::canonical(src).string() + " && jiv config plugin install claude");
  EXPECT_EQ(check_line(fresh), "plugin stage: fresh (source HEAD " + head().substr(0, 12) + ")");

  // Extra files in the stage and an uncommitted edit in the checkout change nothing.
  write_file(stage / "extra", "x");
  write_file(src / "a.txt", "edited, not committed");
  // Still fresh because the check walks HEAD's listing: a file only in the stage is never visited,
  // and a.txt is compared with its committed id.
  EXPECT_EQ(check_stage_report(stage, src).status, "fresh");

  auto absent = check_stage_report(tree() / "nowhere", src);
  EXPECT_EQ(absent.status, "absent");
  // The source appears as given here, since the check returns before the repository's top is
  // looked up.
  EXPECT_EQ(absent.source, src.string());
  EXPECT_EQ(absent.source_head, "");
  EXPECT_EQ(absent.remedy, "");
  EXPECT_EQ(absent.detail, std::nullopt);
  EXPECT_EQ(check_line(absent), "plugin stage: absent");

  fs::create_directories(tree() / "plain");
  auto unknown = check_stage_report(stage, tree() / "plain");
  EXPECT_EQ(unknown.status, "unknown");
  ASSERT_TRUE(unknown.detail);
  EXPECT_EQ(unknown.detail->rfind("git exited 128: fatal: not a git repository", 0), 0u) << *unknown.detail;
  EXPECT_EQ(check_line(unknown), "plugin stage: unknown (" + *unknown.detail + ")");
  // An empty message still counts as a detail; the fallback text is only for a record whose detail
  // was never set, like `bare` below.
  EXPECT_EQ(check_line(unknown_check(stage, src, "")).find("no detail"), std::string::npos);
  StageCheck bare;
  bare.status = "unknown";
  EXPECT_EQ(check_line(bare), "plugin stage: unknown (no detail)");
}

TEST_F(StageCheckTest, ProblemPathsCountedWholeAndSampledInByteOrder) {
  std::vector<std::pair<std::string, std::string>> files;
  // Even i removes the staged copy (0, 2, ... 24: 13 missing) and odd i leaves a changed one (12
  // differing). The names run down from p/24 to p/00.
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p/%02d", 24 - i);
    write_file(src / name, "committed");
    write_file(stage / name, i % 2 ? "changed" : "committed");
    if (i % 2 == 0) fs::remove(stage / name);
  }
  git_in(src, {"add", "-A"});
  git_in(src, {"commit", "-q", "-m", "more"});
  auto c = check_stage_report(stage, src);
  EXPECT_EQ(c.status, "stale");
  EXPECT_EQ(c.differing_count, 12u);
  EXPECT_EQ(c.missing_count, 13u);
  std::vector<std::string> want;
  // p/00 is missing, p/01 differs, and so on in turn, so these ten come out only if both lists are
  // merged and sorted before the cut.
  for (int i = 0; i < 10; ++i) want.push_back("p/0" + std::to_string(i));
  EXPECT_EQ(c.sample, want);
  EXPECT_EQ(check_line(c), "plugin stage: stale (12 differing, 13 missing; e.g. p/00)");
}

TEST_F(StageCheckTest, WhatIsComparedAndWhatIsNot) {
  // A tracked symbolic link is neither compared nor missing; a directory where a file is tracked is missing.
  fs::create_symlink("a.txt", src / "link");
  git_in(src, {"add", "-A"});
  git_in(src, {"commit", "-q", "-m", "link"});
  fs::remove(stage / "dir/b.txt");
  // The name exists in the stage, so a mere existence test would pass it; the check asks for a
  // regular file.
  fs::create_directories(stage / "dir/b.txt");
  auto c = check_stage_report(stage, src);
  EXPECT_EQ(c.missing_count, 1u);
  EXPECT_EQ(c.differing_count, 0u);
  EXPECT_EQ(c.sample, std::vector<std::string>{"dir/b.txt"});
  fs::remove(stage / "dir/b.txt");
  write_file(stage / "dir/b.txt", "b");

  // The marketplace is compared with the staged form of the working tree's file, not HEAD's.
  const std::string edited = R"({"plugins":[{"name":"jiv","source":"./elsewhere"},{"name":"x"}]})";
  write_file(src / ".claude-plugin/marketplace.json", edited);
  auto m = check_stage_report(stage, src);
  EXPECT_EQ(m.sample, std::vector<std::string>{".claude-plugin/marketplace.json"});
  EXPECT_EQ(m.differing_count, 1u);
  write_file(stage / ".claude-plugin/marketplace.json", *staged_marketplace_bytes(edited));
  EXPECT_EQ(check_stage_report(stage, src).status, "fresh");
  fs::remove(stage / ".claude-plugin/marketplace.json");
  EXPECT_EQ(check_stage_report(stage, src).missing_count, 1u);
  write_file(src / ".claude-plugin/marketplace.json", R"({"plugins":{}})");
  // Put back because the staged copy was removed above: a missing one is counted before the
  // source's marketplace is read, and the refusal would never be reached.
  write_file(stage / ".claude-plugin/marketplace.json", "{}");
  auto bad = check_stage_report(stage, src);
  EXPECT_EQ(bad.status, "unknown");
  EXPECT_EQ(bad.detail, ".claude-plugin/marketplace.json: no plugins array; cannot serve the jiv entry locally");

  // An untracked marketplace is never looked at.
  git_in(src, {"rm", "-q", "--cached", ".claude-plugin/marketplace.json"});
  git_in(src, {"commit", "-q", "-m", "untrack"});
  // The stage still holds "{}" and the working tree a marketplace that cannot be staged, so a
  // fresh result shows that neither was read.
  EXPECT_EQ(check_stage_report(stage, src).status, "fresh");
}

TEST_F(StageCheckTest, APathHoldingALineFeedDiffersWithoutShiftingTheOthers) {
  // Fed to hash-object, this name would be read as two paths, "odd" and "name". z.txt sorts after
  // it, so a shifted pairing would show up there. The contents match on both sides, yet the file
  // counts as differing because it is never hashed.
  write_file(src / "odd\nname", "o");
  write_file(src / "z.txt", "z");
  git_in(src, {"add", "-A"});
  git_in(src, {"commit", "-q", "-m", "odd"});
  write_file(stage / "odd\nname", "o");
  write_file(stage / "z.txt", "z");
  auto c = check_stage_report(stage, src);
  EXPECT_EQ(c.differing_count, 1u);
  EXPECT_EQ(c.sample, std::vector<std::string>{"odd\nname"});
  EXPECT_EQ(c.missing_count, 0u);
}

TEST_F(StageCheckTest, JsonKeepsItsKeyOrder) {
  auto c = unknown_check(tree() / "s", tree() / "t", "why");
  // The whole text is compared, so a change in key order or a dropped empty member fails here.
  // Neither path exists; unknown_check only records them.
  EXPECT_EQ(c.to_json().dump(),
            R"({"status":"unknown","stage":")" + (tree() / "s").string() + R"(","source":")" + (tree() / "t").string() +
                R"(","source_head":"","differing_count":0,"missing_count":0,"sample":[],"remedy":"","detail":"why"})");
  auto fresh = check_stage_report(stage, src);
  EXPECT_TRUE(fresh.to_json().dump().ends_with(R"(,"detail":null})"));
}

}  // namespace
}  // namespace jiv::plugin_install
