#include "evidence/provenance/turns.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::provenance {
namespace {

Row row(const char* text) { return Row::parse(text); }

TEST(TranscriptRows, UserTurnsMetaRowsTextAndTime) {
  struct Case {
    const char* json;
    bool user, meta;
    std::string text;
  };
  std::vector<Case> cases = {
      {R"({"type":"user","isMeta":false,"message":{"content":"a"}})", true, false, "a"},
      {R"({"type":"user","isMeta":0,"message":{"content":"a"}})", true, false, "a"},
      {R"({"type":"user","isMeta":"","message":{"content":"a"}})", true, false, "a"},
      {R"({"type":"user","isMeta":[],"message":{"content":"a"}})", true, false, "a"},
      {R"({"type":"user","isMeta":true,"message":{"content":"a"}})", false, true, "a"},
      {R"({"type":"user","isMeta":1,"message":{"content":"a"}})", false, true, "a"},
      {R"({"type":"user","isMeta":"y","message":{"content":"a"}})", false, true, "a"},
      {R"({"type":"user","isMeta":[0],"message":{"content":"a"}})", false, true, "a"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})", true, false, ""},
      {R"({"payload":{"type":"message","role":"user","content":[{"text":"a"},{"x":1},{"text":"b"}]}})", true, false,
       "a b"},
      {R"({"payload":{"type":"message","role":"assistant","content":"a"}})", false, false, "a"},
      {R"({"payload":{"type":"reasoning","role":"user","content":"a"}})", false, false, "a"},
      {R"({"type":"user","message":"text","content":"own"})", true, false, "own"},
      {R"({"type":"user","payload":{},"message":{"content":"lost"}})", true, false, ""},
  };
  for (const auto& c : cases) {
    Row r = row(c.json);
    EXPECT_EQ(is_user_turn(r), c.user) << c.json;
    EXPECT_EQ(is_meta_row(r), c.meta) << c.json;
    EXPECT_EQ(turn_text(r), c.text) << c.json;
  }
}

TEST(TranscriptRows, TurnTimes) {
  EXPECT_DOUBLE_EQ(*turn_ts_epoch(row(R"({"timestamp":"1970-01-01T00:00:01.123456789Z"})")), 1.123456);
  EXPECT_DOUBLE_EQ(*turn_ts_epoch(row(R"({"timestamp":"  ","ts":"1970-01-02"})")), 86400.0);
  EXPECT_DOUBLE_EQ(*turn_ts_epoch(row(R"({"ts":"1970-01-01T00:01:00"})")), 60.0);
  EXPECT_EQ(turn_ts_epoch(row(R"({"timestamp":"soon"})")), std::nullopt);
  EXPECT_EQ(turn_ts_epoch(row(R"({})")), std::nullopt);
}

TEST(TranscriptRows, ShapedTurnsKeepLineOrder) {
  const std::string claude = R"({"type":"user","message":{"content":"a"}})" "\nnot json\n"
                             R"({"type":"assistant","message":{"content":"x"}})" "\n"
                             R"({"type":"user","isMeta":true,"message":{"content":"b"}})" "\n";
  auto turns = claude_shaped_turns(claude);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "a");
  EXPECT_EQ(turns[1].text, "b");
  EXPECT_TRUE(codex_shaped_turns(claude).empty());
}

TEST(TurnProvenance, UnmarkedUserTextIsUnknownNeverOperator) {
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"fix it"}})")).origin, Origin::Unknown);
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"  \n<command-name>/x</command-name>"}})")),
            (Provenance{Origin::Harness, RelayKind::JivMail, HarnessKind::CommandInvocation}));
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"/Target x"}})")).origin, Origin::Unknown);
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"/jiv:"}})")).origin, Origin::Unknown);
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"/target x\ny"}})")).origin, Origin::Unknown);
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"<system-reminder>a</system-reminder>"}})")),
            (Provenance{Origin::Harness, RelayKind::JivMail, HarnessKind::Synthetic}));
}

// The plain-row reading must give what the whole-document reading gives.
TEST(TurnProvenance, ClassifiedTurnsMatchTheirRows) {
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"content":"fix it"},"timestamp":"2026-01-01T00:00:00.5Z"})",
      R"({"type":"user","message":{"content":"esc\u0061ped \"quote\""},"ts":"2026-01-01"})",
      R"({"type":"user","isMeta":true,"message":{"content":"Stop hook feedback: go"}})",
      R"({"type":"user","isMeta":0.0,"message":{"content":[{"type":"text","text":"[cache-keepalive]"}]}})",
      R"({"type":"user","isMeta":1e3,"message":{"content":"lead check-in"}})",
      R"({"type":"user","origin":{"kind":"peer"},"message":{"content":"hi"}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})",
      R"({"type":"user","payload":{"type":"message","role":"user","content":"codex text"}})",
      R"({"payload":{"type":"message","role":"user","content":[{"text":"<task-notification>x"}]},"timestamp":"2026-01-01T00:00:01Z"})",
      R"({"type":"user","message":{"content":"a\nb"},"message2":1})",
      R"(  {"type":"user","message":{"content":"  padded"}}  )",
      R"({"type":"user","message":{"content":"/target x"},"type":"user"})",
      R"({"type":"assistant","message":{"content":"user"}})",
      R"(not json "user")",
  };
  std::string transcript;
  for (const auto& l : lines) transcript += l + "\n";
  for (bool codex : {false, true}) {
    auto fast = classified_turns(transcript, codex);
    auto rows = codex ? codex_shaped_turns(transcript) : claude_shaped_turns(transcript);
    ASSERT_EQ(fast.size(), rows.size()) << codex;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(fast[i].text, rows[i].text) << i;
      EXPECT_EQ(fast[i].ts, rows[i].ts) << i;
      EXPECT_EQ(fast[i].provenance, classify_turn(rows[i].row)) << i << ": " << rows[i].row.dump();
    }
  }
}

}  // namespace
}  // namespace jiv::provenance
