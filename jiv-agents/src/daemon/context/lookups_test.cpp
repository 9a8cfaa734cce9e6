/*
 * Checks both lookups on small in-memory rows and records, built by two helpers that set just the
 * fields the lookups read, plus a row name to tell the cases apart. No registry or claim store is
 * opened.
 */
#include "daemon/context/lookups.h"

#include <gtest/gtest.h>

#include "claims/store/claim_record.h"

namespace jiv::daemon {
namespace lookups_testing {

state::RegistryEntry lead(std::string name, std::optional<std::string> scope, std::optional<std::string> sid,
                          state::AgentStatus status) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.role_scope = std::move(scope);
  r.harness_session_id = std::move(sid);
  r.status = status;
  return r;
}

// Each rejected row fails a single condition, so dropping any one check from the lookup would let
// an extra session through.
TEST(DaemonLookups, LiveLeadsBySessionInByteOrder) {
  using S = state::AgentStatus;
  auto got = live_lead_sessions({lead("z", std::string("p"), std::string("s-z"), S::Busy),
                                 lead("exited", std::string("p"), std::string("s-exited"), S::Exited),
                                 lead("dead", std::string("p"), std::string("s-dead"), S::PermanentDead),
                                 lead("orphaned", std::string("p"), std::string("s-orph"), S::Orphaned),
                                 lead("no-session", std::string("p"), std::nullopt, S::Busy),
                                 lead("no-scope", std::nullopt, std::string("s-worker"), S::Busy),
                                 lead("twin", std::string("q"), std::string("s-z"), S::Idle),
                                 lead("a", std::string("p"), std::string("s-a"), S::Idle)});
  // Of eight rows four pass, and "z" and "twin" share s-z, which leaves three sessions.
  EXPECT_EQ(got, (std::set<std::string>{"s-a", "s-orph", "s-z"}));
}

claims::ClaimRecord claim(std::string key, std::string holder) {
  claims::ClaimRecord c;
  c.key = std::move(key);
  c.holder = std::move(holder);
  return c;
}

TEST(DaemonLookups, HeldClaimsLaterRecordWins) {
  // The two node:a records are not adjacent, so the result depends on list order alone.
  const std::vector<claims::ClaimRecord> records = {claim("node:a", "first"), claim("node:b", "b"),
                                                    claim("node:a", "second"), claim("node:c", "c")};
  // node:b has a record but was not asked for, and node:x was asked for but has no record; neither
  // appears.
  EXPECT_EQ(held_claims(records, {"node:a", "node:c", "node:x"}),
            (std::map<std::string, std::string>{{"node:a", "second"}, {"node:c", "c"}}));
  // An empty key list selects nothing; it does not mean every claim.
  EXPECT_TRUE(held_claims(records, {}).empty());
}

}  // namespace lookups_testing
}  // namespace jiv::daemon
