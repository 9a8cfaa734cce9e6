// The release over injected sweeps and a scratch registry: finding the hold,
// the fresh-hold and open-work refusals, the not-held buckets, and the real
// sweep's report printed after a release.
#include "attribution/reap_release/reap_release.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_guard_settings.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::reap_release {
namespace {

namespace t = jiv::testing;
using gc_sweep::GcSummary;
using gc_sweep::Hold;
using gc_sweep::NodeState;

// Resolved from the environment at each call, so the rows a test writes and the rows the code
// reads lie in the same home.
paths::AgentsHome release_home() { return paths::AgentsHome::from_env(); }

// The session argument fills harness_session_id and leaves session_id alone, so a lookup by
// "sess-1" goes through the harness field. An empty short id makes the row go by its name in the
// sweep's lists.
state::RegistryEntry release_row(std::string name, std::string short_id, std::string session) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.short_id = std::move(short_id);
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = std::move(session);
  r.status = state::AgentStatus::Idle;
  return r;
}

// Replaces the whole list of agents, so an empty argument leaves a registry without rows. A failed
// assertion ends only this helper, not the test that called it.
void put_release_rows(const std::vector<state::RegistryEntry>& rows) {
  auto done =
      state::update_registry(release_home().registry_json(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Counted sweeps over a fixed dry-run outcome and node states.
struct FakeSweeps {
  GcSummary dry;
  // An empty map stands for a graph that was read but lists no nodes; nullopt stands for one that
  // could not be read.
  std::optional<std::unordered_map<std::string, NodeState>> states = std::unordered_map<std::string, NodeState>{};
  int dry_runs = 0, state_reads = 0;
  std::vector<gc_sweep::Release> released;

  // The callbacks hold on to this object, so it must stay in place and outlive the Sweeps it hands
  // out.
  Sweeps sweeps() {
    return {[this] {
              ++dry_runs;
              // Returned as a copy, so the escalation marks run_with sets never reach the fixed
              // outcome or a later run.
              return dry;
            },
            [this](const gc_sweep::Release& r) {
              // The release is recorded, and a summary built apart from the dry run is returned.
              // Its operator row "op" lets a test see that the printed report came from here.
              released.push_back(r);
              GcSummary real;
              real.retired = {{r.handle, "released " + r.reason}};
              real.kept_operator = {"op"};
              return real;
            },
            [this] {
              ++state_reads;
              return states;
            }};
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// The default threshold is the one the settings fall back to, which a test below pins at 5400.
Outcome release(FakeSweeps& f, const std::string& handle, std::uint64_t threshold = 5400) {
  std::ostringstream out, err;
  const int code = run_with(release_home(), f.sweeps(), threshold, handle, out, err);
  return {code, out.str(), err.str()};
}

// The closing false leaves the hold unescalated, so it becomes releasable only through the marking
// inside run_with.
Hold held(std::string id, std::optional<std::int64_t> age, std::string reason = "open pr", std::string detail = "pr 7") {
  return {std::move(id), std::move(reason), std::move(detail), age, "transcript quiet", false};
}

TEST(ReapRelease, AReleasePrintsTheRealSweepsWholeReport) {
  put_release_rows({});
  FakeSweeps f;
  // An age equal to the threshold is old enough: 5400 against 5400 is released.
  f.dry.holds = {held("w1", 5400)};
  const auto got = release(f, "w1");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out,
            "retired 1 row(s); pruned 0 worktree(s)\n"
            "  retired w1 (released open pr)\n"
            "  kept op (operator row)\n");
  ASSERT_EQ(f.released.size(), 1u);
  // The handle, reason and detail must arrive as the dry run gave them, since they tell the sweep
  // which hold to let go.
  EXPECT_EQ(f.released[0].handle, "w1");
  EXPECT_EQ(f.released[0].reason, "open pr");
  EXPECT_EQ(f.released[0].detail, "pr 7");
  EXPECT_EQ(f.state_reads, 0) << "only a conflict of sources reads node states";
}

TEST(ReapRelease, AFreshHoldIsRefusedWithItsAge) {
  put_release_rows({});
  // 5399 seconds are 1 hour, 29 minutes and 59 seconds, and the printed age leaves the seconds
  // off; below a minute they are shown. A hold without an age counts as fresh and prints as 0s.
  const struct {
    std::optional<std::int64_t> age;
    std::uint64_t threshold;
    std::string err;
  } cases[] = {
      {5399, 5400, "w1 held 1h29m under open pr, below agents.hold_escalate_after_s 5400; a fresh hold is not released\n"},
      {std::nullopt, 5400,
       "w1 held 0s under open pr, below agents.hold_escalate_after_s 5400; a fresh hold is not released\n"},
      {59, 60, "w1 held 59s under open pr, below agents.hold_escalate_after_s 60; a fresh hold is not released\n"},
  };
  for (const auto& c : cases) {
    FakeSweeps f;
    f.dry.holds = {held("w1", c.age)};
    const auto got = release(f, "w1", c.threshold);
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    // A refusal must come before the release callback, so nothing may have been recorded.
    EXPECT_TRUE(f.released.empty());
  }
}

TEST(ReapRelease, TheThresholdComesFromTheSettingsWithItsDefault) {
  const auto project = t::tree() / "project";
  // Points the configuration search at this test's own project for as long as the scope lives.
  t::EnvScope env({{"JIV_CONFIG_SEARCH_ROOT", project.string()}});
  // Zero, a negative number, a text and a missing key must each give the default instead of
  // becoming a threshold or an error.
  for (const char* toml : {"[agents]\nhold_escalate_after_s = 0\n", "[agents]\nhold_escalate_after_s = -5\n",
                           "[agents]\nhold_escalate_after_s = \"soon\"\n", ""}) {
    t::write_file(project / ".jiv" / "config.toml", toml);
    EXPECT_EQ(agents_config::hold_escalate_after(project), 5400u) << toml;
  }
}

TEST(ReapRelease, TheHandleReachesTheHoldThroughTheRegistryRow) {
  // One row has a short id and the other has none, so their holds are expected under "ab12cd34"
  // and under the name "named".
  put_release_rows({release_row("Worker-One", "ab12cd34", "sess-1"), release_row("named", "", "sess-2")});
  // "worker-one" matches "Worker-One" because names ignore ASCII case. "sess-2" belongs to the row
  // without a short id, so its hold is sought by name.
  const struct {
    const char* handle;
    std::string released;
  } cases[] = {{"ab12cd34", "ab12cd34"}, {"sess-1", "ab12cd34"}, {"worker-one", "ab12cd34"}, {"sess-2", "named"}};
  for (const auto& c : cases) {
    FakeSweeps f;
    // Both holds are present and the one three of the cases want stands second, so simply taking
    // the first hold would fail.
    f.dry.holds = {held("named", 6000), held("ab12cd34", 6000)};
    const auto got = release(f, c.handle);
    EXPECT_EQ(got.code, 0) << c.handle << ": " << got.err;
    ASSERT_EQ(f.released.size(), 1u) << c.handle;
    EXPECT_EQ(f.released[0].handle, c.released) << c.handle;
  }
  // A hold whose id is the handle wins before the registry is asked.
  FakeSweeps f;
  // "sess-1" is a hold id here and also the session of the row ab12cd34, whose hold comes first in
  // the list. The direct match must still win.
  f.dry.holds = {held("ab12cd34", 6000), held("sess-1", 6000)};
  EXPECT_EQ(release(f, "sess-1").code, 0);
  ASSERT_EQ(f.released.size(), 1u);
  EXPECT_EQ(f.released[0].handle, "sess-1");
}

TEST(ReapRelease, ConflictingSourcesAreReleasedOnlyOverSettledNodes) {
  put_release_rows({});
  // Wrapping the map in an optional keeps a readable graph, even one without nodes, apart from an
  // unreadable one.
  auto states = [](std::vector<std::pair<std::string, std::string>> s) {
    std::unordered_map<std::string, NodeState> m;
    for (auto& [id, status] : s) m[id] = NodeState{status, std::nullopt, 0};
    return std::optional(m);
  };
  // In "a1 ready first" the graph lacks b2 as well, yet only a1 is reported, because the first
  // side with open work ends the check. A missing node and an unreadable graph both show up as
  // "unknown".
  const struct {
    const char* what;
    std::string detail;
    std::optional<std::unordered_map<std::string, NodeState>> states;
    std::string err;  // empty: released
    int reads;
  } cases[] = {
      {"done and deferred", "sessions a1 vs name b2", states({{"a1", "done"}, {"b2", "deferred"}}), "", 1},
      {"idea", "registry a1 vs transcript b2", states({{"a1", "idea"}, {"b2", "done"}}), "", 1},
      {"b2 ready", "sessions a1 vs name b2", states({{"a1", "done"}, {"b2", "ready"}}),
       "w1: b2 reads ready; a release never retires open work\n", 1},
      {"b2 missing", "sessions a1 vs name b2", states({{"a1", "done"}}),
       "w1: b2 reads unknown; a release never retires open work\n", 1},
      {"a1 ready first", "sessions a1 vs name b2", states({{"a1", "ready"}}),
       "w1: a1 reads ready; a release never retires open work\n", 1},
      {"graph unreadable", "sessions a1 vs name b2", std::nullopt,
       "w1: a1 reads unknown; a release never retires open work\n", 1},
      {"no word before", "  vs name b2", states({}), "", 1},
      {"no vs", "sessions a1, name b2", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    FakeSweeps f;
    // An age of 9000 is well past the default threshold, so only the node check can refuse here.
    f.dry.holds = {held("w1", 9000, "sources disagree", c.detail)};
    f.states = c.states;
    const auto got = release(f, "w1");
    EXPECT_EQ(got.err, c.err) << c.what;
    EXPECT_EQ(got.code, c.err.empty() ? 0 : 2) << c.what;
    EXPECT_EQ(f.released.size(), c.err.empty() ? 1u : 0u) << c.what;
    // One read serves both sides. A detail without " vs " has no sides to look up, so the graph is
    // not read at all.
    EXPECT_EQ(f.state_reads, c.reads) << c.what;
  }
}

TEST(ReapRelease, ARowNotHeldIsNamedByItsBucket) {
  // The first row is listed below under its short id ka11, the second in no list. Asking for
  // "sess-k" therefore finds a row but no bucket, because the bucket search compares the handle as
  // typed.
  put_release_rows({release_row("w-active", "ka11", "sess-k"), release_row("w-none", "zz99", "sess-z")});
  FakeSweeps f;
  f.dry.kept_operator = {"op1"};
  f.dry.retired = {{"r1", "exited"}};
  f.dry.kept_active = {{"ka11", 30}};
  f.dry.kept_transcript_unresolved = {{"u1", 40, false}};
  f.dry.kept_node_conflict = {{"c1", "a", "b"}};
  f.dry.kept_open_do_row = {{"d1", "n1"}};
  f.dry.needs_live_stop = {{"s1", "x"}};
  f.dry.stop_refused = {{"s2", "x"}};
  f.dry.dry_run_unverified = {{"v1", "x"}};
  // An old hold on another row is present throughout, so a handle without a hold of its own must
  // not release it by accident.
  f.dry.holds = {held("other", 9000)};
  const std::pair<const char*, std::string> cases[] = {
      {"op1", "a keep bucket this report names"},
      {"r1", "retired"},
      {"ka11", "kept active"},
      {"u1", "kept transcript unresolved"},
      {"c1", "kept node conflict"},
      {"d1", "kept open do row"},
      {"s1", "needs live stop"},
      {"s2", "stop refused"},
      {"v1", "dry-run-unverified (a retirement gate was not evaluated)"},
      {"sess-k", "a keep bucket this report does not name"},
      {"sess-z", "a keep bucket this report does not name"},
      {"ghost", "no registry row names this handle"},
  };
  for (const auto& [handle, bucket] : cases) {
    // The fake is shared by all cases and keeps counting, so each case compares against the count
    // before it: one run looks for the hold, the other for the bucket.
    const int runs_before = f.dry_runs;
    const auto got = release(f, handle);
    EXPECT_EQ(got.code, 2) << handle;
    EXPECT_EQ(got.err, std::string(handle) + " is not held under a releasable reason; it sits in " + bucket + "\n");
    EXPECT_EQ(f.dry_runs - runs_before, 2) << "the bucket comes from a second dry run";
  }
  // The list of releases is shared as well, so one check after the loop covers every case.
  EXPECT_TRUE(f.released.empty());
}

TEST(ReapRelease, TheLiveRunOverAnEmptyHomeFindsNoRow) {
  put_release_rows({});
  std::ostringstream out, err;
  t::EnvScope env({{"CI", std::nullopt}});
  // Goes through run with its live callbacks instead of the fake, so both dry runs have to cope
  // with a registry without rows and still end in the plain refusal.
  EXPECT_EQ(run(release_home(), t::tree(), "ghost", out, err), 2);
  EXPECT_EQ(err.str(), "ghost is not held under a releasable reason; it sits in no registry row names this handle\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace jiv::reap_release
