#include "backlog/create/origin_stamp.h"

#include <gtest/gtest.h>

namespace jiv::backlog::create_cli {
namespace {

TEST(OriginStamp, OnlyAnOperatorRequestAsksTheQueue) {
  int asked = 0;
  // Builds a queue that gives a fixed answer, either a number of pending turns or a text saying
  // why there is none, and counts each call.
  auto queue = [&](node_origin::OperatorCheck answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  struct Case {
    std::string kind;
    std::optional<std::string> evidence;
    node_origin::OperatorCheck pending;
    OriginStamp want;
    int asks;
  };
  // Five pending turns do not help the other kinds. Evidence is trimmed, and blank evidence counts
  // as none, leaving the origin "unknown".
  for (const Case& c : std::vector<Case>{
           {"organic", std::nullopt, std::uint64_t{5}, {"unknown", std::nullopt, std::nullopt}, 0},
           {"from_observation", " mail 12 ", std::uint64_t{5}, {"agent_discovery", "mail 12", std::nullopt}, 0},
           {"from_supervisor", "   ", std::uint64_t{5}, {"unknown", std::nullopt, std::nullopt}, 0},
           {"operator_request", "typed", std::uint64_t{1}, {"operator_request", "typed", std::nullopt}, 1},
       }) {
    asked = 0;
    EXPECT_EQ(stamp_request_origin(c.kind, c.evidence, queue(c.pending)), c.want) << c.kind;
    EXPECT_EQ(asked, c.asks) << c.kind;
  }
  // An operator request the calling session cannot back is refused with the resolution's reason.
  asked = 0;
  auto refused = stamp_request_origin("operator_request", std::nullopt, queue(std::string("no session")));
  EXPECT_EQ(asked, 1);
  EXPECT_NE(refused.origin, "operator_request");
  ASSERT_TRUE(refused.refused);
  EXPECT_NE(refused.refused->find("could not be verified: no session"), std::string::npos) << *refused.refused;
}

}  // namespace
}  // namespace jiv::backlog::create_cli
