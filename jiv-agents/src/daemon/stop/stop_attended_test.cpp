/*
 * Runs the age reader and the refusal against transcripts written into a test tree. The first test
 * fixes the clock to get exact ages; the second goes through the session lookup with the real
 * clock, so it checks only the shape of the answer.
 */
#include "daemon/stop/stop_attended.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::stop_attended {
namespace {

namespace t = jiv::testing;

// Builds one transcript line ending in a newline. The content is raw JSON, so a plain string must
// bring its own quotes.
std::string turn(const std::string& content_json, const std::string& ts, bool meta = false) {
  return std::string(R"({"type":"user",)") + (meta ? R"("isMeta":true,)" : "") + R"("timestamp":")" + ts +
         R"(","message":{"role":"user","content":)" + content_json + "}}\n";
}

TEST(Attended, OnlyTypedTurnsCountAndTheLimitIsInclusive) {
  auto path = t::tree() / "t.jsonl";
  const int64_t at = 1'767'225'600;  // 2026-01-01T00:00:00Z
  const std::string ts = time_text::rfc3339_like_from_secs(at);
  // If one of the later turns were counted, the age at `at + 900` would be 400 instead of 900.
  const std::string later = time_text::rfc3339_like_from_secs(at + 500);
  t::write_file(path, turn(R"("please fix the build")", ts) +
                          // Newer, but none of them typed: a tool result, a meta turn, delivered mail.
                          turn(R"([{"type":"tool_result","content":"ok"}])", later) + turn(R"("meta")", later, true) +
                          turn(R"("<jiv_mail from=x>hi</jiv_mail>")", later) + "not json\n" +
                          R"({"type":"assistant","timestamp":")" + later + "\"}\n");
  EXPECT_EQ(newest_typed_turn_age_s(path, at + 900), 900);
  // The reader applies no limit of its own; 901 is returned as it is, and the cut-off belongs to
  // `stop_refusal`.
  EXPECT_EQ(newest_typed_turn_age_s(path, at + 901), 901);
  EXPECT_EQ(newest_typed_turn_age_s(t::tree() / "missing.jsonl", at), std::nullopt);
}

TEST(Attended, ARecentTypedTurnRefusesTheStop) {
  // A transcript in Claude's projects store, found by the row's session id.
  const std::string sid = "0b1c2d3e-aaaa-bbbb-cccc-0123456789ab";
  auto store = t::tree() / "home" / ".claude" / "projects" / "-w";
  const std::string now = time_text::rfc3339_like_from_secs(time_text::now_epoch_secs() - 10);
  t::write_file(store / (sid + ".jsonl"), turn(R"([{"type":"text","text":"stop? no"}])", now));
  // The override is cleared for this scope so that the lookup uses the `.claude` directory under
  // the test home, where the transcript was written.
  t::EnvScope claude_dir("CLAUDE_DIR_OVERRIDE", std::nullopt);
  state::RegistryEntry row;
  row.harness_session_id = sid;
  auto home = paths::AgentsHome::from_env();
  auto why = stop_refusal(home, row);
  ASSERT_TRUE(why.has_value());
  // The number is left unchecked, since the clock may tick between writing the turn and reading
  // it.
  EXPECT_EQ(why->rfind("typed user turn ", 0), 0u) << *why;
  EXPECT_EQ(why->substr(why->size() - 5), "s ago");
  row.harness_session_id = "1b1c2d3e-aaaa-bbbb-cccc-0123456789ab";
  EXPECT_EQ(stop_refusal(home, row), std::nullopt);
}

}  // namespace
}  // namespace jiv::stop_attended
