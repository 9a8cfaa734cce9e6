#include "feed/operator_witness/operator_witness.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
using namespace jiv::operator_witness;

namespace {

constexpr int64_t kNow = 1'800'000'000'000;

std::string row(const std::string& type, const std::string& session, int64_t at, const std::string& resolution = "ok") {
  const char* field = type == "operator_typing" ? "typed_ms" : "submit_ms";
  return R"({"ts":"2027-01-15T08:00:00Z","type":")" + type + R"(","source":"daemon","data":{"mux_session":"s1","pane":"%3","via":"pane","resolution":")" +
         resolution + R"(","harness_session":")" + session + R"(",")" + field + R"(":)" + std::to_string(at) + "}}\n";
}

std::filesystem::path journal(const std::string& text) {
  auto p = t::tree() / "agents/events.jsonl";
  t::write_file(p, text);
  return p;
}

}  // namespace

TEST(OperatorWitness, TypingStateFromTheNewestRows) {
  struct Case {
    std::string name, rows;
    std::optional<int64_t> last;
    bool now, unsubmitted;
  } cases[] = {
      {"typed 14 s ago", row("operator_typing", "S1", kNow - 14'000), kNow - 14'000, true, true},
      {"typed 16 s ago", row("operator_typing", "S1", kNow - 16'000), kNow - 16'000, false, true},
      {"typed 11 min ago", row("operator_typing", "S1", kNow - 660'000), std::nullopt, false, false},
      {"submitted at the same time",
       row("operator_typing", "S1", kNow - 5'000) + row("operator_submit", "S1", kNow - 5'000), kNow - 5'000, true,
       false},
      {"typed after the submit",
       row("operator_submit", "S1", kNow - 9'000) + row("operator_typing", "S1", kNow - 2'000), kNow - 2'000, true,
       true},
      {"other session", row("operator_typing", "s2", kNow - 1'000), std::nullopt, false, false},
      {"unresolved pane", row("operator_typing", "S1", kNow - 1'000, "unresolved"), std::nullopt, false, false},
      {"malformed line", "{not json\n" + row("operator_typing", "s1", kNow - 1'000), kNow - 1'000, true, true},
  };
  for (const auto& c : cases) {
    auto state = typing_state(journal(c.rows), "s1", kNow);
    EXPECT_EQ(state.last_typed_ms, c.last) << c.name;
    EXPECT_EQ(state.typing_now, c.now) << c.name;
    EXPECT_EQ(state.unsubmitted, c.unsubmitted) << c.name;
  }
  EXPECT_FALSE(typing_state(t::tree() / "none/events.jsonl", "s1", kNow).last_typed_ms);
}

TEST(OperatorWitness, SubmittedSinceTheWindowWithItsSlack) {
  const auto j = journal(row("operator_typing", "ses_Ab", kNow) + row("operator_submit", "ses_Ab", kNow));
  struct Case {
    std::string session;
    int64_t since, until;
    bool seen;
  } cases[] = {
      {"ses_Ab", kNow - 30'000, kNow, true},
      {"ses_Ab", kNow, kNow, true},
      {"ses_Ab", kNow - 30'000, kNow - 2'000, true},
      {"ses_Ab", kNow - 30'000, kNow - 2'001, false},
      {"ses_Ab", kNow + 1, kNow + 10, false},
      {"ses_ab", kNow - 30'000, kNow, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(submitted_since(j, c.session, c.since, c.until), c.seen) << c.session << " " << c.since - kNow;
  EXPECT_TRUE(submitted_since(journal(row("operator_submit", "ABC-1", kNow)), "abc-1", kNow - 1, kNow));
}
