#include "client/rpc/usage.h"

#include <gtest/gtest.h>

namespace jiv::usage {
namespace {

using W = std::vector<std::string>;

TEST(Usage, HelpRuleStopsAtTheCut) {
  struct Case {
    W rest;
    bool help;
  };
  for (const auto& c : std::vector<Case>{{{"--help"}, true},
                                         {{"a", "-h"}, true},
                                         {{"--", "--help"}, false},
                                         {{"--argv", "-h"}, false},
                                         {{"x", "--", "--help"}, false},
                                         {{"x", "-h", "--"}, true},
                                         {{"-H"}, false},
                                         {{}, false}}) {
    EXPECT_EQ(is_help_request(c.rest), c.help) << ::testing::PrintToString(c.rest);
  }
}

TEST(Usage, LookupTakesTheFirstLineOfAVerb) {
  ASSERT_EQ(lines().size(), 28u);
  EXPECT_EQ(verb_usage("rename")->substr(0, 32), "rename <name> --name <new-label>");
  EXPECT_EQ(verb_usage("status"), std::optional<std::string_view>("status"));
  EXPECT_FALSE(verb_usage("intel"));
  EXPECT_FALSE(verb_usage("renam"));
  EXPECT_FALSE(maybe_print_usage("intel", W{"--help"}));
}

TEST(Usage, LoopCheckTextHasItsTwentySixLines) {
  auto text = loop_check_usage();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_EQ(text.substr(text.size() - 2), ".\n");
}

TEST(Usage, RetiredPointers) {
  EXPECT_TRUE(retired_verb_pointer("grid"));
  EXPECT_EQ(retired_verb_pointer("promote")->substr(0, 39), "jiv agents promote is now jiv agents or");
  EXPECT_FALSE(retired_verb_pointer("spawn"));
}

TEST(Usage, ExitCodeOfEveryErrorCode) {
  using C = protocol::ErrorCode;
  const std::vector<std::pair<C, int>> table = {
      {C::malformed_frame, 2},
      {C::unknown_method, 2},
      {C::invalid_params, 2},
      {C::agent_not_found, 13},
      {C::agent_exists, 13},
      {C::invalid_status, 13},
      {C::busy, 18},
      {C::lock_timeout, 15},
      {C::spawn_failed, 14},
      {C::channel_unknown, 13},
      {C::schema_mismatch, 20},
      {C::internal, 1},
      {C::shutting_down, 19},
  };
  for (auto [c, e] : table) EXPECT_EQ(exit_code_for(c), e) << protocol::code_name(c);
}

}  // namespace
}  // namespace jiv::usage
