#include "pr_watch/gh_budget/gh_budget.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::gh_budget {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

constexpr std::int64_t kT0 = 1'700'000'000'000;

TEST(GhBudget, RefusalsBackOffTheMachineExponentially) {
  // Each refusal at its time, and the backoff length and step it leaves.
  struct Step {
    std::int64_t at, backoff_ms, step;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::int64_t s = 1000;
  const std::vector<Case> cases = {
      {"a first refusal", {{kT0, 60 * s, 0}}},
      {"a second one after the backoff, within the run", {{kT0, 60 * s, 0}, {kT0 + 70 * s, 120 * s, 1}}},
      {"one during a running backoff is absorbed", {{kT0, 60 * s, 0}, {kT0 + 30 * s, 60 * s, 0}}},
      {"twenty minutes later a new run starts", {{kT0, 60 * s, 0}, {kT0 + 1200 * s, 60 * s, 0}}},
      {"each just past the last backoff, capped at fifteen minutes, then a new run",
       {{kT0, 60 * s, 0},
        {kT0 + 61 * s, 120 * s, 1},
        {kT0 + 182 * s, 240 * s, 2},
        {kT0 + 423 * s, 480 * s, 3},
        {kT0 + 904 * s, 900 * s, 4},
        {kT0 + 1805 * s, 60 * s, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ledger = tree() / ("budget-" + std::to_string(&c - cases.data())) / "github-request-budget.json";
    std::int64_t started = 0;
    for (const auto& st : c.steps) {
      ASSERT_TRUE(record_refusal(ledger, st.at));
      auto l = read_ledger(ledger);
      EXPECT_EQ(l.state, LedgerState::ok);
      if (l.last_refusal_ms == st.at) started = st.at;
      EXPECT_EQ(l.backoff_until_ms, started + st.backoff_ms) << st.at;
      EXPECT_EQ(l.backoff_step, st.step) << st.at;
    }
  }
}

TEST(GhBudget, TheLedgerKeepsItsStampsAndOrderAcrossARefusal) {
  const fs::path ledger = tree() / "kept" / "github-request-budget.json";
  write_file(ledger, R"({"stamps":[[)" + std::to_string(kT0 - 60'000) + R"(,1],[)" + std::to_string(kT0 - 59'999) +
                         R"(,5],"x",[1],[2,-1],[3.5,1],[4,4294967301]],"backoff_until_ms":0,"backoff_step":7,)"
                         R"("last_refusal_ms":0,"last_half_open_ms":42})");
  auto before = read_ledger(ledger);
  // Malformed stamps are skipped; a point count keeps its low 32 bits.
  EXPECT_EQ(before.stamps, (std::vector<std::pair<std::int64_t, std::uint32_t>>{
                               {kT0 - 60'000, 1}, {kT0 - 59'999, 5}, {4, 5}}));
  ASSERT_TRUE(record_refusal(ledger, kT0));
  // Stamps a minute old or older are dropped, the rest kept in order.
  EXPECT_EQ(read_file(ledger), R"({"stamps":[[)" + std::to_string(kT0 - 59'999) + R"(,5]],"backoff_until_ms":)" +
                                   std::to_string(kT0 + 60'000) +
                                   R"(,"backoff_step":0,"last_refusal_ms":)" + std::to_string(kT0) +
                                   R"(,"last_half_open_ms":42})");
  EXPECT_TRUE(fs::exists(ledger.string() + ".lock"));
}

TEST(GhBudget, AnUnreadableLedgerReadsAsEmptyAndIsReplaced) {
  struct Case {
    std::string name, text;
    LedgerState state;
    std::int64_t step;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{torn", LedgerState::unreadable, 0},
      {"not an object", "[1,2]", LedgerState::ok, 0},
      {"fractions and huge numbers read as zero",
       R"({"backoff_step":2.0,"backoff_until_ms":18446744073709551615,"last_refusal_ms":"1"})", LedgerState::ok, 0},
      {"integers read", R"({"backoff_step":3,"backoff_until_ms":5})", LedgerState::ok, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ledger = tree() / ("bad-" + std::to_string(&c - cases.data())) / "github-request-budget.json";
    write_file(ledger, c.text);
    auto l = read_ledger(ledger);
    EXPECT_EQ(l.state, c.state);
    EXPECT_EQ(l.backoff_step, c.step);
    EXPECT_EQ(l.backoff_until_ms, c.step ? 5 : 0);
    EXPECT_TRUE(l.stamps.empty());
    ASSERT_TRUE(record_refusal(ledger, kT0));
    EXPECT_EQ(read_ledger(ledger).state, LedgerState::ok);
    EXPECT_EQ(read_ledger(ledger).backoff_until_ms, kT0 + 60'000);
  }
  EXPECT_EQ(read_ledger(tree() / "none" / "github-request-budget.json").state, LedgerState::absent);
}

}  // namespace
}  // namespace jiv::gh_budget
