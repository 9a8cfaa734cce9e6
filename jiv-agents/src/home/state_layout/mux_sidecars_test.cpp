#include "home/state_layout/mux_sidecars.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/file_lock/file_lock.h"

namespace jiv::state_layout {
namespace {

namespace fs = std::filesystem;
using testing::files_under;
using testing::read_file;
using testing::tree;
using testing::write_file;

// Sets a file's modification time to `secs` past the epoch (nanoseconds 0).
void set_mtime(const fs::path& p, long long secs) {
  // The file clock need not share the system clock's epoch, so the seconds go through from_sys
  // rather than straight into a file time.
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

// Sorting makes the list independent of the order in which the directory walk yields files, so
// tests can compare it whole and pick entries by position.
std::vector<std::string> relative_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files_under(root)) out.push_back(fs::relative(f, root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MuxSidecars, ResolvePrefersTheNewPlaceAndHonoursTheLegacySwitch) {
  struct Case {
    bool fresh, legacy, allow;
    const char* want;  // relative to the root
  };
  const Case cases[] = {
      {true, true, true, "mux/mux-view.json"},    {false, true, true, "mux-view.json"},
      {false, true, false, "mux/mux-view.json"},  {false, false, true, "mux/mux-view.json"},
      {true, false, false, "mux/mux-view.json"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own root, so a file written for one cannot satisfy the lookup of the next.
    const fs::path root = tree() / ("r" + std::to_string(n++));
    fs::create_directories(root);
    if (c.fresh) write_file(root / "mux" / "mux-view.json", "{}");
    if (c.legacy) write_file(root / "mux-view.json", "{}");
    EXPECT_EQ(resolve_sidecar(root, "mux-view.json", c.allow), root / c.want)
        << c.fresh << c.legacy << c.allow;
  }
}

TEST(MuxSidecars, LegacyOnlyFilesMoveInWithTheirLocksAndASecondRunDoesNothing) {
  const fs::path root = tree() / "state";
  write_file(root / "squads.json", "legacy");
  write_file(root / "squads.json.lock", "");
  write_file(root / "squads.json.tmp.42", "half");
  write_file(root / "session-names.json", "names");
  // Three counts the two data files and the free lock, which is deleted rather than moved. The
  // half-written squads.json.tmp.42 stays at the top level and is not counted.
  EXPECT_EQ(migrate_mux_sidecars_at(root), 3u);
  EXPECT_EQ(read_file(root / "mux" / "squads.json"), "legacy");
  EXPECT_EQ(read_file(root / "mux" / "session-names.json"), "names");
  const std::vector<std::string> want = {"mux/session-names.json", "mux/squads.json", "squads.json.tmp.42"};
  EXPECT_EQ(relative_files(root), want);
  EXPECT_EQ(migrate_mux_sidecars_at(root), 0u);
  EXPECT_EQ(relative_files(root), want);
}

TEST(MuxSidecars, BothPresentTheNewerWinsAndTheOlderLegacyIsParked) {
  struct Case {
    long long fresh, legacy;
    bool legacy_replaces;
  };
  // The middle case is the tie: with equal times the copy already in mux stays, so a legacy file
  // must be strictly newer to replace it.
  const Case cases[] = {{1000, 2000, true}, {2000, 2000, false}, {3000, 2000, false}};
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = tree() / ("both" + std::to_string(n++));
    write_file(root / "mux" / "squads.json", "fresh");
    write_file(root / "squads.json", "legacy");
    set_mtime(root / "mux" / "squads.json", c.fresh);
    set_mtime(root / "squads.json", c.legacy);
    // One file is handled in either outcome, whether the legacy copy replaces the new one or is
    // parked.
    EXPECT_EQ(migrate_mux_sidecars_at(root), 1u);
    EXPECT_FALSE(fs::exists(root / "squads.json"));
    EXPECT_EQ(read_file(root / "mux" / "squads.json"), c.legacy_replaces ? "legacy" : "fresh") << c.fresh;
    auto files = relative_files(root);
    if (c.legacy_replaces) {
      EXPECT_EQ(files, std::vector<std::string>{"mux/squads.json"});
    } else {
      // The parked copy is files[0], because the list is sorted and "backups/" comes before
      // "mux/".
      ASSERT_EQ(files.size(), 2u);
      const fs::path parked = root / files[0];
      EXPECT_EQ(parked.parent_path().parent_path(), root / "backups" / "state-root-migration");
      EXPECT_EQ(parked.parent_path().filename().string().rfind("mux-", 0), 0u);
      EXPECT_EQ(parked.filename(), "squads.json");
      EXPECT_EQ(read_file(parked), "legacy");
    }
  }
}

TEST(MuxSidecars, LocksStayWhileHeldOrWhileTheirDataFileHasNotMoved) {
  const fs::path root = tree() / "locks";
  write_file(root / "squads.json", "s");
  write_file(root / "squads.json.lock", "");
  write_file(root / "mux-view.json.lock", "");  // its data file is nowhere
  // The zero wait makes the attempt fail at once instead of blocking the test. The lock stays held
  // across the first migration and is released by hand before the second.
  auto held = file_lock::lock_exclusive(root / "squads.json.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  EXPECT_EQ(migrate_mux_sidecars_at(root), 1u);  // the data file only
  EXPECT_TRUE(fs::exists(root / "squads.json.lock"));
  EXPECT_TRUE(fs::exists(root / "mux-view.json.lock"));
  held->release();
  // The data file moved in the first run, so this count of 1 is the lock alone. The mux-view.json
  // lock still stays, because no mux-view.json has arrived in mux.
  EXPECT_EQ(migrate_mux_sidecars_at(root), 1u);  // now the free lock goes
  EXPECT_FALSE(fs::exists(root / "squads.json.lock"));
  EXPECT_TRUE(fs::exists(root / "mux-view.json.lock"));
}

}  // namespace
}  // namespace jiv::state_layout
