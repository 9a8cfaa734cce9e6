/*
 * Feeds short hand-made transcripts to wake_meter_text and checks the JSON it returns. The tests
 * cover how a turn's origin is counted, the ratio and its limit, the token totals on both sides of
 * an instant, and the difference between Codex and Claude rows. The two text helpers,
 * parse_task_tokens and between, are also called directly. user_row and note build the input, so
 * the expected numbers can be worked out from the arguments in each test.
 */
#include "checkin/readers/wake_meter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::wake_meter {
namespace {

using json_text::Json;

// One Claude user row; `meta` makes it a row the harness injected.
std::string user_row(const std::string& text, bool meta = false, const std::string& ts = "") {
  Json row = Json::object();
  row["type"] = "user";
  // The key is written only when wanted, so an ordinary row does not carry it at all.
  if (meta) row["isMeta"] = true;
  row["message"] = Json{{"role", "user"}, {"content", text}};
  // A row without a timestamp is a case of its own: its token counts are taken as coming before
  // the instant.
  if (!ts.empty()) row["timestamp"] = ts;
  return row.dump() + "\n";
}

TEST(WakeMeterTurnClasses, EachOriginCountsAsTheMachineTheUserOrNeither) {
  struct Case {
    std::string name, row;
    int machine, user;
  };
  // Each row stands alone as a transcript, so the counts are 0 or 1. Rows expecting 0 and 0 are
  // either turns counted for neither side or lines that yield no turn with text. The two bare verb
  // cases show how narrow the rule is: a closing full stop makes the row count as the user's.
  std::vector<Case> cases = {
      {"typed text", user_row("please look at the flaky test"), 0, 1},
      {"delivered mail", user_row("`@lead \u00B7 msg-17`\nplease rebase"), 1, 0},
      {"legacy mail tag", user_row("<jiv_mail from=\"lead\">hi</jiv_mail>"), 1, 0},
      {"teammate", user_row("Another Claude session sent a message: hi"), 1, 0},
      {"cross session", user_row("<cross-session-message from=\"x\">hi</cross-session-message>"), 1, 0},
      {"task notification", user_row("<task-notification><task-id>t1</task-id></task-notification>"), 1, 0},
      {"keepalive after a reminder", user_row("<system-reminder>x</system-reminder>\n[cache-keepalive]"), 1, 0},
      {"native peer", R"({"type":"user","origin":{"kind":"peer"},"message":{"content":"hello"}})" "\n", 1, 0},
      {"stop hook", user_row("Stop hook feedback: keep going", true), 1, 0},
      {"loop wake-up", user_row("lead check-in due", true), 1, 0},
      {"territory wake-up", user_row("Check in on your territory now", true), 1, 0},
      {"skill body", user_row("Base directory for this skill: /x", true), 0, 0},
      {"other meta row", user_row("Caveat: the messages below", true), 0, 0},
      {"slash command", user_row("<command-name>/clear</command-name>"), 0, 0},
      {"bare verb", user_row("/jiv:target x-1a2b --fast"), 0, 0},
      {"bare verb ending in a full stop", user_row("/target x-1a2b."), 0, 1},
      {"compaction", user_row("This session is being continued from a previous conversation that ran out"), 0, 0},
      {"interrupt", user_row("[Request interrupted by user]"), 0, 0},
      {"bash echo", user_row("<bash-input>ls</bash-input>"), 0, 0},
      {"only a reminder", user_row("<system-reminder>x</system-reminder>"), 0, 0},
      {"empty text is passed over", user_row(""), 0, 0},
      {"tool result without text", R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})" "\n", 0, 0},
      {"assistant row", R"({"type":"assistant","message":{"content":"hi"}})" "\n", 0, 0},
  };
  for (const auto& c : cases) {
    Json v = wake_meter_text("claude", c.row, std::nullopt);
    EXPECT_EQ(v["machine"], c.machine) << c.name;
    EXPECT_EQ(v["user"], c.user) << c.name;
  }
}

TEST(WakeMeterTurnClasses, OverAndRatio) {
  auto transcript = [](int machine, int user) {
    std::string t;
    // The machine turns all come first; only the totals matter to the ratio and the limit.
    for (int i = 0; i < machine; ++i) t += user_row("[cache-keepalive]");
    for (int i = 0; i < user; ++i) t += user_row("what now");
    return t;
  };
  Json ten = wake_meter_text("claude", transcript(10, 3), std::nullopt);
  EXPECT_TRUE(ten["over"].get<bool>());
  EXPECT_DOUBLE_EQ(ten["ratio"].get<double>(), 10.0 / 3.0);
  // Nine is exactly three times three, and the limit has to be exceeded, not just reached.
  EXPECT_FALSE(wake_meter_text("claude", transcript(9, 3), std::nullopt)["over"].get<bool>());
  Json lone = wake_meter_text("claude", transcript(1, 0), std::nullopt);
  // With no user turn there is nothing to divide by, so the ratio is null, yet 1 > 3 * 0 still
  // counts as over.
  EXPECT_TRUE(lone["ratio"].is_null());
  EXPECT_TRUE(lone["over"].get<bool>());
  // An empty transcript gives the full set of keys with zeros. It is not over, because 0 > 0 is
  // false.
  EXPECT_EQ(wake_meter_text("claude", "", std::nullopt).dump(),
            R"({"machine":0,"user":0,"ratio":null,"over":false,"tokens_since":0,"tokens_session":0})");
}

// The tokens are passed as text so that tests can supply signs, blanks and values that are not
// numbers.
std::string note(const std::string& id, const std::string& tokens) {
  return "<task-notification><task-id>" + id + "</task-id><status>completed</status><subagent_tokens>" + tokens +
         "</subagent_tokens></task-notification>";
}

TEST(WakeMeterTokens, SinceThePreviousBeatAndOverTheSession) {
  // 1,767,225,600 is 2026-01-01T00:00:00Z.
  const double since = 1'767'225'600.0;
  // Task a reports on both sides of the instant, b and c share a turn exactly on it, d has no
  // time, and e reports twice in one older turn.
  std::string t = user_row(note("a", "1200"), false, "2025-12-31T23:00:00Z") +
                  user_row(note("a", "5000"), false, "2026-01-01T01:00:00Z") +
                  user_row(note("b", "700") + " " + note("c", "40"), false, "2026-01-01T00:00:00Z") +
                  user_row(note("d", "300"), false) +  // no time: before the instant
                  user_row(note("e", "90") + note("e", "95"), false, "2025-12-01T00:00:00Z");
  Json v = wake_meter_text("claude", t, since);
  // The last count of each task is summed, so a gives 5000 and not 6200, and e gives 95 and not
  // 185: 6135 in all.
  EXPECT_EQ(v["tokens_session"], 5000 + 700 + 40 + 300 + 95);
  // a adds 5000 - 1200 = 3800. b and c have no earlier count and add all of theirs, while d and e
  // lie before the instant and add nothing: 4540 in all.
  EXPECT_EQ(v["tokens_since"], 3800 + 700 + 40);
  // Without an instant there is no earlier part to take off, so both totals agree.
  Json whole = wake_meter_text("claude", t, std::nullopt);
  EXPECT_EQ(whole["tokens_since"], whole["tokens_session"]);

  // A later count below the earlier one adds nothing.
  std::string shrink = user_row(note("a", "900"), false, "2025-12-31T23:00:00Z") +
                       user_row(note("a", "100"), false, "2026-01-01T02:00:00Z");
  // 100 after 900 would wrap to a huge number if it were simply subtracted.
  EXPECT_EQ(wake_meter_text("claude", shrink, since)["tokens_since"], 0);
}

TEST(WakeMeterTokens, ParsesEachNotificationOfATurn) {
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  // Blanks around the digits and a leading plus sign are accepted.
  EXPECT_EQ(parse_task_tokens(note("a", " 12 ") + note("b", "+7")), (Pairs{{"a", 12}, {"b", 7}}));
  // The last value is 2^64, one more than a 64-bit count can hold, so it is dropped like the
  // negative and the non-numeric one.
  EXPECT_EQ(parse_task_tokens(note("a", "-3") + note("b", "many") + note("c", "18446744073709551616")), Pairs{});
  EXPECT_EQ(parse_task_tokens("<task-notification><task-id>a</task-id></task-notification>"), Pairs{});
  // The tags count only inside a task notification.
  EXPECT_EQ(parse_task_tokens("<task-id>a</task-id><subagent_tokens>5</subagent_tokens>"), Pairs{});
  EXPECT_EQ(between("x<a>in</a><a>2</a>", "<a>", "</a>"), "in");
  // The only close stands before the open, so there is no pair.
  EXPECT_EQ(between("x</a><a>in", "<a>", "</a>"), std::nullopt);
}

TEST(WakeMeterShapes, OnlyCodexReadsCodexShapedTurns) {
  const std::string codex = R"({"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_text","text":"there"}]}})"
                            "\n";
  // The two text parts belong to one message and count as one turn.
  EXPECT_EQ(wake_meter_text("codex", codex, std::nullopt)["user"], 1);
  // The harness name is compared exactly, so "Codex" is read as a non-Codex transcript, in which
  // this row is no user turn.
  EXPECT_EQ(wake_meter_text("Codex", codex, std::nullopt)["user"], 0);
  // The reverse also holds: a Claude-shaped row adds no user turn when read as Codex.
  EXPECT_EQ(wake_meter_text("codex", user_row("hi"), std::nullopt)["user"], 0);
}

}  // namespace
}  // namespace jiv::wake_meter
