// The ruling lane as question clearing runs it: claims found in order, an
// unmeasured claim refused, the reads' own refusals, and the shell runner's
// exit codes, output and time limit.

#include "gates/ruling_evidence/ruling_evidence.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::evidence {
namespace {

// Results follow the order of the patterns, not of the text: "3 call sites" opens the sentence but
// comes last, after the file citation, the "no" claim and the "zero" claim. The second
// src/a.rs:3-9 adds nothing.
TEST(RulingEvidence, ClaimsInPatternOrderEachOnce) {
  EXPECT_EQ(find_code_claims("3 call sites, see src/a.rs:3-9 and no callers; src/a.rs:3-9 again, zero usages"),
            (std::vector<std::string>{"src/a.rs:3-9", "no callers", "zero usages", "3 call sites"}));
  EXPECT_TRUE(find_code_claims("rotate it now").empty());
  EXPECT_TRUE(find_code_claims("main.go:12 has nothing").empty());  // not a listed extension
  // The word "no" has to stand apart from its noun; run together, the two make no claim.
  EXPECT_TRUE(find_code_claims("nocallers").empty());
}

TEST(RulingEvidence, ClaimsNeedReadsThatRunAndMeasure) {
  // Canned answers keyed by the exact command. A command that is not in the map makes at() throw,
  // so the test fails if the check alters a read before running it.
  std::map<std::string, Result<ShellOutput, std::string>> answers = {
      {"rg a", ShellOutput{"3\n", 0, 0}},
      {"rg b", ShellOutput{"0\n", 1, 0}},
      {"gone", ShellOutput{"", 127, 0}},
      {"slow", Err(std::string("timeout"))},
  };
  // Counts runner calls, so the first case can prove that no read ran, which the result alone
  // would not show.
  int runs = 0;
  ShellRunner runner = [&](std::string_view cmd, const std::filesystem::path&) {
    ++runs;
    return answers.at(std::string(cmd));
  };
  auto root = std::filesystem::temp_directory_path();
  auto pass = check_ruling_evidence("yes, ship it", {"rg a"}, root, runner);
  ASSERT_OK(pass);
  EXPECT_TRUE(pass->empty());
  EXPECT_EQ(runs, 0);  // no claim, no read runs

  // An empty read list with a claim in the text is refused, and the message quotes the claim that
  // was found.
  auto bare = check_ruling_evidence("merge: there are no callers", {}, root, runner);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, "unmeasured");
  EXPECT_TRUE(bare.error().text.starts_with("the ruling asserts a code fact ('no callers') and carries no read."));

  // One nonzero read is enough: "rg b" prints 0 and "rg a" prints 3, so the ruling passes, and the
  // rows keep the order in which the reads were given.
  auto rows = check_ruling_evidence("no callers", {"rg b", "rg a"}, root, runner);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["cmd"], "rg b");
  EXPECT_EQ((*rows)[0]["exit"], 1);  // a failing read is still evidence
  EXPECT_EQ((*rows)[1]["out_head"], "3\n");

  struct Case {
    std::vector<std::string> reads;
    std::string message;
  };
  // Each message is matched by its start, so the wording after it may change freely. The second
  // case shows that a good read does not make up for one that failed to run, and the last that the
  // sixth read breaks the cap of five.
  const Case refusals[] = {
      {{"rg b"}, "read 'rg b' produced a zero."},
      {{"gone", "rg a"}, "read 'gone' did not run (exit 127) and stored no row."},
      {{"slow"}, "read 'slow' did not run (timeout) and stored no row."},
      {{"rg a", "rg a", "rg a", "rg a", "rg a", "rg a"}, "cap is 5 reads per ruling, got 6"},
  };
  for (const auto& c : refusals) {
    auto r = check_ruling_evidence("no callers", c.reads, root, runner);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, "unmeasured");
    EXPECT_TRUE(r.error().text.starts_with(c.message)) << r.error().text;
  }
}

TEST(RulingEvidence, CitedFilesMustBeTrackedAndLongEnough) {
  namespace t = jiv::testing;
  auto repo = t::tree() / "repo";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line\n";
  t::write_file(repo / "src/a.rs", ten);
  t::write_file(repo / "src/b.rs", "x");
  t::write_file(repo / "lib/b.rs", "x\n");
  t::write_file(repo / "src/untracked.rs", ten);
  // Adding to the index is enough to make a file tracked; no commit is needed. src/untracked.rs is
  // left out on purpose.
  auto git =
      t::run({"/bin/sh", "-c", "cd '" + repo.string() + "' && git init -q . && git add src/a.rs src/b.rs lib/b.rs"});
  ASSERT_EQ(git.exit_code, 0) << git.err;
  // Three citations that pass: a range that starts inside the file though it ends at 900, a bare
  // name with a single tracked match at its last line, and an ambiguous name that cites no line.
  EXPECT_TRUE(check_citations("see src/a.rs:3-900 and a.rs:10, and b.rs without a line", repo).empty());
  // A repeated citation is reported once, and findings keep the order of the text. b.rs is refused
  // for having two matches, before its length could matter.
  EXPECT_EQ(check_citations("src/a.rs:999, src/a.rs:999, b.rs:1, c.rs:1, untracked.rs:1", repo),
            (std::vector<std::string>{"src/a.rs:999: the file has 10 lines",
                                      "b.rs:1: 'b.rs' resolves to 2 tracked files; write the repo-relative path",
                                      "c.rs:1: names no tracked file", "untracked.rs:1: names no tracked file"}));

  // Outside a repository the walk stands in for git, up to its budget.
  auto plain = t::tree() / "plain";
  t::write_file(plain / "d/e.md", "one\n");
  EXPECT_TRUE(check_citations("e.md:1", plain).empty());
  // With the directory d and its file already there, 1000 more files push the walk past its
  // budget. The same citation that passed above now gets the budget message.
  for (int i = 0; i < 1000; ++i) t::write_file(plain / ("f" + std::to_string(i)), "");
  auto over = check_citations("e.md:1", plain);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_TRUE(
      over[0].ends_with("is not a usable git repository (the walk stopped at 1000 entries); run from the repo "
                        "so citations resolve against tracked files"));

  // This runner answers every read with a nonzero count and exit 0, so the refusal below can come
  // from the citation alone.
  ShellRunner never = [](std::string_view, const std::filesystem::path&) -> Result<ShellOutput, std::string> {
    return ShellOutput{"1\n", 0, 0};
  };
  auto refused = check_ruling_evidence("fixed at src/a.rs:999", {"rg x"}, repo, never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "citation");
  EXPECT_EQ(refused.error().text,
            "src/a.rs:999: the file has 10 lines. Fix or drop the citation; an attached read does not save it.");
}

TEST(RulingEvidence, CitedDecisionsMustBeKnown) {
  ShellRunner runner = [](std::string_view, const std::filesystem::path&) -> Result<ShellOutput, std::string> {
    return ShellOutput{"1\n", 0, 0};
  };
  auto root = std::filesystem::temp_directory_path();
  // The id is cited twice but the expected text names it once. The attached read succeeds, which
  // again does not rescue a bad citation.
  auto unknown = check_ruling_evidence("as d-0a1b2c3d says, and d-0a1b2c3d again", {"rg x"}, root, runner);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, "citation");
  EXPECT_EQ(unknown.error().text,
            "d-0a1b2c3d: no ruling on this machine carries this id. Check it with jiv backlog decisions d-0a1b2c3d, "
            "cite the live ruling, or write the id as D-0A1B2C3D (capitals) when it is an example. Fix or drop the "
            "citation; an attached read does not save it.");
  // Capitals mark an example, so this form is not looked up at all.
  EXPECT_TRUE(check_decision_citations("an example: D-0A1B2C3D").empty());
  {
    // The inner block ends the connection's life before the checks below look at the same store.
    auto conn = backlog::open(graph_store::default_graph_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->run("INSERT INTO decisions (event_id, event_type, data) VALUES ('d-0a1b2c3d', "
                  R"('operator_decision', '{"decision_id":"d-0a1b2c3d"}'), ('d-99999999', 'decision_retracted', )"
                  R"('{"decision_id":"d-99999999","target_decision_id":"d-77777777"}'))"));
  }
  // Once the id is known the ruling passes with no reads, since citing a decision is not a claim
  // about code.
  EXPECT_OK(check_ruling_evidence("as d-0a1b2c3d says", {}, root, runner));
  EXPECT_EQ(check_decision_citations("d-99999999").size(), 1u);  // a retraction is no ruling

  // A ruling still only in the decisions journal counts too.
  const auto journal = decision_index::default_state_path() / "decisions.jsonl";
  // Three journal lines: a ruling with its id in capitals, a line that is not JSON and must not
  // stop the reading, and a retraction, whose target must not count as a ruling.
  testing::write_file(journal,
                      R"({"type":"operator_decision","ts":"2026-01-01T00:00:00Z","data":{"decision_id":"D-1234ABCD"}})"
                      "\nnot json\n"
                      R"({"type":"decision_retracted","data":{"target_decision_id":"d-55555555"}})"
                      "\n");
  EXPECT_TRUE(check_decision_citations("per d-1234abcd").empty());
  EXPECT_EQ(check_decision_citations("per d-55555555").size(), 1u);
  auto known = known_decision_ids();
  ASSERT_TRUE(known) << known.error();
  // One id from each store, the journal's in lower case although it was written as D-1234ABCD.
  EXPECT_EQ(*known, (std::vector<std::string>{"d-0a1b2c3d", "d-1234abcd"}));
}

TEST(RulingEvidence, UnknownDecisionIdsEachOnceInOrderAndWholeWordsOnly) {
  EXPECT_TRUE(cites_decision_id("see d-0a1b2c3d."));
  // Three near misses: capitals, a letter directly before the id, and a ninth hex digit after it.
  EXPECT_FALSE(cites_decision_id("see D-0A1B2C3D, xd-0a1b2c3d and d-0a1b2c3d9"));
  // The known d-11111111 drops out, and the second d-22222222 is not repeated.
  EXPECT_EQ(unknown_decision_ids("d-22222222 then d-11111111, d-22222222 and d-33333333", {"d-11111111"}),
            (std::vector<std::string>{"d-22222222", "d-33333333"}));
  EXPECT_TRUE(unknown_decision_ids("no ids", {}).empty());
  EXPECT_EQ(unknown_decision_text("d-0a1b2c3d"),
            "d-0a1b2c3d: no ruling on this machine carries this id. Check it with jiv backlog decisions d-0a1b2c3d, "
            "cite the live ruling, or write the id as D-0A1B2C3D (capitals) when it is an example");
}

TEST(RulingEvidence, ShellRunReportsCodeOutputAndTimeout) {
  auto dir = std::filesystem::temp_directory_path();
  // A nonzero exit is still a successful run with its code in the result, and the stderr text
  // stays out of `out`.
  auto ok = shell_run("pwd; echo oops >&2; exit 3", dir, 20);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->exit, 3);
  // The temporary directory may be reached through a symlink, so the expected path is resolved
  // first.
  EXPECT_EQ(ok->out, std::filesystem::canonical(dir).string() + "\n");
  // The shell kills itself here. A death by signal has no exit code and is reported as -1, not as
  // an error.
  auto killed = shell_run("kill -9 $$", dir, 20);
  ASSERT_OK(killed);
  EXPECT_EQ(killed->exit, -1);
  // A one-second limit on a five-second sleep gives an error in place of an output.
  auto slow = shell_run("sleep 5", dir, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timeout");
}

}  // namespace
}  // namespace jiv::evidence
