/*
 * Checks the JSON form of launch states and updates from both sides. Reading runs over a table of
 * accepted and refused texts, writing is compared with exact strings, and round trips check that
 * what is written reads back equal. Because the comparisons are exact, a change in key order or
 * spacing fails here.
 */
#include "mux/records/launch.h"

#include <string>

#include <gtest/gtest.h>

namespace jiv::proto {
namespace {

using records::launch_state_text;
using records::launch_update_text;
using records::read_launch_state_text;
using records::read_launch_update_text;

// An empty `want` means the text must be refused; the error's wording is not compared. The rows
// cover swapped keys, unknown keys, both forms, missing fields, wrong types and a repeated key.
TEST(LaunchState, ReadsEachVariantAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    std::optional<LaunchState> want;  // none: refused
  } cases[] = {
      {R"({"kind":"starting"})", LaunchState::starting()},
      {R"({"kind":"starting","reason":"x"})", LaunchState::starting()},
      {R"({"reason":"gone","kind":"unknown"})", LaunchState::unknown("gone")},
      {R"({"kind":"refused","reason":"no"})", LaunchState::refused("no")},
      {R"({"name":"a","kind":"launched"})", LaunchState::launched("a")},
      {R"({"kind":"launched","name":"w1","pane":5,"seed_delivered":false,"extra":1})",
       LaunchState::launched("w1", 5, false)},
      {R"({"kind":"launched","name":"w1","pane":null,"seed_delivered":null})", LaunchState::launched("w1")},
      {R"(["launched","w1",5,true])", LaunchState::launched("w1", 5, true)},
      {R"(["starting"])", LaunchState::starting()},
      {R"(["refused","r"])", LaunchState::refused("r")},
      {R"({"kind":"refused"})", std::nullopt},
      {R"({"kind":"done"})", std::nullopt},
      {R"({"reason":"x"})", std::nullopt},
      {R"({"kind":"launched"})", std::nullopt},
      {R"({"kind":"unknown","reason":null})", std::nullopt},
      {R"({"kind":"launched","name":"a","pane":-1})", std::nullopt},
      {R"({"kind":"launched","name":"a","pane":1.5})", std::nullopt},
      {R"({"kind":"refused","reason":"a","kind":"refused"})", std::nullopt},
      {R"(["launched","w1"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("starting")", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case's text to a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto got = read_launch_state_text(c.text);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    // ASSERT stops the test at once, so `*got` below is not reached without a value; the remaining
    // rows are then not run.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(LaunchState, WritesKindFirstAndNullsForAbsentLaunchFields) {
  EXPECT_EQ(launch_state_text(LaunchState::starting()), R"({"kind":"starting"})");
  EXPECT_EQ(launch_state_text(LaunchState::launched("a")), R"({"kind":"launched","name":"a","pane":null,"seed_delivered":null})");
  EXPECT_EQ(launch_state_text(LaunchState::launched("w1", 5, true)),
            R"({"kind":"launched","name":"w1","pane":5,"seed_delivered":true})");
  EXPECT_EQ(launch_state_text(LaunchState::refused("say \"no\"")), R"({"kind":"refused","reason":"say \"no\""})");
  // Pane 0 and a false seed flag are present values that a plain truth test would take for absent,
  // so this round trip catches them being written as null. The non-ASCII reason checks that such
  // text comes back unchanged.
  for (const LaunchState& s : {LaunchState::starting(), LaunchState::unknown("u"), LaunchState::launched("n", 0, false),
                               LaunchState::refused("ünï")}) {
    auto back = read_launch_state_text(launch_state_text(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

TEST(LaunchUpdate, WritesIdThenStateAndNeedsBoth) {
  const AgentLaunchUpdate u{7, LaunchState::refused("spawn failed")};
  EXPECT_EQ(launch_update_text(u), R"({"request_id":7,"state":{"kind":"refused","reason":"spawn failed"}})");
  auto back = read_launch_update_text(launch_update_text(u));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, u);
  // Accepted although the keys are swapped and `z` is unknown.
  EXPECT_TRUE(read_launch_update_text(R"({"state":{"kind":"starting"},"request_id":3,"z":1})"));
  EXPECT_FALSE(read_launch_update_text(R"({"state":{"kind":"starting"}})"));
  EXPECT_FALSE(read_launch_update_text(R"({"request_id":3})"));
  // The update itself is well formed here; the refusal has to come up from the nested state.
  EXPECT_FALSE(read_launch_update_text(R"({"request_id":3,"state":{"kind":"done"}})"));
  EXPECT_FALSE(read_launch_update_text(R"({"request_id":-3,"state":{"kind":"starting"}})"));
}

}  // namespace
}  // namespace jiv::proto
