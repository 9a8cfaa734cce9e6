/*
 * Follows a row's stop record through its forms: set by record_stop, encoded to and decoded from
 * text, and carried through two registry updates and a reload. An absent reason is checked at each
 * text step, because it may be stored as null or left out and has to read back the same.
 */
#include "registry/state/stop_record.h"

#include <gtest/gtest.h>

namespace jiv::state::inline store {
namespace {

// The first record has a reason and the second has none, so merging the two instead of replacing
// would leave "finished" behind.
TEST(StopRecord, ANewRecordReplacesTheOldOneWhole) {
  RegistryEntry row;
  row.name = "w1";
  record_stop(row, "terminal-sweep", std::string("finished"));
  record_stop(row, "stop-verb", std::nullopt);
  ASSERT_TRUE(row.stop.has_value());
  EXPECT_EQ(row.stop->by, "stop-verb");
  EXPECT_EQ(row.stop->reason, std::nullopt);
  // Whole seconds, suffix Z.
  EXPECT_EQ(row.stop->at.size(), 20u);
  EXPECT_EQ(row.stop->at.back(), 'Z');
  // An absent reason is left out of the text, not written as null.
  EXPECT_EQ(encode_stop_text(*row.stop).find("reason"), std::string::npos);
}

// A record may be an object or an array of by, at and an optional reason. Arrays of one or four
// items are refused, as is an object without by, while an unknown member is ignored.
TEST(StopRecord, StoredFormsReadBack) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"by":"stop-verb","at":"2026-01-01T00:00:00Z","reason":"claude"})", true, "claude"},
      {R"({"by":"stop-verb","at":"2026-01-01T00:00:00Z","reason":null})", true, std::nullopt},
      {R"({"by":"stop-verb","at":"2026-01-01T00:00:00Z","extra":1})", true, std::nullopt},
      {R"(["stop-verb","2026-01-01T00:00:00Z"])", true, std::nullopt},
      {R"(["stop-verb","2026-01-01T00:00:00Z","keeper-thread"])", true, "keeper-thread"},
      {R"(["stop-verb"])", false, std::nullopt},
      {R"(["a","b","c","d"])", false, std::nullopt},
      {R"({"at":"2026-01-01T00:00:00Z"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_stop_text(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(got->reason, c.reason) << c.text;
    }
  }
  // The null is read as no reason and then dropped, so the text written back is shorter than the
  // text read.
  auto back = decode_stop_text(R"({"by":"stop-verb","at":"2026-01-01T00:00:00Z","reason":null})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(encode_stop_text(*back), R"({"by":"stop-verb","at":"2026-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace jiv::state::inline store

#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::state::inline store {
namespace {

TEST(StopRecord, SurvivesTheRegistryStore) {
  auto reg = paths::AgentsHome::from_env().registry_json();
  ASSERT_TRUE(update_registry(reg, [](Registry& r) {
                RegistryEntry e;
                e.name = "w1";
                e.cwd = "/w";
                e.harness = "opencode";
                e.harness_session_id = "s1";
                e.status = AgentStatus::Live;
                r.agents.push_back(e);
              }).has_value());
  // A second update, so that the row is changed after it has been through the store once.
  ASSERT_TRUE(update_registry(reg, [](Registry& r) {
                auto* row = r.find_mut("w1");
                row->status = AgentStatus::Exited;
                record_stop(*row, "stop-verb", std::string("claude"));
              }).has_value());
  auto back = load_registry(reg);
  ASSERT_TRUE(back.has_value());
  // Points into `back`, which has to outlive it.
  const auto* row = back->find("w1");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->status, AgentStatus::Exited);
  // Neither update sets exited_at, so it is filled in on the way through the store for a row that
  // has exited.
  EXPECT_TRUE(row->exited_at.has_value());
  ASSERT_TRUE(row->stop.has_value());
  EXPECT_EQ(row->stop->reason, "claude");
}

}  // namespace
}  // namespace jiv::state::inline store
