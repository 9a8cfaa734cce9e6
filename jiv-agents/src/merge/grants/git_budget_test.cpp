/*
 * Checks the deadline arithmetic, the pattern matcher and the listing of kept manifests. The
 * budget tests pass their own t0 as the present time, so they compute with shifted times instead
 * of waiting, and hold a GitDeadlineGuard because the deadline is thread state that would
 * otherwise reach the next case. The listing test writes its files into a scratch tree.
 */
#include "merge/grants/git_budget.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::merge_grant {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(GitBudget, DeadlinesGiveWhatIsLeftCappedAt30) {
  const auto t0 = Clock::now();
  struct Case {
    std::optional<std::uint64_t> deadline_ms;
    milliseconds later;
    std::uint64_t budget;
  };
  // The time left is cut to whole seconds: 12900 ms gives 12, and 300000 ms looked at 299500 ms
  // later has 500 ms left and gives 0. UINT64_MAX is more than the clock can hold and so acts as
  // no deadline.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, milliseconds(0), 30},
           {12900, milliseconds(0), 12},
           {300000, milliseconds(0), 30},
           {300000, milliseconds(299500), 0},
           {5000, milliseconds(6000), 0},
           {5000, milliseconds(5000), 0},
           {0, milliseconds(0), 0},
           {UINT64_MAX, milliseconds(0), 30},
       }) {
    GitDeadlineGuard guard;
    set_git_deadline(c.deadline_ms, t0);
    EXPECT_EQ(git_budget_s(t0 + c.later), c.budget) << (c.deadline_ms ? *c.deadline_ms : 0) << " " << c.later.count();
  }
}

TEST(GitBudget, TheGuardEmptiesTheDeadlineAndEachThreadHasItsOwn) {
  const auto t0 = Clock::now();
  {
    GitDeadlineGuard guard;
    set_git_deadline(2000, t0);
    EXPECT_EQ(git_budget_s(t0), 2u);
    // 99 is above the cap and so no possible budget, which means the check also shows that the
    // thread wrote its result.
    std::uint64_t other = 99;
    // join comes before other is read, so the two threads do not touch it at the same time.
    std::thread([&] { other = git_budget_s(t0); }).join();
    EXPECT_EQ(other, 30u);
    std::thread([&] {
      GitDeadlineGuard inner;
      set_git_deadline(0, t0);
      other = git_budget_s(t0);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(git_budget_s(t0), 2u);  // the other thread's guard left this one alone
  }
  EXPECT_EQ(git_budget_s(t0), 30u);
}

TEST(GlobMatch, StarMatchesAnyRunAndNothingElseIsSpecial) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // "target-state.terminal.md" fails because the pattern needs a dot on both sides of the star,
  // even when the star matches nothing; "target-state.terminal..md" has both.
  for (const auto& c : std::vector<Case>{
           {"target-state.md.archived.*.md", "target-state.md.archived..md", true},
           {"target-state.md.archived.*.md", "target-state.md.archived.2024-01-01.md", true},
           {"target-state.md.archived.*.md", "target-state.md.archived.x.md.bak", false},
           {"target-state.terminal.*.md", "target-state.terminal.md", false},
           {"target-state.terminal.*.md", "target-state.terminal..md", true},
           {"target-state.terminal.*.md", "target-state.terminal.a.md.b.md", true},
           {"target-state.terminal.*.md", "Target-state.terminal.a.md", false},
           {"a?c", "abc", false},
           {"a?c", "a?c", true},
           {"[a]", "a", false},
           {"*", "", true},
           {"**x*", "abxyz", true},
           {"a*b*c", "aXbYbZc", true},
           {"a*b*c", "aXbYbZ", false},
           {"", "", true},
           {"", "x", false},
       }) {
    EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(KeptManifests, OnlyArchivedAndTerminalNamesOfTheDirectory) {
  const auto dir = testing::tree() / "wt" / ".jiv";
  for (const char* name : {"target-state.md", "target-state.md.archived.2024-01-01.md", "target-state.terminal.md",
                           "target-state.terminal..md", "target-state.terminal.s1.md", "notes.md",
                           "target-state.md.archived.x.md.bak"})
    testing::write_file(dir / name, "x");
  testing::write_file(dir / "target-state.terminal.\xff.md", "x");  // not text: skipped
  auto found = kept_manifest_files(dir);
  std::vector<std::string> names;
  for (const auto& p : found) {
    EXPECT_EQ(p.parent_path(), dir);
    names.push_back(p.filename().string());
  }
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"target-state.md.archived.2024-01-01.md", "target-state.terminal..md",
                                             "target-state.terminal.s1.md"}));
  EXPECT_TRUE(kept_manifest_files(testing::tree() / "no-such-dir").empty());
}

TEST(ManifestPathList, DisplayFormsInOrder) {
  // "/b" stays before "/a": the list is converted, not sorted.
  EXPECT_EQ(manifest_path_list({"/b/target-state.md", "/a/\xff.md"}),
            (std::vector<std::string>{"/b/target-state.md", "/a/\xef\xbf\xbd.md"}));
  EXPECT_TRUE(manifest_path_list({}).empty());
}

}  // namespace
}  // namespace jiv::merge_grant
