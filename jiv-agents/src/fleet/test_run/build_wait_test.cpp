/*
 * Checks the waiter lookup and the notice files against real processes and real files in a test
 * tree. The test process itself serves as the live pid, with its probed start time as the
 * reference for since_ms, and a forked, reaped child serves as the dead one. The tests place
 * marker files by hand, then check both the answer and which files remain.
 */
#include "fleet/test_run/build_wait.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/probes.h"

namespace jiv::test_run {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Builds the same path as live_waiter. The checkout must be spelled canonically, because
// build_wait_in resolves its path before it forms the key.
fs::path marker_of(const fs::path& dir, const fs::path& checkout) {
  return dir / (claims::encode_key(checkout.string()) + ".json");
}

// The child must be reaped before its pid is returned: an unreaped child still answers signal 0
// and would look alive. _exit keeps the child from running the parent's exit handlers.
std::int32_t gone_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(BuildWait, OnlyTheProcessThatWroteTheMarkerKeepsItLive) {
  const fs::path dir = tree() / "waiters";
  const fs::path checkout = fs::canonical(tree()) ;
  const std::int64_t started = claims::probe_pid(getpid()).start_ms;
  struct Case {
    const char* name;
    nlohmann::json marker;
    bool live;
    std::string holder;
  };
  // The process start is the boundary. started + 5000 puts the wait after it, so this process can
  // be the writer; started - 60'000 puts the wait a minute before it, so the pid must have been
  // reused. Without since_ms the lookup takes the largest int64, and the live process passes.
  const Case cases[] = {
      {"live", {{"pid", getpid()}, {"cargo_pid", 77}, {"holder", "wt-a"}, {"since_ms", started + 5000}}, true, "wt-a"},
      {"no-holder", {{"pid", getpid()}, {"since_ms", started + 5000}}, true, "another cargo"},
      // A pid reused by a process that started after the wait began.
      {"reused", {{"pid", getpid()}, {"holder", "wt-a"}, {"since_ms", started - 60'000}}, false, ""},
      {"no-since", {{"pid", getpid()}, {"holder", "wt-a"}}, true, "wt-a"},
      {"gone", {{"pid", gone_pid()}, {"holder", "wt-a"}, {"since_ms", started + 5000}}, false, ""},
      {"no-pid", {{"holder", "wt-a"}, {"since_ms", started + 5000}}, false, ""},
  };
  for (const auto& c : cases) {
    write_file(marker_of(dir, checkout), c.marker.dump());
    auto w = build_wait_in(dir, checkout);
    ASSERT_EQ(w.has_value(), c.live) << c.name;
    if (c.live) {
      EXPECT_EQ(w->holder, c.holder) << c.name;
      EXPECT_EQ(w->cargo_pid, c.marker.value("cargo_pid", 0)) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(marker_of(dir, checkout))) << c.name << ": a dead marker is swept";
    }
  }
  // Parsing fails before any pid is read, so the lookup returns without reaching the removal.
  write_file(marker_of(dir, checkout), "{not json");
  EXPECT_FALSE(build_wait_in(dir, checkout));
  EXPECT_TRUE(fs::exists(marker_of(dir, checkout))) << "an unparsable marker is left alone";
}

TEST(BuildWait, AParentCoversItsRepositoryButNotBeyond) {
  const fs::path dir = tree() / "waiters";
  const fs::path outer = fs::canonical(tree());
  const fs::path repo = outer / "repo", sub = repo / "crates" / "a";
  fs::create_directories(sub);
  fs::create_directories(repo / ".git");
  const std::int64_t started = claims::probe_pid(getpid()).start_ms;
  const nlohmann::json marker = {{"pid", getpid()}, {"holder", "h"}, {"since_ms", started + 5000}};
  write_file(marker_of(dir, outer), marker.dump());
  // The outer marker is live, so the empty answer comes from the walk itself: it tries a, crates
  // and repo, then stops at repo because .git exists there.
  EXPECT_FALSE(build_wait_in(dir, sub)) << "the waiter above the repository does not cover it";
  write_file(marker_of(dir, repo), marker.dump());
  auto w = build_wait_in(dir, sub);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->holder, "h");
}

TEST(BuildWait, TheHoldSentenceNamesWhatTheCheckoutWaitsBehind) {
  const fs::path checkout = fs::canonical(tree());
  const fs::path dir = *claims::build_waiters_dir();
  EXPECT_FALSE(build_hold_message(checkout)) << "no waiter, no sentence";
  const std::int64_t started = claims::probe_pid(getpid()).start_ms;
  const std::pair<const char*, const char*> cases[] = {
      {"worktree:/src/a", "held for cargo build admission: worktree:/src/a is building"},
      {"no holder; the load caps the compile slots",
       "held for cargo build admission: no holder; the load caps the compile slots"},
  };
  for (const auto& [holder, sentence] : cases) {
    write_file(marker_of(dir, checkout), nlohmann::json{{"pid", getpid()}, {"holder", holder}, {"since_ms", started + 5000}}.dump());
    EXPECT_EQ(build_hold_message(checkout).value_or("<none>"), sentence) << holder;
  }
}

TEST(BuildWait, ABadPidReadsAsNoWaiterAndIsRemoved) {
  const fs::path dir = tree() / "waiters";
  const fs::path checkout = fs::canonical(tree());
  // Zero, a negative number and a string all read as pid 0, which is never probed, so since_ms
  // plays no part and the marker is removed.
  const nlohmann::json markers[] = {
      {{"pid", 0}, {"holder", "h"}, {"since_ms", 1}},
      {{"pid", -4}, {"holder", "h"}, {"since_ms", 1}},
      {{"pid", "1"}, {"holder", "h"}, {"since_ms", 1}},
  };
  for (const auto& m : markers) {
    write_file(marker_of(dir, checkout), m.dump());
    EXPECT_FALSE(live_waiter(dir, checkout.string())) << m.dump();
    EXPECT_FALSE(fs::exists(marker_of(dir, checkout))) << m.dump();
  }
}

TEST(BesideMarkers, TheNoticeComesOnceUntilItsPidIsSwept) {
  // The temporary directory is taken from TMPDIR, so this scope moves the beside directory into
  // the test tree and keeps the sweep off the markers of real builds.
  jiv::testing::EnvScope tmp("TMPDIR", tree().string());
  const fs::path dir = tree() / "jiv-cargo-beside";
  const std::uint32_t gone = static_cast<std::uint32_t>(gone_pid());
  fs::create_directories(dir);
  write_file(dir / std::to_string(gone), "");
  write_file(dir / "notes", "keep");
  write_file(dir / "+0", "");

  const auto me = static_cast<std::uint32_t>(getpid());
  EXPECT_TRUE(first_beside_notice(me));
  EXPECT_FALSE(first_beside_notice(me)) << "a live pid is told once";
  EXPECT_TRUE(fs::exists(dir / std::to_string(me)));
  EXPECT_FALSE(fs::exists(dir / std::to_string(gone))) << "the first notice sweeps a dead pid's marker";
  EXPECT_FALSE(fs::exists(dir / "+0")) << "pid 0 names no cargo";
  EXPECT_TRUE(fs::exists(dir / "notes")) << "a name that is no pid is never touched";

  // A dead pid swept away is told again: the notice repeats only after the pid is gone.
  EXPECT_TRUE(first_beside_notice(gone));
  // The notice just given for the dead pid created its marker and swept it again in the same call,
  // so the + spelling is the only one left for the explicit sweep.
  write_file(dir / ("+" + std::to_string(gone)), "");
  sweep_dead_cargo_markers(dir);
  EXPECT_FALSE(fs::exists(dir / std::to_string(gone)));
  EXPECT_FALSE(fs::exists(dir / ("+" + std::to_string(gone)))) << "a leading + is read as the pid";
  EXPECT_TRUE(fs::exists(dir / std::to_string(me)));
  EXPECT_TRUE(fs::exists(dir / "notes"));
}

TEST(BesideMarkers, ALinkInPlaceOfTheDirectoryIsNeverFollowed) {
  jiv::testing::EnvScope tmp("TMPDIR", tree().string());
  const fs::path elsewhere = tree() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string gone = std::to_string(gone_pid());
  write_file(elsewhere / gone, "");
  // The target holds a dead pid's file, which a sweep going through the link would delete, so its
  // survival shows that the directory check stopped the sweep.
  fs::create_directory_symlink(elsewhere, tree() / "jiv-cargo-beside");

  EXPECT_FALSE(first_beside_notice(static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(fs::exists(elsewhere / std::to_string(getpid()))) << "no marker is made through the link";
  sweep_dead_cargo_markers(tree() / "jiv-cargo-beside");
  EXPECT_TRUE(fs::exists(elsewhere / gone)) << "the sweep does not turn on the link's target";
}

TEST(BuildWait, TheWaitStartOfADirectoryIsItsLiveWaitersStart) {
  const fs::path checkout = fs::canonical(tree());
  const fs::path dir = *claims::build_waiters_dir();
  EXPECT_FALSE(build_wait_since_ms(checkout)) << "no waiter, no start";
  const std::int64_t started = claims::probe_pid(getpid()).start_ms;
  // The start comes back unchanged from the marker; 5000 ms after the process start, it also
  // satisfies the liveness rule.
  write_file(marker_of(dir, checkout), nlohmann::json{{"pid", getpid()}, {"holder", "h"}, {"since_ms", started + 5000}}.dump());
  EXPECT_EQ(build_wait_since_ms(checkout), started + 5000);
  write_file(marker_of(dir, checkout), nlohmann::json{{"pid", gone_pid()}, {"holder", "h"}, {"since_ms", 1}}.dump());
  EXPECT_FALSE(build_wait_since_ms(checkout)) << "a waiter whose process is gone is no wait";
}

}  // namespace
}  // namespace jiv::test_run
