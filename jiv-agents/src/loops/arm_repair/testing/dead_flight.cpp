/*
 * Builds the two halves of a dead hold for tests: the claim on disk and the journal row that
 * reports it. A test passes the returned holder into the row's detail so that both name the same
 * process.
 */
#include "loops/arm_repair/testing/dead_flight.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "claims/store/testing/claim_fixtures.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::arm_repair::testing {

namespace {

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string seed_dead_flight(const std::filesystem::path& repo, const std::string& key, std::int64_t held_s) {
  const std::int32_t pid = claims::testing::dead_pid();
  const std::string holder = "single-flight:" + std::to_string(pid) + ":w";
  // The claim's time is in milliseconds, hence the factor: a `held_s` of 900 is stored as (now -
  // 900) * 1000.
  auto seeded = claims::testing::seed(repo / ".jiv" / "claims",
                                      {claims::testing::pid_claim(key, holder, pid, (now_s() - held_s) * 1000)});
  // Not fatal, because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(seeded) << seeded.error();
  return holder;
}

std::string tick_line(const std::string& arm, const std::string& scheduler, std::int64_t age_s,
                      const std::optional<std::string>& skip_reason, const std::optional<std::string>& detail,
                      std::uint64_t interval_s) {
  // The ordered type keeps the keys in the order written here. The acted count is fixed at 0.
  nlohmann::ordered_json row = {
      {"ts", time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(now_s() - age_s))},
      {"type", "control_plane_tick"},
      {"source", "daemon"},
      {"data", tick_ledger::tick_data(arm, scheduler, 0, skip_reason, detail, interval_s)}};
  return row.dump() + "\n";
}

}  // namespace jiv::arm_repair::testing
