/*
 * Tests the path rules, the floor, the classification of a whole change and the lines that name
 * unattested reviewers. The classification runs real git in a small repository and a shell script
 * in place of gh; the test steers that script through files under tree() and reads its call log.
 * Its steps build on one another, since each commit and ref stays for the next, so their order
 * matters.
 */
#include "loopcheck/coverage/self_review_floor.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "loopcheck/coverage/findings_lines.h"
#include "loopcheck/coverage/posture.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::coverage::self_review_floor {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(SelfReviewFloor, DocumentationPaths) {
  struct Case {
    std::vector<std::string> paths;
    bool code;
  };
  // " ./docs/a.c " is trimmed and loses its "./", which leaves a path under docs/. "./" is left
  // empty by the same steps, and an empty path is code, while a list without paths is not.
  const Case cases[] = {
      {{"README.md", "docs/guide.txt"}, false},
      {{" ./docs/a.c "}, false},
      {{"Docs/a.txt"}, true},
      {{"NOTES.MD"}, true},
      {{"./"}, true},
      {{""}, true},
      {{"a"}, true},
      {{}, false},
      {{"x.md", "src/main.cpp"}, true},
  };
  for (const Case& c : cases) {
    // The label guards against the case without paths, where paths[0] would not exist.
    EXPECT_EQ(payload_is_code(c.paths), c.code) << (c.paths.empty() ? "(none)" : c.paths[0]);
  }
}

TEST(SelfReviewFloor, FloorAndInvocations) {
  EXPECT_EQ(floor_self_review({"sigma"}, false, true, true), std::string("code-review"));
  // The slashes in front must not hide that the reviewer is already required.
  EXPECT_EQ(floor_self_review({"//code-review"}, false, true, true), std::nullopt);
  EXPECT_EQ(floor_self_review({}, true, true, true), std::nullopt);
  EXPECT_EQ(floor_self_review({}, false, false, true), std::nullopt);
  EXPECT_EQ(floor_self_review({}, false, true, false), std::nullopt);
  // The row for declare has no command of its own for this harness, so the plain one must come
  // back.
  auto declare = reviewer_invocation_for("declare", std::string("codex"));
  ASSERT_TRUE(declare);
  EXPECT_EQ(declare->command, "/jiv:review declare");
  EXPECT_TRUE(declare->self_certifying);
  EXPECT_FALSE(reviewer_invocation_for("code-review", std::nullopt)->self_certifying);
  EXPECT_FALSE(reviewer_invocation_for("gemini", std::nullopt));
}

// The redirection binds to the last command of an && chain, and each call overwrites sh-out. A
// failing command marks the test as failed but lets it go on.
std::string sh(const std::string& cmd) {
  std::string full = cmd + " > " + (tree() / "sh-out").string();
  EXPECT_EQ(std::system(full.c_str()), 0) << cmd;
  return read_file(tree() / "sh-out");
}

// A gh stand-in: `pr view` prints the file pr-view (or fails as "no PR" when it is
// missing); `api` prints pr-files and exits with pr-files-code.
std::string gh_stand_in() {
  fs::path gh = tree() / "bin" / "gh";
  // Each call appends its arguments to gh-argv, so a test can check both what was asked and that
  // nothing was. Without pr-files-code the api call exits with 0.
  write_file(gh, "#!/bin/sh\necho \"$@\" >> " + (tree() / "gh-argv").string() + "\nd=" + tree().string() +
                     "\nif [ \"$1\" = pr ]; then\n  if [ -f \"$d/pr-view\" ]; then cat \"$d/pr-view\"; exit 0; fi\n"
                     "  echo 'no pull requests found for branch' >&2; exit 1\nfi\ncat \"$d/pr-files\"\n"
                     "exit $(cat \"$d/pr-files-code\" 2>/dev/null || echo 0)\n");
  ::chmod(gh.c_str(), 0755);
  return gh.string();
}

TEST(SelfReviewFloor, ClassifiesTheChange) {
  read_bounds::disarm();
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  const std::string in = "cd '" + repo.string() + "' && ";
  // Passes an identity on the command line so that the commit doesn't depend on the git
  // configuration of the machine.
  const std::string commit = "git -c user.name=t -c user.email=t@t commit -q -m ";
  std::string gh = gh_stand_in();

  // The repository has only the branch feat, so neither origin/main nor origin/master resolves and
  // the answer is code before any diff.
  sh(in + "git init -q -b feat . && echo a > base.txt && git add . && " + commit + "base");
  EXPECT_TRUE(classify_payload_for_floor(gh, "git", repo, std::nullopt)) << "no default branch ref";

  // Points origin/master at the base commit without a real remote, then commits on top, so the
  // diff lists only README.md and docs/n.txt and leaves out base.txt.
  sh(in + "git update-ref refs/remotes/origin/master HEAD && mkdir docs && echo b > README.md && echo c > docs/n.txt && "
          "git add . && " + commit + "docs");
  EXPECT_FALSE(classify_payload_for_floor(gh, "git", repo, std::nullopt)) << "docs only, no PR, no selector";
  // The repository and the missing PR are the same as one line above; the selector alone turns the
  // answer to code.
  EXPECT_TRUE(classify_payload_for_floor(gh, "git", repo, std::string("feat"))) << "no PR for a selector";

  write_file(tree() / "pr-view", R"({"number":5,"state":"OPEN"})");
  struct Case {
    const char* name;
    std::string files;
    int code;
    bool want;
  };
  // The arrays stand back to back, as pages do. In the first case the blank name must be dropped
  // rather than taken for code. In the last, "[]" alone would mean no code, so only the exit
  // status can give the answer.
  const Case cases[] = {
      {"docs pages", R"([{"filename":"README.md"}][{"filename":" docs/x "},{"filename":"  "}])", 0, false},
      {"a code file on page two", R"([{"filename":"README.md"}][{"filename":"src/a.c"}])", 0, true},
      {"a page that is no array", R"([{"filename":"README.md"}]{"filename":"x.md"})", 0, true},
      {"torn page", R"([{"filename":"README.md"}][{"file)", 0, true},
      {"failed read", "[]", 1, true},
  };
  // The local diff stays documentation throughout, so each answer comes from the PR's files.
  for (const Case& c : cases) {
    write_file(tree() / "pr-files", c.files);
    write_file(tree() / "pr-files-code", std::to_string(c.code));
    EXPECT_EQ(classify_payload_for_floor(gh, "git", repo, std::nullopt), c.want) << c.name;
  }
  EXPECT_NE(read_file(tree() / "gh-argv").find("api --paginate repos/{owner}/{repo}/pulls/5/files"), std::string::npos);

  write_file(tree() / "pr-view", R"({"number":0})");
  EXPECT_TRUE(classify_payload_for_floor(gh, "git", repo, std::nullopt)) << "a PR without a positive number";

  // Clears the log so that it can show only calls made by the last classification.
  fs::remove(tree() / "gh-argv");
  // Sets origin/main at the docs commit. It is tried before origin/master, so the new diff holds
  // main.c alone.
  sh(in + "git update-ref refs/remotes/origin/main HEAD && echo d > main.c && git add . && " + commit + "code");
  EXPECT_TRUE(classify_payload_for_floor(gh, "git", repo, std::nullopt)) << "code in the local diff";
  EXPECT_EQ(read_file(tree() / "gh-argv"), "") << "code in the local diff reads no PR";
}

TEST(FindingsLines, ReviewerLines) {
  using R = UnattestedReviewer;
  const std::optional<std::string> hint = std::string("/jiv:review --size s");
  struct Case {
    R r;
    std::optional<std::string> hint;
    std::string want;
  };
  // The flag outranks the commit: with "abc" and true the line says the verdict is not pass and
  // names no commit. Otherwise a commit is shown by at most its first 8 characters, "0123456789ab"
  // as "01234567". The hint replaces the command for code-review only, as the sigma case shows,
  // and a name without a known command is printed bare.
  const std::vector<Case> cases = {
      {R{"code-review", std::string("0123456789ab"), false}, std::nullopt,
       "code-review (passed at 01234567, superseded by this head) -> run `/jiv:review`, if the confirmed clean review did "
       "not emit, recover with `bash skills/review/scripts/emit-attestation.sh code-review`"},
      {R{"code-review", std::string("abc"), true}, hint,
       "code-review (attested at this head, verdict NOT pass) -> run `/jiv:review --size s`, if the confirmed clean "
       "review did not emit, recover with `bash skills/review/scripts/emit-attestation.sh code-review`"},
      {R{"sigma", std::string("abc"), false}, hint, "sigma (passed at abc, superseded by this head) -> run `/jiv:review`"},
      {R{"declare", std::nullopt, false}, hint, "declare -> run `/jiv:review declare` [self-cert: asserts no review evidence]"},
      {R{"peer", std::nullopt, true}, hint, "peer (attested at this head, verdict NOT pass) -> run `/jiv:review peer --attest`"},
      {R{std::string(posture::kSameModelLocalPlaceholder), std::nullopt, false}, hint,
       "peer -> configure a cross-model peer or routed model"},
      {R{"gemini", std::nullopt, false}, hint, "gemini"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unattested_reviewer_line(c.r, std::nullopt, c.hint), c.want);
  }
  // Each reviewer gives one line, also the one that has no command.
  EXPECT_EQ(unattested_reviewer_lines({cases[6].r, cases[3].r}, std::nullopt, std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace jiv::loopcheck::coverage::self_review_floor
