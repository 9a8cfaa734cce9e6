/*
 * Checks the main-branch CI verdict at three depths: the walk over a hand-built run list with a
 * scripted ancestry answer, the printing of one verdict, and the whole command run in-process. The
 * command tests use a scratch git repository, a seeded graph and a shell script that stands in for
 * gh on PATH. That script answers from files and logs its arguments, so a test steers a verdict by
 * rewriting a file and learns from the log what was asked. The steps of the last test build on
 * each other's files, so their order matters.
 */
#include "merge/main_ci_proof/main_ci_proof.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::main_ci_proof {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using K = Proof::Kind;

// For kinds that name no run. Proof compares all its fields, so a case built with this also
// requires that head, run and message stay empty.
Proof P(K kind) { return Proof{kind, "", 0, ""}; }

// One row as the run list would hold it. Rows share workflow id 11 unless a case passes another,
// which is how two workflows with the same name are made.
Json r(std::int64_t id, const char* status, const char* conclusion, const char* head, const char* name = "CI",
       std::int64_t wf = 11) {
  Json run{{"databaseId", id}, {"status", status}, {"conclusion", conclusion}, {"workflowName", name},
           {"workflowDatabaseId", wf}};
  // A null head leaves the key out altogether, which is the row that the "a success without a
  // head" case needs.
  if (head) run["headSha"] = head;
  return run;
}

// Each case pins the proof and also the exact heads whose ancestry was asked, so a walk that
// reaches the right verdict with extra questions still fails. In the command each such question
// costs a gh call.
TEST(Classify, EachRoadOfTheWalk) {
  // "m" is the merge commit, "d" descends from it, "o" is older, "x" cannot be compared.
  const std::map<std::string, Ancestry> place{{"m", Ancestry::contains}, {"d", Ancestry::contains},
                                              {"o", Ancestry::not_contains}};
  struct Case {
    const char* name;
    Json runs;
    Proof proof;
    // Heads in call order, repeats kept: two older runs at "o" expect {"o", "o"}, so the walk asks
    // again for a head it has already placed.
    std::vector<std::string> asked;
  };
  // In the "pending" case runs 4 and 3 both contain the merge but are unfinished, and run 2 is too
  // old, so the walk reaches the end and names the newest, 4. With a success at "m" further down,
  // the unfinished run 3 is passed over and run 2 proves green. Skipped, neutral and cancelled
  // rows are dropped before their ancestry is asked, hence only "m" in that case's list.
  const std::vector<Case> cases = {
      {"not an array", Json::object(), {K::unreadable, "", 0, "run list is not a JSON array"}, {}},
      {"empty", Json::array(), P(K::absent), {}},
      {"no run of the workflow", Json::array({r(1, "completed", "success", "m", "Lint")}), P(K::absent), {}},
      {"two workflow ids", Json::array({r(1, "completed", "success", "m"), r(2, "completed", "success", "m", "CI", 12)}),
       P(K::ambiguous), {}},
      {"green older run beside a newer in-progress one",
       Json::array({r(3, "in_progress", "", "d"), r(2, "completed", "success", "m")}), {K::green, "m", 2, ""}, {"d", "m"}},
      {"red", Json::array({r(2, "completed", "failure", "d")}), {K::red, "", 2, ""}, {"d"}},
      {"only older runs", Json::array({r(2, "completed", "success", "o"), r(1, "completed", "failure", "o")}), P(K::stale),
       {"o", "o"}},
      {"pending", Json::array({r(4, "queued", "", "d"), r(3, "in_progress", "", "d"), r(2, "completed", "success", "o")}),
       {K::pending, "", 4, ""}, {"d", "d", "o"}},
      {"an in-progress run at an older commit", Json::array({r(4, "in_progress", "", "o")}), P(K::stale), {"o"}},
      {"skipped, neutral and cancelled passed over",
       Json::array({r(5, "completed", "skipped", "d"), r(4, "completed", "neutral", "d"), r(3, "completed", "cancelled", "d"),
                    r(2, "completed", "success", "m")}),
       {K::green, "m", 2, ""}, {"m"}},
      {"timed_out", Json::array({r(3, "completed", "timed_out", "d"), r(2, "completed", "success", "m")}),
       {K::unreadable, "", 0, "unknown conclusion \"timed_out\""}, {}},
      {"an empty conclusion", Json::array({r(3, "completed", "", "d")}), {K::unreadable, "", 0, "unknown conclusion \"\""}, {}},
      {"a success without a head", Json::array({r(3, "completed", "success", nullptr)}),
       {K::unreadable, "", 0, "a verdict run carries no head sha"}, {}},
      {"a failed compare stops the walk", Json::array({r(3, "completed", "success", "x"), r(2, "completed", "success", "m")}),
       {K::unreadable, "", 0, "ancestry read failed"}, {"x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The head is recorded before the lookup, so one that cannot be placed still shows in the
    // list. "x" is missing from the map and comes back undecided, which ends the walk before the
    // success at "m" is asked about.
    const Proof p = classify(c.runs, "CI", [&](const std::string& head) {
      asked.push_back(head);
      auto it = place.find(head);
      return it == place.end() ? Ancestry::undecided : it->second;
    });
    EXPECT_EQ(p, c.proof) << c.name << ": " << p.message;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // A run without a database id is printed as run 0.
  Json no_id = r(2, "completed", "success", "m");
  // The key is erased, not set to zero, so the 0 in the expected proof comes from the fallback and
  // not from the row.
  no_id.erase("databaseId");
  EXPECT_EQ(classify(Json::array({no_id}), "CI", [](const std::string&) { return Ancestry::contains; }),
            (Proof{K::green, "m", 0, ""}));
}

// Compares whole streams, newline included, so a reason that leaks onto stdout or a stray line on
// stderr fails the case.
TEST(PrintVerdict, OneLineAndOnlyGreenIsZero) {
  struct Case {
    Proof proof;
    const char* out;
    const char* err;
    int code;
  };
  // Pending with run 0 still prints its number, while absent, stale and ambiguous print the bare
  // word.
  for (const auto& c : std::vector<Case>{{{K::green, "abc", 7, ""}, "green run=7 head=abc\n", "", 0},
                                         {{K::red, "", 7, ""}, "red run=7\n", "", 1},
                                         {{K::pending, "", 0, ""}, "pending run=0\n", "", 1},
                                         {P(K::absent), "absent\n", "", 1},
                                         {P(K::stale), "stale\n", "", 1},
                                         {P(K::ambiguous), "ambiguous\n", "", 1},
                                         {{K::unreadable, "", 0, "run list read failed"}, "unreadable\n",
                                          "main-ci proof: run list read failed\n", 1}}) {
    // Fresh streams for each case, so that text from an earlier verdict cannot satisfy or spoil a
    // later one.
    std::ostringstream out, err;
    EXPECT_EQ(print_verdict(c.proof, out, err), c.code) << c.out;
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// What a caller of the command would see: its exit status and both streams.
struct Ran {
  int code;
  std::string out, err;
};

// Runs the command in this process with both streams captured. The captures open before the call
// and are closed by the reads at the end, so that calls can follow one another within a test.
Ran run_captured(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run(args);
  // The capture works below the C++ streams, so text still sitting in their buffers would be
  // missed, or turn up in a later capture, without these flushes.
  std::cout.flush();
  std::cerr.flush();
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

// A flag that stands last with no value after it counts as missing, whichever of the two it is.
// The usage line goes to stderr, leaving stdout empty for a caller that reads a verdict there.
TEST(MainCiProof, UsageWithoutBothValues) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--workflow", "CI"}, {"--workflow", "CI", "--node"}, {"--node", "ab-1"}, {"--node", "ab-1", "--workflow"}}) {
    const Ran r = run_captured(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: jiv-agents probe-run main-ci --workflow <workflowName> --node <id>\n");
  }
}

// A world in which node ab-1 is proven green. Each test starts from this state and breaks one part
// of it at a time.
class Proven : public ::testing::Test {
 protected:
  fs::path repo = testing::tree() / "repo", answers = testing::tree() / "gh";
  // Empty until SetUp has written the script. It is a member so that the changed PATH outlives
  // SetUp and holds through the test body.
  std::optional<testing::EnvScope> path;
  void SetUp() override {
    fs::create_directories(repo);
    auto git = testing::run({"/usr/bin/git", "-C", repo.string(), "init", "-q"});
    // A fatal failure here leaves SetUp, and gtest then skips the test body, so a broken git setup
    // is not mistaken for a wrong verdict.
    ASSERT_EQ(git.exit_code, 0);
    // The slug in the compare calls, acme/tools, is read from this remote; nothing is fetched from
    // it.
    git = testing::run({"/usr/bin/git", "-C", repo.string(), "remote", "add", "origin", "git@github.com:acme/tools.git"});
    ASSERT_EQ(git.exit_code, 0);
    const fs::path bin = testing::tree() / "bin";
    // A gh that logs its arguments and answers from files; a compare answers
    // from the file of its head commit, and fails without one.
    testing::write_file(bin / "gh", "#!/bin/sh\nd='" + answers.string() + "'\necho \"$*\" >> \"$d/log\"\n"
                                    "case \"$1 $2\" in\n"
                                    "  'pr view') cat \"$d/pr-view\" ;;\n"
                                    "  'run list') cat \"$d/runs\" || exit 1 ;;\n"
                                    "  api*) h=${2##*...}; cat \"$d/compare-$h\" 2>/dev/null || exit 1 ;;\n"
                                    "esac\n");
    fs::permissions(bin / "gh", fs::perms::owner_all);
    // The script's directory comes first so that its gh is the one found; the system directories
    // stay because the script itself needs cat.
    path.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    // ab-1 is complete. ab-2, ab-3 and ab-4 have a zero, a negative and no PR number, and ab-5 has
    // a PR but no cwd.
    graph_test::seed_at(org_board::scope::graph_json_path(),
                        {Json{{"id", "ab-1"}, {"slug", "main-ci-node"}, {"pr_number", 12}, {"cwd", repo.string()}},
                         Json{{"id", "ab-2"}, {"pr_number", 0}, {"cwd", repo.string()}},
                         Json{{"id", "ab-3"}, {"pr_number", -4}, {"cwd", repo.string()}},
                         Json{{"id", "ab-4"}, {"cwd", repo.string()}},
                         Json{{"id", "ab-5"}, {"pr_number", 12}}});
    testing::write_file(answers / "pr-view", R"({"state":"MERGED","mergeCommit":{"oid":"m1"}})");
    // The newest run, 9, is unfinished, so green has to come from run 8 behind it.
    testing::write_file(answers / "runs",
                        Json::array({r(9, "in_progress", "", "d1"), r(8, "completed", "success", "m1")}).dump());
    testing::write_file(answers / "compare-d1", "ahead\n");
    // A run at the merge commit itself compares as identical, and this must count as containing
    // the merge or run 8 could not prove it.
    testing::write_file(answers / "compare-m1", "identical\n");
  }
};

TEST_F(Proven, AMergedPrGreenOnMainAndTheRoadsThatAreNot) {
  // The node is named by its slug in capitals, which must still find ab-1.
  Ran got = run_captured({"--workflow", "CI", "--node", "MAIN-CI-NODE"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "green run=8 head=m1\n");
  // Read before the later steps add to the log. It fixes the order of the calls: the PR for its
  // merge commit, then the runs on main, then one compare for each head, newest first, with the
  // merge commit on the left.
  EXPECT_EQ(testing::read_file(answers / "log"),
            "pr view 12 --json state,mergeCommit\n"
            "run list --branch main --workflow CI --limit 40 --json "
            "databaseId,status,conclusion,headSha,workflowName,workflowDatabaseId\n"
            "api repos/acme/tools/compare/m1...d1 --jq .status\n"
            "api repos/acme/tools/compare/m1...m1 --jq .status\n");
  struct Case {
    std::string node, out, err;
  };
  // A node without a usable PR number is absent and gives no reason, while a node that cannot be
  // read or has no cwd is unreadable and says why.
  for (const auto& c : std::vector<Case>{{"ab-2", "absent\n", ""},
                                         {"ab-3", "absent\n", ""},
                                         {"ab-4", "absent\n", ""},
                                         {"ab-5", "unreadable\n", "main-ci proof: node carries no cwd\n"},
                                         {"ab-404", "unreadable\n", "main-ci proof: node ab-404 unreadable\n"}}) {
    got = run_captured({"--node", c.node, "--workflow", "CI"});
    EXPECT_EQ(got.code, 1) << c.node;
    EXPECT_EQ(got.out, c.out) << c.node;
    EXPECT_EQ(got.err, c.err) << c.node;
  }
  // A merge commit on a closed PR proves nothing, nor does a merged state without a commit id.
  // Even a reply that is not JSON ends as absent here, unlike a malformed run list.
  for (const char* view : {R"({"state":"OPEN","mergeCommit":null})", R"({"state":"CLOSED","mergeCommit":{"oid":"m1"}})",
                           R"({"state":"MERGED","mergeCommit":{}})", "not json"}) {
    testing::write_file(answers / "pr-view", view);
    got = run_captured({"--node", "ab-1", "--workflow", "CI"});
    EXPECT_EQ(got.out, "absent\n") << view;
  }
  // The merged reply is put back first; with the last one from the loop the verdict would be
  // absent and the run list would not matter.
  testing::write_file(answers / "pr-view", R"({"state":"MERGED","mergeCommit":{"oid":"m1"}})");
  testing::write_file(answers / "runs", "[not json");
  got = run_captured({"--node", "ab-1", "--workflow", "CI"});
  EXPECT_EQ(got.out, "unreadable\n");
  // Only the prefix is pinned, which leaves the detail after it free to change.
  EXPECT_TRUE(got.err.starts_with("main-ci proof: run list malformed: ")) << got.err;
  fs::remove(answers / "runs");
  got = run_captured({"--node", "ab-1", "--workflow", "CI"});
  EXPECT_EQ(got.err, "main-ci proof: run list read failed\n");
  // The runs file is still gone at this point, so the expected message also shows that an
  // unreadable slug is reported ahead of a failed list read.
  auto git = testing::run({"/usr/bin/git", "-C", repo.string(), "remote", "remove", "origin"});
  ASSERT_EQ(git.exit_code, 0);
  got = run_captured({"--node", "ab-1", "--workflow", "CI"});
  EXPECT_EQ(got.err, "main-ci proof: repo slug unreadable from the git remote\n");
}

}  // namespace
}  // namespace jiv::main_ci_proof
