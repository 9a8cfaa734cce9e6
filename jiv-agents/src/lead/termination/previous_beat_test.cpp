// The newest beat on record: the holder's own over every journal, else the
// scope's, the loop's alone when asked, malformed check-ins never counted.
#include "lead/termination/previous_beat.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/schema.h"

namespace jiv::lead_history {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Builds one journal line by plain joining, with nothing escaped, so the arguments must hold no
// quotes or backslashes. An empty holder leaves the `holder_session` key out altogether. `extra`
// lands inside the data object after the other keys, so it has to begin with a comma, as
// `,"role":"lead"` does.
std::string beat(const std::string& ts, const std::string& scope, const std::string& holder,
                 const std::string& source = "hook", const std::string& extra = "") {
  return R"({"ts":")" + ts + R"(","v":1,"type":"lead_checkin","source":")" + source + R"(","data":{"scope":")" +
         scope + R"(","change":"c")" + (holder.empty() ? "" : R"(,"holder_session":")" + holder + "\"") + extra +
         "}}\n";
}

// Folds the three outcomes into one string, so a table row can expect a time, "none" or an error
// in the same column.
std::string ts_of(const Result<std::optional<Beat>, std::string>& r) {
  if (!r) return "error: " + r.error();
  return *r ? (**r).event["ts"].get<std::string>() : "none";
}

TEST(PreviousBeat, HolderFirstThenScopeNewestByTsText) {
  const fs::path j1 = t::tree() / "one" / "events.jsonl", j2 = t::tree() / "two" / "events.jsonl";
  // The 10:00:30 beat of h1 carries a `role` key and must not count: h1's newest is then 10:00:07
  // from the second journal, and its loop-only search finds nothing of its own and falls back to
  // h2's 10:00:09.
  t::write_file(j1, beat("2025-01-02T10:00:05Z", "api", "h1") + beat("2025-01-02T10:00:09Z", "api", "h2", "loop") +
                        beat("2025-01-02T10:00:30Z", "api", "h1", "loop", R"(,"role":"lead")") +
                        beat("2025-01-02T10:00:31Z", "web", "h3", "loop"));
  t::write_file(j2, beat("2025-01-02T10:00:07Z", "api", "h1") + beat("2025-01-02T10:00:09Z", "api", "h4"));
  const std::vector<fs::path> both{j1, j2};
  const struct {
    std::string name;
    std::optional<std::string> scope, holder;
    bool loop_only;
    std::string ts;
  } cases[] = {
      {"the holder's greater ts over two journals", "api", "h1", false, "2025-01-02T10:00:07Z"},
      {"a holder without beats falls back to the scope", "api", "nobody", false, "2025-01-02T10:00:09Z"},
      {"a blank holder is none", "api", "  ", false, "2025-01-02T10:00:09Z"},
      {"loop beats only", "api", "h1", true, "2025-01-02T10:00:09Z"},
      {"no scope: every scope", std::nullopt, std::nullopt, false, "2025-01-02T10:00:31Z"},
      {"an unknown scope", "db", std::nullopt, false, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts_of(previous_beat_with_source(both, c.scope, c.holder, c.loop_only)), c.ts)
      << c.name;
  // Equal times: the earlier journal's beat stays.
  auto tie = previous_beat_with_source(both, "api", std::nullopt, false);
  ASSERT_TRUE(tie && *tie);
  // The source is the live journal derived from the path passed in, so the expectation goes
  // through the same mapping.
  EXPECT_EQ((**tie).source, event_store::live_journal(j1));
  EXPECT_EQ((**tie).event["data"]["holder_session"], "h2");
  // An empty journal list is an empty answer, not an error.
  EXPECT_EQ(ts_of(previous_beat_with_source({}, "api", "h1", false)), "none");
  t::write_file(j2, beat("2025-01-02T10:00:01Z", "api", "h1"));
  EXPECT_EQ(ts_of(previous_beat_with_source({j2}, "api", "h1", true)), "none");  // hook beats only
}

}  // namespace
}  // namespace jiv::lead_history
