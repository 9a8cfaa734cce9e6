/*
 * Pins both forms of the roster reap report through the public render function. Most tests start
 * from busy(), which fills every list, or from a blank summary with a few fields set. Text is
 * compared as a whole where order matters and searched for single lines elsewhere.
 */
#include <gtest/gtest.h>

#include "attribution/roster_reap/roster_reap.h"

namespace jiv::roster_reap {
namespace {

// The parameters come in another order than the struct's fields: class before reason here, reason
// and node before class there. Both are strings, so swapping them would still compile.
RosterJudgement judged(std::string id, std::string klass, std::string reason, std::optional<std::string> node,
                       bool retired) {
  return RosterJudgement{std::move(id), std::move(reason), std::move(node), std::move(klass), retired};
}

/// A run with something in every list and every counter set, so each line shows.
RosterReapSummary busy() {
  RosterReapSummary s;
  s.kept = {judged("a1", "owned", "owned by registry row w1", std::nullopt, false),
            judged("b2", "unmarked", "no ownership marker", std::nullopt, false),
            judged("c3", "fleet", "open work on node", std::string("nd-7"), false)};
  s.retired = {judged("d4", "fleet", "quiet 1h02m past the retire grace", std::string("nd-9"), true),
               judged("e5", "fleet", "process gone", std::nullopt, true)};
  s.refused = {{"f6", "the native removal did not confirm (kept: still listed)"}};
  // The counters are set by hand and need not follow from the lists, since render prints them
  // without checking one against the other.
  s.visited = 8;
  s.enumerated = 7;
  s.probed = 3;
  s.answered = 2;
  s.deduped = 1;
  s.kept_owned = 1;
  return s;
}

// With nothing counted and nothing listed, the optional lines drop out, but the classes line stays
// with its zeros.
TEST(RosterReapRender, EmptyDryRunIsThreeLines) {
  EXPECT_EQ(render(RosterReapSummary{}, false, true),
            "would retire 0 of 0 roster row(s)\n"
            "  enumerated 0 judged, 0 probed through the quiet gate, 0 resolved\n"
            "  classes: fleet 0, unmarked 0, owned 0, contested 0\n");
}

// Rows come out as retired, refused, then kept, whatever order the summary was filled in. The
// fleet total of 3 is d4 and e5 from the retired list plus c3 from the kept one.
TEST(RosterReapRender, TextLinesInOrder) {
  EXPECT_EQ(render(busy(), false, false),
            "retired 2 of 8 roster row(s)\n"
            "  enumerated 7 judged, 3 probed through the quiet gate, 2 resolved\n"
            "  classes: fleet 3, unmarked 1, owned 1, contested 0\n"
            "  deduped 1 duplicate listing row(s)\n"
            "  retired d4 [fleet] (quiet 1h02m past the retire grace: nd-9)\n"
            "  retired e5 [fleet] (process gone: -)\n"
            "  refused f6 (the native removal did not confirm (kept: still listed))\n"
            "  kept a1 [owned] (owned by registry row w1)\n"
            "  kept b2 [unmarked] (no ownership marker)\n"
            "  kept c3 [fleet] (open work on node)\n");
}

TEST(RosterReapRender, RefusingLineOnlyWhenProbesWereSentAndNoneResolved) {
  struct Case {
    std::uint64_t probed, answered;
    bool refusing;
  };
  // No probes sent is not a refusal, and a single resolved probe out of two is enough to avoid
  // one.
  for (const Case c : {Case{0, 0, false}, Case{2, 0, true}, Case{2, 1, false}}) {
    RosterReapSummary s;
    s.probed = c.probed;
    s.answered = c.answered;
    const std::string text = render(s, false, true);
    EXPECT_EQ(text.find("  refusing: every probe came back unresolved; the sweep removed nothing\n") !=
                  std::string::npos,
              c.refusing)
        << c.probed << "/" << c.answered;
    // The refusal sits right after the classes line, before any per-row line.
    if (c.refusing) {
      // The searched text is 12 characters long with its line feed, so the 11 characters taken
      // after it are the start of the next line.
      EXPECT_EQ(text.substr(text.find("contested 0\n") + 12, 11), "  refusing:");
    }
  }
}

TEST(RosterReapRender, UnreadableRegistryKeptLineHasAnEmptyId) {
  RosterReapSummary s;
  // The empty id leaves two spaces in a row in the kept line, and the row still counts towards its
  // class.
  s.kept = {judged("", "contested", "registry unreadable: bad json", std::nullopt, false)};
  const std::string text = render(s, false, true);
  EXPECT_NE(text.find("\n  kept  [contested] (registry unreadable: bad json)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("contested 1\n"), std::string::npos);
}

TEST(RosterReapRender, DryAndRealDifferOnlyInTheVerbOrTheFlag) {
  const RosterReapSummary s = busy();
  std::string dry = render(s, false, true);
  const std::string real = render(s, false, false);
  // The search resumes at the place just replaced, which ends because "retired" does not contain
  // the phrase looked for. It is found three times here: in the heading and in the two retired
  // rows.
  for (std::size_t at = dry.find("would retire"); at != std::string::npos; at = dry.find("would retire", at))
    dry.replace(at, 12, "retired");
  EXPECT_EQ(dry, real);

  std::string dry_json = render(s, true, true);
  const std::string real_json = render(s, true, false);
  // Searched from the end, as the flag is the last key. The 15 characters replaced below include
  // the closing brace.
  const std::size_t flag = dry_json.rfind("\"dry_run\":true}");
  ASSERT_NE(flag, std::string::npos);
  dry_json.replace(flag, 15, "\"dry_run\":false}");
  EXPECT_EQ(dry_json, real_json);
}

// Compares the whole object, so a moved, renamed or dropped key fails. An absent node must be null
// and not the dash of the text form.
TEST(RosterReapRender, JsonKeysInOrderAndNullNode) {
  EXPECT_EQ(render(busy(), true, false),
            "{\"visited\":8,\"enumerated\":7,\"probed\":3,\"answered\":2,\"deduped\":1,\"kept_owned\":1,"
            "\"kept\":[{\"id\":\"a1\",\"node\":null,\"reason\":\"owned by registry row w1\",\"retired\":false,"
            "\"class\":\"owned\"},"
            "{\"id\":\"b2\",\"node\":null,\"reason\":\"no ownership marker\",\"retired\":false,\"class\":\"unmarked\"},"
            "{\"id\":\"c3\",\"node\":\"nd-7\",\"reason\":\"open work on node\",\"retired\":false,\"class\":\"fleet\"}],"
            "\"retired\":[{\"id\":\"d4\",\"node\":\"nd-9\",\"reason\":\"quiet 1h02m past the retire grace\","
            "\"retired\":true,\"class\":\"fleet\"},"
            "{\"id\":\"e5\",\"node\":null,\"reason\":\"process gone\",\"retired\":true,\"class\":\"fleet\"}],"
            "\"refused\":[{\"id\":\"f6\",\"reason\":\"the native removal did not confirm (kept: still listed)\"}],"
            "\"dry_run\":false}\n");
}

TEST(RosterReapRender, JsonDryRunHasAnEmptyRefusedListAndSurvivesABadByte) {
  RosterReapSummary s;
  // The byte 0xff can never occur in UTF-8, and the JSON library's default handling would throw on
  // it when dumping.
  s.kept = {judged("x\xff", "unmarked", "no ownership marker", std::nullopt, false)};
  s.visited = s.enumerated = 1;
  const std::string out = render(s, true, true);
  EXPECT_NE(out.find("\"refused\":[],\"dry_run\":true}\n"), std::string::npos) << out;
  // The bad byte comes out as the replacement character U+FFFD, three bytes in UTF-8, and the x
  // before it is kept.
  EXPECT_NE(out.find("\"id\":\"x\xef\xbf\xbd\""), std::string::npos) << out;
  // The first line feed found is also the last character, so the report is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

}  // namespace
}  // namespace jiv::roster_reap
