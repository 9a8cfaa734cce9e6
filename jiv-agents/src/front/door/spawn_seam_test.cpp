#include "front/door/spawn_seam.h"

#include <gtest/gtest.h>

#include "client/rpc/request.h"

namespace jiv::front::door {
namespace {

using json_text::Json;

Json scan_of(const std::vector<std::string>& words) {
  auto built = request::build_request("spawn", words);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  return built ? composition_scan(built->params, words) : Json();
}

// The members the composition reads of a scan, each as the spawn's words gave it.
// Seed indexes count in the argv the composition reads, whose element 0 is "spawn".
TEST(CompositionScan, ReadsTheAxesAndWhereThePromptStands) {
  struct Case {
    std::vector<std::string> words;
    Json want;
  };
  const Case cases[] = {
      {{"w", "-H", "claude", "-m", "opus", "--effort", "high", "fix it"},
       {{"name", "w"},
        {"explicit_harness", "claude"},
        {"model_value", "opus"},
        {"seed", "fix it"},
        {"has_harness", true},
        {"has_model", true},
        {"has_effort", true},
        {"has_permission", false},
        {"account_flag_present", false},
        {"tab_flag_present", false},
        {"seed_index", 8},
        {"seed_form", "positional"},
        {"positional_present", true}}},
      {{"w", "--message=/do N-1", "--route", "r1", "--substrate", "headless"},
       {{"name", "w"},
        {"explicit_substrate", "headless"},
        {"seed", "/do N-1"},
        {"route_value", "r1"},
        {"explicit_route", true},
        {"has_harness", false},
        {"has_model", false},
        {"has_effort", false},
        {"has_permission", false},
        {"account_flag_present", false},
        {"tab_flag_present", false},
        {"seed_index", 2},
        {"seed_form", "message_eq"},
        {"positional_present", false}}},
      {{"--name", "w", "--node", "N-7", "--account", "a", "--tab", "t", "--yolo"},
       {{"name", "w"},
        {"flag_node", "N-7"},
        {"has_harness", false},
        {"has_model", false},
        {"has_effort", false},
        {"has_permission", true},
        {"account_flag_present", true},
        {"tab_flag_present", true},
        {"positional_present", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_of(c.words), c.want) << c.words[1];
}

// The words a dispatcher adds for the front end come out whole, spaced or joined,
// and only before the fence; the rest of the spawn keeps its order.
TEST(DispatchWords, TakesTheDispatchersWordsBeforeTheFence) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> rest;
    std::optional<std::string> slug, phase, account;
  };
  const Case cases[] = {
      {{"--harness", "claude", "--node", "N-1", "--slug", "fix-it", "--session-phase", "execute", "--name", "w",
        "/do N-1"},
       {"--harness", "claude", "--node", "N-1", "--name", "w", "/do N-1"},
       "fix-it",
       "execute",
       std::nullopt},
      {{"w", "--dispatch-account=acct", "--session-phase=", "hi"}, {"w", "hi"}, std::nullopt, "", "acct"},
      // After the fence the words belong to the harness or the message.
      {{"w", "hi", "--", "--slug", "x"}, {"w", "hi", "--", "--slug", "x"}, std::nullopt, std::nullopt, std::nullopt},
      {{"w", "--argv", "--session-phase", "review"},
       {"w", "--argv", "--session-phase", "review"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      // A value is taken whatever it looks like, as every spaced flag's is.
      {{"--slug", "--name", "w"}, {"w"}, "--name", std::nullopt, std::nullopt},
      {{"w", "--slugs", "x"}, {"w", "--slugs", "x"}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto got = take_dispatch_words(c.words);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->words, c.rest);
    EXPECT_EQ(got->slug, c.slug);
    EXPECT_EQ(got->session_phase, c.phase);
    EXPECT_EQ(got->dispatch_account, c.account);
  }
  for (const char* flag : {"--slug", "--session-phase", "--dispatch-account"}) {
    auto got = take_dispatch_words(std::vector<std::string>{"w", flag});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string(flag) + " needs a value");
  }
}

}  // namespace
}  // namespace jiv::front::door
