/*
 * Checks the outcome record's printed and JSON forms, the abort on a mismatched pair, and where
 * emitted events land. The emit tests steer the destination through environment variables and the
 * current directory, then read the journals back through the event store's own query. Counts build
 * up within a test, since later emits add to the same journals.
 */
#include "backlog/advance_base/result.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance {
namespace {

namespace t = jiv::testing;

// A journal that cannot be queried yields an empty list, so the size assertions below report it as
// a count mismatch.
std::vector<Json> stored(const fs::path& journal) {
  std::vector<Json> out;
  auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(Json::parse(r.line));
  return out;
}

TEST(AdvanceResult, RenderAndReceipt) {
  AdvanceResult d = AdvanceResult::make("dispatched", "advance_dispatched", std::nullopt, "ab-1");
  d.short_id = "f00d12";
  d.notes = {"one", "two"};
  EXPECT_EQ(d.render(), (std::vector<std::string>{"dispatched ab-1 short_id=f00d12", "advance: one", "advance: two"}));
  AdvanceResult s = AdvanceResult::make("skipped", "advance_skipped", "no-work");
  EXPECT_EQ(s.render(), (std::vector<std::string>{"skipped reason=no-work"}));
  // Both fields are set to prove they stay out of the receipt, whose text is compared whole, key
  // order included.
  s.detail = "not in the receipt";
  s.exit_code = 78;
  EXPECT_EQ(s.json_receipt().dump(),
            R"({"decision":"skipped","event":"advance_skipped","reason":"no-work","node_id":null,"short_id":null,"notes":[]})");
  AdvanceResult f = AdvanceResult::make("failed", "advance_failed", "spawn-failed", "ab-2");
  EXPECT_EQ(f.render(), (std::vector<std::string>{"failed ab-2 reason=spawn-failed"}));
}

TEST(AdvanceResultDeathTest, AMismatchedPairIsAProgrammingError) {
  // The pattern is a regular expression, hence the escaped parentheses. Each half of the pair is
  // valid alone; it is the combination that aborts.
  EXPECT_DEATH((void)AdvanceResult::make("dispatched", "advance_skipped"),
               R"(invalid AdvanceResult \(decision, event\): \("dispatched", "advance_skipped"\))");
}

TEST(AdvanceEmit, DestinationAndMirror) {
  const fs::path env_path = t::tree() / "env/events.jsonl", other = t::tree() / "other/events.jsonl";
  {
    t::EnvScope e("JIV_EVENTS_PATH", env_path.string());
    advance_emit("advance_skipped", Json{{"reason", "no-work"}}, std::nullopt);
    auto once = stored(env_path);
    ASSERT_EQ(once.size(), 1u) << "destination and mirror are one path";
    EXPECT_EQ(once[0]["type"], "advance_skipped");
    EXPECT_EQ(once[0]["source"], "backlog");
    EXPECT_EQ(once[0]["data"].dump(), R"({"reason":"no-work"})");
    // The env journal already holds one event, so its mirror copy brings it to two while the
    // explicit path gets its first.
    advance_emit("advance_skipped", Json("plain"), other);
    EXPECT_EQ(stored(other).size(), 1u);
    ASSERT_EQ(stored(env_path).size(), 2u) << "an explicit path is mirrored into JIV_EVENTS_PATH";
    EXPECT_EQ(stored(other)[0]["data"].dump(), R"({"data":"plain"})");
    // The journal's directories are this user's alone.
    EXPECT_EQ(t::mode_of(other.parent_path()) & 0777, 0700u);
  }
  // Without the variable the state root's journal is the mirror.
  t::EnvScope e("JIV_EVENTS_PATH", std::nullopt);
  // The explicit journal goes from one event to two, and the home journal, untouched so far, gets
  // the mirror copy.
  advance_emit("advance_failed", Json{{"node_id", "ab-1"}, {"error", "x"}}, other);
  EXPECT_EQ(stored(other).size(), 2u);
  EXPECT_EQ(stored(t::tree() / "home/.jiv/events.jsonl").size(), 1u);
}

TEST(AdvanceEmit, NoEventsPathOnlyWarns) {
  t::EnvScope e({{"JIV_EVENTS_PATH", std::nullopt},
                 {"JIV_SPACES_DIR", std::nullopt},
                 {"JIV_AGENTS_HOME", std::nullopt},
                 {"HOME", std::nullopt}});
  // With the variables cleared and a plain directory as the current one, neither the variable nor
  // a space yields a path, and the emit gives up before the mirror step.
  testing::CwdScope in(t::tree() / "plain");
  ::testing::internal::CaptureStderr();
  advance_emit("advance_skipped", Json{{"reason", "no-work"}}, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "advance: WARNING: event emit failed (advance_skipped): no events path\n");
  EXPECT_FALSE(advance_events_path(std::nullopt));
  // With a root given, the path is just composed; /r need not exist.
  EXPECT_EQ(advance_events_path(fs::path("/r")), fs::path("/r/.jiv/events.jsonl"));
}

TEST(AdvanceEmit, AReasonOutsideTheSchemasWordsIsStored) {
  const fs::path j = t::tree() / "j/events.jsonl";
  // Neither reason is a plain fixed word like "no-work": one carries free text after a colon. Both
  // must be stored, in the order they were emitted.
  for (std::string reason : {"held: claim live held by x", "auto-deferred"})
    advance_emit("advance_skipped", Json{{"reason", reason}, {"rank", "env"}}, j);
  auto rows = stored(j);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["data"]["reason"], "auto-deferred");
}

}  // namespace
}  // namespace jiv::backlog::advance
