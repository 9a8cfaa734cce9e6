#include "merge/grants/grant_ops.h"

#include <gtest/gtest.h>

namespace jiv::merge_grant {
namespace {

TEST(GrantDoor, EveryOperationAnswersUnknownUntilGrantsAreBuilt) {
  EXPECT_EQ(run_op("grant-verdict", "{}"),
            R"({"state":"unknown","reason":"merge grants are not built into this jiv-agents yet","node_id":null,)"
            R"("claim_state":null})");
}

}  // namespace
}  // namespace jiv::merge_grant
