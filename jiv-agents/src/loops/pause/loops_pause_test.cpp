/*
 * Checks the single yes-or-no pause answer end to end, through real files under the test tree.
 * Each case puts at most one of the two files in place, so its result can be laid to that file
 * alone. Malformed input of either kind must count as paused, while an expired sentinel or a stop
 * that leaves spawns free must not.
 */
#include "loops/pause/loops_pause.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::loops_pause {
namespace {

namespace t = jiv::testing;

TEST(LoopsPaused, TheSentinelAndTheFleetBreaker) {
  const auto sentinel = t::tree() / "home/.jiv/loops-paused.json";
  const auto breaker = t::tree() / "home/.jiv/agents/fleet-stop.json";
  struct Case {
    std::string name;
    std::optional<std::string> sentinel, breaker;
    bool paused;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", std::nullopt, std::nullopt, false},
           {"paused", R"({"who":"op","paused_at":1})", std::nullopt, true},
           {"expired", R"({"who":"op","paused_at":1,"expires_at":2})", std::nullopt, false},
           {"corrupt sentinel", "{", std::nullopt, true},
           {"fleet stop of the defaults", std::nullopt, R"({"version":1,"state":"stopped","generation":1,"changed_at":"","changed_by":"","reason":""})", true},
           {"fleet stop of spawns", std::nullopt, R"({"version":1,"state":"stopped","generation":0,"changed_at":"","changed_by":"","reason":"","holds":["spawns"]})", true},
           {"fleet stop of tests alone", std::nullopt, R"({"version":1,"state":"stopped","generation":0,"changed_at":"","changed_by":"","reason":"","holds":["tests"]})", false},
           {"clear breaker", std::nullopt, R"({"version":1,"state":"clear","generation":2,"changed_at":"","changed_by":"","reason":""})", false},
           {"unreadable breaker", std::nullopt, "not json", true},
       }) {
    // Both files go before each case, so nothing carries over from the one before; removing an
    // absent file is not an error. The expired case needs no fixed clock: its expiry is 2 ms after
    // the Unix epoch.
    std::filesystem::remove(sentinel);
    std::filesystem::remove(breaker);
    if (c.sentinel) t::write_file(sentinel, *c.sentinel);
    if (c.breaker) t::write_file(breaker, *c.breaker);
    EXPECT_EQ(is_paused(), c.paused) << c.name;
  }
}

}  // namespace
}  // namespace jiv::loops_pause
