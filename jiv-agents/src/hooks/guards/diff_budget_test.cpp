/*
 * Checks the sentence builder and the commit matcher directly, then drives the built program's
 * `diff-budget` verb against a real scratch repository. Repo prepares a feat branch that has left
 * main, and its env is shared by the git calls and the hook, so a test changes the default budget
 * or PATH by editing env between calls. The hook learns of a commit from a JSON payload on
 * standard input and answers with JSON whose additionalContext is the sentence, or with empty
 * output when it has nothing to say.
 */
#include "hooks/guards/diff_budget.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/state_layout/state_path.h"

namespace jiv::diff_budget {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;

// Both tails are compared as prefixes, so the advice after these words may change freely. The
// leading space belongs to them because the head ends at its full stop.
const std::string kMinimum = " Minimum code that solves the problem";
const std::string kBlown = " Budget blown:";

// Percentages round down: 209 of 300 is 69.67 and shows 69%, 299 shows 99% and still gets the
// milder advice. Advice starts at exactly 70% (210 lines) and changes at exactly 100% (300 lines).
// The 4 removed lines are printed but do not count toward usage.
TEST(DiffBudget, SentencesAtTheThresholds) {
  struct Case {
    uint64_t added;
    std::string usage;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {209, "(69%)", ""}, {210, "(70%)", kMinimum}, {299, "(99%)", kMinimum}, {300, "(100%)", kBlown}, {0, "(0%)", ""}};
  for (const auto& c : cases) {
    std::string s = build_message(c.added, 4, 300, "feat");
    SCOPED_TRACE(s);
    std::string head = "diff budget: +" + std::to_string(c.added) + "/-4 of +300 added lines " + c.usage +
                       " since the merge base on feat.";
    EXPECT_EQ(s.substr(0, head.size()), head);
    // Below 70% the whole sentence must equal the head, so stray advice fails here too.
    if (c.tail.empty())
      EXPECT_EQ(s, head);
    else
      EXPECT_EQ(s.substr(head.size(), c.tail.size()), c.tail);
  }
}

// A hyphen, letter or underscore right after `commit` rejects the match, while a newline or the
// end of the text accepts it. The `git commitx; git commit -q` row shows that a rejected hit must
// not end the search.
TEST(DiffBudget, FindsGitCommitAsAWord) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"git commit -m x", true},        {"git add . && git commit", true}, {"git commit-tree abc", false},
      {"git commits", false},           {"git commit_x", false},           {"git commitx; git commit -q", true},
      {"echo git  commit", false},      {"git commit\n", true},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(runs_git_commit(cmd), want) << cmd;
}

// A repository whose branch has left main, driven through the hook as the harness runs it.
struct Repo {
  fs::path dir = tree() / "repo";
  // Git refuses to commit without an identity, so one is supplied here and the tests do not depend
  // on the machine's configuration. With no value for the default budget, the tests below expect
  // 300.
  std::map<std::string, std::optional<std::string>> env = {{"JIV_PLAN_DEFAULT_DIFF_BUDGET", std::nullopt},
                                                            {"GIT_AUTHOR_NAME", "t"},
                                                            {"GIT_AUTHOR_EMAIL", "t@x"},
                                                            {"GIT_COMMITTER_NAME", "t"},
                                                            {"GIT_COMMITTER_EMAIL", "t@x"}};
  // A failed ASSERT returns from this helper alone; the calling constructor or test carries on.
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions o;
    o.env = env;
    auto r = testing::run(argv, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The single commit on main becomes the merge base, so the line in a.txt is not part of the
  // branch's total. The directory must exist before `git -C` can enter it.
  Repo() {
    fs::create_directories(dir);
    git({"init", "-q", "-b", "main"});
    testing::write_file(dir / "a.txt", "one\n");
    git({"add", "."});
    git({"commit", "-qm", "base"});
    git({"checkout", "-qb", "feat"});
  }
  // Rewrites b.txt whole, so n is the file's length and not an amount on top of an earlier call.
  // Repeating the same n would leave nothing to commit and fail the assertion in git().
  void add_lines(int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "line " + std::to_string(i) + "\n";
    testing::write_file(dir / "b.txt", body);
    git({"add", "."});
    git({"commit", "-qm", "work"});
  }
  testing::ProcResult hook(const Json& payload) {
    testing::RunOptions o;
    o.env = env;
    o.input = payload.dump();
    auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "diff-budget"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  // Describes a commit without making one; the history is whatever add_lines left. Without an exit
  // code the payload has no tool_response, which the hook is expected to treat as success.
  Json commit(std::optional<int> exit_code = std::nullopt) {
    Json p = {{"tool_name", "Bash"}, {"tool_input", {{"command", "git commit -m work"}}}, {"cwd", dir.string()}};
    if (exit_code) p["tool_response"] = {{"exit_code", *exit_code}};
    return p;
  }
  std::string context(const testing::ProcResult& r) {
    // Silence maps to an empty string, because parsing empty text would throw.
    if (r.out.empty()) return {};
    auto j = Json::parse(r.out);
    EXPECT_EQ(j.at("hookSpecificOutput").at("hookEventName"), "PostToolUse");
    return j.at("hookSpecificOutput").at("additionalContext").get<std::string>();
  }
};

TEST(DiffBudgetHook, ReportsTheBranchAgainstItsBudget) {
  Repo r;
  r.add_lines(210);
  auto out = r.hook(r.commit(0));
  // The raw text is compared because parsing would hide the key order, and hookEventName has to
  // come first.
  EXPECT_EQ(out.out.substr(0, 53), R"({"hookSpecificOutput":{"hookEventName":"PostToolUse",)");
  EXPECT_EQ(r.context(out).substr(0, 86),
            "diff budget: +210/-0 of +300 added lines (70%) since the merge base on feat. Minimum c");
  // A failed commit, a different git command and a zero budget all give silence. With a budget of
  // 1000 the same 210 lines read as 21%.
  EXPECT_EQ(r.hook(r.commit(1)).out, "");
  Json other = r.commit();
  other["tool_input"]["command"] = "git commit-tree HEAD^{tree}";
  EXPECT_EQ(r.hook(other).out, "");
  r.env["JIV_PLAN_DEFAULT_DIFF_BUDGET"] = "0";
  EXPECT_EQ(r.hook(r.commit()).out, "");
  r.env["JIV_PLAN_DEFAULT_DIFF_BUDGET"] = "1000";
  EXPECT_NE(r.context(r.hook(r.commit())).find("(21%)"), std::string::npos);
}

TEST(DiffBudgetHook, APlanNamedByTheManifestSetsTheBudget) {
  Repo r;
  r.add_lines(100);
  auto manifest = state_path::resolve("target-state", r.dir);
  ASSERT_TRUE(manifest);
  struct Case {
    std::string front;
    std::string want;  // the usage shown
  };
  // The branch adds 100 lines, so a budget of 250 gives 40% and 200 gives 50%. The key counts only
  // inside front matter that opens on the first line; outside it, or with a value that is not a
  // plain number, the default of 300 applies. Zero is a usable value and silences the hook.
  const std::vector<Case> cases = {
      {"---\ndiff_budget: +250\n---\n", "of +250 added lines (40%)"},
      {"---\ntitle: x\ndiff_budget: 200\n---\n", "of +200 added lines (50%)"},
      {"diff_budget: 200\n---\ntitle: x\n---\n", "of +300 added lines (33%)"},
      {"---\ntitle: x\n---\ndiff_budget: 200\n", "of +300 added lines (33%)"},
      {"---\ndiff_budget: 200 lines\n---\n", "of +300 added lines (33%)"},
      {"---\ndiff_budget: -5\n---\n", "of +300 added lines (33%)"},
      {"---\ndiff_budget:\n---\n", "of +300 added lines (33%)"},
      {"---\ndiff_budget: 0\n---\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front);
    // The plan stays uncommitted, so its own lines do not add to the 100.
    testing::write_file(r.dir / "plans" / "p.md", c.front + "# plan\n");
    testing::write_file(*manifest, "# target\nplan_path: \"plans/p.md\"\n");
    auto context = r.context(r.hook(r.commit()));
    if (c.want.empty())
      EXPECT_EQ(context, "");
    else
      EXPECT_NE(context.find(c.want), std::string::npos) << context;
  }
}

TEST(DiffBudgetHook, NoMainLineOrAGitThatHangsPrintsNothing) {
  Repo r;
  r.add_lines(10);
  // Renaming the branch back restores the output, which shows that the missing main caused the
  // silence.
  r.git({"branch", "-q", "-m", "main", "trunk"});
  EXPECT_EQ(r.hook(r.commit()).out, "");
  r.git({"branch", "-q", "-m", "trunk", "main"});
  EXPECT_NE(r.hook(r.commit()).out, "");

  // A git that never answers: the hook gives up on it and stays quiet.
  fs::path bin = tree() / "bin";
  // `exec` turns the shell into the sleeper, so killing the child leaves no orphan behind.
  testing::write_file(bin / "git", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The stub comes first in PATH, while the system directories still supply `sleep`. Repo's git()
  // uses the same env and would hang as well, so no repository setup may follow this line.
  r.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  r.env["JIV_GUARD_TRACE"] = "";
  auto hung = r.hook(r.commit());
  EXPECT_EQ(hung.out, "");
  EXPECT_NE(hung.err.find("diff-budget: git rev-parse timed out"), std::string::npos) << hung.err;
}

}  // namespace
}  // namespace jiv::diff_budget
