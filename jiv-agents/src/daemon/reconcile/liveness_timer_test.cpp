#include "daemon/reconcile/liveness_timer.h"

#include <gtest/gtest.h>

#include "daemon/reconcile/testing/reconcile_fixture.h"
#include "mail/inject/hold_clock.h"

namespace jiv::liveness_sweep {
namespace liveness_timer_testing {

using namespace std::chrono_literals;

state::RegistryEntry bus_row(std::string name, std::optional<std::string> policy, std::string sid) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.harness = "claude";
  r.cwd = "/w";
  r.status = state::AgentStatus::Busy;
  r.harness_session_id = std::move(sid);
  r.delivery_policy = std::move(policy);
  return r;
}

mail_hold::Clock clock_until(std::optional<Instant> until) {
  mail_hold::Clock c;
  c.until = until;
  return c;
}

const Instant kNow = Instant{} + std::chrono::hours(24 * 365 * 50);

TEST(LivenessTimer, LapsedMeansMoreThanAMinuteAgoAndBusOnlyExactly) {
  state::Registry reg;
  reg.agents = {bus_row("edge", "bus-only", "aaaaaaaa-0001"), bus_row("lapsed", "bus-only", "bbbbbbbb-0002"),
                bus_row("cased", "Bus-only", "cccccccc-0003"), bus_row("blank", "bus-only ", "dddddddd-0004"),
                bus_row("ses", "bus-only", "ses_AbCdEf"), bus_row("sescase", "bus-only", "SES_AbCd"),
                bus_row("open", "bus-only", "eeeeeeee-0005")};
  std::map<std::string, mail_hold::Clock> clocks{
      {"aaaaaaaa-0001", clock_until(kNow - 60s)},  {"bbbbbbbb-0002", clock_until(kNow - 61s)},
      {"cccccccc-0003", clock_until(kNow - 600s)}, {"dddddddd-0004", clock_until(kNow - 600s)},
      {"ses_abcdef", clock_until(kNow - 600s)},    {"ses_abcd", clock_until(kNow - 600s)},
      {"eeeeeeee-0005", clock_until(std::nullopt)}, {"eeeeeeee", clock_until(kNow - 600s)}};
  std::vector<std::string> asked;
  auto reader = [&](const std::string& key) -> std::optional<mail_hold::Clock> {
    // The hold store keys a session in its own normal form; the table is lower case.
    std::string lower = key;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    asked.push_back(lower);
    auto it = clocks.find(lower);
    if (it == clocks.end()) return std::nullopt;
    return it->second;
  };
  auto handles = lapsed_hold_handles(reg, kNow, reader);
  EXPECT_EQ(handles, (std::vector<std::string>{"bbbbbbbb-0002", "ses_AbCdEf", "ses_abcd"}));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "eeeeeeee"), 0) << "the first clock found decides";
}

TEST(LivenessTimer, AFailedPassIsFollowedByTheTidyAndEveryReleaseIsTried) {
  using namespace jiv::reconcile::test;
  store_rows({bus_row("one", "bus-only", "11111111-0001"), bus_row("two", "bus-only", "22222222-0002")});
  bool passed = false;
  std::vector<std::string> released;
  run_job(
      home(),
      [&]() -> Result<void, std::string> {
        passed = true;
        return Err(std::string("registry write failed"));
      },
      [](const std::string&) { return std::optional<mail_hold::Clock>(clock_until(Instant{})); },
      [&](const std::string& h) { released.push_back(h); });
  EXPECT_TRUE(passed);
  EXPECT_EQ(released, (std::vector<std::string>{"11111111-0001", "22222222-0002"}));
}

}  // namespace liveness_timer_testing
}  // namespace jiv::liveness_sweep
