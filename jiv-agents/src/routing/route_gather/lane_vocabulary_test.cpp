#include "routing/route_gather/lane_vocabulary.h"

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "routing/route_gather/internal/process_state.h"

namespace jiv::route_gather {
namespace {

using json_text::Json;

TEST(LaneVocabulary, EmbeddedEntries) {
  const auto& v = lane_vocabulary();
  EXPECT_EQ(v.fields, (std::vector<std::string>{"provider", "model", "effort", "substrate", "permission_mode", "route",
                                                "account", "pane_group", "args", "utc_hours"}));
  EXPECT_EQ(v.passthrough, (std::vector<std::string>{"substrate", "permission_mode", "pane_group", "args"}));
}

TEST(LaneVocabulary, UnknownFields) {
  struct Case {
    const char* lane;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"provider":"c","model":"m","args":[]})", {}},
      {R"({"model":"m","Harness":"c","window":"x"})", {"Harness", "window"}},
      {R"({"name":"x"})", {"name"}},
      {R"({"pane_group":"g"})", {}},
      {R"("claude")", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unknown_lane_fields(Json::parse(c.lane), lane_vocabulary()), c.unknown) << c.lane;
}

TEST(LaneVocabulary, ConcurrentFirstCallersShareOneParse) {
  // The first use must be this test's own, whichever tests ran before it here.
  if (!jiv::testing::alone_in_this_process()) return;
  ASSERT_EQ(internal::vocabulary_parses().load(), 0);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const LaneVocabulary*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &lane_vocabulary();
    });
  for (auto& t : threads) t.join();
  for (const auto* v : seen) EXPECT_EQ(v, seen[0]);
  EXPECT_EQ(internal::vocabulary_parses().load(), 1);
}

}  // namespace
}  // namespace jiv::route_gather
