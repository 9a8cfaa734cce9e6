/*
 * Tests the pr-body-check verb inside the test process, through the overload of run that takes its
 * streams. check passes the working directory as --cwd and gathers the exit code and both outputs,
 * so a case compares what a user would see. The Body fixture adds a repository on its own branch
 * and a body file, and its script method commits check scripts written by the test. Scripts that
 * must show what they received write it to a file under the test tree, which the test then reads
 * back.
 */
#include "pr/body_check/body_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/testkit/test_env.h"
#include "pr/rebase/testing/git_repo.h"

namespace jiv::pr_body_check {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using pr_rebase::testing::GitRepo;

struct Out {
  int code;
  std::string out, err;
};

Out check(std::vector<std::string> words, const fs::path& cwd, const std::string& input = "") {
  // The pair goes in front so that the words under test keep their ending: a flag without a value
  // must still be the last word.
  words.insert(words.begin(), {"--cwd", cwd.string()});
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = run(words, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(BaseRef, BranchesRefsAndCommitIds) {
  struct Case {
    const char* base;
    const char* ref;
  };
  // "0123abc" has exactly seven hex digits and counts as a commit, "abcdef" has only six, and
  // "deadbeefX" holds a letter outside hex. The empty base meets neither rule and gets the bare
  // prefix.
  const Case cases[] = {{"main", "origin/main"},        {"origin/release", "origin/release"}, {"0123abc", "0123abc"},
                        {"DEADBEEF12", "DEADBEEF12"},   {"abcdef", "origin/abcdef"},          {"deadbeefX", "origin/deadbeefX"},
                        {"", "origin/"}};
  for (const auto& c : cases) EXPECT_EQ(base_ref(c.base), c.ref) << c.base;
  EXPECT_EQ(titled_body("T", "B"), "T\nB");
  EXPECT_EQ(titled_body("", "B"), "B");
}

TEST(BodyCheck, UsageAndUnreadableBodies) {
  const std::string usage =
      "usage: jiv-agents pr-body-check --body-file <path|-> [--title <t>] [--head <ref>] [--base <branch|ref>]\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // These all fail before git is asked anything, so the directory need not be a repository. In the
  // fifth row the file f is never opened, because the words are refused first. The last row names
  // a directory, which is reported in the same way as a missing file.
  const Case cases[] = {
      {{}, "pr-body-check: --body-file is required\n" + usage},
      {{"--title", "x"}, "pr-body-check: --body-file is required\n" + usage},
      {{"--body", "x"}, "pr-body-check: unknown flag: --body\n" + usage},
      {{"--body-file"}, "pr-body-check: --body-file needs a value\n"},
      {{"--body-file", "f", "--base"}, "pr-body-check: --base needs a value\n"},
      {{"--body-file", (t::tree() / "none.md").string()},
       "pr-body-check: body file not found: " + (t::tree() / "none.md").string() + "\n"},
      {{"--body-file", t::tree().string()}, "pr-body-check: body file not found: " + t::tree().string() + "\n"},
  };
  for (const auto& c : cases) {
    const Out r = check(c.words, t::tree());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

class Body : public ::testing::Test {
 protected:
  void SetUp() override {
    // A branch of its own gives the head ref a known name, which a test below reads back as
    // "feat".
    repo.git({"checkout", "-q", "-b", "feat"});
    t::write_file(body, "Fixes the thing.\n");
  }
  // The text needs no interpreter line, since the verb starts the file with bash. The name also
  // serves as the commit message.
  void script(const std::string& name, const std::string& text) {
    repo.write("scripts/ci/" + name, text);
    repo.commit(name);
  }
  GitRepo repo;
  fs::path body = t::tree() / "body.md";
};

TEST_F(Body, NoScriptsSkipThreeAndTheCitationCheckRuns) {
  const Out r = check({"--body-file", body.string()}, repo.work());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "skip check-no-session-urls.sh: not in this repo\n"
            "skip check-pr-node-closure.sh: not in this repo\n"
            "skip check-oos-tracked.sh: not in this repo\n"
            "pass ruling-citations\n"
            "pr-body-check: 1 ran, 0 failed\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Body, AFailingScriptPrintsItsOutputAndTheRestStillRun) {
  script("check-no-session-urls.sh", "exit 0\n");
  // Exits with 3 between two passing scripts, which shows that the loop goes on and that the verb
  // still answers with its own code 1. One line goes to each stream to show where each ends up.
  script("check-pr-node-closure.sh", "echo 'no Closes: line'\necho 'see the template' >&2\nexit 3\n");
  // Records the five variables and then the working directory in a file, because the output of a
  // passing script is not printed.
  script("check-oos-tracked.sh",
         "{ printf '%s|%s|%s|%s|%s\\n' \"$PR_BODY\" \"$PR_TITLE\" \"$PR_HEAD_REF\" \"$PR_HEAD_SHA\" \"$PR_BASE_SHA\"; "
         "pwd; } > '" + (t::tree() / "seen").string() + "'\necho quiet >&2\nexit 0\n");
  // Read after the scripts are committed, so it is worked out from the same HEAD that the verb
  // will see.
  const std::string base = repo.read({"merge-base", "origin/main", "HEAD"});
  // Starts in a subdirectory on purpose: the scripts must be found and run from the top level all
  // the same. The "-" takes the body from the third argument.
  const Out r = check({"--body-file", "-", "--title", "feat: x"}, repo.work() / "scripts", "Body from stdin");
  EXPECT_EQ(r.code, 1);
  // Three scripts and the citation check make 4 ran; the second script is the 1 that failed.
  EXPECT_EQ(r.out,
            "pass check-no-session-urls.sh\n"
            "fail check-pr-node-closure.sh\n"
            "no Closes: line\n"
            "pass check-oos-tracked.sh\n"
            "pass ruling-citations\n"
            "pr-body-check: 4 ran, 1 failed\n");
  EXPECT_EQ(r.err, "see the template\nthe PR body is not a commit: fix the body file, rerun this verb, then create or "
                   "edit the PR\n")
      << "a passing script's output is not shown";
  // fs::canonical resolves symbolic links, so the paths agree even when the temporary directory is
  // reached through one.
  EXPECT_EQ(t::read_file(t::tree() / "seen"),
            "Body from stdin|feat: x|feat|HEAD|" + base + "\n" + fs::canonical(repo.work()).string() + "\n")
      << "the scripts run at the top level with the five variables";
  EXPECT_EQ(::getenv("PR_BODY"), nullptr) << "the variables never reach this process, so no later child sees them";
  EXPECT_EQ(::getenv("PR_BASE_SHA"), nullptr);
}

TEST_F(Body, CitationsTitlePrefixAndTheHead) {
  // printf '%s' adds no newline, so the file holds exactly the body that the script received.
  script("check-oos-tracked.sh", "printf '%s' \"$PR_BODY\" > '" + (t::tree() / "seen").string() + "'\n");
  // The id stands only in the title, so the failure shows that the title is part of what the
  // citation check reads.
  Out r = check({"--body-file", body.string(), "--title", "as d-0a1b2c3d rules", "--head", "given"}, repo.work());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("fail ruling-citations\nd-0a1b2c3d: no ruling on this machine carries this id."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(t::read_file(t::tree() / "seen"), "Fixes the thing.\n") << "the title is for the citation check only";
  t::write_file(body, "An example id: D-0A1B2C3D.\n");
  // There is no title this time, and the id in capitals inside an example sentence is not
  // reported.
  r = check({"--body-file", body.string()}, repo.work());
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(Body, OutsideACheckoutAndAnUnfetchedBase) {
  fs::create_directories(t::tree() / "plain");
  Out r = check({"--body-file", body.string()}, t::tree() / "plain");
  EXPECT_EQ(r.code, 2);
  // Only the start is compared, as git's message goes on after these words.
  EXPECT_TRUE(r.err.starts_with("pr-body-check: git rev-parse --show-toplevel failed: fatal: not a git repository"))
      << r.err;
  EXPECT_EQ(r.out, "");
  // "release" has no slash and is not hex, so it is looked up as origin/release and the hint can
  // name the branch to fetch.
  r = check({"--body-file", body.string(), "--base", "release"}, repo.work());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "pr-body-check: could not resolve git merge-base origin/release HEAD; run git fetch origin release "
                   "and retry\n");
  // Seven hex digits are taken as a commit id, so there is no branch to name and the hint is the
  // general one.
  r = check({"--body-file", body.string(), "--base", "abcdef1"}, repo.work());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "pr-body-check: could not resolve git merge-base abcdef1 HEAD; verify that the base ref exists and "
                   "is fetched\n");
  // A base that already holds a slash gets no second prefix, so this is the ref that the default
  // "main" leads to.
  r = check({"--body-file", body.string(), "--base", "origin/main"}, repo.work());
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace jiv::pr_body_check
