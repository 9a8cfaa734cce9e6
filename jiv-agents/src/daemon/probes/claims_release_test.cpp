#include "daemon/probes/claims_release.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "daemon/context/context.h"
#include "journal/event_store/query.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::tree;

std::vector<Json> released_events(const fs::path& journal) {
  event_store::EventQuery q;
  q.types = {"agent_stop_claims_released"};
  auto rows = event_store::query_events(journal, q);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<Json> out;
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back((*json_text::parse(r.line))["data"]);
  return out;
}

// The stop answer carries the whole receipt: a claim of the stopped session that
// stayed in place shows there and in the journal line, not only in the store.
TEST(ClaimsRelease, TheStopAnswerAndItsEventNameClaimsLeftInPlace) {
  auto dir = claims_root::global_claims_dir();
  ASSERT_TRUE(dir.has_value());
  ASSERT_OK(claims::testing::seed(*dir, {claims::testing::ttl_claim("node:1", "session:s-w1"),
                                         claims::testing::ttl_claim("node:2", "session:s-w1")}));
  ASSERT_OK(claims::testing::store_sql(*dir, "CREATE TRIGGER keep BEFORE DELETE ON claims WHEN old.key = 'node:2' "
                                             "BEGIN SELECT RAISE(IGNORE); END;"));
  Emitter emitter{tree() / "journal" / "events.jsonl", "daemon"};

  Json result = Json::object();
  release_stopped_claims_into(emitter, "w1", std::string("s-w1"), std::nullopt, "stop", result);
  ASSERT_TRUE(result.contains("claims")) << result.dump();
  const Json& claims = result["claims"];
  ASSERT_EQ(claims["released"].size(), 1u);
  EXPECT_EQ(claims["released"][0]["key"], "node:1");
  EXPECT_EQ(claims["failed"].dump(),
            R"([{"key":"node:2","holder":"session:s-w1","error":"claim changed since the scan"}])");
  auto events = released_events(emitter.journal);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["failed"], claims["failed"]);

  // A release that left nothing behind journals the same keys as before.
  Json again = Json::object();
  ASSERT_OK(claims::testing::store_sql(*dir, "DROP TRIGGER keep"));
  release_stopped_claims_into(emitter, "w1", std::string("s-w1"), std::nullopt, "stop", again);
  EXPECT_TRUE(again["claims"]["failed"].empty());
  events = released_events(emitter.journal);
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = events[1].begin(); it != events[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "session_id", "verb", "released", "kept"}));
  EXPECT_EQ(events[1]["released"][0]["key"], "node:2");
}

}  // namespace
}  // namespace jiv::daemon
