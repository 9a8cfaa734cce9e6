#include "needs/distress/distress.h"

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/testkit/test_env.h"

namespace jiv::distress {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// A read without a value turns into an empty list, so an unreadable journal fails the checks for
// an exact number of rows instead of ending the test with an exception.
std::vector<event_rows::Json> rows_of(const fs::path& journal, const std::string& type) {
  return event_rows::read_events_types(journal, {type}).value_or(std::vector<event_rows::Json>{});
}

// Line breaks inside strings are escaped by dump(), so each entry stays on one line.
std::string line(const Json& j) { return j.dump() + "\n"; }
// Entries built here have no id and no turn id. A test that wants a key other than the hash of the
// texts adds a uuid itself.
Json user(const std::string& text) { return {{"message", {{"role", "user"}, {"content", text}}}}; }
Json assistant(const std::string& text) { return {{"message", {{"role", "assistant"}, {"content", text}}}}; }

TEST(StoppingTurn, KeyByTurnIdThenEntryIdThenTheTurnsTexts) {
  const fs::path t = tree() / "turn" / "t.jsonl";
  // Another entry shape: role, turn id and content sit under payload, and the content is a list of
  // parts instead of one string.
  Json codex_turn = {{"payload", {{"role", "assistant"}, {"turn_id", "turn-9"}, {"content", {{{"text", "x"}}}}}}};
  Json with_uuid = assistant("b");
  with_uuid["uuid"] = "u-2";
  // The cases go down the order of preference. A turn id wins even when only the user entry has
  // it. Without one, u-2 is taken although a newer entry without an id follows it. Without any id
  // the texts are hashed, and "old" stays out because it stands before the user entry.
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
  // A missing file gives no key, the same as an empty one.
  EXPECT_EQ(stopping_turn_key(tree() / "turn" / "missing.jsonl"), std::nullopt);
  const std::string k = text_turn_key("some text");
  // 21 characters are the 5 of "hash-" and the 16 hex digits.
  EXPECT_EQ(k.size(), 21u);
  EXPECT_EQ(k.substr(0, 5), "hash-");
  EXPECT_NE(k, text_turn_key("other text"));
}

TEST(Markers, HelpTagsAndBlockedReturnsByTheirGrammar) {
  // A case without a kind expects no marker at all. An empty reason does not mean that: a bare
  // help tag or a blocked return without a reason is still a distress. A class that is not spelled
  // exactly, such as CI-RED, leaves the distress unclassified. A closing bracket inside a quoted
  // value already ends the tag, so for reason="a>b" the reason is empty and the class after it is
  // lost.
  struct Case {
    std::string name, text;
    std::optional<DistressKind> kind;
    std::string reason;
    std::optional<std::string> evidence;
    HelpClass cls = HelpClass::unclassified;
  } cases[] = {
      {"help tag", R"(x <help reason="tests red" class="ci-red" evidence="ci run 7"> y)", DistressKind::help,
       "tests red", "ci run 7", HelpClass::ci_red},
      {"no attributes", "<help>", DistressKind::help, "", std::nullopt},
      {"self-closing", "<help/>", DistressKind::help, "", std::nullopt},
      {"unicode space after the name", "<help\u3000reason=\"r\">", DistressKind::help, "r", std::nullopt},
      {"a letter after the name", R"(<helpful reason="r">)", std::nullopt, "", std::nullopt},
      {"a later tag counts", R"(<helper> then <help reason="r" class="stuck">)", DistressKind::help, "r",
       std::nullopt, HelpClass::stuck},
      {"class in capitals", R"(<help reason="r" class="CI-RED">)", DistressKind::help, "r", std::nullopt},
      {"class unclassified", R"(<help class="unclassified">)", DistressKind::help, "", std::nullopt},
      {"> inside the value ends the tag", R"(<help reason="a>b" class="held">)", DistressKind::help, "",
       std::nullopt},
      {"unclosed tag", R"(<help reason="r")", std::nullopt, "", std::nullopt},
      {"at the very end", "text <help", std::nullopt, "", std::nullopt},
      {"help tag wins over a blocked return", "RESULT: BLOCKED\nREASON: x\n<help reason=\"tag\">",
       DistressKind::help, "tag", std::nullopt},
      {"blocked return", "done\nRESULT: BLOCKED\n\nREASON:  need creds \r\n", DistressKind::result_blocked,
       "need creds", std::nullopt},
      {"marker with words after it", "  RESULT: BLOCKED on creds\nREASON: r", DistressKind::result_blocked, "r", std::nullopt},
      {"marker run into a letter", "RESULT: BLOCKEDX\nREASON: r", std::nullopt, "", std::nullopt},
      {"marker run into a colon", "RESULT: BLOCKED:\nREASON: r", std::nullopt, "", std::nullopt},
      {"reason above the marker", "REASON: early\nRESULT: BLOCKED", DistressKind::result_blocked, "", std::nullopt},
      {"first reason after the marker", "RESULT: BLOCKED\nREASON:\nREASON: later", DistressKind::result_blocked,
       "", std::nullopt},
      {"fenced json", "```json\n{\"result\":\"BLOCKED\",\"summary\":\"no token\"}\n```", DistressKind::result_blocked,
       "no token", std::nullopt},
      {"fenced json without summary", "```\n{\"result\":\"BLOCKED\",\"summary\":3}\n```",
       DistressKind::result_blocked, "", std::nullopt},
      {"result block never closed", "<result>\n{\"result\":\"BLOCKED\",\n\"summary\":\"s\"}",
       DistressKind::result_blocked, "s", std::nullopt},
      {"blocked in lower case", "```json\n{\"result\":\"blocked\"}\n```", std::nullopt, "", std::nullopt},
      {"a later fence decides", "```\nnot json\n```\n```\n{\"result\":\"BLOCKED\",\"summary\":\"2nd\"}\n```",
       DistressKind::result_blocked, "2nd", std::nullopt},
      {"plain text", "all green", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = extract_help_distress(c.text);
    // The blocked return is tried only when there is no help tag, which is why the text holding
    // both expects the reason "tag" and not "x".
    if (!d) d = extract_result_blocked(c.text);
    ASSERT_EQ(d.has_value(), c.kind.has_value());
    // The ASSERT above has shown that both sides agree, so here none was expected and there is
    // nothing further to compare.
    if (!d) continue;
    EXPECT_EQ(d->kind, *c.kind);
    EXPECT_EQ(d->reason, c.reason);
    EXPECT_EQ(d->evidence, c.evidence);
    EXPECT_EQ(d->help_class, c.cls);
  }
}

TEST(StoppingTurn, TheNewestTextWithAMarkerAndTheTurnsKey) {
  const fs::path t = tree() / "marker-turn" / "t.jsonl";
  const std::string blocked = "RESULT: BLOCKED\nREASON: need creds";
  Json older_marked = assistant("<help reason=\"older\">");
  older_marked["uuid"] = "a-old";
  // In the second case the newest text has no marker, so the older one is returned, and its id
  // a-old is the key as the only id in the turn. In the last case the marker belongs to the turn
  // before: the text is none, but the turn still has a key.
  struct Case {
    std::string name, text;
    std::optional<std::string> marker;
    std::string key;
  } cases[] = {
      // The key of a blocked return with no ids at all is a hash of its text.
      {"no ids", line(user("go")) + line(Json{{"role", "assistant"}, {"content", blocked}}), blocked,
       "hash-6922ec84510f4285"},
      {"only the older text has one", line(user("go")) + line(older_marked) + line(assistant("still here")),
       "<help reason=\"older\">", "a-old"},
      {"a marker before the user entry is not this turn's",
       line(assistant("<help reason=\"x\">")) + line(user("go")) + line(assistant("fine")), std::nullopt,
       text_turn_key("fine")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t, c.text);
    auto turn = read_stopping_turn(t);
    // A turn without a marker is still a turn. Only its text is empty, so the read itself must
    // succeed in all cases.
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->text, c.marker);
    EXPECT_EQ(turn->key, c.key);
  }
}

// The turn is bounded by its user entry: a turn longer than the first window
// grows it, and one with no user entry at all is read to the last window.
TEST(StoppingTurn, TheWindowGrowsUntilItHoldsTheUserEntry) {
  const fs::path t = tree() / "long-turn" / "t.jsonl";
  Json first = assistant("<help reason=\"early\" class=\"wait\">");
  first["uuid"] = "first";
  // Filler entries have neither ids nor markers, so the key and the text can come only from the
  // first assistant entry, which lies furthest from the end.
  const std::string filler = line(assistant(std::string(64 * 1024, 'f')));
  std::string body = line(user("go")) + line(first);
  // 20 entries of 64 KiB make 1.25 MiB, more than the first window of 1 MiB and less than the
  // second of 4 MiB. Without growing, the read would see filler only and miss both the tag and its
  // id.
  for (int i = 0; i < 20; ++i) body += filler;  // past the first window
  write_file(t, body);
  auto turn = read_stopping_turn(t);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "<help reason=\"early\" class=\"wait\">");
  EXPECT_EQ(turn->key, "first");
  // Cuts off exactly the user line. No window can find a boundary now, and the larger windows hold
  // the whole file, so the marked entry still gives the key.
  write_file(t, body.substr(line(user("go")).size()));
  turn = read_stopping_turn(t);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->key, "first");
}

TEST(CancelTyped, OnlyTheNewestUserEntryCounts) {
  const fs::path t = tree() / "cancel" / "t.jsonl";
  // The command with a dollar sign in place of the slash, in an entry wrapped in payload.
  Json payload_form = {{"payload", {{"role", "user"}, {"content", {{{"text", "$jiv:cancel-target"}}}}}}};
  // The command has to open the text: blanks before it are skipped, the wide space U+3000
  // included, but a word before it makes it ordinary text. A newer user entry cancels the effect
  // of an older command, while a later assistant entry does not.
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

  // An empty to_global stands for the fixture's own global journal. Passing events instead makes
  // both journals the same file.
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
  // Rungs count earlier rows of the same run and class: stuck gets 0 on turn-1 and 1 on turn-2,
  // while ci-red starts at 0 on that same turn-2 and run-2 starts again at 0. The class is part of
  // the identity too, so plain is stored on turn-1 although stuck already has a row there.
  EXPECT_EQ(emit(stuck, "turn-1"), 0u);
  EXPECT_EQ(emit(stuck, "turn-1"), std::nullopt);
  EXPECT_EQ(emit(stuck, "turn-2"), 1u);
  EXPECT_EQ(emit(ci, "turn-2"), 0u);
  EXPECT_EQ(emit(stuck, "turn-3", "run-2"), 0u);
  EXPECT_EQ(emit(plain, "turn-1"), 0u);
  EXPECT_EQ(emit(plain, "turn-1"), std::nullopt);

  auto rows = rows_of(events, "blocked");
  // Seven calls were made and two were duplicates, which leaves five rows.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["data"].dump(),
            R"({"reason":"cannot go on","kind":"help","class":"stuck","turn":"turn-1","rung":0,"evidence":"log-7"})");
  EXPECT_EQ(rows[0]["v"], 1);
  EXPECT_EQ(rows[0]["source"], "target");
  EXPECT_EQ(rows[0]["run"], "run-1");
  EXPECT_EQ(rows[0]["node"], "n-1");
  EXPECT_EQ(rows[0]["harness"], "codex");
  // 24 characters is the length of a UTC time with milliseconds, such as 2026-01-01T00:00:00.000Z.
  EXPECT_EQ(rows[0]["ts"].get<std::string>().size(), 24u);
  EXPECT_EQ(rows[4]["data"].dump(),
            R"({"reason":"","kind":"result_blocked","class":"unclassified","turn":"turn-1","rung":0})");
  EXPECT_EQ(rows_of(global, "blocked").size(), 5u);

  // Each written row is pushed to the parent with the whole reason.
  std::string calls = read_file(fake / "calls.jsonl");
  std::size_t pushes = 0;
  // Each search starts one character after the last hit; starting at the hit itself would find it
  // again forever.
  for (std::size_t at = calls.find("push-parent"); at != std::string::npos; at = calls.find("push-parent", at + 1))
    ++pushes;
  EXPECT_EQ(pushes, 5u);
  EXPECT_NE(calls.find(R"("--type","blocked","--run","run-1","--reason","cannot go on","--node","n-1"])"),
            std::string::npos)
      << calls;
}

TEST_F(Emit, LongFieldsAreCutByCharacterInTheDataOnly) {
  std::string reason;
  // This letter takes two bytes in UTF-8, so 600 of them are 1200 bytes. A cut at 500 characters
  // keeps 1000 bytes, while a cut at 500 bytes would keep only 250 letters.
  for (int i = 0; i < 600; ++i) reason += "\u00e9";
  HelpDistress d{reason, std::string(700, 'e'), DistressKind::help, HelpClass::wait};
  const std::string turn(510, 't');
  ASSERT_EQ(emit(d, turn), 0u);
  // Looking for an earlier row with the uncut key of 510 characters would miss the stored one of
  // 500 and let the repeat through.
  EXPECT_EQ(emit(d, turn), std::nullopt);  // the stored turn is the cut one
  auto rows = rows_of(events, "blocked");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["reason"], reason.substr(0, 1000));
  EXPECT_EQ(rows[0]["data"]["evidence"], std::string(500, 'e'));
  EXPECT_EQ(rows[0]["data"]["turn"], std::string(500, 't'));
  // The push carries all 600 letters, since the cut applies to the stored data alone.
  EXPECT_NE(read_file(fake / "calls.jsonl").find(reason), std::string::npos);
}

TEST_F(Emit, OneJournalIsWrittenOnceAndAFailedWriteStopsThePush) {
  HelpDistress d{"r", std::nullopt, DistressKind::help, HelpClass::held};
  // Both journals are the same file here, so a second append would show as a second row.
  ASSERT_EQ(emit(d, "k", "run-1", events), 0u);
  EXPECT_EQ(rows_of(events, "blocked").size(), 1u);
  EXPECT_FALSE(fs::exists(global));

  write_file(base / "file", "");
  // The parent of this path is a regular file, so the journal cannot be created.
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
  // As a whole word: the stand-in logs its directory, whose random name may hold "k2".
  EXPECT_EQ(calls.find("\"k2\""), std::string::npos);
  // The first and the last hit are the same place, so the log holds a single push, the one of the
  // first emission.
  EXPECT_EQ(calls.find("push-parent"), calls.rfind("push-parent"));
}

TEST_F(Emit, TheInlineTextIsTriedFirstAndTheTranscriptKeysTheTurn) {
  const fs::path t = base / "t.jsonl";
  Json marked = assistant("<help reason=\"from the transcript\" class=\"held\">");
  marked["uuid"] = "a-9";
  // Run, node and harness are fixed, so what differs between the calls is the transcript and the
  // inline text.
  auto scan = [&](const fs::path& transcript, const std::optional<std::string>& inline_text) {
    return scan_and_emit(events, global, base, "run-1", std::nullopt, std::nullopt, transcript, inline_text);
  };
  // Puts class, turn and reason of each row into one string, so a single comparison at the end
  // checks the rows and their order.
  auto turns = [&] {
    std::vector<std::string> out;
    for (const auto& r : rows_of(events, "blocked"))
      out.push_back(r["data"]["class"].get<std::string>() + " " + r["data"]["turn"].get<std::string>() + " " +
                    r["data"]["reason"].get<std::string>());
    return out;
  };

  write_file(t, line(user("go")) + line(marked));
  // The reason comes from the inline text but the key from the transcript: the row is stored under
  // a-9, the id of the marked entry.
  auto inline_hit = scan(t, "RESULT: BLOCKED\nREASON: inline");
  ASSERT_TRUE(inline_hit);
  EXPECT_EQ(inline_hit->help_class, HelpClass::unclassified);
  EXPECT_EQ(inline_hit->rung, 0u);
  // The inline text has no marker, so the tag in the transcript is used. The turn is a-9 again,
  // but the class is held and not unclassified, so this is a new row.
  auto from_transcript = scan(t, "no marker here");
  ASSERT_TRUE(from_transcript);
  EXPECT_EQ(from_transcript->help_class, HelpClass::held);
  EXPECT_EQ(scan(t, std::nullopt), std::nullopt);  // the same turn and class again
  // A transcript that shows no turn leaves the inline text to key it.
  auto no_turn = scan(base / "missing.jsonl", "<help reason=\"r\" class=\"held\">");
  ASSERT_TRUE(no_turn);
  // The row stored under a-9 is an earlier one of the same run and class, so this row climbs to
  // rung 1 although its turn key is a different one.
  EXPECT_EQ(no_turn->rung, 1u);
  EXPECT_EQ(scan(base / "missing.jsonl", "nothing"), std::nullopt);
  EXPECT_EQ(turns(), (std::vector<std::string>{"unclassified a-9 inline", "held a-9 from the transcript",
                                               "held " + text_turn_key("<help reason=\"r\" class=\"held\">") + " r"}));
}

TEST_F(Emit, AReasonThatLooksLikeAnOptionTravelsInsideTheOptionWord) {
  // As a word of its own, a reason starting with a dash could be read as an option by the program
  // that gets the push. Joined as --reason=... it stays a value.
  HelpDistress d{"-rf is not allowed", std::nullopt, DistressKind::help, HelpClass::env_denied};
  ASSERT_EQ(emit(d, "k"), 0u);
  std::string calls = read_file(fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"("--run","run-1","--reason=-rf is not allowed","--node","n-1"])"), std::string::npos)
      << calls;
}

TEST_F(Emit, AParentPushThatCannotStartIsReportedAndTheRowStands) {
  jiv::testing::EnvScope missing{"JIV_LOOPCHECK_JIV_BIN", (base / "no-such-jiv").string()};
  HelpDistress d{"r", std::nullopt, DistressKind::help, HelpClass::question};
  ::testing::internal::CaptureStderr();
  auto r = emit(d, "k");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The row was stored before the push was tried, so the rung is still returned and the failure
  // shows only on standard error.
  EXPECT_EQ(r, 0u);
  EXPECT_NE(err.find("loop-check: blocked parent push skipped (non-fatal): external read 'blocked_parent_push'"),
            std::string::npos)
      << err;
  EXPECT_EQ(rows_of(events, "blocked").size(), 1u);
}

}  // namespace
}  // namespace jiv::distress
