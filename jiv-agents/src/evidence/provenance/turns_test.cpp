/*
 * Checks how transcript rows are read and how each user turn gets its origin. Small JSON rows go
 * through the field readers (kind, text, time) and then through the classifier, which may also
 * consult an index of bus messages for one session. Whole transcripts are read twice, once by the
 * direct path and once row by row, and the two results must agree. Further tests write files to a
 * temporary tree to check the lookups of a working directory and a session id. The tables pair an
 * input with its expected result, so a new rule usually means a new table entry.
 */
#include "evidence/provenance/turns.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/regex/regex_engine.h"
#include "base/testkit/test_env.h"
#include "mail/header/mail_header.h"

namespace jiv::provenance {
namespace {

Row row(const char* text) { return Row::parse(text); }

TEST(TranscriptRows, UserTurnsMetaRowsTextAndTime) {
  struct Case {
    const char* json;
    bool user, meta;
    std::string text;
  };
  // The first eight rows differ only in isMeta, which is judged by truthiness and not by type:
  // false, 0, "" and [] leave a user turn, while true, 1, "y" and [0] make a meta row. The later
  // rows fix where the text comes from. List items with a text are joined by one space and others
  // are skipped, so "a", {"x":1}, "b" gives "a b". A message that is not an object yields to the
  // row's own content, but a payload, even an empty one, hides the message.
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
    // All three readers get the same parsed row, so a row's text is checked even when it is not a
    // user turn: the assistant row still gives "a".
    Row r = row(c.json);
    EXPECT_EQ(is_user_turn(r), c.user) << c.json;
    EXPECT_EQ(is_meta_row(r), c.meta) << c.json;
    EXPECT_EQ(turn_text(r), c.text) << c.json;
  }
}

TEST(TranscriptRows, TurnTimes) {
  // Digits past the microsecond are cut off, not carried: .123456789 counts as .123456.
  EXPECT_DOUBLE_EQ(*turn_ts_epoch(row(R"({"timestamp":"1970-01-01T00:00:01.123456789Z"})")), 1.123456);
  // A blank timestamp counts as absent, so ts is read instead. A date alone means midnight UTC,
  // and 1970-01-02 is one day of 86400 seconds after the epoch.
  EXPECT_DOUBLE_EQ(*turn_ts_epoch(row(R"({"timestamp":"  ","ts":"1970-01-02"})")), 86400.0);
  EXPECT_DOUBLE_EQ(*turn_ts_epoch(row(R"({"ts":"1970-01-01T00:01:00"})")), 60.0);
  // Text that is no time gives no value, the same as a row with neither field, so callers cannot
  // mistake it for the epoch.
  EXPECT_EQ(turn_ts_epoch(row(R"({"timestamp":"soon"})")), std::nullopt);
  EXPECT_EQ(turn_ts_epoch(row(R"({})")), std::nullopt);
}

TEST(TranscriptRows, ShapedTurnsKeepLineOrder) {
  // Four lines, two turns: the line that is not JSON and the assistant row are dropped without
  // ending the read, while the isMeta row is kept as a turn.
  const std::string claude = R"({"type":"user","message":{"content":"a"}})" "\nnot json\n"
                             R"({"type":"assistant","message":{"content":"x"}})" "\n"
                             R"({"type":"user","isMeta":true,"message":{"content":"b"}})" "\n";
  auto turns = claude_shaped_turns(claude);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "a");
  EXPECT_EQ(turns[1].text, "b");
  // None of these rows has a payload, which is where the codex reading looks for the role, so the
  // same transcript gives it no turns.
  EXPECT_TRUE(codex_shaped_turns(claude).empty());
}

TEST(TurnProvenance, UnmarkedUserTextIsUnknownNeverOperator) {
  // Plain prose carries no proof of who typed it, so the verdict stays Unknown; claiming Operator
  // here would be the wrong default.
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"fix it"}})")).origin, Origin::Unknown);
  // JSON turns the \n into a real newline, so the tag is found after leading blanks and an empty
  // line. JivMail in the expected value only fills the relay field, which has no meaning for a
  // harness turn.
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"  \n<command-name>/x</command-name>"}})")),
            (Provenance{Origin::Harness, RelayKind::JivMail, HarnessKind::CommandInvocation}));
  // Three near misses of the bare command form: a capital letter in the name, a namespace with no
  // name after it, and a second line of text. Each stays Unknown.
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"/Target x"}})")).origin, Origin::Unknown);
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"/jiv:"}})")).origin, Origin::Unknown);
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"/target x\ny"}})")).origin, Origin::Unknown);
  EXPECT_EQ(classify_turn(row(R"({"type":"user","message":{"content":"<system-reminder>a</system-reminder>"}})")),
            (Provenance{Origin::Harness, RelayKind::JivMail, HarnessKind::Synthetic}));
}

// The plain-row reading must give what the whole-document reading gives.
TEST(TurnProvenance, ClassifiedTurnsMatchTheirRows) {
  // The set mixes shapes that a direct reading could get differently from a full parse: escapes in
  // the text, isMeta written as 0.0 (false) or 1e3 (true), a repeated type key, a payload beside a
  // user type, blanks around the row, a key that starts like "message", and "user" appearing as
  // content or outside JSON.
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
  // Both readings run over the same mixed transcript, so each also meets the rows shaped for the
  // other.
  for (bool codex : {false, true}) {
    auto fast = classified_turns(transcript, codex);
    auto rows = codex ? codex_shaped_turns(transcript) : claude_shaped_turns(transcript);
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(fast.size(), rows.size()) << codex;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(fast[i].text, rows[i].text) << i;
      EXPECT_EQ(fast[i].ts, rows[i].ts) << i;
      // Neither side is given a bus index, so the verdicts can differ only through how the row was
      // read.
      EXPECT_EQ(fast[i].provenance, classify_turn(rows[i].row)) << i << ": " << rows[i].row.dump();
    }
  }
}


TEST(TranscriptRows, FirstCwdRowSkipsRowsWithoutAStringDirectory) {
  namespace fs = std::filesystem;
  const fs::path dir = jiv::testing::tree();
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  // Puts the wanted row more than 20,000 bytes into the file, so a search that stopped after one
  // small read would miss it.
  const std::string long_row = R"({"type":"summary","note":")" + std::string(20000, 'x') + "\"}\n";
  // Two kinds of bad line behave differently. A line that is not JSON is skipped and the search
  // goes on, but a byte that is not valid UTF-8, here \xff, ends it with nothing even though a
  // good cwd follows. The last line counts without a closing newline.
  const std::vector<Case> cases = {
      {"null-then-string", "{\"cwd\":null}\nnot json\n{\"cwd\":\"/w/two\"}\n", "/w/two"},
      {"payload", R"({"type":"session_meta","payload":{"cwd":"/w/codex"}})" "\n", "/w/codex"},
      // A cwd that is not text does not fall back to the payload's.
      {"number-not-payload", "{\"cwd\":3,\"payload\":{\"cwd\":\"/no\"}}\n{\"cwd\":\"/w/later\"}\n", "/w/later"},
      {"last-line-unterminated", "{\"x\":1}\n{\"cwd\":\"/w/end\"}", "/w/end"},
      {"past-the-first-read", long_row + "{\"cwd\":\"/w/far\"}\n", "/w/far"},
      {"invalid-text-ends", "{\"x\":\"\xff\"}\n{\"cwd\":\"/w/after\"}\n", std::nullopt},
      {"none", "{\"type\":\"user\"}\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / (c.name + ".jsonl");
    jiv::testing::write_file(p, c.text);
    EXPECT_EQ(first_cwd_row(p), c.want) << c.name;
  }
  // A missing file and a directory give the same empty answer as a file without a cwd, not an
  // error.
  EXPECT_EQ(first_cwd_row(dir / "missing.jsonl"), std::nullopt);
  EXPECT_EQ(first_cwd_row(dir), std::nullopt);
  // The search goes on to the file's end: a directory named past the first MiB is found.
  const fs::path deep = dir / "deep.jsonl";
  // Each filler row is 125 bytes, so the loop stops after 8389 rows at 1,048,625 bytes, just over
  // 1 MiB (1,048,576), and the cwd row starts beyond that mark.
  std::string filler;
  while (filler.size() <= (1u << 20)) filler += "{\"type\":\"progress\",\"n\":" + std::string(100, '1') + "}\n";
  jiv::testing::write_file(deep, filler + "{\"cwd\":\"/w/deep\"}\n");
  EXPECT_EQ(first_cwd_row(deep), "/w/deep");
}

TEST(TranscriptRows, RolloutMetaReadsTheFirstLineOnly) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name, text;
    std::optional<std::string> id, cwd;
  };
  // Both values are read from the payload alone: the same keys at the top level give nothing. The
  // two are independent, so a session id of the wrong type still leaves the cwd. A first line that
  // is not JSON settles the answer, and a good second line is not tried.
  const std::vector<Case> cases = {
      {"id-only", R"({"payload":{"id":"s-1","cwd":"/w"}})" "\n", "s-1", "/w"},
      {"session-id-first", R"({"payload":{"session_id":"s-2","id":"s-1"}})" "\n", "s-2", std::nullopt},
      // A session_id that is not text gives none, not the id.
      {"numeric-session-id", R"({"payload":{"session_id":7,"id":"s-1","cwd":"/w"}})" "\n", std::nullopt, "/w"},
      {"no-payload", R"({"id":"s-1","cwd":"/w"})" "\n", std::nullopt, std::nullopt},
      {"second-line-ignored", "not json\n" R"({"payload":{"id":"s-1"}})" "\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = jiv::testing::tree() / (c.name + ".jsonl");
    jiv::testing::write_file(p, c.text);
    auto meta = rollout_meta(p);
    EXPECT_EQ(meta.session_id, c.id) << c.name;
    EXPECT_EQ(meta.cwd, c.cwd) << c.name;
  }
  auto missing = rollout_meta(jiv::testing::tree() / "missing.jsonl");
  // An unreadable file leaves both fields unset; the check fails if either one holds a value.
  EXPECT_FALSE(missing.session_id || missing.cwd);
}

// The id is taken from the last 36 bytes of the stem, and only when that window looks like a UUID.
// Otherwise the whole stem is returned unchanged, so the result is not always a UUID.
TEST(TranscriptRows, RolloutSessionIdIsTheTrailingUuid) {
  const std::string uuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(rollout_session_id("rollout-2026-01-02T03-04-05-" + uuid), uuid);
  EXPECT_EQ(rollout_session_id(uuid), uuid);                  // 36 bytes: the whole stem
  EXPECT_EQ(rollout_session_id("short-stem"), "short-stem");
  // The last 36 bytes are 0199a1b2-c3d4-7e5f-8a9b-0c1d-e3f4a5b (8+4+4+4+4+7 characters and 5
  // dashes). The length fits, but a UUID has four dashes, so the window is refused.
  const std::string five = "rollout-x-0199a1b2-c3d4-7e5f-8a9b-0c1d-e3f4a5b";
  EXPECT_EQ(rollout_session_id(five), five);                  // five dashes in the window
  // A window that starts inside a character is no id.
  const std::string cut = "rollout-\xc3\xa9" "199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(rollout_session_id(cut), cut);
}

// The label of a relay uses only the relay kind; Synthetic just fills the harness field. The
// helper below does the same the other way round with JivMail.
Provenance relay(RelayKind k) { return {Origin::Relay, k, HarnessKind::Synthetic}; }
Provenance harness(HarnessKind k) { return {Origin::Harness, RelayKind::JivMail, k}; }

TEST(TurnProvenance, EdgeCases) {
  BusIndex bus;
  // The first row is addressed to "me", the session the cases classify for, and the second to
  // "them". The padding around the first text must not prevent a match. In both rows the last
  // number equals the word count of the text, 4 and 3.
  bus.rows.push_back(BusRow{"m1", "2026-01-01T00:00:00Z", "  deploy the fix now  ", "lead", "me", 4});
  bus.rows.push_back(BusRow{"m2", "2026-01-01T00:00:01Z", "other session words", "lead", "them", 3});
  const Provenance unknown{};
  // Rendered by the mail code itself, so the header cases below follow its format instead of a
  // copied string.
  const std::string header = mail_header::render_header(false, "lead", "jvmail-0123456789ab", std::nullopt);
  struct Case {
    std::string name;
    Row row;
    const BusIndex* bus;
    Provenance want;
  };
  // Builds the row as a JSON value directly, so newlines and quotes in the text need no escaping.
  auto user = [](const std::string& text) { return Row{{"type", "user"}, {"message", {{"content", text}}}}; };
  auto meta = [](const std::string& text) {
    return Row{{"type", "user"}, {"isMeta", true}, {"message", {{"content", text}}}};
  };
  // Several cases fix which rule wins. Reminders are removed before the other marks are looked
  // for, so a keepalive after one is still found, and a text of reminders alone is Synthetic. A
  // peer origin beats the command form of "/x". A meta row is never matched to the bus: "deploy
  // the fix now" is a bus row from a user but Synthetic as meta.
  const std::vector<Case> cases = {
      {"no text", user(""), nullptr, harness(HarnessKind::Synthetic)},
      {"reminder only", user("<system-reminder>x\ny</system-reminder>"), nullptr, harness(HarnessKind::Synthetic)},
      {"command after blank lines", user("\n\n  <command-name>/clear</command-name>"), nullptr,
       harness(HarnessKind::CommandInvocation)},
      {"local command", user("<local-command-stdout>ok</local-command-stdout>"), nullptr,
       harness(HarnessKind::CommandInvocation)},
      {"reminder then keepalive", user("<system-reminder>a</system-reminder>\n[cache-keepalive]"), nullptr,
       Provenance{Origin::Keepalive}},
      {"two reminders removed", user("<system-reminder>a</system-reminder> <system-reminder>b</system-reminder>"),
       nullptr, harness(HarnessKind::Synthetic)},
      {"bare command", user("/review 42 --fast"), nullptr, harness(HarnessKind::CommandInvocation)},
      {"bare command namespaced", user("$jiv:ship main@v2"), nullptr, harness(HarnessKind::CommandInvocation)},
      {"bare command full stop", user("/review this."), nullptr, unknown},
      {"bare command upper case", user("/Review 42"), nullptr, unknown},
      {"bare command slash inside", user("/a/b 42"), nullptr, unknown},
      {"namespace alone", user("/jiv:"), nullptr, unknown},
      {"two-line command", user("/review 42\nplease"), nullptr, unknown},
      {"task notification", user("<task-notification>done</task-notification>"), nullptr,
       relay(RelayKind::TaskNotification)},
      {"teammate", user("Another Claude session sent a message: hi"), nullptr, relay(RelayKind::TeammateMessage)},
      {"cross session", user("<cross-session-message from=x>hi"), nullptr, relay(RelayKind::CrossSession)},
      {"compaction", user("This session is being continued from a previous conversation that ran out"), nullptr,
       harness(HarnessKind::CompactionPreamble)},
      {"interrupt", user("[Request interrupted by user for tool use]"), nullptr,
       harness(HarnessKind::InterruptMarker)},
      {"bash echo", user("<bash-stdout>x</bash-stdout>"), nullptr, harness(HarnessKind::BashEcho)},
      {"environment", user("<environment_context>x"), nullptr, harness(HarnessKind::Synthetic)},
      {"bus match for this session", user("deploy the fix now"), &bus, relay(RelayKind::BusRow)},
      {"bus match after a reminder", user("<system-reminder>r</system-reminder>\ndeploy the fix now"), &bus,
       relay(RelayKind::BusRow)},
      {"bus body of another session", user("other session words"), &bus, unknown},
      {"bus text without an index", user("deploy the fix now"), nullptr, unknown},
      {"peer origin", Row{{"type", "user"}, {"origin", {{"kind", "peer"}}}, {"message", {{"content", "/x"}}}}, &bus,
       relay(RelayKind::NativePeer)},
      {"skill body", meta("Base directory for this skill: /s"), nullptr, harness(HarnessKind::SkillBody)},
      {"stop hook", meta("  Stop hook feedback: keep going"), nullptr, harness(HarnessKind::StopHook)},
      {"lead check-in", meta("lead check-in at 10:00"), nullptr, harness(HarnessKind::LoopWakeup)},
      {"territory", meta("Check in on your territory"), nullptr, harness(HarnessKind::LoopWakeup)},
      {"other meta", meta("deploy the fix now"), &bus, harness(HarnessKind::Synthetic)},
      {"assistant row", Row{{"type", "assistant"}, {"message", {{"content", "hello"}}}}, nullptr,
       harness(HarnessKind::Synthetic)},
  };
  // The session is "me" in every case, so a null index is what turns bus matching off. The label
  // joins the origin with the one kind that applies, so filler fields do not affect the
  // comparison.
  for (const auto& c : cases)
    EXPECT_EQ(classify_turn(c.row, c.bus, "me").label(), c.want.label()) << c.name;
  // A mail header first line wins over the prose that follows it.
  EXPECT_EQ(classify_turn(user(header + "\nplain prose follows")).label(), "relay_jiv_mail");
  // Leading blanks and a \r before the newline do not hide the header. The word is the kind alone,
  // without the "relay_" that the label puts before it.
  EXPECT_EQ(classify_text("  " + header + "\r\nplain", TextContext{}).word(),
            std::optional<std::string_view>("jiv_mail"));
}

TEST(TurnProvenance, TextVerdicts) {
  BusIndex bus;
  bus.rows.push_back(BusRow{"", "", "ship it", std::nullopt, "s1", 2});
  // The typed text comes back with the reminder cut out and both ends trimmed, and a Typed verdict
  // has no word, because no rule named it.
  auto typed = classify_text("  <system-reminder>r</system-reminder>\n fix the build  ", TextContext{});
  EXPECT_EQ(typed.kind, TextVerdict::Kind::Typed);
  EXPECT_EQ(typed.text, "fix the build");
  EXPECT_EQ(typed.word(), std::nullopt);
  auto matched = classify_text("ship it", TextContext{&bus, "s1"});
  EXPECT_EQ(matched.kind, TextVerdict::Kind::BusMatch);
  EXPECT_EQ(matched.word(), std::optional<std::string_view>("bus_row"));
  // The same words and index without a session id match nothing: a bus row counts only for the
  // session it was sent to.
  EXPECT_EQ(classify_text("ship it", TextContext{&bus, ""}).kind, TextVerdict::Kind::Typed);
  // Empty text is settled before the bus matters and gets its own word, which tells it apart from
  // text that was typed.
  auto marker = classify_text("", TextContext{&bus, "s1"});
  EXPECT_EQ(marker.word(), std::optional<std::string_view>("no_user_text"));
  EXPECT_EQ(classify_text("/go now", TextContext{}).word(), std::optional<std::string_view>("bare_command"));
  // The shared pattern is the one the cleaning uses, dot matching newlines, shortest match.
  auto m = *system_reminder_re().find("a<system-reminder>x\n</system-reminder>b</system-reminder>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "<system-reminder>x\n</system-reminder>");
}

TEST(TurnProvenance, CleanedTextAndTruthOfARowsValues) {
  // In the second text, removal leaves "  fix it ", which trims to "fix it". A reminder without
  // its closing tag is kept whole, so no text is lost to an open tag.
  const std::pair<const char*, const char*> texts[] = {
      {"  fix it \n", "fix it"},
      {" <system-reminder>a</system-reminder> fix <system-reminder>b\n</system-reminder>it ", "fix it"},
      {"<system-reminder>only</system-reminder>", ""},
      {"<system-reminder>unclosed", "<system-reminder>unclosed"},
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(cleaned_text(text), want) << text;
  // Emptiness decides for strings, lists and objects, so [0] is true although its only element is
  // 0. Numbers are false only at zero, 0.0 included.
  const std::pair<const char*, bool> values[] = {{"true", true},  {"false", false}, {"2", true},   {"0", false},
                                                 {"0.0", false},  {"\"x\"", true},  {"\"\"", false}, {"[0]", true},
                                                 {"[]", false},   {"{}", false},    {"null", false}};
  for (const auto& [value, want] : values) {
    const Row v = Row::parse(value);
    EXPECT_EQ(truthy(&v), want) << value;
  }
  // A null pointer counts as false, so a field that was not found can be passed on without a
  // check.
  EXPECT_FALSE(truthy(nullptr));
}

TEST(TurnProvenance, AllLabelsInOrderAndDistinct) {
  // The order is part of the check: 3 plain origins, then 6 relay kinds, then 8 harness kinds, 17
  // in all. A new kind needs its label here and the count below raised.
  const std::vector<std::string_view> want = {
      "operator", "keepalive", "unknown", "relay_jiv_mail", "relay_teammate_message", "relay_cross_session",
      "relay_task_notification", "relay_bus_row", "relay_native_peer", "harness_command_invocation",
      "harness_synthetic", "harness_compaction_preamble", "harness_bash_echo", "harness_interrupt_marker",
      "harness_stop_hook", "harness_loop_wakeup", "harness_skill_body"};
  EXPECT_EQ(Provenance::all_labels(), want);
  // A set drops repeats, so a size of 17 proves that no two labels are equal.
  std::set<std::string_view> seen(want.begin(), want.end());
  EXPECT_EQ(seen.size(), 17u);
  // Every provenance a classifier can give has its label among them.
  EXPECT_EQ(Provenance{Origin::Operator}.label(), "operator");
  EXPECT_EQ(relay(RelayKind::NativePeer).label(), "relay_native_peer");
  EXPECT_EQ(harness(HarnessKind::SkillBody).label(), "harness_skill_body");
}

TEST(TurnProvenance, ClassifiedTurnsMatchBusRowsOnlyWithAnIndex) {
  BusIndex bus;
  bus.rows.push_back(BusRow{"", "", "hello there", std::nullopt, "s1", 2});
  const std::string transcript = R"({"type":"user","message":{"content":"hello there"}})" "\n"
                                 R"({"type":"user","message":{"content":"hello \u0074here"}})" "\n";
  for (const auto& t : classified_turns(transcript, false)) EXPECT_EQ(t.provenance.label(), "unknown");
  // Only the index together with the addressed session gives a match. Without an index, or for
  // session "s2", the same turns stay unknown.
  for (const auto& t : classified_turns(transcript, false, &bus, "s1")) EXPECT_EQ(t.provenance.label(), "relay_bus_row");
  for (const auto& t : classified_turns(transcript, false, &bus, "s2")) EXPECT_EQ(t.provenance.label(), "unknown");
}

}  // namespace
}  // namespace jiv::provenance
