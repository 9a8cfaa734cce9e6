/*
 * Pins the exact JSON, wording and line choice of the merge outcome helpers, so a changed key
 * order or phrase fails here. Most tests are tables or literal values compared with the full
 * output string. The last one works on real files: it reads a fresh backlog first, then puts an
 * unreadable database in its place.
 */
#include "merge/authorized_merge/outcome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"

namespace jiv::authorized_merge {
namespace {

using json_text::Json;

// Compares serialized text rather than Json values, so that the order of keys is checked too.
std::string dumped(const Json& j) { return json_text::compact_dumps(j); }

TEST(OutcomeJson, EachVariantWritesItsKeysInOrder) {
  Outcome merged = Outcome::landed(Outcome::Kind::merged, "abc");
  // Copied before the optional fields are set, so the two merged cases differ only in those three
  // keys.
  Outcome merged_full = merged;
  merged_full.note = "n";
  merged_full.cleanup_failure = "c";
  merged_full.merge_grant = "g";
  Outcome armed = Outcome::landed(Outcome::Kind::armed, "abc");
  armed.merge_grant = "grant-1";
  Outcome authorized = Outcome::landed(Outcome::Kind::authorized, "abc");
  authorized.note = "dropped";  // authorized carries only its head
  struct Case {
    Outcome outcome;
    const char* json;
  };
  // The held case carries quotes in its detail to show that they are escaped on output.
  for (const auto& c : std::vector<Case>{
           {merged, R"({"outcome":"merged","detail":"abc","head":"abc"})"},
           {merged_full,
            R"({"outcome":"merged","detail":"abc","head":"abc","note":"n","cleanup_failure":"c","merge_grant":"g"})"},
           {armed, R"({"outcome":"armed","detail":"abc","head":"abc","merge_grant":"grant-1"})"},
           {authorized, R"({"outcome":"authorized","detail":"abc","head":"abc"})"},
           {Outcome::moved("aaa", "bbb"),
            R"({"outcome":"head_changed","detail":"the PR head moved from aaa to bbb between validation and the effect","expected_head":"aaa","actual_head":"bbb"})"},
           {Outcome::of(Outcome::Kind::held, "wait \"x\""), R"({"outcome":"held","detail":"wait \"x\""})"},
           {Outcome::of(Outcome::Kind::refused, "no"), R"({"outcome":"refused","detail":"no"})"},
           {Outcome::unknown("unread"), R"({"outcome":"unknown","detail":"unread"})"},
           {Outcome::of(Outcome::Kind::failed, "gh exited 1"), R"({"outcome":"failed","detail":"gh exited 1"})"},
       }) {
    EXPECT_EQ(dumped(c.outcome.to_json()), c.json);
  }
}

TEST(BlockerJson, CodeClassDetailInListOrder) {
  std::vector<Blocker> list{Blocker::held("merge_slot_held", "slot"), Blocker::refused("per_run_no_merge", "no"),
                            Blocker::unknown("coverage", "unread")};
  // One blocker of each class, so every class word is covered along with the order of the list.
  EXPECT_EQ(dumped(blockers_json(list)),
            R"([{"code":"merge_slot_held","class":"held","detail":"slot"},)"
            R"({"code":"per_run_no_merge","class":"refused","detail":"no"},)"
            R"({"code":"coverage","class":"unknown","detail":"unread"}])");
  // No blockers must give an empty array, not null.
  EXPECT_EQ(dumped(blockers_json({})), "[]");
}

TEST(FirstLine, ChoosesTheTellingLine) {
  const std::string long_line(300, 'x');
  struct Case {
    std::string text;
    std::string line;
  };
  // "jiv confi" falls short of the warning prefix and so counts as an ordinary line, while a lone
  // warning is returned for want of anything better. The last rows show how the 200 limit counts:
  // 150 letters leave room for 50 stray \xc3 bytes, each counted as one, and a two-byte \xc3\xa9
  // counts once, leaving room for 199 letters.
  for (const auto& c : std::vector<Case>{
           {"", "no error output"},
           {"\n  \n\t\r\n", "no error output"},
           {"jiv config: unknown key x\nerror: merge conflict\n", "error: merge conflict"},
           {"  jiv config: warn\r\n\r\nfatal: bad\r\n", "fatal: bad"},
           {"\njiv config: only this\n", "jiv config: only this"},
           {"jiv confi\nnext", "jiv confi"},
           {"   indented error\nsecond", "   indented error"},
           {long_line, std::string(200, 'x')},
           {std::string(150, 'a') + std::string(100, '\xc3') , std::string(150, 'a') + std::string(50, '\xc3')},
           {"\xc3\xa9" + std::string(250, 'e'), "\xc3\xa9" + std::string(199, 'e')},
       }) {
    EXPECT_EQ(first_line(c.text), c.line) << c.text;
  }
}

TEST(StaleRemedy, NamesThePrAndBase) {
  EXPECT_EQ(stale_remedy(42, "dev"),
            "remedy: merge origin/dev into the branch and push (jiv do pr merge 42 does this once it holds the merge "
            "slot), then jiv do pr wait 42 --until settled, then retry");
}

TEST(FlakeBlocker, HoldsARerunRecoveredGreenUnlessAccepted) {
  ChecksRead recovered;
  recovered.rerun_recovered = true;
  recovered.recovered_failures = std::vector<std::string>{"lint", "unit"};
  // Recovered, but with no list of failures: the hold must stand and its text fall back to
  // "unknown checks".
  ChecksRead unnamed;
  unnamed.rerun_recovered = true;
  ChecksRead plain;
  plain.rerun_recovered = false;
  // Failures are listed although rerun_recovered is false, which shows that the flag alone
  // decides.
  plain.recovered_failures = std::vector<std::string>{"lint"};

  auto held = flake_blocker(false, recovered);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->code, "rerun_recovered_green");
  EXPECT_EQ(held->cls, Blocker::Class::held);
  EXPECT_EQ(held->detail,
            "rerun-recovered green (earlier failed attempt: lint, unit); merge held. Sanctioned override: jiv do pr "
            "merge <pr> --accept-flake");
  auto unknown_names = flake_blocker(false, unnamed);
  ASSERT_TRUE(unknown_names);
  EXPECT_EQ(unknown_names->detail,
            "rerun-recovered green (earlier failed attempt: unknown checks); merge held. Sanctioned override: jiv do "
            "pr merge <pr> --accept-flake");
  EXPECT_FALSE(flake_blocker(true, recovered));
  EXPECT_FALSE(flake_blocker(false, plain));
  // A default reading has rerun_recovered unset, which must not hold.
  EXPECT_FALSE(flake_blocker(false, ChecksRead{}));
}

TEST(WalkEntries, AnUnreadableBacklogIsNone) {
  const auto graph = org_board::scope::graph_json_path();
  // Must run before the files are replaced below: a backlog with nothing in it yet is an empty
  // list, which callers have to tell apart from none.
  auto fresh = walk_entries();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
  std::filesystem::create_directories(graph.parent_path());
  // Clears whatever the first read may have left in the directory, so that the bad graph.db stands
  // alone; the create before it makes sure the path exists, the one after it restores the
  // directory for the write.
  std::filesystem::remove_all(graph.parent_path());
  std::filesystem::create_directories(graph.parent_path());
  testing::write_file(graph.parent_path() / "graph.db", "this is not a database, only text standing where one should be");
  EXPECT_FALSE(walk_entries());
}

}  // namespace
}  // namespace jiv::authorized_merge
