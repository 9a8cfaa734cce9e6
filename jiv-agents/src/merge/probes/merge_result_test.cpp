/*
 * Runs the merge probe with real git commands on a cloned repository and a script written by each
 * test. The fixture lets a PR and its base part ways, so the ancestor shortcut does not apply
 * unless a test builds a head that contains the base. A marker file touched by the script tells
 * whether the probe got that far, and the probe's own ref tells whether the PR head was fetched.
 */
#include "merge/probes/merge_result.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "merge/probes/testing/git_repo.h"

namespace jiv::gate_probes {
namespace {

namespace fs = std::filesystem;
using authorized_merge::PrFacts;
using testing::git;

// A PR 7 whose head adds b.txt, on a base that moved on (adding a.txt) after
// the PR branched; each side alone is green.
struct MergeResult : ::testing::Test {
  testing::Repo repo = testing::cloned_repo();
  std::string pr_head;
  fs::path marker = jiv::testing::tree() / "script-ran";
  // The order matters: the PR branch leaves main before a.txt is committed there, so neither side
  // contains the other. Pushing to refs/pull/7/head puts the head where the probe looks for PR 7.
  void SetUp() override {
    git(repo.work, {"checkout", "-q", "-b", "pr"});
    pr_head = repo.commit("b.txt", "b\n");
    git(repo.work, {"push", "-q", "origin", "pr:refs/pull/7/head"});
    git(repo.work, {"checkout", "-q", "main"});
    repo.commit("a.txt", "a\n");
    git(repo.work, {"push", "-q", "origin", "main"});
  }
  PrFacts facts() const {
    PrFacts f;
    f.number = 7;
    f.head_sha = pr_head;
    f.base_ref = "main";
    return f;
  }
  // The touch comes before the body, so the marker appears even if the body fails at once, and its
  // absence means that the script did not start.
  void script(const std::string& body) {
    jiv::testing::write_file(repo.work / "scripts" / "ci" / "check-merge-result.sh",
                             "touch '" + marker.string() + "'\n" + body);
  }
  GateVerdict probe(const PrFacts& f) { return merge_result(repo.work, f, command_runner()); }
};

// The script would answer with exit 3, so a pass can come only from the ancestor test. The new
// head is cut from main after a.txt landed and thus contains the base.
TEST_F(MergeResult, AHeadThatContainsTheBasePassesWithoutTheScript) {
  script("exit 3\n");
  git(repo.work, {"checkout", "-q", "-b", "rebased", "main"});
  const std::string head = repo.commit("c.txt", "c\n");
  PrFacts f = facts();
  f.head_sha = head;
  EXPECT_EQ(probe(f), GateVerdict::pass());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(rev(repo.work, kMergeResultRef, command_runner()), "") << "the PR head was not fetched";
}

TEST_F(MergeResult, AMergeThatBreaksThoughBothSidesAreGreenIsBlocked) {
  // The script really merges the head with the base in a scratch worktree and
  // tests the result: a.txt and b.txt may not both exist.
  script(R"(set -e
root=$1 base=$2 head=$3
scratch="$root/../merge-check"
git -C "$root" worktree add -q --detach "$scratch" "$head"
cd "$scratch"
git -c user.name=t -c user.email=t@example.com merge -q --no-edit "$base" >/dev/null
status=0
if [ -f a.txt ] && [ -f b.txt ]; then echo "merge-result: red - a.txt and b.txt may not both exist"; status=3; fi
cd "$root"; git worktree remove --force "$scratch"
exit $status
)");
  // The script's line begins with the red prefix, which the probe removes, leaving the bare
  // reason.
  EXPECT_EQ(probe(facts()), GateVerdict::block("a.txt and b.txt may not both exist"));
  EXPECT_EQ(rev(repo.work, kMergeResultRef, command_runner()), pr_head);
}

TEST_F(MergeResult, TheScriptsEndingsReadAsVerdicts) {
  const std::string noise(500, 'e');
  struct Case {
    std::string body;
    GateVerdict verdict;
  };
  // The first body exits 9 unless it gets the repository root and origin/main as its arguments. In
  // the case with 500 bytes of noise, standard error precedes "out", so the cut at 200 leaves
  // nothing but noise. The killed script printed nothing, hence the empty detail.
  for (const auto& c : std::vector<Case>{
           {"[ \"$1\" = \"$(git rev-parse --show-toplevel)\" ] && [ \"$2\" = origin/main ] && exit 0; exit 9\n",
            GateVerdict::pass()},
           {"echo '  merge-result: red - lint broke  '; exit 3\n", GateVerdict::block("lint broke")},
           {"echo 'merge-result: red - '; exit 3\n", GateVerdict::block("merge-result: red -")},
           {"echo ' tests failed: 2 '; exit 3\n", GateVerdict::block("tests failed: 2")},
           {"echo out; echo '" + noise + "' >&2; exit 2\n",
            GateVerdict::unknown("merge-result probe failed: " + noise.substr(0, 200))},
           {"echo ' only out '; exit 1\n", GateVerdict::unknown("merge-result probe failed: only out")},
           {"kill -9 $$\n", GateVerdict::unknown("merge-result probe failed: ")},
           // A background child keeping the pipes open does not hold the verdict.
           {"sleep 600 & exit 0\n", GateVerdict::pass()},
       }) {
    // Each round overwrites the script and probes again. The PR head stays the same, so fetching
    // it into the existing ref is not refused.
    script(c.body);
    EXPECT_EQ(probe(facts()), c.verdict) << c.body;
  }
}

// No script is written, so bash starts and fails by itself. That is a run with an error text, not
// a probe that did not run.
TEST_F(MergeResult, AMissingScriptIsAFailureWithBashsError) {
  auto v = probe(facts());
  EXPECT_EQ(v.kind, GateVerdict::Kind::unknown);
  EXPECT_TRUE(v.detail.starts_with("merge-result probe failed: bash: ")) << v.detail;
  EXPECT_NE(v.detail.find("check-merge-result.sh"), std::string::npos) << v.detail;
}

// Each input stops the probe at a different step: the empty base before any command, the unknown
// branch at the base fetch, and the wrong commit after the PR head was fetched. The script would
// pass, so an unknown verdict cannot come from it.
TEST_F(MergeResult, InputsThatCannotBeTrusted) {
  script("exit 0\n");
  PrFacts no_base = facts();
  no_base.base_ref.clear();
  EXPECT_EQ(probe(no_base), GateVerdict::unknown("merge-result probe could not read the PR base/head"));
  PrFacts gone = facts();
  gone.base_ref = "no-such-base";
  EXPECT_EQ(probe(gone), GateVerdict::unknown("could not fetch base branch 'no-such-base'"));
  PrFacts moved = facts();
  moved.head_sha = std::string(40, '0');
  EXPECT_EQ(probe(moved), GateVerdict::unknown("PR head moved during the probe (" + pr_head.substr(0, 8) + " != 00000000)"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MergeResult, AForcePushedHeadIsNotTakenOverSilently) {
  script("exit 0\n");
  // This first probe creates the local ref. Without it the second fetch would be a creation and
  // not a refused update.
  EXPECT_EQ(probe(facts()), GateVerdict::pass());
  // The PR head is replaced by an unrelated commit: git refuses the non-forced
  // update of the probe's ref, so the fetched head is empty.
  git(repo.work, {"checkout", "-q", "--orphan", "other"});
  const std::string forced = repo.commit("z.txt", "z\n");
  git(repo.work, {"push", "-q", "-f", "origin", "other:refs/pull/7/head"});
  git(repo.work, {"checkout", "-q", "main"});
  // The facts name the new head and agree with origin, yet the probe answers unknown, since its
  // own ref cannot move forward to an unrelated commit.
  PrFacts f = facts();
  f.head_sha = forced;
  EXPECT_EQ(probe(f), GateVerdict::unknown("PR head moved during the probe ( != " + forced.substr(0, 8) + ")"));
}

}  // namespace
}  // namespace jiv::gate_probes
