#include "loops/runtime/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::loop_runtime {
namespace {

TEST(LoopErrors, DisplayAndDebug) {
  auto zero = LoopBudget::make(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "configuration error: max_iterations must be > 0");
  auto one = LoopBudget::make(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->max_iterations, 1u);
  EXPECT_EQ(LoopError::queue("q").debug(), "Queue(\"q\")");
  EXPECT_EQ(LoopError::dispatch(LoopError::dispatch("x").message()).message(), "dispatch error: dispatch error: x");
  EXPECT_EQ(LoopError::io("gone").message(), "I/O error: gone");
}

TEST(LoopErrors, AgeText) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {59, "59s"}, {61, "1m 1s"}, {3600, "1h 0m"}, {90061, "1d 1h"}, {86399, "23h 59m"}};
  for (const auto& [secs, want] : cases) EXPECT_EQ(age_text(secs), want) << secs;
}

TEST(LoopErrors, SigintRefusalAndRowData) {
  Cancelled c{"sigint", {}, {}, {}, {}, "x"};
  EXPECT_EQ(c.refusal_message(), "jiv-agents loop run: refusing to walk - interrupted by sigint.");
  EXPECT_EQ(c.event_data(2, 1).dump(),
            R"({"reason":"Interrupted","iterations_used":2,"units_closed":1,"cancel_cause":"sigint"})");
}

TEST(LoopErrors, SentinelRefusalLines) {
  struct Case {
    std::optional<std::uint64_t> age;
    std::optional<std::string> author, reason;
    std::string want;
  };
  const std::string head = "jiv-agents loop run: refusing to walk - a cancel signal is set.\n  file:  /p/c";
  std::vector<Case> cases{
      {std::nullopt, "op", std::nullopt, head + "\n  author: op\n  age:   unavailable\n  clear: rm /p/c"},
      {61, "op", "stop it", head + "\n  author: op\n  reason: stop it\n  age:   1m 1s\n  clear: rm /p/c"},
      {86399, std::nullopt, "r", head + "\n  reason: r\n  age:   23h 59m\n  clear: rm /p/c"},
      {90061, std::nullopt, std::nullopt,
       head + "\n  age:   1d 1h\n  clear: rm /p/c\n  stale: this cancel signal is older than 24h; it may be debris "
              "rather than fresh intent."},
  };
  for (const auto& c : cases) {
    Cancelled s{"sentinel", std::filesystem::path("/p/c"), c.age, c.author, c.reason, "rm /p/c"};
    EXPECT_EQ(s.refusal_message(), c.want);
  }
  Cancelled full{"sentinel", std::filesystem::path("/p/c"), 5, "op", "why", "rm"};
  EXPECT_EQ(full.event_data(0, 0).dump(),
            R"({"reason":"Interrupted","iterations_used":0,"units_closed":0,"cancel_cause":"sentinel",)"
            R"("cancel_path":"/p/c","cancel_age_seconds":5,"cancel_author":"op","cancel_reason":"why"})");
}

}  // namespace
}  // namespace jiv::loop_runtime
