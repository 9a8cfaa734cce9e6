/*
 * Drives the capacity feed with hand-made machine samples and explicit times, so holds of many
 * minutes pass without waiting. A fixture gives a test its own home and configuration; a state can
 * be planted in the file first, and each feed then starts from what the previous one wrote. The
 * tests compare the returned state with the file read back, and cover the cap's steps and bounds,
 * threshold parsing, memory figures, refused files, failed writes and a concurrent reader in a
 * second process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "daemon/machine_watch/learned.h"
#include "fleet/capacity/machine_sample.h"

namespace jiv::capacity::learned {
namespace learned_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using machine_sample::probe::MachineSample;

// Leaves the memory, session and live row readings unset, so only the load part of the feed has
// input.
MachineSample load_sample(double cores, std::uint64_t runnable) {
  MachineSample s;
  s.cores = cores;
  s.runnable = runnable;
  return s;
}

// A home with its own configuration holding `config` and, when given, a state file.
struct FeedFixture {
  // Declared before home and env because both are built from it, and members are initialised in
  // declaration order.
  fs::path root;
  paths::AgentsHome home;
  t::EnvScope env;
  FeedFixture(const std::string& name, const std::string& config)
      : root(t::tree() / name),
        home(paths::AgentsHome::at(root / "agents")),
        env({{"JIV_CONFIG", (root / "config.toml").string()}}) {
    t::write_file(root / "config.toml", config);
  }
  // Plants a previous state through the real encoder, so the next feed continues from it instead
  // of seeding from the budget.
  void seed(const CapacityState& s) const { t::write_file(state_path(home.path()), encode_state(s)); }
  // A failed feed is recorded as a test failure and yields a default state, so the caller's
  // remaining checks still run.
  CapacityState fed(const MachineSample& s, std::int64_t now) const {
    auto r = feed(s, root, home, now);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : CapacityState{};
  }
};

TEST(CapacityFeed, TheFirstFeedSeedsFromTheMachineBudget) {
  FeedFixture f("feed-seed", "[agents]\nmax_live = 3\n");
  const MachineSample s = load_sample(8, 10);
  // The budget depends on the machine figures, so the expected cap is computed with the same call
  // the feed makes; a null sessions pointer matches a sample that has none.
  const auto guess = machine_load::budget(s.cores, s.total_mem_gb, nullptr);
  const CapacityState got = f.fed(s, 5000);
  EXPECT_EQ(got.ceiling, 3u);
  EXPECT_EQ(got.effective, std::max<std::uint32_t>(1, std::min<std::uint32_t>(3, guess.max_live)));
  EXPECT_EQ(got.reason, "seeded from machine budget");
  EXPECT_EQ(got.since, 5000);
  EXPECT_EQ(got.calm_since, 5000);  // 1.25 per core is calm
  EXPECT_FALSE(got.over_since);
  EXPECT_FALSE(got.slots_learned);
  // The state read back must equal the returned one, so no field may be lost in encoding.
  EXPECT_EQ(read_state(f.home.path()), got);
}

TEST(CapacityFeed, HoldsCountFromTheFirstFeedAndOneStepNeedsAWholeHold) {
  FeedFixture f("feed-steps", "[agents]\nmax_live = 8\n");
  CapacityState start;
  start.ceiling = 8;
  start.effective = 4;
  // The feed does not compute this field, so finding 5 after each step shows that it is carried
  // over.
  start.slots_learned = 5;
  start.updated_epoch = 1;
  f.seed(start);
  struct Step {
    std::int64_t now;
    std::uint64_t runnable;  // over 8 cores
    std::uint32_t effective;
    std::optional<std::string> reason;
    std::optional<std::int64_t> since, over, calm;
  };
  // The rows share one state file and run in order. 40 runnable over 8 cores is 5.0 per core: at
  // 1599 the run is 599 seconds old and nothing happens, at 1600 it reaches 600 and 4 becomes
  // floor(3.0) = 3. The calm run from 1900 likewise waits at 899 seconds and raises the cap at
  // 900, which also clears the reason.
  const std::vector<Step> steps = {
      {1000, 40, 4, std::nullopt, std::nullopt, 1000, std::nullopt},
      {1599, 40, 4, std::nullopt, std::nullopt, 1000, std::nullopt},
      {1600, 40, 3, "CPU-bound", 1600, std::nullopt, std::nullopt},
      {1700, 40, 3, "CPU-bound", 1600, 1700, std::nullopt},
      {1750, 32, 3, "CPU-bound", 1600, std::nullopt, std::nullopt},  // exactly 4.0
      {1800, 16, 3, "CPU-bound", 1600, std::nullopt, std::nullopt},  // exactly 2.0
      {1900, 8, 3, "CPU-bound", 1600, std::nullopt, 1900},
      {2799, 8, 3, "CPU-bound", 1600, std::nullopt, 1900},
      {2800, 8, 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {2900, 8, 4, std::nullopt, std::nullopt, std::nullopt, 2900},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    const CapacityState got = f.fed(load_sample(8, s.runnable), s.now);
    EXPECT_EQ(got.effective, s.effective);
    EXPECT_EQ(got.reason, s.reason);
    EXPECT_EQ(got.since, s.since);
    EXPECT_EQ(got.over_since, s.over);
    EXPECT_EQ(got.calm_since, s.calm);
    EXPECT_EQ(got.slots_learned, 5u);
    EXPECT_EQ(got.updated_epoch, s.now);
    EXPECT_EQ(read_state(f.home.path()), got);
  }
  // Pins the exact text of the file: key order, no spaces, and unset optional fields left out,
  // while an empty account list is still written.
  EXPECT_EQ(t::read_file(state_path(f.home.path())), R"({"ceiling":8,"effective":4,"slots_learned":5,"calm_since":2900,"accounts":[],"updated_epoch":2900})");
}

TEST(CapacityFeed, TheCapNeverFallsBelowOneAndNeverRisesPastTheCeiling) {
  struct Case {
    const char* name;
    std::uint32_t max_live, effective;
    std::uint64_t runnable;  // over 8 cores
    std::uint32_t ceiling_after, effective_after;
    bool run_kept;  ///< the run's start stays at 0
  };
  // 80 runnable over 8 cores is 10.0 per core and 1 is 0.125, so each case is clearly overloaded
  // or calm. The last case cuts 6 to floor(4.5) = 4, which is still above its ceiling of 3.
  const std::vector<Case> cases = {
      {"effective 1 is never cut", 8, 1, 80, 8, 1, true},
      {"2 is cut to 1", 8, 2, 80, 8, 1, false},
      {"8 is cut to 6", 8, 8, 80, 8, 6, false},
      {"calm at the ceiling raises nothing", 4, 4, 1, 4, 4, true},
      {"a lowered ceiling keeps effective", 3, 6, 1, 3, 6, true},
      {"a lowered ceiling still lets cuts through", 3, 6, 80, 3, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the directory name gives each one its own home, so no state leaks from
    // one case to the next.
    FeedFixture f(std::string("feed-bounds-") + std::to_string(&c - cases.data()),
                  "[agents]\nmax_live = " + std::to_string(c.max_live) + "\n");
    CapacityState start;
    start.ceiling = 8;
    start.effective = c.effective;
    // Both runs start at 0 and the feed comes at 100000, so whichever band the load falls in finds
    // its hold long complete. Only the bounds on the cap can then prevent a step.
    start.over_since = 0;
    start.calm_since = 0;
    start.updated_epoch = 1;
    f.seed(start);
    const CapacityState got = f.fed(load_sample(8, c.runnable), 100000);
    EXPECT_EQ(got.ceiling, c.ceiling_after);
    EXPECT_EQ(got.effective, c.effective_after);
    // More than 32 runnable over 8 cores is above the cut load of 4.0, so this picks the run that
    // the load continued. It keeps its start of 0 when no step was taken and is cleared by a step.
    const auto run = c.runnable > 32 ? got.over_since : got.calm_since;
    EXPECT_EQ(run, c.run_kept ? std::optional<std::int64_t>(0) : std::nullopt);
  }
}

TEST(CapacityFeed, ThresholdsFallBackToTheirDefaults) {
  struct Case {
    const char* name;
    std::string table;
    Thresholds want;
  };
  // An empty want means all defaults. Values of the wrong type or out of range are dropped key by
  // key, and a hold of -1 is kept as given because only zero is refused.
  const std::vector<Case> cases = {
      {"none", "", {}},
      {"floats taken", "cut_load_per_core = 5.0\nraise_load_per_core = 1.5\ncut_fraction = 0.5\n",
       {5.0, 600, 0.5, 1.5, 900}},
      {"integers for floats", "cut_load_per_core = 5\nraise_load_per_core = 1\n", {}},
      {"fraction 1.0", "cut_fraction = 1.0\n", {}},
      {"fraction 0", "cut_fraction = 0.0\n", {}},
      {"zero holds", "cut_hold_seconds = 0\nraise_hold_seconds = 0\n", {}},
      {"float holds", "cut_hold_seconds = 60.0\n", {}},
      {"holds taken", "cut_hold_seconds = 60\nraise_hold_seconds = -1\n", {4.0, 60, 0.25, 2.0, -1}},
      {"non-positive loads", "cut_load_per_core = 0.0\nraise_load_per_core = -1.0\n", {}},
      {"a text", "cut_load_per_core = \"5.0\"\n", {}},
  };
  const fs::path config = t::tree() / "thresholds.toml";
  t::EnvScope env({{"JIV_CONFIG", config.string()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One file is rewritten for each case, so the lookup has to see the new content each time.
    t::write_file(config, "[agents.capacity]\n" + c.table);
    const Thresholds got = thresholds(t::tree());
    EXPECT_EQ(got.cut_load_per_core, c.want.cut_load_per_core);
    EXPECT_EQ(got.cut_hold_seconds, c.want.cut_hold_seconds);
    EXPECT_EQ(got.cut_fraction, c.want.cut_fraction);
    EXPECT_EQ(got.raise_load_per_core, c.want.raise_load_per_core);
    EXPECT_EQ(got.raise_hold_seconds, c.want.raise_hold_seconds);
  }
}

TEST(CapacityFeed, MemoryAndLiveRowsAreTakenFromEachSample) {
  struct Case {
    const char* name;
    std::optional<double> total, compressor, compressed;
    std::optional<MemoryFigure> memory;
  };
  // 20 of 16 GB would be a share of 1.25 and is clamped to 1.0, while the raw figures stay as
  // sampled. A missing compressed size becomes 0, but a missing total or compressor size leaves no
  // figure at all.
  const std::vector<Case> cases = {
      {"clamped to one", 16, 20, 30, MemoryFigure{1.0, 16, 20, 30}},
      {"a share", 16, 4, std::nullopt, MemoryFigure{0.25, 16, 4, 0}},
      {"no total", std::nullopt, 4, 1, std::nullopt},
      {"total 0", 0, 4, 1, std::nullopt},
      {"no compressor", 16, std::nullopt, 1, std::nullopt},
  };
  // Shared by all cases on purpose: the ones without a figure follow ones that stored it, so they
  // also show that old memory and live row values are not carried over.
  FeedFixture f("feed-memory", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineSample s;
    s.total_mem_gb = c.total;
    s.compressor_gb = c.compressor;
    s.compressed_gb = c.compressed;
    s.live_rows = c.memory ? std::optional<std::uint64_t>(7) : std::nullopt;
    const CapacityState got = f.fed(s, 100);
    EXPECT_EQ(got.memory, c.memory);
    EXPECT_EQ(got.workers_live, s.live_rows);
    EXPECT_EQ(read_state(f.home.path()), got);
  }
}

TEST(CapacityFeed, AStateTheReaderRefusesIsSeededAgain) {
  FeedFixture f("feed-refused", "[agents]\nmax_live = 8\n");
  // The texts lack updated_epoch, repeat a key, and break off in the middle. From the second round
  // on, each one replaces the valid state that the previous feed wrote.
  for (const char* text : {R"({"ceiling":8,"effective":2,"reason":"CPU-bound","since":5})",
                           R"({"ceiling":8,"effective":2,"effective":2,"updated_epoch":5})", "{\"ceiling\":8,"}) {
    SCOPED_TRACE(text);
    t::write_file(state_path(f.home.path()), text);
    // The empty sample has no load reading, so the load step is skipped and the seeded reason and
    // time remain as set.
    const CapacityState got = f.fed(MachineSample{}, 900);
    EXPECT_EQ(got.reason, "seeded from machine budget");
    EXPECT_EQ(got.since, 900);
  }
}

TEST(CapacityFeed, AFailedWriteReturnsTheErrorAndLeavesTheOldFile) {
  FeedFixture f("feed-unwritable", "[agents]\nmax_live = 8\n");
  const CapacityState first = f.fed(load_sample(8, 1), 100);
  const fs::path file = state_path(f.home.path());
  const std::string before = t::read_file(file);
  // The temporary's fixed name taken by a directory: nothing can be written there.
  fs::create_directories(file.parent_path() / (file.stem().string() + ".json.tmp"));
  // A load of 10.0 per core would start an overload run at 200, so the new state differs from the
  // first and an unwanted write would show in the file.
  auto r = feed(load_sample(8, 80), f.root, f.home, 200);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_EQ(t::read_file(file), before);
  EXPECT_EQ(read_state(f.home.path()), first);
  // A home whose directory cannot be made fails the same way.
  t::write_file(f.root / "blocked", "");
  // A regular file stands where a parent directory is needed, so creating the state directory
  // fails before any write is tried.
  auto blocked = feed(load_sample(8, 1), f.root, paths::AgentsHome::at(f.root / "blocked" / "agents"), 300);
  EXPECT_FALSE(blocked);
}

TEST(CapacityFeed, TheDirectoryIsOwnerOnlyAndTheGateReadsTheState) {
  FeedFixture f("feed-read", "[agents]\nmax_live = 8\n");
  CapacityState start;
  start.ceiling = 8;
  start.effective = 2;
  start.over_since = 0;
  start.updated_epoch = 1;
  f.seed(start);
  (void)f.fed(load_sample(8, 80), 100000);
  // The gate gets the configured limit of 8 but reports the learned cap: the overload run from 0
  // has cut 2 to floor(1.5) = 1.
  const auto gate = capacity::effective(f.home.path(), 8);
  EXPECT_EQ(gate.max_live, 1u);
  EXPECT_TRUE(gate.binding);
  EXPECT_EQ(gate.reason, "CPU-bound");
  EXPECT_EQ(gate.since, 100000);

  // This home was never seeded, so the feed itself makes the directory whose mode is checked.
  FeedFixture fresh("feed-mode", "");
  (void)fresh.fed(MachineSample{}, 1);
  EXPECT_EQ(t::mode_of(state_path(fresh.home.path()).parent_path()) & 0777, 0700u);
}

TEST(CapacityFeed, AnotherProcessReadsTheOldOrTheNewStateNeverATornOne) {
  // Every calm feed raises the cap by one at once, so each read must see a cap
  // no lower than the one before.
  FeedFixture f("feed-race", "[agents]\nmax_live = 100000\n[agents.capacity]\nraise_hold_seconds = -1\n");
  (void)f.fed(load_sample(8, 1), 1);
  const fs::path stop = f.root / "stop";
  // The first feed comes before the fork, so the reader has a state file from its first read on.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int bad = 0;
    long reads = 0;
    std::uint32_t last = 0;
    // Goes on after the stop file appears until 100 reads are done, so a reader that was scheduled
    // late still tests something.
    while (!fs::exists(stop) || reads < 100) {
      const auto s = read_state(f.home.path());
      const auto gate = capacity::effective(f.home.path(), 100000);
      // The gate is read after the state and the cap only rises, so the gate may be ahead of the
      // state but not behind it.
      if (!s || s->effective < last || gate.max_live < s->effective) ++bad;
      if (s) last = s->effective;
      ++reads;
    }
    ::_exit(bad == 0 ? 0 : 1);
  }
  std::uint32_t last = 0;
  // The first feed leaves a cap of at least 2, one seeded and one raised. 300 more raises, one per
  // feed, make at least 302, which the final check on 300 allows for.
  for (int i = 0; i < 300; ++i) last = f.fed(load_sample(8, 1), 2 + i).effective;
  t::write_file(stop, "");
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  // The child cannot report through the parent's test framework, so its verdict comes back as the
  // exit status; a crash fails here instead.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a read met a torn or older state";
  EXPECT_GE(last, 300u);
}

}  // namespace learned_test
}  // namespace jiv::capacity::learned
