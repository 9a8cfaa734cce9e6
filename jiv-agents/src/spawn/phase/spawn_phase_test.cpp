/*
 * Checks the lookup from message text to phase against the real embedded table, so moving a verb
 * to another phase there can break these cases. The second test covers requests whose message is
 * missing or not a string.
 */
#include "spawn/phase/spawn_phase.h"

#include <gtest/gtest.h>

namespace sp = jiv::spawn_phase;
using jiv::json_text::Json;

TEST(SpawnPhase, FirstWordNamesThePhase) {
  struct Case {
    const char* seed;
    std::optional<std::string> phase;
  };
  // "/code-review" shows that a phase may have several verbs, and "/" that a prefix alone names
  // none.
  const Case cases[] = {
      {"/review the diff", "review"},
      {"$jiv:ship now", "ship"},
      {"/jiv:do node-3", "execute"},
      {"  \t/pr", "ship"},
      {"/code-review", "review"},
      {"/blueprint x", "blueprint"},
      {"please /review later", std::nullopt},  // only the first word counts
      {"/unknown-verb", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"review", std::nullopt},  // a bare word is no verb token
      {"/Review", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::seed_phase(c.seed), c.phase) << c.seed;
}

TEST(SpawnPhase, ParamsSeed) {
  EXPECT_EQ(sp::params_seed(Json{{"message", "/review x"}}), "/review x");
  EXPECT_EQ(sp::params_seed(Json{{"message", 3}}), std::nullopt);
  EXPECT_EQ(sp::params_seed(Json::object()), std::nullopt);
  EXPECT_EQ(sp::params_seed(Json::array()), std::nullopt);
}
