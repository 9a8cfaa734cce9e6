/*
 * Checks the restore verb's two halves by direct calls: parsing its words into either arguments or
 * a usage refusal, and rendering outcome rows as text or JSON. The parse tests compare whole
 * messages and collected warnings. Both print tests read the same hand-written rows, so changing
 * one row shifts the expected text and the JSON counts together.
 */
#include "mux/cli/workspace_restore.h"

#include <gtest/gtest.h>

namespace jiv::mux_cli::restore {
namespace {

std::variant<RestoreArgs, Usage> parse(std::vector<std::string> words) { return parse_restore_args(words); }

TEST(WorkspaceRestoreArgs, UsageErrorsNameTheWord) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::string p = "jiv mux workspace restore: ";
  // A value that is not UTF-8 is reported as a missing value, while a stray word of that kind has
  // its own message. The last case shows that an earlier good --harness does not excuse a later
  // blank one, and that the tab is quoted as \t.
  const Case cases[] = {
      {{"--bogus"}, p + "unknown argument \"--bogus\""},
      {{"\xff"}, p + "non-UTF-8 argument"},
      {{"--server"}, p + "--server needs a value"},
      {{"--session"}, p + "--session needs a value"},
      {{"--server", "\xfe"}, p + "--server needs a value"},
      {{"--member-session", "  "}, p + "--member-session needs a full session id"},
      {{"--member-session"}, p + "--member-session needs a full session id"},
      {{"--harness"}, p + "--harness needs a value"},
      {{"--harness", "codex", "--harness", " \t"}, p + "--harness needs a non-empty value, got \" \\t\""},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.words);
    // Stops here on the wrong alternative, since std::get would throw.
    ASSERT_TRUE(std::holds_alternative<Usage>(got)) << c.want;
    EXPECT_EQ(std::get<Usage>(got).text, c.want);
  }
}

TEST(WorkspaceRestoreArgs, LastValueWinsAndTheOldSpellingWarns) {
  const auto got = parse({"--harness", "claude", "-J", "--session", "s1", "--dry-run", "--harness", "codex",
                          "--member-session", " id-1 "});
  ASSERT_TRUE(std::holds_alternative<RestoreArgs>(got));
  const auto& a = std::get<RestoreArgs>(got);
  EXPECT_TRUE(a.json);
  EXPECT_TRUE(a.dry_run);
  EXPECT_EQ(a.harness, "codex");
  EXPECT_EQ(a.server, "s1");
  EXPECT_EQ(a.member_session, " id-1 ");  // kept as typed
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_EQ(a.warnings[0],
            "warning: --session is deprecated; use --server instead. The alias will be removed in a future release.");
  // The warning is kept when a later word is refused.
  const auto refused = parse({"--session", "s1", "--what"});
  // A refusal carries its own warnings, so the deprecation notice is not lost with the arguments.
  ASSERT_TRUE(std::holds_alternative<Usage>(refused));
  EXPECT_EQ(std::get<Usage>(refused).warnings.size(), 1u);
}

// A portal field makes a row a seat rather than a member. Squad 0 prints no workspace, w4 lacks a
// reason, and w5 has an outcome outside the four known words.
const std::vector<std::string> kRows = {
    R"({"member":"w1","harness":"codex","squad":2,"outcome":"resumed","pane":7,"tab":3,"notice":"back"})",
    R"({"member":"w2","squad":1,"outcome":"focused","pane":4,"tab":1})",
    R"({"member":"w3","harness":"claude","squad":0,"outcome":"planned"})",
    R"({"member":"w4","harness":"codex","squad":0,"outcome":"refused"})",
    R"({"member":"w5","squad":0,"outcome":"exploded","reason":"odd"})",
    R"({"member":"row-a","squad":0,"outcome":"refused","portal":5,"reason":"portal seat is gone"})",
    R"({"member":"row-b","squad":0,"outcome":"resumed","portal":6,"pane":9,"notice":"n"})",
};

TEST(WorkspaceRestorePrint, TextListsMembersThenSeatsThenTheCounts) {
  RestoreArgs a;
  a.dry_run = true;
  // Three lines read "refused" but the count is 2: w4 and row-a count, while w5's "exploded" is
  // only displayed that way. Seats count too, so w1 and row-b make 2 resumed.
  EXPECT_EQ(render_restore(kRows, a, "main").out,
            "resumed w1 (codex) pane 7 workspace 2 - back\n"
            "focused w2 pane 4 workspace 1\n"
            "planned w3 (claude)\n"
            "refused w4: no reason given\n"
            "refused w5: odd\n"
            "refused portal 5 row-a: portal seat is gone\n"
            "resumed portal 6 row-b pane 9 - n\n"
            "restore: 2 resumed, 1 focused, 2 refused, 1 planned (dry run: nothing started)\n");
  EXPECT_EQ(render_restore({}, RestoreArgs{}, "main").out, "restore: 0 resumed, 0 focused, 0 refused, 0 planned\n");
}

TEST(WorkspaceRestorePrint, JsonSplitsSeatsAndCountsOnlyTheFourWords) {
  RestoreArgs a;
  a.json = true;
  a.harness = "codex";
  const std::string out = render_restore(kRows, a, "s9").out;
  // Searching backwards from position 0 matches only a prefix, which also pins the key order. The
  // codex harness is echoed without filtering: w3, a claude row, still gives planned 1.
  EXPECT_EQ(out.rfind(R"({"session":"s9","dry_run":false,"harness":"codex","member_session":null,)"
                      R"("resumed":2,"focused":1,"refused":2,"planned":1,"members":[{"member":"w1",)",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(R"("portals":[{"member":"row-a","squad":0,"outcome":"refused","portal":5,)"), std::string::npos)
      << out;
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace jiv::mux_cli::restore
