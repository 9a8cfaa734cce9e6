/*
 * Checks the session map built from seeded graph rows and claims. The helpers assemble node rows
 * as JSON text, so that a test can plant odd ids and wrongly typed pull request numbers. The main
 * test seeds the rows, then the claims, and compares the whole result, which shows the
 * lower-casing of ids, the precedence between sources and the order of members in one pass.
 */
#include "session/session_cost/session_join.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "graph/store/testing/graph_test_util.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

// `extra` is pasted in as raw JSON after the title, so it must be empty or begin with a comma.
Json node(const std::string& id, const std::string& extra) {
  return Json::parse(R"({"id":")" + id + R"(","title":"t")" + extra + "}");
}

// The ids are JSON literals with their own quotes, which lets a test keep blanks inside one, as in
// " S-A ".
std::string sessions(std::initializer_list<const char*> ids) {
  std::string s = R"(,"sessions":[)";
  bool first = true;
  for (const char* id : ids) {
    if (!first) s += ",";
    first = false;
    s += R"({"phase":"execute","harness":"claude","session_id":)" + std::string(id) + "}";
  }
  return s + "]";
}

}  // namespace

TEST(SessionJoin, NothingToReadIsAnEmptyMap) { EXPECT_EQ(jiv::session_join::sessions_map(), Json::object()); }

TEST(SessionJoin, NodeRowsThenClaimsWhichWinInPlace) {
  // N1 names s-a first and keeps it over n2. The pull request numbers "7" and 1.5 are not integers
  // and read as null, and the blank id in n3 yields no member.
  jiv::graph_test::seed({
      node("N1", R"(,"pr_number":12)" + sessions({R"(" S-A ")", R"("s-b")", R"("s-c")"})),
      node("n2", R"(,"pr_number":"7")" + sessions({R"("s-a")", R"("s-e")"})),
      node("n3", R"(,"pr_number":1.5)" + sessions({R"("  ")", R"("s-f")"})),
      node("n4", R"(,"pr_number":40)"),
  });
  auto dir = jiv::claims_root::global_claims_dir();
  ASSERT_TRUE(dir);
  using jiv::claims::testing::ttl_claim;
  // The N4 claim finds row n4 and its number 40 but keeps its own spelling. S-C moves from N1 to
  // n2, zz has no row and so no number, and the blank holder and the agent holder are skipped.
  auto seeded = jiv::claims::testing::seed(*dir, {
                                                     ttl_claim("node:N4", "target-session: New "),
                                                     ttl_claim("node:n2", "target-session:S-C"),
                                                     ttl_claim("node:zz", "target-session:s-d"),
                                                     ttl_claim("node:n3", "target-session:   "),
                                                     ttl_claim("node:n1", "agent:someone"),
                                                 });
  ASSERT_TRUE(seeded) << seeded.error();
  const Json want = Json::parse(R"({
    "s-a": {"node": "N1", "pr": 12, "pr_basis": "node", "basis": "graph"},
    "s-b": {"node": "N1", "pr": 12, "pr_basis": "node", "basis": "graph"},
    "s-c": {"node": "n2", "pr": null, "pr_basis": "no-pr", "basis": "claim"},
    "s-e": {"node": "n2", "pr": null, "pr_basis": "no-pr", "basis": "graph"},
    "s-f": {"node": "n3", "pr": null, "pr_basis": "no-pr", "basis": "graph"},
    "new": {"node": "N4", "pr": 40, "pr_basis": "node", "basis": "claim"},
    "s-d": {"node": "zz", "pr": null, "pr_basis": "no-pr", "basis": "claim"}
  })");
  const Json got = jiv::session_join::sessions_map();
  // The text carries the member order, so this also pins that s-c keeps its third place after the
  // claim replaces it.
  EXPECT_EQ(jiv::json_text::compact_dumps(got), jiv::json_text::compact_dumps(want));
}
