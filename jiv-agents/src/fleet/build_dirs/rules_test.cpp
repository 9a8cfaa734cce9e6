/*
 * Pins the edge cases of the rules with literal inputs: occupied trees, activity ages, process
 * lines, cap candidates with their order, and the text of the held field. Most cases need no disk;
 * the cap test creates one real directory so that the live set and its row pass through phys
 * alike.
 */
#include "fleet/build_dirs/rules.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "evidence/truth_probe/truth_probe.h"

namespace jiv::cargo_build_dirs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(SweepRules, OnlyLiveAgentsOccupyATree) {
  // The first list of Holders is the node ids and the second the sessions; only the second makes a
  // tree occupied.
  EXPECT_EQ(live_holder_tree({"/w/a", Holders{{"n-1", "n-2"}, {}}}), std::nullopt)
      << "node ids without a live agent do not occupy";
  EXPECT_EQ(live_holder_tree({"/w/a", Holders{{}, {"w1"}}}), fs::path("/w/a"));
  EXPECT_EQ(live_holder_tree({"/w/b", Holders{}}), std::nullopt);
}

TEST(SweepRules, ActivityAgesFromTheTruthAnswers) {
  std::map<std::string, truth_probe::TruthProbe> truth;
  const auto with_age = [](std::optional<double> age) {
    truth_probe::TruthProbe p;
    p.last_activity_age_s = age;
    return p;
  };
  truth["fresh"] = with_age(12.9);
  truth["negative"] = with_age(-4);
  truth["nan"] = with_age(std::nan(""));
  // Far beyond 64 bits, so this takes the cut-off branch instead of an undefined cast.
  truth["huge"] = with_age(1e300);
  truth["none"] = with_age(std::nullopt);
  // "none" is in the answers without an age while "absent" is not in them at all; both must come
  // out as an entry without a value.
  const std::vector<std::string> names = {"fresh", "negative", "nan", "huge", "none", "absent"};
  const auto ages = activity_ages(names, truth);
  const std::map<std::string, std::optional<std::int64_t>> want = {
      {"fresh", 12},   {"negative", 0}, {"nan", 0}, {"huge", std::numeric_limits<std::int64_t>::max()},
      {"none", std::nullopt}, {"absent", std::nullopt}};
  EXPECT_EQ(ages, want);
  const auto blind = activity_ages({"fresh"}, {});
  EXPECT_EQ(blind, (std::map<std::string, std::optional<std::int64_t>>{{"fresh", std::nullopt}}))
      << "no answers say nothing of anyone";
}

TEST(SweepRules, ProcessLinesThatNameACargo) {
  // The less obvious cases: 4294967296 is 2^32, one more than a 32-bit pid can hold; "carg" is
  // shorter than the command and so cannot have it as a prefix; the tab after the space in "12
  // \tcargo" is skipped as a blank.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"  4242 /opt/tools/bin/cargo", 4242},
      {"4242 cargo-nextest", 4242},
      {"4242 /usr/bin/rustc", std::nullopt},
      {"abc cargo", std::nullopt},
      {"4242", std::nullopt},
      {"+7 cargo", 7},
      {"+ cargo", std::nullopt},
      {"-7 cargo", std::nullopt},
      {"4294967296 cargo", std::nullopt},
      {"12   carg", std::nullopt},
      {"12 \tcargo", 12},
      {"", std::nullopt},
  };
  for (const auto& [line, pid] : cases) EXPECT_EQ(command_pid(line, "cargo"), pid) << "'" << line << "'";
}

TEST(SweepRules, CapCandidatesAndTheirOrder) {
  const fs::path live_dir = t::tree() / "live";
  fs::create_directories(live_dir);
  const auto row = [](fs::path p, std::uint64_t secs, std::uint32_t nanos, bool base, bool owned) {
    Row r;
    r.path = std::move(p);
    r.quiet = {secs, nanos};
    r.under_jiv_base = base;
    r.package_fingerprint = owned;
    return r;
  };
  // Each row tests one condition against a floor of 900 seconds. Row 0 is already chosen, row 2 is
  // neither under the base nor fingerprinted, row 3 is live, and row 4 has 899 s and 999 ns, which
  // still fails since only whole seconds count. Rows 1, 5 and 6 pass.
  const std::vector<Row> rows = {row("/b/0", 1000, 0, true, false),   row("/b/1", 5000, 0, false, true),
                                 row("/b/2", 5000, 0, false, false),  row(live_dir, 9000, 0, true, false),
                                 row("/b/4", 899, 999, true, false),  row("/b/5", 5000, 0, true, true),
                                 row("/b/6", 5000, 1, true, false)};
  const std::set<fs::path> live = {phys(live_dir)};
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (cap_candidate(i, rows[i], {0}, live, 900)) candidates.push_back(i);
  EXPECT_EQ(candidates, (std::vector<std::size_t>{1, 5, 6}))
      << "foreign, chosen, live and too fresh rows stay";
  // With the floor at 0 the same row passes, which shows that only its age held it back above.
  EXPECT_TRUE(cap_candidate(4, rows[4], {}, live, 0));
  EXPECT_FALSE(cap_candidate(0, rows[0], {}, live, 21'600)) << "the six-hour floor without a live listing";
  // Row 6 leads by a single nanosecond, rows 1 and 5 tie and keep their input order, and row 0
  // with 1000 s comes last.
  EXPECT_EQ(cap_order({1, 5, 6, 0}, rows), (std::vector<std::size_t>{6, 1, 5, 0}))
      << "longest quiet first, nanoseconds too, equal ages in row order";
}

TEST(SweepRules, TheCapHeldField) {
  EXPECT_EQ(cap_held_item({"fresh", 2}), "fresh:2");
  EXPECT_EQ(cap_held_text({}), "-");
  // The items come out in key order, not in the order written here.
  EXPECT_EQ(cap_held_text({{"fresh", 2}, {"build-in-progress", 1}}), "build-in-progress:1,fresh:2");
}

}  // namespace
}  // namespace jiv::cargo_build_dirs
