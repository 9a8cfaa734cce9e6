/*
 * Checks the daemon's getters against real files in a scratch tree, one in the project and one in
 * the test home. The cases separate a value that is passed over, so that the global file decides,
 * from one that decides and is then replaced by the default.
 */
#include "config/agents_config/agents_config_daemon.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_config {
namespace {

namespace fs = std::filesystem;

fs::path project() {
  auto p = testing::tree() / "proj";
  fs::create_directories(p);
  return p;
}
void project_config(const std::string& toml) { testing::write_file(project() / ".jiv/config.toml", toml); }
void global_config(const std::string& toml) { testing::write_file(testing::tree() / "home/.jiv/config.toml", toml); }

TEST(DaemonConfig, DefaultsWithoutAnyFile) {
  auto d = project();
  EXPECT_EQ(retire_interval_s(d, 900), 300u);
  // 30 / 3 caps the default at 10, and a grace of 0 gives a cap of 0 that is raised to 5.
  EXPECT_EQ(retire_interval_s(d, 30), 10u);
  EXPECT_EQ(retire_interval_s(d, 0), 5u);
  EXPECT_TRUE(self_heal_enabled(d));
  EXPECT_FALSE(notify_on_done_enabled(d));
  EXPECT_TRUE(notify_on_blocked_enabled(d));
  EXPECT_EQ(slot_cutover_threshold_pct(d), 90.0);
  EXPECT_FALSE(startup_destructive_recovery_enabled(d));
}

TEST(DaemonConfig, RetireIntervalFromTheEnvironmentOrTheFirstValidFile) {
  auto d = project();
  ::setenv("JIV_AGENTS_RETIRE_INTERVAL_SECS", " 60 ", 1);
  EXPECT_EQ(retire_interval_s(d, 100000), 60u);
  ::setenv("JIV_AGENTS_RETIRE_INTERVAL_SECS", "3", 1);
  // 3 is a valid number, so no file is asked, and being below 5 it becomes 300.
  EXPECT_EQ(retire_interval_s(d, 100000), 300u);
  ::setenv("JIV_AGENTS_RETIRE_INTERVAL_SECS", "-60", 1);
  // Neither "-60" nor -1 is accepted, so the search reaches the global 120.
  project_config("[agents]\nretire_interval_s = -1\n");
  global_config("[agents]\nretire_interval_s = 120\n");
  EXPECT_EQ(retire_interval_s(d, 100000), 120u);
  ::unsetenv("JIV_AGENTS_RETIRE_INTERVAL_SECS");
}

TEST(DaemonConfig, ThresholdDecidedByTheFirstFileWithANumber) {
  auto d = project();
  project_config("[slot_cutover]\nthreshold_pct = 150\n");
  global_config("[slot_cutover]\nthreshold_pct = 80\n");
  // 150 is a number and so decides, and being out of range it gives 90 instead of the global 80.
  EXPECT_EQ(slot_cutover_threshold_pct(d), 90.0);
  // Quoted digits are text, not a number, so this file is passed over.
  project_config("[slot_cutover]\nthreshold_pct = \"80\"\n");
  global_config("[slot_cutover]\nthreshold_pct = 70\n");
  EXPECT_EQ(slot_cutover_threshold_pct(d), 70.0);
  project_config("[slot_cutover]\nthreshold_pct = 75\n");
  EXPECT_EQ(slot_cutover_threshold_pct(d), 75.0);
}

TEST(DaemonConfig, WrongShapesFallThrough) {
  auto d = project();
  // Here `self_heal` is a boolean where a table is needed and "yes" is a text, so both questions
  // go on to the global file.
  project_config("[recovery]\nself_heal = false\nstartup_destructive = true\n[mux]\nnotify_on_done = \"yes\"\n");
  global_config("[recovery.self_heal]\nenabled = false\n[mux]\nnotify_on_done = true\n");
  EXPECT_FALSE(self_heal_enabled(d));
  EXPECT_TRUE(startup_destructive_recovery_enabled(d));
  EXPECT_TRUE(notify_on_done_enabled(d));
  project_config("this is = = not toml");
  EXPECT_FALSE(self_heal_enabled(d));
}

// The daemon reads these before it takes its single-instance lock; a FIFO in the
// project's place must not hold it there, and the next file decides.
TEST(DaemonConfig, AFifoInTheProjectsPlaceIsPassedOver) {
  auto d = project();
  fs::create_directories(d / ".jiv");
  ASSERT_EQ(::mkfifo((d / ".jiv/config.toml").c_str(), 0600), 0);
  // Values that differ from the defaults prove that the global file was read.
  global_config("[mux]\nnotify_on_done = true\nnotify_on_blocked = false\n[slot_cutover]\nthreshold_pct = 70\n");
  EXPECT_TRUE(notify_on_done_enabled(d));
  EXPECT_FALSE(notify_on_blocked_enabled(d));
  EXPECT_EQ(slot_cutover_threshold_pct(d), 70.0);
  EXPECT_EQ(fs::status(d / ".jiv/config.toml").type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace jiv::agents_config
