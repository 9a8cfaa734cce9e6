#include "needs/distress/distress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::distress {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

std::vector<event_rows::Json> rows_of(const fs::path& journal, const std::string& type) {
  return event_rows::read_events_types(journal, {type}).value_or(std::vector<event_rows::Json>{});
}

std::string line(const Json& j) { return j.dump() + "\n"; }
Json user(const std::string& text) { return {{"message", {{"role", "user"}, {"content", text}}}}; }
Json assistant(const std::string& text) { return {{"message", {{"role", "assistant"}, {"content", text}}}}; }

TEST(StoppingTurn, KeyByTurnIdThenEntryIdThenTheTurnsTexts) {
  const fs::path t = tree() / "turn" / "t.jsonl";
  Json codex_turn = {{"payload", {{"role", "assistant"}, {"turn_id", "turn-9"}, {"content", {{{"text", "x"}}}}}}};
  Json with_uuid = assistant("b");
  with_uuid["uuid"] = "u-2";
  struct Case {
    std::string name, text;
    std::optional<std::string> key;
  } cases[] = {
      {"turn id", line(user("go")) + line(codex_turn), "turn-9"},
      {"turn id on the user entry", line(Json{{"turn_id", "t-0"}, {"role", "user"}}) + line(assistant("a")), "t-0"},
      {"newest entry id", line(user("go")) + line(with_uuid) + line(assistant("c")), "u-2"},
      {"texts since the user entry", line(assistant("old")) + line(user("go")) + line(assistant("only")),
       text_turn_key("only")},
      {"no entries at all", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t, c.text);
    EXPECT_EQ(stopping_turn_key(t), c.key);
  }
  EXPECT_EQ(stopping_turn_key(tree() / "turn" / "missing.jsonl"), std::nullopt);
  const std::string k = text_turn_key("some text");
  EXPECT_EQ(k.size(), 21u);
  EXPECT_EQ(k.substr(0, 5), "hash-");
  EXPECT_NE(k, text_turn_key("other text"));
}

TEST(CancelTyped, OnlyTheNewestUserEntryCounts) {
  const fs::path t = tree() / "cancel" / "t.jsonl";
  Json payload_form = {{"payload", {{"role", "user"}, {"content", {{{"text", "$jiv:cancel-target"}}}}}}};
  struct Case {
    std::string name, text;
    bool typed;
  } cases[] = {
      {"slash form", line(user("/jiv:cancel-target please")) + line(assistant("ok")), true},
      {"leading blanks", line(user(" \t\u3000/jiv:cancel-target")), true},
      {"payload entry", line(payload_form), true},
      {"behind a newer user entry", line(user("/jiv:cancel-target")) + line(user("keep going")), false},
      {"inside the text", line(user("please /jiv:cancel-target")), false},
      {"assistant wrote it", line(assistant("/jiv:cancel-target")), false},
      {"no entries", "not json\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t, c.text);
    EXPECT_EQ(newest_user_entry_carries_cancel(t), c.typed);
  }
  EXPECT_FALSE(newest_user_entry_carries_cancel(tree() / "cancel" / "missing.jsonl"));
}

struct Emit : ::testing::Test {
  fs::path base = tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path events = base / "project.jsonl", global = base / "global.jsonl", fake = base / "fake";
  jiv::testing::EnvScope env{{{"JIV_LOOPCHECK_JIV_BIN", jiv::testing::fake_bin("jiv").string()},
                              {"JIV_FAKE_DIR", fake.string()}}};

  void SetUp() override { fs::create_directories(fake); }

  std::optional<std::uint64_t> emit(const HelpDistress& d, const std::string& turn, const std::string& run = "run-1",
                                    const fs::path& to_global = {}) {
    return emit_help_distress_blocked(events, to_global.empty() ? global : to_global, base, run, "n-1", "codex", d,
                                      turn);
  }
};

TEST_F(Emit, OncePerRunClassAndTurnEachClassClimbingItsOwnRungs) {
  HelpDistress stuck{"cannot go on", "log-7", DistressKind::help, HelpClass::stuck};
  HelpDistress ci{"red", std::nullopt, DistressKind::help, HelpClass::ci_red};
  HelpDistress plain{"", std::nullopt, DistressKind::result_blocked, HelpClass::unclassified};
  EXPECT_EQ(emit(stuck, "turn-1"), 0u);
  EXPECT_EQ(emit(stuck, "turn-1"), std::nullopt);
  EXPECT_EQ(emit(stuck, "turn-2"), 1u);
  EXPECT_EQ(emit(ci, "turn-2"), 0u);
  EXPECT_EQ(emit(stuck, "turn-3", "run-2"), 0u);
  EXPECT_EQ(emit(plain, "turn-1"), 0u);
  EXPECT_EQ(emit(plain, "turn-1"), std::nullopt);

  auto rows = rows_of(events, "blocked");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["data"].dump(),
            R"({"reason":"cannot go on","kind":"help","class":"stuck","turn":"turn-1","rung":0,"evidence":"log-7"})");
  EXPECT_EQ(rows[0]["v"], 1);
  EXPECT_EQ(rows[0]["source"], "target");
  EXPECT_EQ(rows[0]["run"], "run-1");
  EXPECT_EQ(rows[0]["node"], "n-1");
  EXPECT_EQ(rows[0]["harness"], "codex");
  EXPECT_EQ(rows[0]["ts"].get<std::string>().size(), 24u);
  EXPECT_EQ(rows[4]["data"].dump(),
            R"({"reason":"","kind":"result_blocked","class":"unclassified","turn":"turn-1","rung":0})");
  EXPECT_EQ(rows_of(global, "blocked").size(), 5u);

  // Each written row is pushed to the parent with the whole reason.
  std::string calls = read_file(fake / "calls.jsonl");
  std::size_t pushes = 0;
  for (std::size_t at = calls.find("push-parent"); at != std::string::npos; at = calls.find("push-parent", at + 1))
    ++pushes;
  EXPECT_EQ(pushes, 5u);
  EXPECT_NE(calls.find(R"("--type","blocked","--run","run-1","--reason","cannot go on","--node","n-1"])"),
            std::string::npos)
      << calls;
}

TEST_F(Emit, LongFieldsAreCutByCharacterInTheDataOnly) {
  std::string reason;
  for (int i = 0; i < 600; ++i) reason += "\u00e9";
  HelpDistress d{reason, std::string(700, 'e'), DistressKind::help, HelpClass::wait};
  const std::string turn(510, 't');
  ASSERT_EQ(emit(d, turn), 0u);
  EXPECT_EQ(emit(d, turn), std::nullopt);  // the stored turn is the cut one
  auto rows = rows_of(events, "blocked");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["reason"], reason.substr(0, 1000));
  EXPECT_EQ(rows[0]["data"]["evidence"], std::string(500, 'e'));
  EXPECT_EQ(rows[0]["data"]["turn"], std::string(500, 't'));
  EXPECT_NE(read_file(fake / "calls.jsonl").find(reason), std::string::npos);
}

TEST_F(Emit, OneJournalIsWrittenOnceAndAFailedWriteStopsThePush) {
  HelpDistress d{"r", std::nullopt, DistressKind::help, HelpClass::held};
  ASSERT_EQ(emit(d, "k", "run-1", events), 0u);
  EXPECT_EQ(rows_of(events, "blocked").size(), 1u);
  EXPECT_FALSE(fs::exists(global));

  write_file(base / "file", "");
  const fs::path unwritable = base / "file" / "events.jsonl";
  ::testing::internal::CaptureStderr();
  auto r = emit_help_distress_blocked(unwritable, global, base, "run-1", std::nullopt, std::nullopt, d, "k2");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, std::nullopt);
  EXPECT_NE(err.find("loop-check: blocked write to " + unwritable.string() + " failed (non-fatal): "),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(global));
  std::string calls = read_file(fake / "calls.jsonl");
  EXPECT_EQ(calls.find("k2"), std::string::npos);
  EXPECT_EQ(calls.find("push-parent"), calls.rfind("push-parent"));
}

TEST_F(Emit, AParentPushThatCannotStartIsReportedAndTheRowStands) {
  jiv::testing::EnvScope missing{"JIV_LOOPCHECK_JIV_BIN", (base / "no-such-jiv").string()};
  HelpDistress d{"r", std::nullopt, DistressKind::help, HelpClass::question};
  ::testing::internal::CaptureStderr();
  auto r = emit(d, "k");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0u);
  EXPECT_NE(err.find("loop-check: blocked parent push skipped (non-fatal): external read 'blocked_parent_push'"),
            std::string::npos)
      << err;
  EXPECT_EQ(rows_of(events, "blocked").size(), 1u);
}

}  // namespace
}  // namespace jiv::distress
