/*
 * Pins the emitted schema document from two sides: one test compares its whole rendered text with
 * a stored data file, the other checks the order of chosen members, the list of event kinds and
 * the limits on the JSON value itself. A change to the document needs the data file changed with
 * it, and a change in the number of kinds, or in the first or last one, needs the second test
 * changed too.
 */
#include "journal/events/emit_schema.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/validate.h"

namespace jiv::events {
namespace {

std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(EmitSchema, RendersTheFixedDocumentByteForByte) {
  std::string want = jiv::testing::read_file(jiv::testing::source_path("tests/data/emitted_schema.json"));
  ASSERT_FALSE(want.empty());
  // The rendered text has no final line feed of its own; one is added because the data file ends
  // with one.
  EXPECT_EQ(json_text::indented_dumps(emit_schema_json(), 2, false) + "\n", want);
}

TEST(EmitSchema, MemberOrderAndTheKindsList) {
  auto doc = emit_schema_json();
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"envelope", "status", "event_kinds", "limits"}));
  EXPECT_EQ(keys_of(doc["envelope"]),
            (std::vector<std::string>{"$comment", "type", "required", "properties", "additionalProperties"}));
  EXPECT_EQ(keys_of(doc["status"]["properties"]["restart_count"]),
            (std::vector<std::string>{"type", "minimum", "default"}));
  const auto& kinds = doc["event_kinds"];
  ASSERT_EQ(kinds.size(), 159u);
  EXPECT_EQ(kinds.front(), "sandbox_denial");
  EXPECT_EQ(kinds.back(), "daemon_fleet_scope");
  std::set<std::string> seen;
  const auto& types = event_store::validate::schema().event_types;
  for (const auto& k : kinds) {
    // insert() reports false for a kind already in the set, so a duplicate fails here even when
    // the total is right.
    EXPECT_TRUE(seen.insert(k.get<std::string>()).second) << "twice: " << k;
    EXPECT_TRUE(types.count(k.get<std::string>())) << "not an event type of the schema: " << k;
  }
  EXPECT_EQ(doc["limits"]["max_data_bytes"], 65536u);
  EXPECT_EQ(doc["limits"]["data_size_encoding"], "compact-json-ascii-v1");
}

}  // namespace
}  // namespace jiv::events
