// The unowned sweeps and the state-file reap as the retirement arm runs them,
// each over its own temporary tree and journal.
#include "daemon/reap/unowned_sweeps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"

namespace jiv::gc {
namespace unowned_sweeps_test {

namespace fs = std::filesystem;
using Json = json_text::Json;

constexpr int64_t kDay = 86'400;

// Each call opens the same events.jsonl in the test's own tree, the file events_of reads back.
events::EventEmitter emitter() { return events::EventEmitter(testing::tree() / "events.jsonl", "daemon"); }

// Returns the `data` of each matching event. A failed query gives an empty list and an unparsable
// line is dropped, so the tests assert the size before they index.
std::vector<Json> events_of(const std::string& type) {
  event_store::EventQuery q;
  q.types = {type};
  auto rows = event_store::query_events(testing::tree() / "events.jsonl", q);
  std::vector<Json> out;
  if (rows)
    for (const auto& r : *rows)
      if (auto v = json_text::parse(r.line)) out.push_back((*v)["data"]);
  return out;
}

// The file is written first and dated afterwards, because a write would set its modification time
// back to now. A failed assertion ends this helper only, not the test that called it.
void aged(const fs::path& p, int64_t secs, const std::string& text = "") {
  testing::write_file(p, text);
  struct timespec times[2];
  times[0] = times[1] = {static_cast<time_t>(::time(nullptr) - secs), 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// An empty text leaves the project without a config.toml, which is how the case of a missing
// setting is made.
fs::path project(const std::string& name, const std::string& toml) {
  auto dir = testing::tree() / "projects" / name;
  fs::create_directories(dir);
  if (!toml.empty()) testing::write_file(dir / ".jiv" / "config.toml", toml);
  return dir;
}

SweepHost no_listing() {
  // No process is ever looked at: a shared machine's real orphans are not the test's.
  SweepHost h;
  // Nothing exists at this path, so the listing fails; the unreadable-registry test sees that as
  // `process_table_unreadable`.
  h.ps = (testing::tree() / "no-such-ps").string();
  return h;
}

TEST(UnownedSweeps, TheOrphanThresholdFallsBackToItsDefault) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"", 5400},
      {"orphan_reap_after_seconds = 0", 5400},
      {"orphan_reap_after_seconds = -5", 5400},
      {"orphan_reap_after_seconds = \"soon\"", 5400},
      {"orphan_reap_after_seconds = 120", 120},
  };
  auto home = paths::AgentsHome::from_env();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto dir = project("p" + std::to_string(i), cases[i].first.empty() ? "" : "[agents]\n" + cases[i].first + "\n");
    unowned_sweeps(home, emitter(), dir, no_listing());
    auto got = events_of("orphan_reap_sweep");
    // All cases write to one journal, so after run i there must be i + 1 events, and the last one
    // belongs to the case just run.
    ASSERT_EQ(got.size(), i + 1) << cases[i].first;
    EXPECT_EQ(got.back()["older_than_secs"], cases[i].second) << cases[i].first;
  }
}

TEST(UnownedSweeps, AnUnreadableRegistryKillsNothingAndThePruneStillRuns) {
  testing::write_file(testing::tree() / "not-a-dir", "x");
  // A path below a regular file can never be opened, so the registry read fails even for root,
  // whom permission bits would not stop.
  auto home = paths::AgentsHome::at(testing::tree() / "not-a-dir" / "agents");
  auto root = testing::tree() / "claims";
  testing::EnvScope env("JIV_CLAIMS_ROOT", root.string());
  auto dir = project("p", "[agents]\nsingle_flight_ttl_seconds = 10\nsingle_flight_join_budget_seconds = 5\n");
  // The window is twice 10 + 5 seconds. The young file sits well inside it: the
  // sweep reads the clock after the files are dated, and a loaded machine can
  // put seconds between the two.
  aged(root / ".jiv" / "flight" / "old.json", 31, "{}");
  aged(root / ".jiv" / "flight" / "young.json", 20, "{}");
  // The count covers the pruned records only: at 31 seconds old.json is past the window, at 20
  // young.json is not.
  EXPECT_EQ(unowned_sweeps(home, emitter(), dir, no_listing()), 1u);
  EXPECT_FALSE(fs::exists(root / ".jiv" / "flight" / "old.json"));
  EXPECT_TRUE(fs::exists(root / ".jiv" / "flight" / "young.json"));
  auto got = events_of("orphan_reap_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["skipped"], true);
  EXPECT_EQ(got[0]["reaped"], 0);
  // The reap of orphaned test binaries shares the pass: no listing, so its readout says why.
  auto ticks = events_of("control_plane_tick");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]["arm"], "orphan_reap");
  EXPECT_EQ(ticks[0]["skip_reason"], "process_table_unreadable");
}

TEST(StateFileSweep, AppliesAndJournalsEveryFamilyInOrder) {
  auto root = testing::tree() / "h";
  testing::EnvScope env("JIV_CLAIMS_ROOT", root.string());
  auto old = root / ".jiv" / "claims" / ".expired" / "old.json";
  // The two characters of text come back below as the 2 in the bytes position.
  aged(old, 31 * kDay, "{}");
  auto dir = project("p", "");
  auto report = state_file_sweep(paths::AgentsHome::from_env(), emitter(), dir);
  EXPECT_TRUE(report.applied);
  EXPECT_FALSE(fs::exists(old));
  auto got = events_of("state_reap");
  ASSERT_EQ(got.size(), 1u);
  const Json& d = got[0];
  std::vector<std::string> keys;
  // The keys are compared in the order they are iterated, so this also holds the JSON type to
  // insertion order; sorted keys would put `families` before `fields`.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fields", "families", "totals", "skip_reason"}));
  EXPECT_EQ(d["fields"], Json::array({"deleted", "would_delete", "kept", "bytes", "oldest_age_s"}));
  std::vector<std::string> families;
  for (const auto& [k, v] : d["families"].items()) families.push_back(k);
  EXPECT_EQ(families,
            (std::vector<std::string>{"expired_claims", "plan_locks", "agent_locks", "pr_status_cache", "claim_tmp"}));
  const Json& claims = d["families"]["expired_claims"];
  ASSERT_EQ(claims.size(), 5u);
  // Positions follow `fields`: one file deleted, none merely marked for deletion since the reap
  // applies, then the bytes and the oldest age. The age is a lower bound of 31 * 86,400 =
  // 2,678,400 seconds, because the clock moves on between dating the file and the sweep.
  EXPECT_EQ(claims[0], 1);
  EXPECT_EQ(claims[1], 0);
  EXPECT_EQ(claims[3], 2);
  EXPECT_GE(claims[4].get<int64_t>(), 31 * kDay);
  // A family with nothing in it has no oldest age.
  EXPECT_EQ(d["families"]["plan_locks"], Json::array({0, 0, 0, 0, nullptr}));
  EXPECT_EQ(d["totals"][0], 1);
  EXPECT_TRUE(d["skip_reason"].is_null());
}

TEST(StateFileSweep, ASkippedReapStillJournalsItsReason) {
  // With both variables gone there is nothing to derive a claims root from, so the reap has to
  // skip. The agents home is given outright and does not depend on them.
  testing::EnvScope env({{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
  auto report = state_file_sweep(paths::AgentsHome::at(testing::tree() / "agents"), emitter(), project("p", ""));
  EXPECT_FALSE(report.applied);
  auto got = events_of("state_reap");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["skip_reason"], "claims root unavailable");
  // A skipped reap keeps the full shape, five families and zero totals with a null age, so a
  // reader of the event needs no special case beyond `skip_reason`.
  EXPECT_EQ(got[0]["families"].size(), 5u);
  EXPECT_EQ(got[0]["totals"], Json::array({0, 0, 0, 0, nullptr}));
}

}  // namespace unowned_sweeps_test
}  // namespace jiv::gc
