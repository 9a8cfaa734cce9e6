/*
 * Checks each stage by itself, from text cleaning and ask detection through folding and reply
 * extraction to the finished page lines. Tables of cases carry much of the work, and each streams
 * its text or name so that a failure shows which case broke. JSON results are mostly compared as
 * dumped strings, which fixes the order of keys as well as their values. Transcripts are built in
 * memory, one JSON object per line.
 */
#include "checkin/readers/repeated_asks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::repeated_asks {
namespace {

using lead_checkin::Reading;

TEST(RepeatedAskText, NormalizeKeepsWordsSpacesAndOtherPunctuation) {
  // Removed marks leave their surrounding blanks behind, hence the two leading blanks in the
  // expected text.
  EXPECT_EQ(normalize("## > **Approve** the `merge`, \u201Cplease\u201D \"now\"!"), "  approve the merge, please now!");
  EXPECT_EQ(normalize("\u00C9T\u00C9 Is Here"), "\u00E9t\u00E9 is here");
}

TEST(RepeatedAskText, TokensAreWordSetsThatStartWithALetterOrDigit) {
  EXPECT_EQ(tokens("go go go, stop"), (std::set<std::string>{"go", "stop"}));
  // Underscore, dot and hyphen count inside a word but cannot start one, so "_x" gives "x"; the
  // slash always separates.
  EXPECT_EQ(tokens("v1.2.3-rc1 isn't _x .y -z a/b"),
            (std::set<std::string>{"v1.2.3-rc1", "isn't", "x", "y", "z", "a", "b"}));
  EXPECT_TRUE(tokens("????????").empty());
}

TEST(RepeatedAskText, TheClockMatchesWholeWordTimesOnly) {
  for (std::string t : {"9:05", "14:30z", "at 9:05 ok"}) EXPECT_TRUE(*clock_regex().search(t)) << t;
  // "123:45" contains "23:45", but no word boundary lies between the 1 and the 2. "14:305" fails
  // in the same way at its end, and "9:5" has too few minute digits.
  for (std::string t : {"9:5", "123:45", "14:305"}) EXPECT_FALSE(*clock_regex().search(t)) << t;
}

TEST(RepeatedAskDetector, FindsTheAsksOfAMessage) {
  struct Case {
    std::string text;
    std::vector<std::string> asks;
  };
  // Several cases pin the order of steps. "1. Pick A or B" splits after the number, which puts
  // "pick " at the start of its own sentence. "may I" at the end matches only through the blank
  // that is appended for the phrase search. "At 14:30z, ok?" keeps the blank before its comma, and
  // "Done.Really? yes" splits only where white space follows.
  std::vector<Case> cases = {
      {"Shall we ship it?", {"shall we ship it?"}},
      {"Nothing needs you, just say yes?", {}},
      {"1. Pick A or B", {"pick a or b"}},
      {"- **Approve** the merge.", {"approve the merge"}},
      {"At 14:30z, ok?", {"at , ok?"}},
      {"09:15 ok?", {}},
      {"If that looks right, may I", {"if that looks right, may i"}},
      {"| does this table row ask? |", {}},
      {"????????", {"????????"}},
      {"Next: your call on the rename.", {"your call on the rename"}},
      {"It is done. Want me to open the PR? Thanks", {"want me to open the pr?"}},
      {"Tests pass.\nLet me know!", {"let me know"}},
      {"No decision needed here, your call though", {}},
      {"short?", {}},
      {"The build is green.", {}},
      {"Done.Really? yes", {"done.really?"}},
      {"Choose wisely now", {"choose wisely now"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_in(c.text), c.asks) << c.text;
}

TEST(RepeatedAskFold, CountsRepliesNotAsksAndKeepsTheLatestWording) {
  const std::string ask = "Should I merge PR 12 now?";
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string want;
  };
  // "now" and "today" differ in one word: 5 shared of 7 distinct is about 0.71, enough to fold,
  // and the later wording is reported. An ask given twice in one reply and once in the next counts
  // 2, below the three needed. In the last case, review and tag both reach 3 and keep the order in
  // which they first appeared.
  std::vector<Case> cases = {
      {"three turns", {ask, "ok. " + ask, ask}, R"({"replies":3,"asks":[{"text":"should i merge pr 12 now?","count":3}]})"},
      {"two turns", {ask, ask}, R"({"replies":2,"asks":[]})"},
      {"twice in one reply counts once", {ask + " " + ask, ask, "Should I merge PR 12 today?"},
       R"({"replies":3,"asks":[{"text":"should i merge pr 12 today?","count":3}]})"},
      {"twice in one reply, then once", {ask + " " + ask, ask}, R"({"replies":2,"asks":[]})"},
      {"no replies", {}, R"({"replies":0,"asks":[]})"},
      {"no tokens never fold", {"????????", "????????", "????????"}, R"({"replies":3,"asks":[]})"},
      {"equal counts keep their order, larger first",
       {"Should I rename it? Can you review x? Shall I tag v2?", "Should I rename it? Can you review x?",
        "Should I rename it? Can you review x? Shall I tag v2?", "Should I rename it? Shall I tag v2?",
        "Should I rename it?"},
       R"({"replies":5,"asks":[{"text":"should i rename it?","count":5},{"text":"can you review x?","count":3},{"text":"shall i tag v2?","count":3}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.replies).dump(), c.want) << c.name;

  // The ask has 130 characters, all ASCII, so the cut at 100 code points can be checked as 100
  // bytes.
  std::string long_ask = "Should I " + std::string(120, 'x') + "?";
  auto cut = fold({long_ask, long_ask, long_ask});
  EXPECT_EQ(cut["asks"][0]["text"].get<std::string>().size(), 100u);
}

// Arguments are pasted into the JSON unescaped, so text must need no escaping and extra must start
// with its own comma.
std::string claude_reply(const std::string& text, const std::string& extra = "", const std::string& stop = "end_turn") {
  return R"({"type":"assistant")" + extra + R"(,"message":{"stop_reason":")" + stop +
         R"(","content":[{"type":"text","text":")" + text + R"("}]}})" + "\n";
}

TEST(RepeatedAskReplies, ClaudeEndOfTurnRepliesInAWindowOfTwenty) {
  std::string t;
  // Twenty-five replies overflow the window by five, which leaves 5 to 24.
  for (int i = 0; i < 25; ++i) t += claude_reply("reply " + std::to_string(i));
  // None of the four lines added from here on may take a slot. The tool_use line lacks the marker
  // altogether, while the last one has it but does not parse.
  t += claude_reply("sidechain", R"(,"isSidechain":true)");
  t += claude_reply("tool use", "", "tool_use");
  t += claude_reply("   ");
  t += "not json \"end_turn\"\n";
  auto replies = replies_of("claude", t);
  ASSERT_EQ(replies.size(), 20u);
  EXPECT_EQ(replies.front(), "reply 5");
  EXPECT_EQ(replies.back(), "reply 24");
  EXPECT_EQ(fold(replies)["replies"], 20);
}

TEST(RepeatedAskReplies, CodexTurnsGiveTheirLastAssistantText) {
  auto said = [](const std::string& role, const std::string& text) {
    return R"({"type":"response_item","payload":{"type":"message","role":")" + role + R"(","content":[{"type":"output_text","text":")" +
           text + R"("}]}})" + "\n";
  };
  // "second" replaces "first" within one turn. The turn after "next" has only blank text and gives
  // nothing. "last" has no user turn after it and is closed when the replies are taken.
  std::string t = said("user", "go") + said("assistant", "first") + said("assistant", "second") + said("user", "next") +
                  said("assistant", "  ") + said("user", "again") + said("assistant", "last");
  EXPECT_EQ(replies_of("codex", t), (std::vector<std::string>{"second", "last"}));
  EXPECT_TRUE(replies_of("opencode", t).empty());
}

TEST(RepeatedAskReading, FollowsTheTranscriptOutcome) {
  using lead_checkin::OwnTranscript;
  using lead_checkin::TranscriptUnmeasured;
  // A failure text comes back unchanged as the error alternative, not as an unmeasured value.
  auto fail = reading_of(lead_checkin::TranscriptOutcome(std::string("no transcript found for session s1")));
  EXPECT_EQ(std::get<std::string>(fail), "no transcript found for session s1");
  auto none = reading_of(TranscriptUnmeasured{"no transcript store reader for harness gemini"});
  EXPECT_EQ(std::get<Json>(none).dump(), R"({"unmeasured":"no transcript store reader for harness gemini"})");
  // The harness alone decides here, before any text is read, so an empty transcript will do.
  auto open = reading_of(OwnTranscript{"", std::nullopt, "opencode"});
  EXPECT_EQ(std::get<Json>(open).dump(),
            R"({"unmeasured":"the opencode transcript carries no end-of-turn assistant rows"})");
  // One reply with one ask: the reply is counted, but the ask stays below the three replies it
  // needs.
  auto found = reading_of(OwnTranscript{claude_reply("Your call?"), std::nullopt, "claude"});
  EXPECT_EQ(std::get<Json>(found).dump(), R"({"replies":1,"asks":[]})");
}

TEST(RepeatedAskLines, OneLinePerAskThenTheRemedies) {
  struct Case {
    std::string name;
    std::vector<Reading> readings;
    std::vector<std::string> want;
  };
  // Spelled out in full, so a change to the printed remedies has to be made here too.
  const std::string r1 = "  remedy: file it as a question page: jiv inbox outstanding ask --question-file <file> --node <id>";
  const std::string r2 =
      "  remedy: or decide it yourself under law d-1726ee1c (reversible, with a recommendation) and tell the user it is "
      "reversible";
  // Covers each way out of lines(): no reading gives no output at all, while a failed or
  // unmeasured one gives a single line. The -1 must not be printed as a huge unsigned number. The
  // empty object among the asks still gives a line, with blank text and a count of 0, and the
  // remedies appear once at the end.
  std::vector<Case> cases = {
      {"absent", {}, {}},
      {"failed", {Reading::failed("repeated_asks", "no session id")}, {"READER FAILED repeated_asks: no session id"}},
      {"unmeasured", {Reading::of_value("repeated_asks", Json::parse(R"({"unmeasured":"why"})"))},
       {"repeated asks: unmeasured (why)"}},
      {"none", {Reading::of_value("repeated_asks", Json::parse(R"({"replies":7,"asks":[]})"))},
       {"repeated asks: none in the last 7 replies"}},
      {"replies not a count", {Reading::of_value("repeated_asks", Json::parse(R"({"replies":-1})"))},
       {"repeated asks: none in the last 0 replies"}},
      {"asks", {Reading::of_value("repeated_asks", Json::parse(R"({"replies":9,"asks":[{"text":"go?","count":4},{}]})"))},
       {"repeated ask: go? x4", "repeated ask:  x0", r1, r2}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.readings), c.want) << c.name;
}

}  // namespace
}  // namespace jiv::repeated_asks
