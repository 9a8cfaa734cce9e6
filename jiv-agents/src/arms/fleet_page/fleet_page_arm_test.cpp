/*
 * Checks the page arm against real files in a temporary tree. The first test covers how the reload
 * interval is read from the configuration. The others run emit_one with JIV_STATE_DIR pointing
 * into the tree, or with no state directory at all, and compare the returned Outcome, the file on
 * disk and the last tick row in the journal.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "arms/fleet_page/fleet_page_arm.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::fleet_page::arm {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Overwrites the result with each line that parses, so the newest tick is returned; with no such
// line the result is a default Json.
json_text::Json last_tick(const fs::path& home) {
  json_text::Json last;
  std::istringstream in(event_store::journal_text(home / "events.jsonl", {"control_plane_tick"}));
  for (std::string line; std::getline(in, line);)
    if (auto row = json_text::parse(line)) last = *row;
  return last;
}

TEST(FleetPageArm, TheReloadIntervalIsANonNegativeIntegerElseSixty) {
  struct Case {
    const char* name;
    std::string toml;
    std::int64_t want;
  } cases[] = {
      {"absent", "", 60},          {"negative", "[backlog]\npage_reload_s = -5\n", 60},
      {"zero", "[backlog]\npage_reload_s = 0\n", 0},
      {"string", "[backlog]\npage_reload_s = \"30\"\n", 60},
      {"float", "[backlog]\npage_reload_s = 30.0\n", 60},
      {"integer", "[backlog]\npage_reload_s = 45\n", 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a root of its own, so no configuration carries over to the next case.
    const fs::path root = tree() / "roots" / c.name;
    fs::create_directories(root);
    if (!c.toml.empty()) write_file(root / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(reload_secs(root), c.want);
  }
}

TEST(FleetPageArm, ThePageIsWrittenWhereTheLayoutPlacesIt) {
  const fs::path root = tree() / "repo";
  fs::create_directories(root);
  const fs::path state = tree() / "state";
  jiv::testing::EnvScope env("JIV_STATE_DIR", state.string());
  const auto home = paths::AgentsHome::at(tree() / "agents");

  const Outcome fresh = emit_one(home, root);
  EXPECT_EQ(fresh.acted, 1u);
  EXPECT_EQ(fresh.skip_reason, std::nullopt);
  EXPECT_EQ(fresh.detail, "fleet.html rendered: 0 readings, 0 transcripts read, 0 pending");
  const fs::path placed = state / "pages" / "fleet.html";
  EXPECT_NE(read_file(placed).find("data-jiv-reload=\"60\""), std::string::npos);
  const auto row = last_tick(home.path());
  EXPECT_EQ(row["data"]["arm"], "fleet_page");
  EXPECT_EQ(row["data"]["interval_s"], 1800);
  EXPECT_EQ(row["data"]["detail"], fresh.detail);

  // The page is replaced by rename: a reader holding the old file keeps it whole.
  struct stat before {};
  ASSERT_EQ(::stat(placed.c_str(), &before), 0);
  ASSERT_EQ(emit_one(home, root).acted, 1u);
  struct stat after {};
  ASSERT_EQ(::stat(placed.c_str(), &after), 0);
  // A rewrite in place would keep the inode number, so a changed one shows that a new file took
  // the name.
  EXPECT_NE(before.st_ino, after.st_ino);

  // A layout that still keeps the page at its legacy place is written there.
  fs::remove(placed);
  // With the page gone from the pages folder and a file at the state root, the second place is the
  // one that must be written.
  write_file(state / "fleet.html", "old");
  ASSERT_EQ(emit_one(home, root).acted, 1u);
  EXPECT_NE(read_file(state / "fleet.html").find("<title>Fleet load</title>"), std::string::npos);
  EXPECT_FALSE(fs::exists(placed));
}

TEST(FleetPageArm, FailuresEndAsErrorRows) {
  const fs::path root = tree() / "repo";
  fs::create_directories(root);
  const auto home = paths::AgentsHome::at(tree() / "agents");
  {
    // Both variables are unset, so no state directory can be derived from either.
    jiv::testing::EnvScope env(std::map<std::string, std::optional<std::string>>{
        {"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
    const Outcome none = emit_one(home, root);
    EXPECT_EQ(none.detail, "no state dir resolves from the daemon cwd");
    EXPECT_EQ(none.skip_reason, "error");
    EXPECT_EQ(none.acted, 0u);
  }
  const fs::path state = tree() / "state";
  jiv::testing::EnvScope env("JIV_STATE_DIR", state.string());
  // A regular file named "pages" makes creating the folder fail, which drives the error from
  // write_atomic into the Outcome.
  write_file(state / "pages", "a file where the folder goes");
  const Outcome blocked = emit_one(home, root);
  EXPECT_EQ(blocked.skip_reason, "error");
  // Searching backwards from position 0 tests for a prefix; the system's error text after it is
  // left open.
  EXPECT_EQ(blocked.detail.rfind("cannot create " + (state / "pages").string() + ": ", 0), 0u) << blocked.detail;
  EXPECT_EQ(last_tick(home.path())["data"]["skip_reason"], "error");
}

}  // namespace
}  // namespace jiv::fleet_page::arm
